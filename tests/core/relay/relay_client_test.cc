#include "core/relay/relay_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "core/identity/relay_registration.h"
#include "core/relay/relay_service.h"
#include "core/zori/inbound/live_node_support.h"
#include "platform/log_capture.h"
#include "platform/runtime.h"
#include "support/netns.h"
#include "support/own_ports.h"
#include "support/runtime_support.h"
#include "support/build_paths.h"

namespace zev {
namespace {

using inbound_test::LiveNode;
using inbound_test::start_live_node;
using inbound_test::stop_live_node;
using std::chrono::seconds;
using testing::eventually;

// A relay on loopback running the loops `relay serve` runs; without its UDP
// loop it answers over TCP only, as a relay behind a UDP-blocking network.
struct InProcessRelay {
  std::shared_ptr<RelayServeState> state;
  SocketAddr addr;
  JoinHandle<void> task;
  InProcessRelay(Runtime& rt, Clock& clock, bool udp = true) {
    auto bound = bind_relay_sockets(rt.executor(), SocketAddr::v4_loopback(0));
    EXPECT_TRUE(bound.ok());
    addr = SocketAddr::v4_loopback(bound->udp->local_endpoint().port());
    auto server = BlindRelayServer::create({});
    state = std::make_shared<RelayServeState>(bound->udp, std::move(server).value(), clock);
    if (udp) {
      task = spawn(rt, serve_relay(state, *bound));
    } else {
      task = spawn(rt, relay_accept_loop(state, bound->tcp));
      udp_keep = bound->udp;
    }
  }
  std::shared_ptr<asio::ip::udp::socket> udp_keep;
};

struct RelayClientTest : ::testing::Test {
  ManualClock manual_clock;  // outlives the runtime's tasks that sleep on it
  std::unique_ptr<Runtime> rt = testing::make_runtime(4);
  std::vector<std::unique_ptr<LiveNode>> nodes;
  LiveNode& add(const std::function<void(ZoriNodeConfig&)>& adjust = nullptr) {
    nodes.push_back(start_live_node(*rt, 0x5A, adjust));
    return *nodes.back();
  }
  void TearDown() override {
    for (auto& n : nodes) stop_live_node(*rt, *n);
    rt->stop();
  }
  template <class F>
  auto run(F f) {
    return rt->block_on(std::move(f)).value();
  }
};

TEST(RelayClientError, Texts) {
  struct Case {
    RelayClientError e;
    const char* text;
  };
  const Case cases[] = {
      {RelayClientError::from_io(make_error_code(asio::error::eof)), "relay transport: early eof"},
      {RelayClientError::from_io(std::make_error_code(std::errc::connection_refused)),
       "relay transport: Connection refused"},
      {RelayClientError::of(RelayClientError::Kind::NoAnswer), "relay did not answer"},
      {RelayClientError::of(RelayClientError::Kind::StreamClosed), "relay closed the stream"},
      {RelayClientError::refused(RelayErrorCode::Capacity), "relay refused: Capacity"},
      {RelayClientError::of(RelayClientError::Kind::ClientClosed), "relay client closed"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.e.message(), c.text);
  EXPECT_EQ(relay_refresh_interval(seconds(90)), seconds(30));
  EXPECT_EQ(relay_refresh_interval(seconds(12)), seconds(5));
  EXPECT_EQ(relay_refresh_interval(seconds(0)), seconds(5));
}

// Two nodes that only meet at the relay: the target registers, the opener
// opens a channel and completes a handshake over the relayed path.
TEST_F(RelayClientTest, TwoNodesHoldASessionThroughTheRelay) {
  InProcessRelay relay(*rt, SystemClock::instance());
  LiveNode& target = add();
  LiveNode& opener = add();
  RelayClients target_clients = RelayClients::of_node(*target.node, *rt);
  RelayClients opener_clients = RelayClients::of_node(*opener.node, *rt);
  auto tc = target_clients.get_or_create(relay.addr);
  EXPECT_EQ(tc, target_clients.get_or_create(relay.addr));
  auto oc = opener_clients.get_or_create(relay.addr);

  auto lifetime = run([&]() -> asio::awaitable<Result<Duration, RelayClientError>> {
    co_return co_await tc->register_node(*target.node->keypair());
  });
  ASSERT_TRUE(lifetime.ok()) << lifetime.error().message();
  EXPECT_EQ(*lifetime, seconds(90));
  const RelayRegistrationId id = registration_id(target.node->keypair()->entity_id().bytes);
  auto channel = run([&]() -> asio::awaitable<Result<uint32_t, RelayClientError>> {
    co_return co_await oc->open(id);
  });
  ASSERT_TRUE(channel.ok()) << channel.error().message();

  const PeerAddr path = PeerAddr::relayed(relay.addr, *channel);
  auto connected = run([&]() -> asio::awaitable<Result<NodeId, AdapterError>> {
    co_return co_await opener.node->connect_via(path, target.node->noise_public_key(), target.id());
  });
  ASSERT_TRUE(connected.ok()) << connected.error().message();
  EXPECT_EQ(*connected, target.id());
  // Frames flow both ways over the relayed session.
  ASSERT_TRUE(inbound_test::send_frame(*rt, opener, target.id(), 0x0000, {Bytes{1, 2, 3}}).ok());
  EXPECT_TRUE(eventually([&] { return target.arm->size() >= 1; }));
  ASSERT_FALSE(target.arm->frames().empty());
  EXPECT_EQ(target.arm->frames()[0].source, PeerAddr::relayed(relay.addr, *channel));
  EXPECT_GE(relay.state->server().counters().forwarded_packets.load(), 3u);

  // An Open for a registration the relay does not hold.
  RelayRegistrationId nobody;
  nobody.fill(1);
  auto refused = run([&]() -> asio::awaitable<Result<uint32_t, RelayClientError>> {
    co_return co_await oc->open(nobody);
  });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "relay refused: UnknownRegistration");
}

// The refresh task registers again every third of the 90 s lifetime, so an
// Open at 120 s still finds the registration; once it stops, 91 s later
// the relay has forgotten it.
TEST_F(RelayClientTest, RefreshKeepsTheRegistrationPast90Seconds) {
  ManualClock& clock = manual_clock;
  InProcessRelay relay(*rt, clock);
  LiveNode& target = add();
  LiveNode& opener = add();
  RelayClientEnv env = RelayClientEnv::of_node(*target.node, *rt);
  env.clock = &clock;
  RelayClients target_clients(target.node->dispatch_context().relays, env);
  RelayClients opener_clients = RelayClients::of_node(*opener.node, *rt);
  auto tc = target_clients.get_or_create(relay.addr);
  auto oc = opener_clients.get_or_create(relay.addr);
  auto lifetime = run([&]() -> asio::awaitable<Result<Duration, RelayClientError>> {
    co_return co_await tc->register_node(*target.node->keypair());
  });
  ASSERT_TRUE(lifetime.ok()) << lifetime.error().message();
  const Duration interval = relay_refresh_interval(*lifetime);
  ASSERT_EQ(interval, seconds(30));
  auto& accepted = relay.state->server().counters().registrations_accepted;
  ASSERT_EQ(accepted.load(), 1u);

  const size_t base = testing::settled_sleepers(clock);  // the relay's own timers
  auto refresh = spawn(*rt, relay_refresh_task(tc, target.node->keypair(), interval));
  for (uint64_t n = 2; n <= 5; ++n) {  // 30, 60, 90 and 120 s
    // Settled, not merely counted: a register still awaiting its answer
    // sleeps on the clock too, and advancing then times it out.
    ASSERT_EQ(testing::settled_sleepers(clock), base + 1) << n;
    clock.advance(interval);
    ASSERT_TRUE(testing::eventually([&] { return accepted.load() == n; })) << n;
  }
  const RelayRegistrationId id = registration_id(target.node->keypair()->entity_id().bytes);
  auto open = [&] {
    return run([&]() -> asio::awaitable<Result<uint32_t, RelayClientError>> { co_return co_await oc->open(id); });
  };
  auto at_120s = open();
  ASSERT_TRUE(at_120s.ok()) << at_120s.error().message();

  refresh.abort();
  clock.advance(seconds(91));
  auto after = open();
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().message(), "relay refused: UnknownRegistration");
}

// A relay reachable only over TCP: the UDP attempts go unanswered, the
// tunnel opens once and carries the exchanges; the node's tables follow it.
TEST_F(RelayClientTest, FallsBackToTheTunnel) {
  InProcessRelay relay(*rt, SystemClock::instance(), /*udp=*/false);
  LiveNode& n = add();
  RelayClients clients = RelayClients::of_node(*n.node, *rt);
  auto c = clients.get_or_create(relay.addr);
  LogCapture logs;
  auto lifetime = run([&]() -> asio::awaitable<Result<Duration, RelayClientError>> {
    co_return co_await c->register_node(*n.node->keypair());
  });
  ASSERT_TRUE(lifetime.ok()) << lifetime.error().message();
  EXPECT_EQ(logs.count("blind relay: UDP unanswered, using the TCP tunnel"), 1u);
  EXPECT_TRUE(n.egress_node->transport.tunnels()->get(relay.addr).has_value());
  EXPECT_TRUE(n.node->sessions().relay_addrs->contains(PeerAddr::udp(relay.addr)));
  EXPECT_EQ(relay.state->server().counters().tunnels.load(), 1u);
  // Later exchanges go straight to the tunnel.
  auto again = run([&]() -> asio::awaitable<Result<Duration, RelayClientError>> {
    co_return co_await c->register_node(*n.node->keypair());
  });
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(logs.count("blind relay: UDP unanswered, using the TCP tunnel"), 1u);
  EXPECT_EQ(relay.state->server().counters().registrations_accepted.load(), 2u);
  // The relay ends the tunnel: the table entry and the address go.
  relay.task.abort();
  relay.state.reset();
}

// Relays that misbehave on TCP, played by a listener of the test.
struct FakeTcpRelay {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  uint16_t port = 0;
  std::thread thread;
  std::atomic<bool> stop{false};
  explicit FakeTcpRelay(int mode) {  // 0: accept and stay silent, 1: close after the opening, 2: status 9
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::listen(fd, 16);
    thread = std::thread([this, mode] {
      std::vector<int> held;
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0 || stop) break;
        uint8_t opening[17];
        size_t got = 0;
        while (got < 17) {
          ssize_t n = ::recv(c, opening + got, 17 - got, 0);
          if (n <= 0) break;
          got += static_cast<size_t>(n);
        }
        if (mode == 1) {
          ::close(c);
        } else if (mode == 2) {
          uint8_t s = 9;
          ::send(c, &s, 1, MSG_NOSIGNAL);
          held.push_back(c);
        } else {
          held.push_back(c);
        }
      }
      for (int c : held) ::close(c);
    });
  }
  ~FakeTcpRelay() {
    stop = true;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    thread.join();
  }
  SocketAddr addr() const { return SocketAddr::v4_loopback(port); }
};

