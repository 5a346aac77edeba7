#include "core/relay/relay_serve_state.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "core/identity/entity.h"
#include "core/identity/relay_registration.h"
#include "core/relay/relay_service.h"
#include "core/relay/tunnel_frame.h"
#include "platform/le_codec.h"
#include "platform/random.h"
#include "platform/runtime.h"
#include "support/runtime_support.h"
#include "support/heap_in_use.h"

namespace zev {
namespace {

using std::chrono::seconds;
using Msg = BlindRelayMessage;

// Where the relay of a test listens: not 127.0.0.1, where a process of
// another test that reaches for a port it thinks its own (a peer's old
// port, a "closed" one it freed) may connect. Such a stray speaks at once,
// and in a full pool it takes an unproven tunnel's place.
constexpr std::array<uint8_t, 4> kRelayHost = {127, 90, 0, 1};

// A blocking loopback socket of the test.
struct Fd {
  int fd = -1;
  explicit Fd(int type) : fd(::socket(AF_INET, type, 0)) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  SocketAddr bind_any() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return SocketAddr::v4_loopback(ntohs(a.sin_port));
  }
  // Binds the loopback address 127.0.0.`last` on any port.
  bool bind_loopback(uint8_t last) { return bind_v4((127u << 24) | last); }
  // Binds an address of 127/8 (host order) on any port.
  bool bind_v4(uint32_t host_order) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(host_order);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // Connects to the test's relay at `port`.
  bool connect_to(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    std::memcpy(&a.sin_addr.s_addr, kRelayHost.data(), kRelayHost.size());
    a.sin_port = htons(port);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  void send_all(ByteSpan b) {
    size_t done = 0;
    while (done < b.size()) {
      ssize_t n = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  // Up to `n` bytes; fewer at end of stream or after `wait_ms` without data.
  Bytes read_some(size_t n, int wait_ms = 10000) {
    Bytes out;
    std::vector<uint8_t> buf(65536);
    while (out.size() < n) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, wait_ms) <= 0) break;
      ssize_t got = ::recv(fd, buf.data(), std::min(buf.size(), n - out.size()), 0);
      if (got <= 0) break;
      out.insert(out.end(), buf.begin(), buf.begin() + got);
    }
    return out;
  }
  // True once the peer has reset the connection, within `wait_ms`.
  bool reset_by_peer(int wait_ms = 10000) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return false;
    uint8_t b;
    return ::recv(fd, &b, 1, 0) < 0 && errno == ECONNRESET;
  }
  // True once the peer has closed (end of stream), within `wait_ms`.
  bool at_eof(int wait_ms = 10000) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return false;
    uint8_t b;
    return ::recv(fd, &b, 1, 0) == 0;
  }
};

// A relay on loopback driven by a manual clock.
struct LiveRelay {
  ManualClock clock;
  std::unique_ptr<Runtime> rt = testing::make_runtime(2);
  std::shared_ptr<RelayServeState> state;
  uint16_t port = 0;
  JoinHandle<void> task;

  explicit LiveRelay(RelayConfig config = {}) {
    auto bound = bind_relay_sockets(rt->executor(), SocketAddr::v4(kRelayHost, 0));
    EXPECT_TRUE(bound.ok());
    port = bound->udp->local_endpoint().port();
    ByteArray<32> secret;
    secret.fill(9);
    state = std::make_shared<RelayServeState>(bound->udp, std::make_unique<BlindRelayServer>(config, secret), clock);
    task = spawn(*rt, serve_relay(state, *bound));
  }
  ~LiveRelay() { rt->stop(); }
  RelayCounters& counters() { return state->server().counters(); }
  Fd tcp(TcpOpeningKind kind, const ByteArray<16>& arg) {
    Fd s(SOCK_STREAM);
    EXPECT_TRUE(s.connect_to(port));
    s.send_all(encode_relay_opening(kind, arg));
    return s;
  }
  // Waits until `n` tasks sleep on the clock, then moves it.
  void advance_when(size_t n, Duration d) {
    EXPECT_TRUE(clock.wait_for_sleepers(n, std::chrono::seconds(20)));
    clock.advance(d);
  }
};

// A node registered over UDP from a socket of the test.
struct UdpNode {
  EntityKeypair kp = EntityKeypair::generate();
  Fd udp{SOCK_DGRAM};
  SocketAddr addr = udp.bind_any();
  RelayRegistrationId id = registration_id(kp.entity_id().bytes);

