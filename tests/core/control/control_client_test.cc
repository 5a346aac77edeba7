#include "core/control/control_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <thread>
#include <vector>

#include "core/control/control_listener.h"
#include "platform/hex.h"
#include "support/runtime_support.h"
#include "support/temp_dir.h"

namespace zev {
namespace {

using namespace std::chrono_literals;
using K = ControlError::Kind;

ControlSecret make_secret(uint8_t v) {
  ControlSecret s;
  for (size_t i = 0; i < 32; ++i) s[i] = static_cast<uint8_t>(v + i);
  return s;
}

void write_control(const std::string& dir, uint16_t port, const std::string& secret_hex) {
  ControlFile f;
  f.incarnation = "0123456789abcdef0123456789abcdef";
  f.port = port;
  f.secret = secret_hex;
  f.pid = 99;
  ASSERT_TRUE(f.write(dir).ok());
}

int raw_connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// A bare TCP listener that runs `serve` on each accepted connection.
class RawServer {
 public:
  explicit RawServer(std::function<void(int)> serve) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, serve] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        ++accepted_;
        serve(c);
        ::close(c);
      }
    });
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  uint64_t accepted() const { return accepted_.load(); }

 private:
  int fd_;
  uint16_t port_;
  std::atomic<uint64_t> accepted_{0};
  std::thread thread_;
};

// Copies bytes both ways between two sockets until either side closes.
void splice_both_ways(int a, int b) {
  std::vector<pollfd> p = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buf[4096];
  for (;;) {
    if (::poll(p.data(), p.size(), 5000) <= 0) return;
    for (size_t i = 0; i < 2; ++i) {
      if (p[i].revents == 0) continue;
      const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n <= 0 || ::write(p[1 - i].fd, buf, static_cast<size_t>(n)) != n) return;
    }
  }
}

bool eventually_count(const std::atomic<uint64_t>& counter, uint64_t want) {
  return testing::eventually([&] { return counter.load() >= want; });
}

struct EchoNode {
  testing::TempDir dir;
  std::unique_ptr<ControlListener> listener;
  explicit EchoNode(ControlListenerOptions options = {}, std::string fixed_reply = {}) {
    auto l = ControlListener::start(
        make_secret(1),
        [fixed_reply](const std::string& op, const std::string& request) {
          if (!fixed_reply.empty()) return ControlAnswer{fixed_reply, {}};
          return ControlAnswer{R"({"op":")" + op + R"(","len":)" + std::to_string(request.size()) + "}",
                               {}};
        },
        options);
    EXPECT_TRUE(l.ok());
    listener = std::move(l).value();
    write_control(dir.path(), listener->port(), hex_encode(make_secret(1).span()));
  }
};

TEST(ControlClient, RoundTrip) {
  EchoNode node;
  auto r = control_request(node.dir.path(), 5s, R"({"op":"status"})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->reply, R"({"op":"status","len":15})");
  EXPECT_EQ(r->file.pid, 99u);
  // Request bodies that are not an object with a string op reach the handler
  // with an empty name; a body that is not JSON arrives as null.
  EXPECT_EQ(control_request(node.dir.path(), 5s, R"({"op":5})")->reply, R"({"op":"","len":8})");
  EXPECT_EQ(control_request(node.dir.path(), 5s, "not json")->reply, R"({"op":"","len":4})");
  // Eight quick requests in a row and a ninth all succeed.
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(control_request(node.dir.path(), 5s, "{}").ok()) << i;
}

TEST(ControlClient, SecretTextTable) {
  EchoNode node;
  std::string good = hex_encode(make_secret(1).span());
  std::string upper = good;
  for (auto& c : upper) c = static_cast<char>(toupper(c));
  struct Case {
    std::string secret;
    std::optional<K> error;
  } cases[] = {
      {good, std::nullopt},
      {upper, std::nullopt},
      {good.substr(0, 62), K::NoControlFile},
      {good.substr(0, 63) + "z", K::NoControlFile},
      {good + "00", K::NoControlFile},
      {hex_encode(make_secret(2).span()), K::Unauthenticated},
  };
  for (const auto& c : cases) {
    write_control(node.dir.path(), node.listener->port(), c.secret);
    auto r = control_request(node.dir.path(), 5s, "{}");
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << c.secret;
    } else {
      ASSERT_FALSE(r.ok()) << c.secret;
      EXPECT_EQ(r.error().kind, *c.error) << c.secret;
    }
  }
}