TEST_F(RelayClientTest, TcpOpeningsAgainstMisbehavingRelays) {
  ManualClock clock;
  LiveNode& n = add();
  RelayClientEnv env = RelayClientEnv::of_node(*n.node, *rt);
  env.clock = &clock;

  {  // Silent: NoAnswer after 5 s for a tunnel, 15 s for a handshake; nothing registered.
    FakeTcpRelay silent(0);
    auto c = std::make_shared<BlindRelayClient>(silent.addr(), env);
    auto pending = spawn(*rt, [c]() -> asio::awaitable<Result<RelayTunnels::Sender, RelayClientError>> {
      co_return co_await c->connect();
    });
    ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(20)));
    clock.advance(seconds(5));
    auto r = pending.blocking_join();
    ASSERT_TRUE(r.ok());
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error().message(), "relay did not answer");
    EXPECT_FALSE(n.egress_node->transport.tunnels()->get(silent.addr()));

    const SocketAddr at = silent.addr();
    auto hs = spawn(*rt, [at, &clock]() -> asio::awaitable<Result<asio::ip::tcp::socket, RelayClientError>> {
      co_return co_await relay_tcp_handshake(at, TcpOpeningKind::SpliceRequest, {}, clock);
    });
    ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(20)));
    clock.advance(seconds(14));
    ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(20)));
    clock.advance(seconds(1));
    auto h = hs.blocking_join();
    ASSERT_TRUE(h.ok());
    ASSERT_FALSE(h->ok());
    EXPECT_EQ(h->error().message(), "relay did not answer");
  }
  {  // Closes after the opening: early eof for a tunnel, StreamClosed for a handshake.
    FakeTcpRelay closing(1);
    auto c = std::make_shared<BlindRelayClient>(closing.addr(), env);
    auto r = run([c]() -> asio::awaitable<Result<RelayTunnels::Sender, RelayClientError>> {
      co_return co_await c->connect();
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "relay transport: early eof");
    const SocketAddr at = closing.addr();
    auto h = run([at, &clock]() -> asio::awaitable<Result<asio::ip::tcp::socket, RelayClientError>> {
      co_return co_await relay_tcp_handshake(at, TcpOpeningKind::DialBack, {}, clock);
    });
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().message(), "relay closed the stream");
  }
  {  // A status of 9 reads as BadProof.
    FakeTcpRelay odd(2);
    auto c = std::make_shared<BlindRelayClient>(odd.addr(), env);
    auto r = run([c]() -> asio::awaitable<Result<RelayTunnels::Sender, RelayClientError>> {
      co_return co_await c->connect();
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "relay refused: BadProof");
  }
}

