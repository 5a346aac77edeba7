#include "core/control/control_listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "core/control/control_client.h"
#include "core/node_state/control_file.h"
#include "platform/clock.h"
#include "platform/hex.h"
#include "support/runtime_support.h"
#include "support/temp_dir.h"

namespace zev {
namespace control_listener_test {
namespace {

using namespace std::chrono_literals;

ControlSecret make_secret() {
  ControlSecret s;
  for (size_t i = 0; i < 32; ++i) s[i] = static_cast<uint8_t>(40 + i);
  return s;
}

int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Proves the secret and takes the node's proof: from here the connection
// is served on a connection thread, which waits for the request.
int proved(uint16_t port, const ControlSecret& secret) {
  int fd = connect_to(port);
  uint8_t challenge[36];
  EXPECT_EQ(::recv(fd, challenge, 36, MSG_WAITALL), 36);
  ControlNonce sn, cn;
  std::memcpy(sn.data(), challenge + 4, 32);
  cn.fill(9);
  auto proof = control_proof(secret, kControlClientLabel, sn, cn);
  uint8_t response[64];
  std::memcpy(response, cn.data(), 32);
  std::memcpy(response + 32, proof.data(), 32);
  EXPECT_EQ(::write(fd, response, 64), 64);
  uint8_t node_proof[32];
  EXPECT_EQ(::recv(fd, node_proof, 32, MSG_WAITALL), 32);
  return fd;
}

// What the handler holds; its destruction is seen through `alive`.
struct Held {
  std::atomic<bool>* alive;
  explicit Held(std::atomic<bool>* a) : alive(a) { *alive = true; }
  ~Held() { *alive = false; }
};

// A stop ends every connection thread, whatever it waits on, without waiting
// for the operation in flight: once stop() has returned no thread is in the
// handler, and once the listener is gone nothing holds what the handler
// held (under AddressSanitizer an access after that is a failure).
TEST(ControlListenerStop, EndsEveryConnectionThreadAndLetsTheHandlerGo) {
  enum class Where { Idle, AwaitingRequest, InOperation };
  struct Case {
    const char* name;
    Where where;
  } cases[] = {
      {"a thread idle after serving a request", Where::Idle},
      {"a thread waiting for the request", Where::AwaitingRequest},
      {"a thread waiting on the runtime in an operation", Where::InOperation},
  };
  // The clock outlives the runtime whose abandoned tasks sleep on it.
  ManualClock clock;
  auto rt = testing::make_runtime(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::atomic<bool> alive{false};
    std::atomic<int> in_handler{0};
    std::atomic<int> answered{0};
    auto held = std::make_shared<Held>(&alive);
    Runtime* runtime = rt.get();
    ManualClock* waits_on = &clock;
    ControlHandler handler = [held, runtime, waits_on, &in_handler, &answered](const std::string& op,
                                                                                 const std::string&) {
      ++in_handler;
      if (op == "wait") {
        // Never ends by itself: the manual clock does not move.
        auto r = runtime->block_on([waits_on]() -> asio::awaitable<void> { co_await waits_on->sleep(1h); });
        EXPECT_FALSE(r.ok());
      }
      --in_handler;
      ++answered;
      return ControlAnswer{R"({"held":true})", {}};
    };
    auto started = ControlListener::start(make_secret(), std::move(handler));
    ASSERT_TRUE(started.ok());
    std::unique_ptr<ControlListener> listener = std::move(started).value();
    held.reset();
    ControlFile f;
    f.incarnation = "0123456789abcdef0123456789abcdef";
    f.port = listener->port();
    f.secret = hex_encode(make_secret().span());
    f.pid = 1;
    ASSERT_TRUE(f.write(dir.path()).ok());

    int client = -1;
    std::optional<std::thread> caller;
    std::atomic<bool> call_ended{false};
    switch (c.where) {
      case Where::Idle:
        ASSERT_TRUE(control_request(dir.path(), 30s, R"({"op":"quick"})").ok());
        break;
      case Where::AwaitingRequest:
        client = proved(listener->port(), make_secret());
        break;
      case Where::InOperation:
        caller.emplace([&] {
          (void)control_request(dir.path(), 60s, R"({"op":"wait"})");
          call_ended = true;
        });
        ASSERT_TRUE(testing::eventually([&] { return in_handler.load() == 1; }));
        break;
    }
    listener->stop();
    EXPECT_EQ(in_handler.load(), 0);
    EXPECT_EQ(listener->operations_in_flight(), 0);
    if (c.where == Where::InOperation) {
      // The abandoned operation answered; its client sees the connection end.
      EXPECT_EQ(answered.load(), 1);
      caller->join();
      EXPECT_TRUE(call_ended.load());
    }
    if (client >= 0) {
      char b;
      EXPECT_EQ(::recv(client, &b, 1, 0), 0);  // shut down by the stop
      ::close(client);
    }
    // No connection thread keeps a copy of the handler.
    EXPECT_TRUE(alive.load());
    listener.reset();
    EXPECT_FALSE(alive.load());
  }
}

// The accept backlog of a listening socket, as the kernel reports it.
std::optional<uint32_t> listen_backlog(uint16_t port) {
  int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return std::nullopt;
  struct {
    nlmsghdr h;
    inet_diag_req_v2 r;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.r.sdiag_family = AF_INET;
  req.r.sdiag_protocol = IPPROTO_TCP;
  req.r.idiag_states = 1u << TCP_LISTEN;
  req.r.id.idiag_sport = htons(port);
  std::optional<uint32_t> found;
  if (::send(nl, &req, sizeof req, 0) == static_cast<ssize_t>(sizeof req)) {
    alignas(nlmsghdr) char buf[16384];
    bool done = false;
    while (!done) {
      ssize_t n = ::recv(nl, buf, sizeof buf, 0);
      if (n <= 0) break;
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n));
           h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
          done = true;
          break;
        }
        auto* m = reinterpret_cast<inet_diag_msg*>(NLMSG_DATA(h));
        if (ntohs(m->id.idiag_sport) == port) found = m->idiag_wqueue;
      }
    }
  }
  ::close(nl);
  return found;
}

// Another local user's flood of connections must not fill a short backlog
// in front of the owner's commands: the listener asks for the system's
// largest.
TEST(ControlListenerBacklog, IsTheSystemMaximum) {
  int want = SOMAXCONN;
  if (std::ifstream in("/proc/sys/net/core/somaxconn"); in) in >> want;
  auto started = ControlListener::start(make_secret(), [](const std::string&, const std::string&) {
    return ControlAnswer{"{}", {}};
  });
  ASSERT_TRUE(started.ok());
  std::optional<uint32_t> backlog = listen_backlog((*started)->port());
  ASSERT_TRUE(backlog.has_value()) << "the kernel did not report the listening socket";
  EXPECT_EQ(*backlog, static_cast<uint32_t>(want));
}

}  // namespace
}  // namespace control_listener_test
}  // namespace zev