  std::optional<Msg> exchange(LiveRelay& r, const Msg& m, int wait_ms = 5000) {
    post(r, m);
    return next(wait_ms);
  }
  void post(LiveRelay& r, const Msg& m) {
    Bytes b = m.encode();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    std::memcpy(&to.sin_addr.s_addr, kRelayHost.data(), kRelayHost.size());
    to.sin_port = htons(r.port);
    ::sendto(udp.fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  std::optional<Msg> next(int wait_ms) {
    pollfd p{udp.fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return std::nullopt;
    uint8_t buf[2048];
    ssize_t n = ::recv(udp.fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    return Msg::decode(ByteSpan(buf, static_cast<size_t>(n)));
  }
  bool register_with(LiveRelay& r) {
    auto c = exchange(r, Msg{Msg::Hello{kp.entity_id().bytes}});
    if (!c) return false;
    const auto& ch = std::get<Msg::Challenge>(c->body);
    RelayRegistration reg = sign_relay_registration(kp, ch.cookie, ch.observed);
    auto ok = exchange(r, Msg{Msg::Register{kp.entity_id().bytes, ch.cookie, reg.signature}});
    return ok && std::holds_alternative<Msg::Registered>(ok->body);
  }
};

Bytes frame(ByteSpan body) {
  Bytes f(2 + body.size());
  be::store16(f.data(), static_cast<uint16_t>(body.size()));
  std::copy(body.begin(), body.end(), f.begin() + 2);
  return f;
}

std::optional<Msg> read_frame(Fd& s, int wait_ms = 10000) {
  Bytes len = s.read_some(2, wait_ms);
  if (len.size() != 2) return std::nullopt;
  Bytes body = s.read_some(be::load16(len.data()), wait_ms);
  return Msg::decode(body);
}

// Through an open tunnel: Hello, and the Challenge's cookie signed into a
// Register; true once the relay has answered Registered.
bool register_through(Fd& tunnel, const EntityKeypair& kp = EntityKeypair::generate()) {
  tunnel.send_all(frame(Msg{Msg::Hello{kp.entity_id().bytes}}.encode()));
  auto challenge = read_frame(tunnel);
  if (!challenge || !std::holds_alternative<Msg::Challenge>(challenge->body)) return false;
  const auto& ch = std::get<Msg::Challenge>(challenge->body);
  RelayRegistration reg = sign_relay_registration(kp, ch.cookie, ch.observed);
  tunnel.send_all(frame(Msg{Msg::Register{kp.entity_id().bytes, ch.cookie, reg.signature}}.encode()));
  auto registered = read_frame(tunnel);
  return registered && std::holds_alternative<Msg::Registered>(registered->body);
}

// The relay's TCP places and shares scaled down from their defaults, in
// the same proportions, for the flood rows.
RelayConfig scaled_tcp_places() {
  RelayConfig config;
  config.tcp_connection_permits = 256;
  config.tcp_connections_per_host = 8;
  config.tcp_connections_per_site = 64;
  config.tcp_connections_per_region = 128;
  config.tcp_kept_for_proven = 32;
  return config;
}

// Raises this process's open-file limit to `n`; false when the hard limit
// is lower.
bool open_files_at_least(rlim_t n) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_max < n) return false;
  lim.rlim_cur = std::max(lim.rlim_cur, n);
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

// A relayed join's two streams, joined by the relay.
struct Joined {
  Fd request{SOCK_STREAM};
  Fd back{SOCK_STREAM};
};

// The join: its request from `request_from`, the relay's offer to
// `target`, the target's dial-back from `back_from` (addresses of 127/8,
// host order), and bytes across.
::testing::AssertionResult join_through(LiveRelay& r, UdpNode& target, uint32_t request_from, uint32_t back_from,
                                        Joined& join) {
  OpeningPool& pool = r.state->tcp_pool();
  if (!join.request.bind_v4(request_from) || !join.request.connect_to(r.port)) {
    return ::testing::AssertionFailure() << "the request did not connect";
  }
  join.request.send_all(encode_relay_opening(TcpOpeningKind::SpliceRequest, target.id));
  std::optional<Msg> offer = target.next(10000);
  if (!offer || !std::holds_alternative<Msg::SpliceOffer>(offer->body)) {
    return ::testing::AssertionFailure() << "no offer: " << pool.refused_count() << " refused, "
                                         << pool.cut_count() << " cut";
  }
  if (!join.back.bind_v4(back_from) || !join.back.connect_to(r.port)) {
    return ::testing::AssertionFailure() << "the dial-back did not connect";
  }
  join.back.send_all(
      encode_relay_opening(TcpOpeningKind::DialBack, std::get<Msg::SpliceOffer>(offer->body).token));
  if (join.request.read_some(1) != Bytes{0}) return ::testing::AssertionFailure() << "the request was refused";
  if (join.back.read_some(1) != Bytes{0}) return ::testing::AssertionFailure() << "the dial-back was refused";
  join.request.send_all(Bytes{1, 2, 3});
  if (join.back.read_some(3) != Bytes{1, 2, 3}) return ::testing::AssertionFailure() << "no bytes across";
  return ::testing::AssertionSuccess();
}

// A tunnel from `from` (an address of 127/8, host order), its opening sent.
Fd tunnel_from(LiveRelay& r, uint32_t from) {
  Fd s(SOCK_STREAM);
  EXPECT_TRUE(s.bind_v4(from));
  EXPECT_TRUE(s.connect_to(r.port));
  s.send_all(encode_relay_opening(TcpOpeningKind::Tunnel, {}));
  return s;
}

TEST(RelayServeState, OpeningRefusals) {
  LiveRelay r;
  // Nothing at all: closed at the first-byte deadline.
  Fd silent(SOCK_STREAM);
  ASSERT_TRUE(silent.connect_to(r.port));
  r.advance_when(2, kRelayFirstByteDeadline - std::chrono::milliseconds(1));
  EXPECT_EQ(r.counters().dropped.load(), 0u);
  r.advance_when(2, std::chrono::milliseconds(1));
  EXPECT_TRUE(silent.at_eof());
  EXPECT_EQ(r.counters().dropped.load(), 1u);

  // 16 bytes and then silence: closed 5 s after the accept, nothing written.
  // (The first step stays short of the first-byte deadline, whichever read
  // the session waits in.)
  Fd slow(SOCK_STREAM);
  const Instant accepted = r.clock.now();
  ASSERT_TRUE(slow.connect_to(r.port));
  slow.send_all(Bytes(16, 0x22));
  // Moving the clock before the session has read the first byte would let
  // the first-byte deadline close it: wait until it waits for the rest.
  ASSERT_TRUE(r.clock.wait_for_sleeper_until(accepted + kRelayOpeningDeadline, std::chrono::seconds(20)));
  r.advance_when(2, kRelayFirstByteDeadline - std::chrono::milliseconds(1));
  r.advance_when(2, seconds(4) - kRelayFirstByteDeadline + std::chrono::milliseconds(1));
  EXPECT_EQ(r.counters().dropped.load(), 1u);
  r.advance_when(2, seconds(1));
  EXPECT_TRUE(slow.at_eof());
  EXPECT_EQ(r.counters().dropped.load(), 2u);

  ByteArray<16> nonzero{};
  nonzero[15] = 1;
  Fd bad_kind = r.tcp(static_cast<TcpOpeningKind>(0x23), {});
  EXPECT_TRUE(bad_kind.at_eof());
  Fd bad_arg = r.tcp(TcpOpeningKind::Tunnel, nonzero);
  EXPECT_TRUE(bad_arg.at_eof());
  EXPECT_TRUE(testing::eventually([&] { return r.counters().dropped.load() == 4; }));
  EXPECT_EQ(r.counters().tunnels.load(), 0u);
}

// Tunnels are numbered 100::, 100::1; a registration made through the first
// carries its address and Data for it arrives there as a frame.
TEST(RelayServeState, TunnelsCarryRegistrationsAndData) {
  LiveRelay r;
  Fd first = r.tcp(TcpOpeningKind::Tunnel, {});
  ASSERT_EQ(first.read_some(1), Bytes{0});
  // A tunnel takes its number just after its status byte went out: the
  // second is opened only once the first has its number.
  ASSERT_TRUE(testing::eventually([&] { return r.state->tunnel_count() == 1; }));
  Fd second = r.tcp(TcpOpeningKind::Tunnel, {});
  ASSERT_EQ(second.read_some(1), Bytes{0});
  EXPECT_TRUE(testing::eventually([&] { return r.state->tunnel_count() == 2; }));

  EntityKeypair kp = EntityKeypair::generate();
  first.send_all(frame(Msg{Msg::Hello{kp.entity_id().bytes}}.encode()));
  auto challenge = read_frame(first);
  ASSERT_TRUE(challenge);
  const auto& ch = std::get<Msg::Challenge>(challenge->body);
  EXPECT_EQ(ch.observed, relay_tunnel_address(0));
  EXPECT_EQ(ch.observed.to_string(), "[100::]:0");
  second.send_all(frame(Msg{Msg::Hello{kp.entity_id().bytes}}.encode()));
  auto other = read_frame(second);
  ASSERT_TRUE(other);
  EXPECT_EQ(std::get<Msg::Challenge>(other->body).observed.to_string(), "[100::1]:0");

  RelayRegistration reg = sign_relay_registration(kp, ch.cookie, ch.observed);
  first.send_all(frame(Msg{Msg::Register{kp.entity_id().bytes, ch.cookie, reg.signature}}.encode()));
  auto registered = read_frame(first);
  ASSERT_TRUE(registered && std::holds_alternative<Msg::Registered>(registered->body));

  UdpNode opener;
  auto opened = opener.exchange(r, Msg{Msg::Open{registration_id(kp.entity_id().bytes)}});
  ASSERT_TRUE(opened && std::holds_alternative<Msg::Opened>(opened->body));
  const uint32_t channel = std::get<Msg::Opened>(opened->body).channel;
  (void)opener.exchange(r, Msg{Msg::Data{channel, {1, 2, 3}}}, 0);
  auto forwarded = read_frame(first);
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(*forwarded, (Msg{Msg::Data{channel, {1, 2, 3}}}));
  // And back from the tunnel to the opener by UDP.
  first.send_all(frame(Msg{Msg::Data{channel, {4}}}.encode()));
  auto back = opener.next(5000);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (Msg{Msg::Data{channel, {4}}}));

  // A zero-length frame ends the tunnel at once, bytes after it unread.
  Bytes end = {0, 0};
  Bytes more = frame(Msg{Msg::Hello{kp.entity_id().bytes}}.encode());
  end.insert(end.end(), more.begin(), more.end());
  first.send_all(end);
  EXPECT_TRUE(first.at_eof());
  EXPECT_TRUE(testing::eventually([&] { return r.state->tunnel_count() == 1; }));
  EXPECT_EQ(r.counters().tunnels.load(), 2u);
}

// Channels opened through TCP tunnels count against the host the tunnels'
// connections come from: a second tunnel from one host finds the host's
// share of channels to a target taken by the first one's, a tunnel from
// another host does not.
TEST(RelayServeState, TunnelChannelsCountAgainstTheirConnectionsHost) {
  RelayConfig config;
  config.channels_per_source_to_target = 1;
  LiveRelay r(config);
  UdpNode target;
  ASSERT_TRUE(target.register_with(r));
  auto open_through = [&](Fd& t) -> std::optional<Msg> {
    t.send_all(frame(Msg{Msg::Open{target.id}}.encode()));
    return read_frame(t);
  };
  struct Row {
    const char* what;
    uint32_t from;
    bool opens;
  };
  const Row rows[] = {
      {"the host's first tunnel", 0x7f000005, true},
      {"a second tunnel from that host", 0x7f000005, false},
      {"a tunnel from another host", 0x7f000006, true},
  };
  std::vector<Fd> held;
  for (const Row& row : rows) {
    held.push_back(tunnel_from(r, row.from));
    ASSERT_EQ(held.back().read_some(1), Bytes{0}) << row.what;
    std::optional<Msg> answer = open_through(held.back());
    ASSERT_TRUE(answer) << row.what;
    EXPECT_EQ(std::holds_alternative<Msg::Opened>(answer->body), row.opens) << row.what;
  }
  EXPECT_EQ(r.counters().channel_cap_refusals.load(), 1u);
}

// Registers with made-up cookies are refused on the cookie alone: 10,000 of
// them cost no signature check, while a live channel's Data goes on flowing
// both ways between the batches.
TEST(RelayServeState, ForgedCookiesCostNoSignatureCheck) {
  LiveRelay r;
  UdpNode target;
  ASSERT_TRUE(target.register_with(r));
  UdpNode opener;
  auto opened = opener.exchange(r, Msg{Msg::Open{target.id}});
  ASSERT_TRUE(opened && std::holds_alternative<Msg::Opened>(opened->body));
  const uint32_t channel = std::get<Msg::Opened>(opened->body).channel;
  const uint64_t checks = r.state->server().signature_checks();
  EXPECT_EQ(checks, 1u);

  UdpNode flooder;
  constexpr uint64_t kForged = 10000;
  constexpr uint64_t kBatch = 50;  // what the relay's receive buffer holds
  uint64_t sent = 0;
  uint8_t round = 0;
  while (sent < kForged) {
    for (uint64_t i = 0; i < kBatch; ++i, ++sent) {
      Msg::Register forged;
      random_bytes(forged.key, "test key");
      random_bytes(forged.cookie, "test cookie");
      random_bytes(forged.signature, "test signature");
      flooder.post(r, Msg{forged});
    }
    ASSERT_TRUE(testing::eventually([&] { return r.counters().refused.load() == sent; })) << sent;
    ++round;
    const Msg there{Msg::Data{channel, {round}}};
    opener.post(r, there);
    ASSERT_EQ(target.next(5000), there) << sent;
    const Msg back{Msg::Data{channel, {round, round}}};
    target.post(r, back);
    ASSERT_EQ(opener.next(5000), back) << sent;
  }
  EXPECT_EQ(r.state->server().signature_checks(), checks);
  EXPECT_EQ(r.counters().forwarded_packets.load(), 2u * round);
  EXPECT_EQ(r.counters().registrations_accepted.load(), 1u);
}

// A tunnel whose peer says nothing for the idle limit ends, though datagrams
// flow towards it; one that has not registered or opened through it by the
// proof deadline ends then, whatever it said (a Challenge proves nothing).
TEST(RelayServeState, TunnelIdleLimit) {
  LiveRelay r;
  Fd unproven = r.tcp(TcpOpeningKind::Tunnel, {});
  ASSERT_EQ(unproven.read_some(1), Bytes{0});
  Fd t = r.tcp(TcpOpeningKind::Tunnel, {});
  ASSERT_EQ(t.read_some(1), Bytes{0});
  ASSERT_TRUE(register_through(t));
  EXPECT_TRUE(testing::eventually([&] { return r.state->tunnel_count() == 2; }));
  r.advance_when(3, kRelayTunnelProofDeadline - seconds(1));
  unproven.send_all(frame(Msg{Msg::Hello{}}.encode()));
  ASSERT_TRUE(read_frame(unproven));
  r.advance_when(3, seconds(1));
  EXPECT_TRUE(unproven.at_eof());
  EXPECT_TRUE(testing::eventually([&] { return r.state->tunnel_count() == 1; }));
  EXPECT_EQ(r.counters().unproven_tunnels.load(), 1u);
  // Its place goes back as its session ends, just after the tunnel.
  EXPECT_TRUE(testing::eventually([&] { return r.state->tcp_pool().held() == 1; }));

  r.advance_when(2, seconds(119) - kRelayTunnelProofDeadline);
  ASSERT_EQ(r.state->tunnel_count(), 1u);
  t.send_all(frame(Msg{Msg::Hello{}}.encode()));
  ASSERT_TRUE(read_frame(t));
  // The wait restarted with that frame.
  r.advance_when(2, seconds(119));
  EXPECT_EQ(r.state->tunnel_count(), 1u);
  r.advance_when(2, seconds(1));
  EXPECT_TRUE(t.at_eof());
  EXPECT_EQ(r.state->tunnel_count(), 0u);
  EXPECT_EQ(r.counters().unproven_tunnels.load(), 1u);
}

// Sends to a tunnel never wait: the 1025th queued datagram is dropped; empty
// and oversized datagrams are not written and the tunnel goes on.
TEST(RelayServeState, TunnelQueueBound) {
  LiveRelay r;
  RelayServeState::Tunnel tunnel = r.state->add_tunnel();
  const SocketAddr addr = tunnel.addr;
  auto& receiver = tunnel.queue;
  auto fill = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 1025; ++i) {
      Bytes one(1, static_cast<uint8_t>(i));
      co_await r.state->send(addr, std::move(one));
    }
  };
  ASSERT_TRUE(r.rt->block_on(fill).ok());
  EXPECT_EQ(receiver.size(), 1024u);
  EXPECT_EQ(r.counters().tunnel_queue_drops.load(), 1u);
  // Nothing goes by UDP to a tunnel address that has no tunnel.
  auto stray = [&]() -> asio::awaitable<std::error_code> {
    Bytes one(1, 1);
    co_return co_await r.state->send(relay_tunnel_address(77), std::move(one));
  };
  auto stray_sent = r.rt->block_on(stray);
  ASSERT_TRUE(stray_sent.ok());
  EXPECT_FALSE(*stray_sent);

