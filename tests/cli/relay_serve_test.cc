#include "cli/commands/relay_serve.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>
#include <nlohmann/json.hpp>

#include "cli/cli_args.h"
#include "cli/grammar/parser.h"
#include "cli/process_support.h"
#include "cli/root.h"
#include "core/identity/entity.h"
#include "core/identity/relay_registration.h"
#include "platform/hex.h"
#include "platform/le_codec.h"
#include "wire/relay_frame.h"
#include "support/build_paths.h"

namespace zev {
namespace {

using nlohmann::json;
constexpr std::chrono::seconds kExitLimit{20};

// A raw loopback socket of the test: UDP or TCP.
struct Fd {
  int fd = -1;
  explicit Fd(int type) : fd(::socket(AF_INET, type, 0)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  uint16_t bind_any() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  bool connect_to(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // Up to `n` bytes within 5 s; fewer at end of stream or timeout.
  Bytes read_some(size_t n) {
    Bytes out;
    while (out.size() < n) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      uint8_t buf[2048];
      ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }
};

uint16_t port_of(const std::string& relay) { return static_cast<uint16_t>(std::stoi(relay.substr(relay.rfind(':') + 1))); }

class RelayServeProcess : public ::testing::Test {
 protected:
  std::unique_ptr<test::ChildProcess> start(const std::string& bind, std::vector<std::string> extra = {},
                                            const std::map<std::string, std::optional<std::string>>& env = {}) {
    std::vector<std::string> argv = {ZEV_EDEV_BINARY, "relay", "serve", "--bind", bind};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<test::ChildProcess>(argv, env);
  }
  static json next_event(test::ChildProcess& p) {
    std::optional<std::string> line = p.read_line();
    if (!line) return json();
    return json::parse(*line, nullptr, false);
  }
};

// The ready line is one ndjson object with two keys; jq reads it as such.
TEST_F(RelayServeProcess, ReadyLineReadWithJq) {
  if (::system("command -v jq >/dev/null 2>&1") != 0) GTEST_SKIP() << "jq is not installed";
  auto relay = start("127.0.0.1:0");
  std::optional<std::string> line = relay->read_line();
  ASSERT_TRUE(line);
  FILE* jq = ::popen(("printf '%s\\n' '" + *line + "' | jq -r '[.event, .relay, (keys|length)] | @tsv'").c_str(), "r");
  ASSERT_NE(jq, nullptr);
  char buf[256] = {};
  size_t n = ::fread(buf, 1, sizeof buf - 1, jq);
  ::pclose(jq);
  std::string fields(buf, n);
  EXPECT_EQ(fields.substr(0, 6), "ready\t") << fields;
  EXPECT_NE(fields.find("127.0.0.1:"), std::string::npos);
  EXPECT_EQ(fields.substr(fields.size() - 2), "2\n");
  // Both sockets on the chosen port.
  const uint16_t port = port_of(json::parse(*line)["relay"].get<std::string>());
  Fd tcp(SOCK_STREAM);
  EXPECT_TRUE(tcp.connect_to(port));
  relay->send_signal(SIGINT);
  EXPECT_EQ(relay->wait_exit(kExitLimit), 0);
}

// SIGINT and SIGTERM each stop it with the counters; the UDP side answered
// a Hello and a tunnel was counted.
TEST_F(RelayServeProcess, StopsOnEitherSignalWithCounters) {
  for (int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo);
    auto relay = start("127.0.0.1:0");
    json ready = next_event(*relay);
    ASSERT_EQ(ready["event"], "ready");
    const uint16_t port = port_of(ready["relay"]);

    Fd udp(SOCK_DGRAM);
    ASSERT_NE(udp.bind_any(), 0);
    ASSERT_TRUE(udp.connect_to(port));
    RelayPublicKey key;
    key.fill(7);
    Bytes hello = BlindRelayMessage{BlindRelayMessage::Hello{key}}.encode();
    ASSERT_EQ(::send(udp.fd, hello.data(), hello.size(), 0), static_cast<ssize_t>(hello.size()));
    Bytes answer = udp.read_some(kRelayChallengeSize);
    auto challenge = BlindRelayMessage::decode(answer);
    ASSERT_TRUE(challenge);
    EXPECT_EQ(challenge->type(), BlindRelayType::Challenge);
    Bytes junk = {0x42};
    ::send(udp.fd, junk.data(), junk.size(), 0);

    Fd tunnel(SOCK_STREAM);
    ASSERT_TRUE(tunnel.connect_to(port));
    auto opening = encode_relay_opening(TcpOpeningKind::Tunnel, {});
    ::send(tunnel.fd, opening.data(), opening.size(), 0);
    EXPECT_EQ(tunnel.read_some(1), Bytes{0});

    relay->send_signal(signo);
    json stopped = next_event(*relay);
    EXPECT_EQ(relay->wait_exit(kExitLimit), 0);
    ASSERT_EQ(stopped["event"], "stopped");
    EXPECT_EQ(stopped["relay"], ready["relay"]);
    EXPECT_EQ(stopped["tunnels"], 1);
    EXPECT_EQ(stopped["dropped"], 1);
    EXPECT_EQ(stopped["registrations"], 0);
    std::vector<std::string> keys;
    for (auto it = stopped.begin(); it != stopped.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"channels", "dropped", "event", "forwarded_bytes",
                                              "forwarded_packets", "refused", "registrations",
                                              "registrations_accepted", "relay", "splice_bytes", "splices",
                                              "tunnels"}));
  }
}

// A process's peak resident memory in bytes, from /proc (its heap cannot be
// read from outside it); 0 when unreadable.
uint64_t peak_resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// The most the kernel lets one TCP connection's send buffer grow to.
uint64_t tcp_send_buffer_max() {
  std::ifstream wmem("/proc/sys/net/ipv4/tcp_wmem");
  uint64_t min = 0, initial = 0, max = 0;
  if (wmem >> min >> initial >> max) return max;
  return uint64_t{4} << 20;
}

void send_frame(int fd, const BlindRelayMessage& m) {
  Bytes body = m.encode();
  Bytes f(2 + body.size());
  be::store16(f.data(), static_cast<uint16_t>(body.size()));
  std::copy(body.begin(), body.end(), f.begin() + 2);
  ASSERT_EQ(::send(fd, f.data(), f.size(), MSG_NOSIGNAL), static_cast<ssize_t>(f.size()));
}

std::optional<BlindRelayMessage> read_frame(Fd& s) {
  Bytes len = s.read_some(2);
  if (len.size() != 2) return std::nullopt;
  return BlindRelayMessage::decode(s.read_some(be::load16(len.data())));
}

// Nodes that register through TCP tunnels and then never read them, while
// an opener pours 60 KB Data at each: what waits for each tunnel stays
// within its 1 MiB, so the relay's memory does not grow by the 1,024
// datagrams a queue may count (about 60 MiB a tunnel).
TEST_F(RelayServeProcess, TunnelsThatNeverReadHoldAtMostTheirBound) {
  std::map<std::string, std::optional<std::string>> env;
  test::bound_sanitizer_quarantine(env);
  auto relay = start("127.0.0.1:0", {"--output", "ndjson"}, env);
  json ready = next_event(*relay);
  ASSERT_EQ(ready["event"], "ready");
  const uint16_t port = port_of(ready["relay"]);

  constexpr int kTunnels = 2;
  constexpr uint64_t kPerTunnel = 1200;
  constexpr size_t kPayload = 60000;
  std::vector<std::unique_ptr<Fd>> tunnels;
  std::vector<RelayRegistrationId> ids;
  for (int t = 0; t < kTunnels; ++t) {
    auto s = std::make_unique<Fd>(SOCK_STREAM);
    int small = 4096;  // little room on our side: the relay keeps what we do not read
    ::setsockopt(s->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(s->connect_to(port));
    auto opening = encode_relay_opening(TcpOpeningKind::Tunnel, {});
    ASSERT_EQ(::send(s->fd, opening.data(), opening.size(), 0), static_cast<ssize_t>(opening.size()));
    ASSERT_EQ(s->read_some(1), Bytes{0});
    EntityKeypair kp = EntityKeypair::generate();
    send_frame(s->fd, BlindRelayMessage{BlindRelayMessage::Hello{kp.entity_id().bytes}});
    auto challenge = read_frame(*s);
    ASSERT_TRUE(challenge);
    const auto& ch = std::get<BlindRelayMessage::Challenge>(challenge->body);
    RelayRegistration reg = sign_relay_registration(kp, ch.cookie, ch.observed);
    send_frame(s->fd, BlindRelayMessage{BlindRelayMessage::Register{kp.entity_id().bytes, ch.cookie, reg.signature}});
    auto registered = read_frame(*s);
    ASSERT_TRUE(registered && std::holds_alternative<BlindRelayMessage::Registered>(registered->body));
    ids.push_back(registration_id(kp.entity_id().bytes));
    tunnels.push_back(std::move(s));
  }

  Fd opener(SOCK_DGRAM);
  ASSERT_NE(opener.bind_any(), 0);
  ASSERT_TRUE(opener.connect_to(port));
  auto ask = [&](const BlindRelayMessage& m) -> std::optional<BlindRelayMessage> {
    Bytes b = m.encode();
    ::send(opener.fd, b.data(), b.size(), 0);
    pollfd p{opener.fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return std::nullopt;
    uint8_t answer[64];
    const ssize_t n = ::recv(opener.fd, answer, sizeof answer, 0);
    if (n <= 0) return std::nullopt;
    return BlindRelayMessage::decode(ByteSpan(answer, static_cast<size_t>(n)));
  };
  std::vector<uint32_t> channels;
  for (const RelayRegistrationId& id : ids) {
    auto opened = ask(BlindRelayMessage{BlindRelayMessage::Open{id}});
    ASSERT_TRUE(opened && std::holds_alternative<BlindRelayMessage::Opened>(opened->body));
    channels.push_back(std::get<BlindRelayMessage::Opened>(opened->body).channel);
  }
  const uint64_t before = peak_resident_bytes(relay->pid());
  ASSERT_GT(before, 0u);

  // Two Data at a time, then a Hello whose answer shows the relay handled
  // them: its receive buffer holds about three such datagrams.
  RelayPublicKey ping_key{};
  for (uint64_t i = 0; i < kPerTunnel; ++i) {
    for (uint32_t channel : channels) {
      Bytes d = BlindRelayMessage{BlindRelayMessage::Data{channel, Bytes(kPayload, static_cast<uint8_t>(i))}}.encode();
      ASSERT_EQ(::send(opener.fd, d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
    }
    auto pong = ask(BlindRelayMessage{BlindRelayMessage::Hello{ping_key}});
    ASSERT_TRUE(pong && std::holds_alternative<BlindRelayMessage::Challenge>(pong->body)) << i;
  }
  // In the relay's own bytes: a sanitizer's shadow of what it touched is
  // taken out.
  const auto grown = static_cast<uint64_t>(static_cast<double>(peak_resident_bytes(relay->pid()) - before) /
                                           test::touched_memory_factor(env));

  relay->send_signal(SIGTERM);
  json stopped = next_event(*relay);
  EXPECT_EQ(relay->wait_exit(kExitLimit), 0);
  ASSERT_EQ(stopped["event"], "stopped");
  EXPECT_EQ(stopped["forwarded_packets"], kTunnels * kPerTunnel);
  // Each tunnel took its 1 MiB and what the sockets hold; the rest was dropped.
  EXPECT_GT(stopped["dropped"].get<uint64_t>(), kTunnels * kPerTunnel / 2);
  // By the relay's own counters: what it took in for the tunnels is their
  // byte bounds and what the kernel holds on each connection, far from the
  // count bound's 1,024 datagrams a tunnel.
  const uint64_t taken_in = stopped["forwarded_packets"].get<uint64_t>() - stopped["dropped"].get<uint64_t>();
  EXPECT_LE(taken_in * kPayload, kTunnels * ((uint64_t{1} << 20) + tcp_send_buffer_max() + (64u << 10)))
      << taken_in << " datagrams taken in";
  EXPECT_LT(grown, uint64_t{kTunnels} * (1u << 20) + (24u << 20)) << "peak grew by " << grown;
  RecordProperty("peak_resident_growth", std::to_string(grown));
}

TEST_F(RelayServeProcess, RefusedStarts) {
  // A fixed port whose UDP side is taken: one attempt, then the bind error.
  Fd taken(SOCK_DGRAM);
  const uint16_t port = taken.bind_any();
  ASSERT_NE(port, 0);
  const std::string bind = "127.0.0.1:" + std::to_string(port);
  auto r = test::run_process({ZEV_EDEV_BINARY, "relay", "serve", "--bind", bind});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "zev-edev: relay bind " + bind + ": Address already in use\n");

  // Free UDP, taken TCP: the same.
  Fd tcp(SOCK_STREAM);
  const uint16_t tport = tcp.bind_any();
  ASSERT_EQ(::listen(tcp.fd, 1), 0);
  const std::string tbind = "127.0.0.1:" + std::to_string(tport);
  r = test::run_process({ZEV_EDEV_BINARY, "relay", "serve", "--bind", tbind});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "zev-edev: relay bind " + tbind + ": Address already in use\n");

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{"--bind", "224.0.0.1:5000"}, 2,
       "zev-edev: --bind must be a local interface or wildcard, not multicast or broadcast\n"},
      {{"--bind", "255.255.255.255:5000"}, 2,
       "zev-edev: --bind must be a local interface or wildcard, not multicast or broadcast\n"},
      {{"--bind", "localhost:5000"}, 2, "zev-edev: --bind/profile bind must be an IP:port literal\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {ZEV_EDEV_BINARY, "relay", "serve"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto res = test::run_process(argv);
    EXPECT_EQ(res.exit_code, c.code) << c.args[1];
    EXPECT_EQ(res.err, c.err);
  }
}

// Port 0 whose TCP twin is taken: the system's UDP port cannot be steered
// from outside, so this runs in a network namespace whose local port range
// is the one port 40000, with a TCP listener already on it. The first
// attempt meets that listener; a later one draws a port in 49152..65535.
TEST_F(RelayServeProcess, PortZeroWithTheTcpPortTaken) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
  if (::access("/usr/sbin/ip", X_OK) != 0 || ::access("/usr/bin/socat", X_OK) != 0) {
    GTEST_SKIP() << "ip or socat is not installed (scripts/setup installs them)";
  }
  const std::string ns = "zs" + std::to_string(::getpid());
  ASSERT_EQ(::system(("ip netns add " + ns + " && ip -n " + ns + " link set lo up && ip netns exec " + ns +
                      " sysctl -qw net.ipv4.ip_local_port_range='40000 40000'")
                         .c_str()),
            0);
  struct Cleanup {
    std::string ns;
    ~Cleanup() {
      const int rc = ::system(("ip netns del " + ns + " 2>/dev/null").c_str());
      (void)rc;
    }
  } cleanup{ns};
  test::ChildProcess holder({"/usr/sbin/ip", "netns", "exec", ns, "socat", "TCP4-LISTEN:40000,bind=127.0.0.1",
                             "SYSTEM:true"});
  bool listening = false;
  for (int i = 0; i < 500 && !listening; ++i) {
    listening = ::system(("ip netns exec " + ns + " sh -c 'grep -q \":9C40 00000000:0000 0A\" /proc/net/tcp'")
                             .c_str()) == 0;
    if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(listening);

  test::ChildProcess relay({"/usr/sbin/ip", "netns", "exec", ns, ZEV_EDEV_BINARY, "relay", "serve", "--bind",
                            "127.0.0.1:0"});
  json ready = next_event(relay);
  ASSERT_EQ(ready["event"], "ready") << ready.dump();
  const uint16_t port = port_of(ready["relay"]);
  EXPECT_GE(port, 49152);
  relay.send_signal(SIGTERM);
  json stopped = next_event(relay);
  EXPECT_EQ(stopped["event"], "stopped");
  EXPECT_EQ(relay.wait_exit(kExitLimit), 0);
  holder.send_signal(SIGTERM);
  holder.wait_exit(kExitLimit);
}

// The grammar: --bind required, the typed defaults, the limits' own checks.
TEST(RelayServeGrammar, ReadBack) {
  auto parse = [](std::vector<std::string> words) {
    words.insert(words.begin(), "zev-edev");
    return grammar::parse_args(root_definition(), words,
                               [](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  };
  auto m = parse({"relay", "serve", "--bind", "0.0.0.0:443"});
  ASSERT_TRUE(m.ok()) << m.error().message;
  auto cli = cli_from_matches(*m);
  ASSERT_TRUE(cli.ok());
  const ServeArgs args = std::get<ServeArgs>(std::get<RelayCommand>(cli->command));
  EXPECT_EQ(args.bind, "0.0.0.0:443");
  EXPECT_EQ(args.max_registrations, 100000u);
  EXPECT_EQ(args.max_channels_per_registration, 8192u);
  EXPECT_EQ(command_name(cli->command), "relay");

  auto zero = parse({"relay", "serve", "--bind", "127.0.0.1:1", "--max-registrations", "+0",
                     "--max-channels-per-registration", "18446744073709551615"});
  ASSERT_TRUE(zero.ok());
  auto zero_cli = cli_from_matches(*zero);
  ASSERT_TRUE(zero_cli.ok());
  const ServeArgs z = std::get<ServeArgs>(std::get<RelayCommand>(zero_cli->command));
  EXPECT_EQ(z.max_registrations, 0u);
  EXPECT_EQ(z.max_channels_per_registration, 18446744073709551615u);

  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"relay", "serve"},
           {"relay", "serve", "--bind", "1.2.3.4:5", "--max-registrations", "-1"},
           {"relay", "serve", "--bind", "1.2.3.4:5", "--max-registrations", ""},
           {"relay", "serve", "--bind", "1.2.3.4:5", "--max-registrations", "18446744073709551616"},
           {"relay", "serve", "--bind", "1.2.3.4:5", "--bind", "1.2.3.4:6"},
           {"relay"}}) {
    EXPECT_FALSE(parse(bad).ok()) << bad.size();
  }
}

}  // namespace
}  // namespace zev