TEST(ControlClient, FailuresMapToTheirKinds) {
  testing::TempDir empty;
  auto none = control_request(empty.path(), 5s, "{}");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no running node found for this state directory");

  std::string secret = hex_encode(make_secret(1).span());
  struct Case {
    const char* name;
    std::function<void(int)> serve;
    K want;
  } cases[] = {
      // Accepts and sends nothing: the time limit runs out.
      {"silent", [](int c) { char b[64]; while (::read(c, b, sizeof b) > 0) {} }, K::Unreachable},
      {"closes", [](int) {}, K::Unauthenticated},
      {"not RMCT", [](int c) { (void)!::write(c, std::string(36, 'x').data(), 36); }, K::Unauthenticated},
  };
  for (auto& c : cases) {
    RawServer server(c.serve);
    testing::TempDir dir;
    write_control(dir.path(), server.port(), secret);
    auto r = control_request(dir.path(), 300ms, "{}");
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, c.want) << c.name;
  }

  // A port where nothing listens.
  uint16_t dead_port;
  {
    RawServer gone([](int) {});
    dead_port = gone.port();
    ::close(raw_connect(dead_port));
  }
  testing::TempDir dir;
  write_control(dir.path(), dead_port, secret);
  auto r = control_request(dir.path(), 1s, "{}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, K::Unreachable);
}

// A node with more waiting connections than it keeps closes the oldest
// handshake; the client connects again within its time limit.
TEST(ControlClient, AHandshakeCutBeforeTheNodesProofIsTriedAgain) {
  EchoNode node;
  const uint16_t node_port = node.listener->port();
  std::atomic<int> cut{3};
  RawServer front([&](int c) {
    if (cut.fetch_sub(1) > 0) return;  // closed before the challenge
    int upstream = raw_connect(node_port);
    splice_both_ways(c, upstream);
    ::close(upstream);
  });
  write_control(node.dir.path(), front.port(), hex_encode(make_secret(1).span()));
  auto r = control_request(node.dir.path(), 5s, R"({"op":"status"})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->reply, R"({"op":"status","len":15})");
  EXPECT_EQ(front.accepted(), 4u);

  // The node closes on a wrong proof too, which the client cannot tell from
  // a cut: it tries a bounded number of times and reports the refusal.
  RawServer again([&](int c) {
    int upstream = raw_connect(node_port);
    splice_both_ways(c, upstream);
    ::close(upstream);
  });
  write_control(node.dir.path(), again.port(), hex_encode(make_secret(2).span()));
  auto wrong = control_request(node.dir.path(), 5s, "{}");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().kind, K::Unauthenticated);
  EXPECT_EQ(again.accepted(), 16u);
}

// A node that proved itself and took the request is not out of reach when
// its reply is late: that is NoReply, whatever the operation does next.
TEST(ControlClient, ALateReplyIsNoReplyNotUnreachable) {
  testing::TempDir dir;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  auto started = ControlListener::start(make_secret(1), [&](const std::string&, const std::string&) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return ControlAnswer{"{}", {}};
  });
  ASSERT_TRUE(started.ok());
  write_control(dir.path(), (*started)->port(), hex_encode(make_secret(1).span()));
  // Long enough for the handshake on a loaded machine; the reply never comes.
  auto r = control_request(dir.path(), 1s, R"({"op":"slow"})");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, K::NoReply);
  EXPECT_EQ(r.error().message(), "the node took the request but did not answer in time");
  EXPECT_EQ(r.error().kind_name(), "NoReply");
}

TEST(ControlClient, ReplyNotJsonIsProtocol) {
  EchoNode not_json({}, "{oops");
  auto r = control_request(not_json.dir.path(), 5s, "{}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, K::Protocol);
}

// The node never writes a frame the client must refuse: one body's worth
// goes through whole, one byte more is answered with its size.
TEST(ControlClient, ReplyOverOneFrameIsAnsweredWithItsSize) {
  const std::string fits = "\"" + std::string(kControlBodyMax - 2, 'a') + "\"";
  EchoNode whole({}, fits);
  auto r = control_request(whole.dir.path(), 5s, "{}");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->reply, fits);

  EchoNode huge({}, "\"" + std::string(kControlBodyMax - 1, 'a') + "\"");
  auto h = control_request(huge.dir.path(), 5s, "{}");
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(h->reply,
            R"({"error":"the control reply is 16353 bytes; one control message holds at most 16352"})");
}

TEST(ControlClient, OversizedRequestIsRefusedWithItsSize) {
  EchoNode node;
  std::string big = "\"" + std::string(kControlBodyMax, 'a') + "\"";
  auto r = control_request(node.dir.path(), 5s, big);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "the control request is 16354 bytes; one control message holds at most 16352");
}