  Fd t = r.tcp(TcpOpeningKind::Tunnel, {});
  ASSERT_EQ(t.read_some(1), Bytes{0});
  // Registered just after the status byte went out.
  ASSERT_TRUE(testing::eventually([&] { return r.state->tunnel_count() == 2; }));
  const SocketAddr live = relay_tunnel_address(1);
  auto three = [&]() -> asio::awaitable<void> {
    Bytes empty;
    Bytes huge(65536, 1);
    Bytes small(2, 7);
    co_await r.state->send(live, std::move(empty));
    co_await r.state->send(live, std::move(huge));
    co_await r.state->send(live, std::move(small));
  };
  ASSERT_TRUE(r.rt->block_on(three).ok());
  EXPECT_EQ(t.read_some(4), (Bytes{0, 2, 7, 7}));
}

// Tunnels whose sessions never take from their queues: one holds at most its
// byte bound, all together at most the relay-wide budget, and the rest is
// dropped and counted, well under the 1,024 datagrams a queue may count. Run
// on the relay's own state with both bounds lowered: at the 256 MiB default
// a `relay serve` process would need 256 stalled tunnels of 1 MiB each.
TEST(RelayServeState, TunnelQueuesHoldTheirByteBounds) {
  RelayConfig config;
  config.tunnel_queue_bytes = 256u << 10;
  config.tunnel_bytes_budget = 1u << 20;
  LiveRelay r(config);
  constexpr size_t kDatagram = 8192;
  constexpr int kTunnels = 8;
  constexpr int kEach = 200;  // 1.6 MB a tunnel, within the count bound
  std::vector<RelayServeState::Tunnel> tunnels;
  for (int i = 0; i < kTunnels; ++i) tunnels.push_back(r.state->add_tunnel());

  const size_t before = testing::heap_in_use();
  auto pour = [&](size_t first, size_t end) -> asio::awaitable<void> {
    for (int i = 0; i < kEach; ++i) {
      for (size_t t = first; t < end; ++t) co_await r.state->send(tunnels[t].addr, Bytes(kDatagram, 1));
    }
  };
  // One tunnel alone meets its own bound; then all of them the budget.
  ASSERT_TRUE(r.rt->block_on([&] { return pour(0, 1); }).ok());
  EXPECT_EQ(tunnels[0].queue.size(), config.tunnel_queue_bytes / kDatagram);
  ASSERT_TRUE(r.rt->block_on([&] { return pour(1, kTunnels); }).ok());
  const size_t grown = testing::heap_in_use() - before;

  size_t queued = 0;
  for (const auto& t : tunnels) {
    EXPECT_LE(t.queue.size() * kDatagram, config.tunnel_queue_bytes);
    queued += t.queue.size();
  }
  EXPECT_EQ(queued, config.tunnel_bytes_budget / kDatagram);
  EXPECT_EQ(r.state->tunnel_queue_bytes(), queued * kDatagram);
  EXPECT_EQ(r.counters().tunnel_queue_drops.load(), kTunnels * kEach - queued);
  EXPECT_EQ(r.counters().dropped.load(), kTunnels * kEach - queued);
  EXPECT_LT(grown, config.tunnel_bytes_budget + (256u << 10)) << "heap grew by " << grown;
  RecordProperty("heap_grown", std::to_string(grown));

  // A datagram taken out gives its bytes back to both counts: the next one
  // to a tunnel under its own bound fits again.
  ASSERT_TRUE(tunnels[1].queue.try_recv().ok());
  const size_t had = tunnels[1].queue.size();
  ASSERT_TRUE(r.rt->block_on([&] { return r.state->send(tunnels[1].addr, Bytes(kDatagram, 2)); }).ok());
  EXPECT_EQ(tunnels[1].queue.size(), had + 1);
  // Ended tunnels give back all they held.
  for (const auto& t : tunnels) r.state->remove_tunnel(t.addr);
  tunnels.clear();
  EXPECT_EQ(r.state->tunnel_queue_bytes(), 0u);
}