// socat plays the relay: one that takes the 17-byte opening and never
// answers, one that closes right after it.
class SocatRelay {
 public:
  // `program` runs for each connection with the connection as its stdin.
  explicit SocatRelay(const std::string& program) {
    port_ = testing::unused_loopback_port();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const std::string listen = "TCP4-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr,fork";
      const std::string run = "SYSTEM:" + program;
      ::execl("/usr/bin/socat", "socat", listen.c_str(), run.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
  }
  ~SocatRelay() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  static bool installed() { return ::access("/usr/bin/socat", X_OK) == 0; }
  bool listening() const {
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X", port_);
    return testing::eventually([&] {
      std::ifstream in("/proc/net/tcp");
      std::string line;
      while (std::getline(in, line)) {
        if (line.find(hex) != std::string::npos && line.find(" 0A ") != std::string::npos) return true;
      }
      return false;
    }, std::chrono::seconds(10));
  }
  SocketAddr addr() const { return SocketAddr::v4_loopback(port_); }

 private:
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

TEST_F(RelayClientTest, SocatRelaysThatNeverAnswerOrCloseAfterTheOpening) {
  if (!SocatRelay::installed()) GTEST_SKIP() << "socat is not installed (scripts/setup installs it)";
  ManualClock& clock = manual_clock;
  LiveNode& n = add();
  RelayClientEnv env = RelayClientEnv::of_node(*n.node, *rt);
  env.clock = &clock;
  enum class Step { Tunnel, SpliceRequest, DialBack };
  // What each opening ends with; the silent relay's wait in brackets.
  auto attempt = [&](Step step, SocketAddr at) {
    return spawn(*rt, [step, at, env, &clock]() -> asio::awaitable<std::string> {
      if (step == Step::Tunnel) {
        auto c = std::make_shared<BlindRelayClient>(at, env);
        auto r = co_await c->connect();
        co_return r.ok() ? std::string("ok") : r.error().message();
      }
      const auto kind = step == Step::SpliceRequest ? TcpOpeningKind::SpliceRequest : TcpOpeningKind::DialBack;
      auto r = co_await relay_tcp_handshake(at, kind, {}, clock);
      co_return r.ok() ? std::string("ok") : r.error().message();
    });
  };
  struct Case {
    const char* name;
    Step step;
    Duration wait;
  } silent_cases[] = {
      {"tunnel", Step::Tunnel, seconds(5)},
      {"splice request", Step::SpliceRequest, seconds(15)},
      {"dial-back", Step::DialBack, seconds(15)},
  };
  {
    SocatRelay silent("'cat >/dev/null'");  // reads until the client hangs up
    ASSERT_TRUE(silent.listening());
    for (const auto& c : silent_cases) {
      SCOPED_TRACE(c.name);
      auto pending = attempt(c.step, silent.addr());
      ASSERT_TRUE(clock.wait_for_sleepers(1, seconds(20)));
      clock.advance(c.wait - seconds(1));
      ASSERT_TRUE(clock.wait_for_sleepers(1, seconds(20)));
      EXPECT_FALSE(pending.is_finished());
      clock.advance(seconds(1));
      auto r = pending.blocking_join();
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, "relay did not answer");
    }
    EXPECT_FALSE(n.egress_node->transport.tunnels()->get(silent.addr()));
  }
  {
    SocatRelay closing("'head -c 17 >/dev/null'");
    ASSERT_TRUE(closing.listening());
    const std::pair<Step, const char*> closing_cases[] = {
        {Step::Tunnel, "relay transport: early eof"},
        {Step::SpliceRequest, "relay closed the stream"},
        {Step::DialBack, "relay closed the stream"},
    };
    for (const auto& [step, text] : closing_cases) {
      SCOPED_TRACE(text);
      auto r = attempt(step, closing.addr()).blocking_join();
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, text);
    }
  }
}