// Reads until the node closes the connection; the bytes read before it.
std::string read_to_close(int fd) {
  std::string got;
  char b[64];
  ssize_t n;
  while ((n = ::read(fd, b, sizeof b)) > 0) got.append(b, static_cast<size_t>(n));
  return got;
}

// A client that proves the secret and then never sends its request.
int proved_idle(uint16_t port, const ControlSecret& secret) {
  int fd = raw_connect(port);
  uint8_t challenge[36];
  EXPECT_EQ(::recv(fd, challenge, 36, MSG_WAITALL), 36);
  ControlNonce sn, cn;
  std::memcpy(sn.data(), challenge + 4, 32);
  cn.fill(7);
  auto proof = control_proof(secret, kControlClientLabel, sn, cn);
  uint8_t response[64];
  std::memcpy(response, cn.data(), 32);
  std::memcpy(response + 32, proof.data(), 32);
  EXPECT_EQ(::write(fd, response, 64), 64);
  uint8_t server_proof[32];
  EXPECT_EQ(::recv(fd, server_proof, 32, MSG_WAITALL), 32);
  return fd;
}

TEST(ControlListenerLimits, NinthProvedConnectionIsClosedUntilAPermitReturns) {
  ControlListenerOptions options;
  options.connection_limit = 500ms;
  EchoNode node(options);
  std::vector<int> idle;
  for (int i = 0; i < 8; ++i) idle.push_back(proved_idle(node.listener->port(), make_secret(1)));
  auto refused = control_request(node.dir.path(), 5s, "{}");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, K::Unauthenticated);
  // Closed before the node's proof, like a cut handshake: every attempt.
  EXPECT_EQ(node.listener->counters().no_permit.load(), 16u);
  // The idle connections are dropped at their limit and the node serves again.
  for (int fd : idle) {
    EXPECT_EQ(read_to_close(fd), "");
    ::close(fd);
  }
  EXPECT_TRUE(control_request(node.dir.path(), 5s, "{}").ok());
}

// Connections that never prove the secret take no permit: each has its
// handshake limit, and beyond the pending bound the oldest makes room.
TEST(ControlListenerLimits, SilentConnectionsHoldNoPermit) {
  ControlListenerOptions options;
  options.pending_handshakes = 4;
  EchoNode crowded(options);
  std::vector<int> silent;
  for (int i = 0; i < 12; ++i) silent.push_back(raw_connect(crowded.listener->port()));
  // The first eight were pushed out by the last eight, in order.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(read_to_close(silent[i]).size(), 36u) << i;  // the challenge, then the close
  }
  EXPECT_TRUE(eventually_count(crowded.listener->counters().evicted, 8));
  auto served = control_request(crowded.dir.path(), 5s, R"({"op":"x"})");
  ASSERT_TRUE(served.ok()) << served.error().message();
  EXPECT_EQ(crowded.listener->counters().evicted.load(), 9u);
  for (int fd : silent) ::close(fd);

  options = {};
  options.handshake_limit = 100ms;
  EchoNode hurried(options);
  int slow = raw_connect(hurried.listener->port());
  EXPECT_EQ(read_to_close(slow).size(), 36u);
  ::close(slow);
  EXPECT_EQ(hurried.listener->counters().expired.load(), 1u);
  EXPECT_TRUE(control_request(hurried.dir.path(), 5s, "{}").ok());
}

// Connection threads are kept between connections and added for a burst of
// clients; every request is served either way. (A permit returns just after
// its client has the reply, so the burst leaves room for the last ones.)
TEST(ControlListenerLimits, ThreadsServeRequestAfterRequest) {
  EchoNode node;
  auto sequential = [&] {
    for (int i = 0; i < 10; ++i) {
      auto r = control_request(node.dir.path(), 5s, R"({"op":"seq"})");
      ASSERT_TRUE(r.ok()) << i;
    }
  };
  sequential();
  std::atomic<int> served{0};
  std::vector<std::thread> burst;
  const int clients = kControlPermits - 2;
  for (int t = 0; t < clients; ++t) {
    burst.emplace_back([&] {
      auto r = control_request(node.dir.path(), 10s, R"({"op":"burst"})");
      if (r.ok() && r->reply == R"({"op":"burst","len":14})") ++served;
    });
  }
  for (auto& t : burst) t.join();
  EXPECT_EQ(served.load(), clients);
  sequential();
}

TEST(ControlListenerLimits, StoppedListenerIsUnreachable) {
  EchoNode node;
  node.listener->stop();
  auto r = control_request(node.dir.path(), 1s, "{}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, K::Unreachable);
}

}  // namespace
}  // namespace zev