// 8192 tunnels that have registered through themselves hold every place
// (one source may hold them all here): the 8193rd is reset at once and
// counted as refused, and a connection that ends frees its place.
TEST(RelayServeState, The8193rdConnectionIsClosedAtOnce) {
  constexpr size_t kPermits = 8192;
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  // Both ends of every connection live in this process.
  if (lim.rlim_max < 2 * kPermits + 256) GTEST_SKIP() << "needs " << 2 * kPermits + 256 << " open files";
  lim.rlim_cur = lim.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  RelayConfig one_source;
  one_source.tcp_connections_per_host = kPermits;
  one_source.tcp_connections_per_site = kPermits;
  one_source.tcp_connections_per_region = kPermits;
  LiveRelay r(one_source);
  std::vector<Fd> held;
  held.reserve(kPermits);
  // In batches that stay within the part open to unproven tunnels, each
  // proven before the next batch opens.
  constexpr size_t kBatch = 512;
  static_assert(kBatch <= kPermits - kRelayTcpPlacesKeptForProven);
  for (size_t first = 0; first < kPermits; first += kBatch) {
    for (size_t i = first; i < first + kBatch; ++i) held.push_back(r.tcp(TcpOpeningKind::Tunnel, {}));
    for (size_t i = first; i < first + kBatch; ++i) {
      ASSERT_EQ(held[i].read_some(1), Bytes{0}) << i << ": " << r.counters().refused.load() << " refused, "
                                                 << r.state->tcp_pool().cut_count() << " cut";
      // A key each: one key holds only its share of the proven places.
      ASSERT_TRUE(register_through(held[i])) << i;
    }
  }
  ASSERT_TRUE(testing::eventually([&] {
    return r.state->tcp_pool().available() == 0 && r.state->tcp_pool().opening() == 0;
  }));
  EXPECT_EQ(r.counters().refused.load(), 0u);
  // The 8193rd, silent, takes no proven tunnel's place.
  Fd extra(SOCK_STREAM);
  ASSERT_TRUE(extra.connect_to(r.port));
  EXPECT_TRUE(extra.reset_by_peer());
  EXPECT_EQ(r.counters().refused.load(), 1u);
  EXPECT_EQ(r.state->tcp_pool().cut_count(), 0u);

  held.pop_back();
  ASSERT_TRUE(testing::eventually([&] { return r.state->tcp_pool().available() == 1; }));
  Fd next = r.tcp(TcpOpeningKind::Tunnel, {});
  EXPECT_EQ(next.read_some(1), Bytes{0});
  EXPECT_TRUE(register_through(next));
  EXPECT_EQ(r.counters().refused.load(), 1u);
}