// `relay serve` in a network namespace of its own and the node in a second
// one joined to it by a veth pair, with an nftables rule that keeps UDP from
// the relay: either the relay's namespace drops every datagram it receives,
// or the node's host rejects every datagram it would send there, as a local
// firewall does (the send fails with EPERM). Needs root; the host's network
// is never touched.
class UdpBlockedRelay {
 public:
  enum class Block { RelayDropsInput, NodeRejectsOutput };
  static std::optional<std::string> unavailable() {
    if (auto why = testing::netns_unavailable({"/usr/sbin/ip", "/usr/sbin/nft"})) return why;
    if (::access(ZEV_EDEV_BINARY, X_OK) != 0) return "the zev-edev binary is not built";
    return std::nullopt;
  }

  explicit UdpBlockedRelay(Block block) : ns_("zr" + std::to_string(::getpid())) {
    const std::string n = node_ns(), r = relay_ns();
    const bool at_relay = block == Block::RelayDropsInput;
    rule_ns_ = at_relay ? r : n;
    hook_ = at_relay ? "input" : "output";
    const std::string rule = at_relay ? "meta l4proto udp counter drop" : "ip daddr 10.88.0.1 meta l4proto udp counter reject";
    const std::string script =
        "set -e; ip netns add " + n + "; ip netns add " + r + "; ip -n " + n + " link set lo up; ip -n " + r +
        " link set lo up; ip -n " + n + " link add n0 type veth peer name r0 netns " + r + "; ip -n " + n +
        " addr add 10.88.0.2/24 dev n0; ip -n " + n + " link set n0 up; ip -n " + r +
        " addr add 10.88.0.1/24 dev r0; ip -n " + r + " link set r0 up; ip netns exec " + rule_ns_ +
        " nft add table inet blockudp; ip netns exec " + rule_ns_ + " nft add chain inet blockudp " + hook_ +
        " '{ type filter hook " + hook_ + " priority 0; policy accept; }'; ip netns exec " + rule_ns_ +
        " nft add rule inet blockudp " + hook_ + " " + rule;
    built_ = ::system(("sh -c \"" + script + "\" >/dev/null 2>&1").c_str()) == 0;
    if (!built_) return;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::execl("/usr/sbin/ip", "ip", "netns", "exec", r.c_str(), ZEV_EDEV_BINARY, "relay", "serve", "--bind",
              "10.88.0.1:0", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = ::fdopen(out[0], "r");
  }
  ~UdpBlockedRelay() {
    leave();
    stop();
    if (out_) ::fclose(out_);
    if (built_) {
      const int rc = ::system(("ip netns del " + node_ns() + " 2>/dev/null; ip netns del " + relay_ns() + " 2>/dev/null").c_str());
      (void)rc;
    }
  }
  bool built() const { return built_; }
  std::string node_ns() const { return ns_ + "n"; }
  std::string relay_ns() const { return ns_ + "r"; }
  // The next ndjson line of `relay serve`.
  std::string next_line() {
    char buf[4096];
    if (!out_ || !std::fgets(buf, sizeof buf, out_)) return "";
    return buf;
  }
  // The calling thread, and the threads it starts from now on, in the node's namespace.
  bool enter() { return home_.enter(node_ns()); }
  void leave() { home_.leave(); }
  void stop(int signo = SIGINT) {
    if (pid_ <= 0) return;
    ::kill(pid_, signo);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Datagrams the rule kept from the relay.
  uint64_t blocked_udp() const {
    const std::string text =
        testing::capture_command("ip netns exec " + rule_ns_ + " nft list chain inet blockudp " + hook_);
    const size_t at = text.find("packets ");
    return at == std::string::npos ? 0 : std::stoull(text.substr(at + 8));
  }

 private:
  std::string ns_;
  std::string rule_ns_;
  std::string hook_;
  testing::NetnsHome home_;
  bool built_ = false;
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

// UDP to the relay lost on the way, or refused by the node's own host: the
// node registers through the tunnel either way. A send the host refuses is
// not sent again: it is unanswered at once. `udp_attempts` is how many
// datagrams the rule met, at least or, when `exact`, exactly.
void registers_through_the_tunnel(RelayClientTest& t, UdpBlockedRelay::Block block, uint64_t udp_attempts,
                                  bool exact) {
  UdpBlockedRelay relay(block);
  ASSERT_TRUE(relay.built());
  const std::string ready = relay.next_line();
  ASSERT_NE(ready.find("\"ready\""), std::string::npos) << ready;
  const size_t colon = ready.find("10.88.0.1:");
  ASSERT_NE(colon, std::string::npos) << ready;
  const SocketAddr at = SocketAddr::v4({10, 88, 0, 1}, static_cast<uint16_t>(std::stoi(ready.substr(colon + 10))));

  // The runtime, and with it every socket of the node, in the node's namespace.
  t.rt->stop();
  ASSERT_TRUE(relay.enter());
  t.rt = testing::make_runtime(4);
  LiveNode& n = t.add([](ZoriNodeConfig& c) { c.bind_addr = SocketAddr::v4({10, 88, 0, 2}, 0); });
  RelayClients clients = RelayClients::of_node(*n.node, *t.rt);
  auto c = clients.get_or_create(at);
  LogCapture logs;
  auto lifetime = t.run([&]() -> asio::awaitable<Result<Duration, RelayClientError>> {
    co_return co_await c->register_node(*n.node->keypair());
  });
  ASSERT_TRUE(lifetime.ok()) << lifetime.error().message();
  EXPECT_EQ(*lifetime, seconds(90));
  EXPECT_EQ(logs.count("blind relay: UDP unanswered, using the TCP tunnel"), 1u);
  EXPECT_TRUE(n.egress_node->transport.tunnels()->get(at).has_value());
  if (exact) {
    EXPECT_EQ(relay.blocked_udp(), udp_attempts);
  } else {
    EXPECT_GE(relay.blocked_udp(), udp_attempts);
  }

  relay.stop(SIGINT);
  const std::string stopped = relay.next_line();
  EXPECT_NE(stopped.find("\"tunnels\":1"), std::string::npos) << stopped;
  EXPECT_NE(stopped.find("\"registrations_accepted\":1"), std::string::npos) << stopped;
}

TEST_F(RelayClientTest, FallsBackToTheTunnelWhereNftablesDropsTheRelaysUdp) {
  if (auto why = UdpBlockedRelay::unavailable()) GTEST_SKIP() << "namespaces: " << *why;
  // The UDP attempts really left and were dropped there.
  registers_through_the_tunnel(*this, UdpBlockedRelay::Block::RelayDropsInput, 2, false);
}

TEST_F(RelayClientTest, FallsBackToTheTunnelWhereTheHostRejectsUdp) {
  if (auto why = UdpBlockedRelay::unavailable()) GTEST_SKIP() << "namespaces: " << *why;
  // sendto fails with EPERM; the first refusal is not tried again.
  registers_through_the_tunnel(*this, UdpBlockedRelay::Block::NodeRejectsOutput, 1, true);
}

// The relay repeats an offer about once a second: one dial-back is made and
// the spliced stream reaches the requester.
TEST_F(RelayClientTest, RepeatedOffersGiveOneDialBack) {
  InProcessRelay relay(*rt, SystemClock::instance());
  LiveNode& target = add();
  RelayClients clients = RelayClients::of_node(*target.node, *rt);
  auto c = clients.get_or_create(relay.addr);
  auto lifetime = run([&]() -> asio::awaitable<Result<Duration, RelayClientError>> {
    co_return co_await c->register_node(*target.node->keypair());
  });
  ASSERT_TRUE(lifetime.ok());
  BoundedReceiver<asio::ip::tcp::socket> accepted = c->listen_for_splices();
  // The same token five times.
  RelaySpliceToken token;
  token.fill(0x3c);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(c->offer_splice_token(token));
  const SocketAddr at = relay.addr;
  const RelayRegistrationId id = registration_id(target.node->keypair()->entity_id().bytes);
  // That token is none of the relay's: its dial-back is refused and nothing
  // is handed over. The refusal is awaited first, so that it cannot land
  // after the real splice below has been counted.
  auto& counters = relay.state->server().counters();
  EXPECT_TRUE(eventually([&] { return counters.refused.load() == 1; }));
  // A real request is served by one dial-back.
  auto request = run([at, id]() -> asio::awaitable<Result<asio::ip::tcp::socket, RelayClientError>> {
    co_return co_await relay_tcp_handshake(at, TcpOpeningKind::SpliceRequest, id, SystemClock::instance());
  });
  ASSERT_TRUE(request.ok()) << request.error().message();
  EXPECT_TRUE(eventually([&] { return accepted.size() == 1; }));
  // The relay counts the splice after both status bytes are out, so the
  // requester and the target can see theirs first.
  EXPECT_TRUE(eventually([&] { return counters.splices.load() == 1; }));
  EXPECT_EQ(counters.refused.load(), 1u);  // still only the fake token's dial-back
  EXPECT_EQ(accepted.size(), 1u);
}

}  // namespace
}  // namespace zev