// Connections that have sent nothing fill a share: the pool, one host's or
// one site's. A newcomer in that share that opens a tunnel is served, and
// the oldest silent connection of the share is closed to make room.
TEST(RelayServeState, SilentConnectionsGiveWayToANewcomer) {
  struct Case {
    const char* name;
    size_t total, per_host, per_site;
    std::vector<uint8_t> silent;  // 127.0.0.x of each silent connection
    uint8_t newcomer;
  };
  const Case cases[] = {
      {"the pool", 4, 64, 64, {2, 3, 4, 5}, 6},
      {"one host's share", 64, 3, 64, {2, 2, 2}, 2},
      {"one site's share", 64, 64, 3, {2, 3, 4}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayConfig config;
    config.tcp_connection_permits = c.total;
    config.tcp_connections_per_host = c.per_host;
    config.tcp_connections_per_site = c.per_site;
    config.tcp_kept_for_proven = 0;
    LiveRelay r(config);
    std::vector<Fd> silent;
    for (uint8_t from : c.silent) {
      Fd s(SOCK_STREAM);
      ASSERT_TRUE(s.bind_loopback(from));
      ASSERT_TRUE(s.connect_to(r.port));
      silent.push_back(std::move(s));
      // One at a time, so that the order of arrival is the order here.
      ASSERT_TRUE(testing::eventually([&] { return r.state->tcp_pool().held() == silent.size(); }));
    }
    Fd newcomer(SOCK_STREAM);
    ASSERT_TRUE(newcomer.bind_loopback(c.newcomer));
    ASSERT_TRUE(newcomer.connect_to(r.port));
    newcomer.send_all(encode_relay_opening(TcpOpeningKind::Tunnel, {}));
    EXPECT_EQ(newcomer.read_some(1), Bytes{0});
    EXPECT_TRUE(silent.front().at_eof());
    EXPECT_EQ(r.state->tcp_pool().cut_count(), 1u);
    EXPECT_EQ(r.counters().refused.load(), 0u);
  }
}

// A share held by silent connections: newcomers from it that have sent
// nothing either are reset at once, all of them, and cut no one, so a flood
// that reconnects as fast as it is closed cannot keep the relay cutting; one
// that has sent its opening still takes the oldest silent place.
TEST(RelayServeState, SilentNewcomersToAFullShareAreResetAndCutNoOne) {
  constexpr size_t kNewcomers = 200;
  RelayConfig config;
  config.tcp_connections_per_host = 2;
  LiveRelay r(config);
  std::vector<Fd> holding;
  for (int i = 0; i < 2; ++i) {
    Fd s(SOCK_STREAM);
    ASSERT_TRUE(s.bind_loopback(2));
    ASSERT_TRUE(s.connect_to(r.port));
    holding.push_back(std::move(s));
    // One at a time: the kernel may hand two silent connections over in
    // either order, and the front one must be the oldest.
    ASSERT_TRUE(testing::eventually([&] { return r.state->tcp_pool().held() == holding.size(); }));
  }

  std::vector<Fd> newcomers;
  newcomers.reserve(kNewcomers);
  for (size_t i = 0; i < kNewcomers; ++i) {
    Fd s(SOCK_STREAM);
    ASSERT_TRUE(s.bind_loopback(2));
    ASSERT_TRUE(s.connect_to(r.port));
    newcomers.push_back(std::move(s));
  }
  ASSERT_TRUE(testing::eventually([&] { return r.counters().refused.load() == kNewcomers; }))
      << r.counters().refused.load() << " refused, " << r.state->tcp_pool().cut_count() << " cut";
  for (Fd& n : newcomers) EXPECT_TRUE(n.reset_by_peer());
  EXPECT_EQ(r.state->tcp_pool().cut_count(), 0u);
  EXPECT_EQ(r.state->tcp_pool().held(), 2u);
  EXPECT_EQ(r.state->tcp_pool().opening(), 2u);

  Fd speaker(SOCK_STREAM);
  ASSERT_TRUE(speaker.bind_loopback(2));
  ASSERT_TRUE(speaker.connect_to(r.port));
  speaker.send_all(encode_relay_opening(TcpOpeningKind::Tunnel, {}));
  EXPECT_EQ(speaker.read_some(1), Bytes{0});
  EXPECT_TRUE(holding.front().at_eof());
  EXPECT_EQ(r.state->tcp_pool().cut_count(), 1u);
  EXPECT_EQ(r.counters().refused.load(), kNewcomers);
}

// Tunnels that open and never prove themselves, as many as the relay has
// places, from a host's share on each of eight hosts of four /24s in four
// /16s, or of eight /24s in one /16 (past its share): a relayed join still
// gets its two streams (the joiner's splice request and the target's
// dial-back), each taking the place of the oldest unproven tunnel of the
// full share; a tunnel that registers through itself keeps its place
// through a second flood; and at the proof deadline every unproven tunnel
// ends and gives its place back. The relay's places and shares are scaled
// down together from their defaults.
TEST(RelayServeState, UnprovenTunnelsLeaveRoomForAJoin) {
  constexpr uint32_t k127 = 127u << 24;
  auto sites = [](uint32_t first, uint32_t step, int n) {
    std::vector<uint32_t> out;
    for (int i = 0; i < n; ++i) out.push_back(k127 | (first + step * static_cast<uint32_t>(i)) << 8);
    return out;
  };
  struct Case {
    const char* name;
    std::vector<uint32_t> sites;  // /24s, host order, last byte 0
    size_t flood_holds;           // the places a flood ends up with
  };
  // The part open to unproven tunnels (256 less 32), or the /16's share.
  const Case cases[] = {
      {"four /24s of four /16s", sites(0x0100, 0x0100, 4), 224},
      {"eight /24s of one /16", sites(0x0500, 0x0001, 8), 128},
  };
  // Both ends of two floods of 512 live in this process.
  constexpr rlim_t kFiles = 4 * 512 + 256;
  if (!open_files_at_least(kFiles)) GTEST_SKIP() << "needs " << kFiles << " open files";
  const RelayConfig config = scaled_tcp_places();
  constexpr int kHostsPerSite = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveRelay r(config);
    OpeningPool& pool = r.state->tcp_pool();
    UdpNode target;
    ASSERT_TRUE(target.register_with(r));
    std::vector<Fd> flood;
    auto pour = [&] {
      const uint64_t handled = pool.held() + pool.cut_count() + pool.refused_count();
      size_t sent = 0;
      for (uint32_t site : c.sites) {
        for (int h = 1; h <= kHostsPerSite; ++h) {
          for (size_t i = 0; i < config.tcp_connections_per_host; ++i, ++sent) {
            flood.push_back(tunnel_from(r, site | static_cast<uint32_t>(h)));
          }
        }
      }
      // Every one taken, cutting another or refused.
      return testing::eventually([&] {
        return pool.held() + pool.cut_count() + pool.refused_count() == handled + sent;
      });
    };
    ASSERT_TRUE(pour());
    const size_t flood_room = c.flood_holds;
    EXPECT_EQ(pool.held(), flood_room);
    EXPECT_EQ(pool.opening(), flood_room);

    Joined join;
    ASSERT_TRUE(join_through(r, target, k127 | 0x090001, k127 | 0x090002, join));

    // A tunnel that proves itself, then a second flood like the first.
    Fd mine = tunnel_from(r, k127 | 0x090003);
    ASSERT_EQ(mine.read_some(1), Bytes{0});
    ASSERT_TRUE(register_through(mine));
    const uint64_t cut_before = pool.cut_count();
    ASSERT_TRUE(pour());
    EXPECT_GE(pool.cut_count(), cut_before + flood_room);
    mine.send_all(frame(Msg{Msg::Hello{}}.encode()));
    EXPECT_TRUE(read_frame(mine));
    join.back.send_all(Bytes{4});
    EXPECT_EQ(join.request.read_some(1), Bytes{4});

    // The proof deadline: beside the unproven tunnels, the sweep, the proven
    // tunnel and the splice sleep on the clock.
    const size_t unproven = pool.opening();
    EXPECT_EQ(unproven, flood_room);
    // A session that had not yet begun its wait when the clock moved waits
    // from then on: the next move ends it.
    for (int round = 0; round < 3 && pool.opening() > 0; ++round) {
      r.advance_when(pool.opening() + 3, kRelayTunnelProofDeadline);
      (void)testing::eventually([&] { return pool.opening() == 0; }, std::chrono::seconds(5));
    }
    EXPECT_EQ(pool.opening(), 0u);
    // The proven tunnel and the splice request; the dial-back's place went
    // back when its stream was handed to the request.
    EXPECT_EQ(pool.held(), 2u);
    EXPECT_EQ(r.counters().unproven_tunnels.load(), unproven);
    mine.send_all(frame(Msg{Msg::Hello{}}.encode()));
    EXPECT_TRUE(read_frame(mine));
  }
}

// Tunnels that prove themselves, as many as the relay has places, from
// hosts of four /24s in four /16s, kept alive by a Hello each and by
// nothing else: registered with one key, that key holds no more than its
// share and the rest of the relay stays free; registered with a key each,
// a genuine tunnel that refreshed its registration keeps its place while
// a relayed join's two streams take those of the flood's tunnels that have
// carried only keep-alives for longest. The relay's places and shares are
// scaled down from their defaults as in UnprovenTunnelsLeaveRoomForAJoin.
TEST(RelayServeState, ProvenTunnelsThatOnlyKeepAliveLeaveRoomForAJoin) {
  constexpr uint32_t k127 = 127u << 24;
  constexpr rlim_t kFiles = 2 * 256 + 256;
  if (!open_files_at_least(kFiles)) GTEST_SKIP() << "needs " << kFiles << " open files";
  const RelayConfig config = scaled_tcp_places();
  struct Case {
    const char* name;
    bool one_key;
  };
  const Case cases[] = {{"one key", true}, {"a key each", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveRelay r(config);
    OpeningPool& pool = r.state->tcp_pool();
    UdpNode target;
    ASSERT_TRUE(target.register_with(r));
    // A genuine relay-only device, registered before the flood.
    const EntityKeypair genuine_key = EntityKeypair::generate();
    Fd genuine = tunnel_from(r, k127 | 0x090003);
    ASSERT_EQ(genuine.read_some(1), Bytes{0});
    ASSERT_TRUE(register_through(genuine, genuine_key));

    // The flood fills every other place, one tunnel after another.
    const EntityKeypair flood_key = EntityKeypair::generate();
    std::vector<Fd> flood;
    for (uint32_t site = 1; site <= 4 && flood.size() + 1 < config.tcp_connection_permits; ++site) {
      for (uint32_t host = 1; host <= 8 && flood.size() + 1 < config.tcp_connection_permits; ++host) {
        for (size_t i = 0; i < config.tcp_connections_per_host && flood.size() + 1 < config.tcp_connection_permits;
             ++i) {
          Fd t = tunnel_from(r, k127 | site << 16 | host);
          ASSERT_EQ(t.read_some(1), Bytes{0}) << flood.size();
          ASSERT_TRUE(c.one_key ? register_through(t, flood_key) : register_through(t)) << flood.size();
          flood.push_back(std::move(t));
        }
      }
    }
    const RelayRegistrationId flood_id = registration_id(flood_key.entity_id().bytes);
    if (c.one_key) {
      EXPECT_EQ(pool.held_in_group(flood_id), kRelayTunnelsPerKey);
      EXPECT_EQ(pool.held(), kRelayTunnelsPerKey + 1);
    } else {
      EXPECT_EQ(pool.held(), config.tcp_connection_permits);
      EXPECT_EQ(pool.opening(), 0u);
    }
    // The genuine device refreshes its registration; every flood tunnel
    // still open sends a keep-alive, the oldest last.
    ASSERT_TRUE(register_through(genuine, genuine_key));
    size_t open_flood = 0;
    for (auto it = flood.rbegin(); it != flood.rend(); ++it) {
      it->send_all(frame(Msg{Msg::Hello{}}.encode()));
      if (read_frame(*it, 2000)) ++open_flood;
    }
    EXPECT_EQ(open_flood, c.one_key ? kRelayTunnelsPerKey : flood.size());

    const uint64_t cut_before = pool.cut_count();
    Joined join;
    ASSERT_TRUE(join_through(r, target, k127 | 0x0a0001, k127 | 0x0a0002, join));
    EXPECT_EQ(r.counters().refused.load(), 0u);

    if (!c.one_key) {
      // The two streams took the places of the first two flood tunnels.
      EXPECT_EQ(pool.cut_count(), cut_before + 2);
      EXPECT_TRUE(flood[0].at_eof());
      EXPECT_TRUE(flood[1].at_eof());
      flood[2].send_all(frame(Msg{Msg::Hello{}}.encode()));
      EXPECT_TRUE(read_frame(flood[2]));
    }
    genuine.send_all(frame(Msg{Msg::Hello{}}.encode()));
    EXPECT_TRUE(read_frame(genuine));
    // A tunnel that gave way left the relay's tunnel table with its place.
    const size_t live = 1 + (c.one_key ? kRelayTunnelsPerKey : flood.size() - 2);
    EXPECT_TRUE(testing::eventually([&] { return r.state->tunnel_count() == live; }))
        << r.state->tunnel_count() << " tunnels, " << live << " live";
  }
}

struct RelaySplice : ::testing::Test {
  LiveRelay r;
  UdpNode target;
  void SetUp() override { ASSERT_TRUE(target.register_with(r)); }
};

TEST_F(RelaySplice, RequestsForUnknownTargetsAndDialBacksForUnknownTokens) {
  RelayRegistrationId unknown;
  unknown.fill(3);
  Fd req = r.tcp(TcpOpeningKind::SpliceRequest, unknown);
  EXPECT_EQ(req.read_some(2), Bytes{2});
  Fd back = r.tcp(TcpOpeningKind::DialBack, unknown);
  EXPECT_EQ(back.read_some(2), Bytes{2});
  EXPECT_EQ(r.counters().refused.load(), 2u);
}

// A target that never dials back: an offer about every second, then status 4.
TEST_F(RelaySplice, UnreachableAfterTheSpliceWait) {
  Fd req = r.tcp(TcpOpeningKind::SpliceRequest, target.id);
  auto offer = target.next(10000);
  ASSERT_TRUE(offer);
  const RelaySpliceToken token = std::get<Msg::SpliceOffer>(offer->body).token;
  int offers = 1;
  for (int i = 0; i < 5; ++i) {
    r.advance_when(2, seconds(1));
    if (i < 4) {
      auto again = target.next(10000);
      ASSERT_TRUE(again) << i;
      EXPECT_EQ(std::get<Msg::SpliceOffer>(again->body).token, token);
      ++offers;
    }
  }
  EXPECT_EQ(req.read_some(2), Bytes{4});
  EXPECT_EQ(offers, 5);
  EXPECT_EQ(r.state->server().pending_splices(), 0u);
  // The token is gone: a late dial-back is refused.
  Fd late = r.tcp(TcpOpeningKind::DialBack, token);
  EXPECT_EQ(late.read_some(2), Bytes{2});
}

// Each direction stops after 1 MiB; the spliced bytes are counted once both
// directions end.
TEST_F(RelaySplice, JoinedStreamsAndTheByteLimit) {
  Fd req = r.tcp(TcpOpeningKind::SpliceRequest, target.id);
  auto offer = target.next(10000);
  ASSERT_TRUE(offer);
  Fd back = r.tcp(TcpOpeningKind::DialBack, std::get<Msg::SpliceOffer>(offer->body).token);
  ASSERT_EQ(req.read_some(1), Bytes{0});
  ASSERT_EQ(back.read_some(1), Bytes{0});

  const size_t limit = 1u << 20;
  std::thread writer([&] { req.send_all(Bytes(limit + 4096, 0xab)); });
  Bytes got = back.read_some(limit + 4096);
  writer.join();
  EXPECT_EQ(got.size(), limit);
  EXPECT_TRUE(back.at_eof(100) || got.size() == limit);
  back.send_all(Bytes{1, 2, 3});
  ::shutdown(back.fd, SHUT_WR);
  EXPECT_EQ(req.read_some(16), (Bytes{1, 2, 3}));
  EXPECT_TRUE(testing::eventually([&] { return r.counters().splice_bytes.load() == limit + 3; }));
  EXPECT_EQ(r.counters().splices.load(), 1u);
}

}  // namespace
}  // namespace zev
