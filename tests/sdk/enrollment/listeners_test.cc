#include "sdk/enrollment/listeners.h"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>

#include <sys/socket.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/enrollment/trust_domain.h"
#include "core/relay/tunnel_frame.h"
#include "platform/runtime.h"
#include "support/runtime_support.h"

namespace zev {
namespace enrollment_listeners_test {

using asio::ip::tcp;

ByteArray<32> filled(uint8_t v) {
  ByteArray<32> a;
  a.fill(v);
  return a;
}

struct Clients {
  std::vector<tcp::socket> open;
};

// A device's redemption of a fresh invite from 127.0.0.1, on the real clock.
Result<EnrollmentResponse, RedeemError> redeem_from_loopback(Runtime& rt,
                                                             const EnrollmentService& service,
                                                             uint16_t port) {
  InviteTerms t;
  t.trust_domain = "home.lab";
  t.trust_domain_id = bootstrap_trust_domain_digest(filled(0x77));
  t.direct_endpoint = "127.0.0.1:4100";
  t.responder_key = noise::keypair_from_secret(service.static_secret).public_key;
  t.issued_at = 1000;
  t.expires_at = 2000;
  t.relations = {InviteRelation::Zori};
  const EntityKeypair issuer = EntityKeypair::from_secret(filled(0x11));
  const EntityKeypair device = EntityKeypair::from_secret(filled(0x22));
  const InviteRecord invite = InviteRecord::mint(t, issuer).value();
  const RedemptionIntent intent = RedemptionIntent::for_invite(invite, device.entity_id()).value();
  auto redeem = [&]() {
    return redeem_enrollment(invite, intent, device, std::chrono::seconds(30),
                             direct_enrollment_connector(SocketAddr::v4({127, 0, 0, 1}, port)),
                             SystemClock::instance());
  };
  auto served = rt.block_on(redeem());
  if (!served.ok()) {
    return err(RedeemError::of(RedeemError::Kind::Connection, served.error().message));
  }
  return std::move(served).value();
}

// A device's first handshake message to `service`, as a frame.
Bytes first_message_frame(const EnrollmentService& service) {
  noise::HandshakeConfig config;
  config.pattern = &noise::pattern_nk();
  config.initiator = true;
  config.prologue = as_bytes(kEnrollmentPrologue);
  config.rs = noise::keypair_from_secret(service.static_secret).public_key;
  auto hs = noise::HandshakeState::create(std::move(config));
  Bytes body = hs.value().write_message({}).value();
  Bytes frame = {static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

// With every permit held by a client that has sent its first message, a new
// connection is closed without a byte; once one session ends, the next
// connection is served. (One source may hold them all here; the per-source
// count has its tests.)
TEST(EnrollmentAcceptLoop, FullLimitClosesNewConnectionsUntilASessionEnds) {
  auto rt = testing::make_runtime(4);
  ManualClock clock;  // never advanced: no session reaches its deadline
  auto service = std::make_shared<EnrollmentService>();
  service->static_secret = SecretBytes<32>(std::span<const uint8_t, 32>(filled(0x44)));
  service->clock = &clock;
  service->judge = [](const noise::Hash&, ByteSpan) { return EnrollmentResponse::pending(); };
  auto limit = std::make_shared<EnrollmentSessionLimit>(kMaxEnrollmentSessions, 0,
                                                        kMaxEnrollmentSessions,
                                                        kMaxEnrollmentSessions);
  auto shutdown = std::make_shared<ShutdownSignal>();

  std::shared_ptr<tcp::acceptor> listener;
  auto bind = [&]() -> asio::awaitable<uint16_t> {
    auto ex = co_await asio::this_coro::executor;
    listener = std::make_shared<tcp::acceptor>(
        ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    co_return listener->local_endpoint().port();
  };
  const uint16_t port = rt->block_on(bind()).value();
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
  auto loop = [&]() { return run_enrollment_accept_loop(listener, service, limit, shutdown); };
  auto accepting = spawn(*rt, loop);

  auto fill = [&]() -> asio::awaitable<Clients> {
    auto ex = co_await asio::this_coro::executor;
    Clients c;
    for (size_t i = 0; i < kMaxEnrollmentSessions; ++i) {
      tcp::socket s(ex);
      co_await s.async_connect(at, asio::use_awaitable);
      std::error_code ec = co_await write_all(s, first_message_frame(*service));
      if (ec) throw std::system_error(ec);
      c.open.push_back(std::move(s));
    }
    co_return c;
  };
  Clients held = rt->block_on(fill()).value();
  // Every session has read its first message: one still silent would give
  // way to the newcomer below, which would then wait on a clock that never
  // moves.
  ASSERT_TRUE(testing::eventually([&] { return limit->available() == 0 && limit->opening() == 0; }));
  EXPECT_EQ(limit->cut_count(), 0u);

  auto one_more = [&]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket s(ex);
    co_await s.async_connect(at, asio::use_awaitable);
    ByteArray<1> b{};
    std::error_code ec = co_await read_exact(s, b);
    co_return ec == asio::error::eof ? "closed without a byte" : ec.message();
  };
  auto refused = rt->block_on(one_more());
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(*refused, "closed without a byte");

  // One client leaves: its session reads the end of the stream and ends.
  auto leave = [&]() -> asio::awaitable<void> {
    close_tcp(held.open.back());
    co_return;
  };
  ASSERT_TRUE(rt->block_on(leave()).ok());
  ASSERT_TRUE(testing::eventually([&] { return limit->available() == 1; }));

  auto served = redeem_from_loopback(*rt, *service, port);
  ASSERT_TRUE(served.ok()) << served.error().message();
  EXPECT_EQ(*served, EnrollmentResponse::pending());

  shutdown->set();
  EXPECT_TRUE(accepting.blocking_join().ok());
  auto drop = [&]() -> asio::awaitable<void> {
    for (auto& s : held.open) close_tcp(s);
    listener->close();
    co_return;
  };
  ASSERT_TRUE(rt->block_on(drop()).ok());
  EXPECT_TRUE(testing::eventually([&] { return limit->available() == kMaxEnrollmentSessions; }));
  rt->stop();
}

}  // namespace enrollment_listeners_test
}  // namespace zev

namespace zev {
namespace enrollment_listeners_test {

// A relay name that does not resolve: the status says so, the start-up wait
// is released after that first attempt, and the next attempt comes 15 s
// later on the service's clock, not before.
TEST(RelayEnrollmentListener, UnresolvedRelayIsReportedAndRetriedEveryFifteenSeconds) {
  auto rt = testing::make_runtime(2);
  ManualClock clock;
  auto service = std::make_shared<EnrollmentService>();
  service->clock = &clock;
  auto limit = EnrollmentSessionLimit::standard();
  auto shutdown = std::make_shared<ShutdownSignal>();
  auto status = std::make_shared<RelayListenerStatus>();
  std::atomic<int> lookups{0};
  std::atomic<int> first_attempts{0};
  RelayListenerEnv env;
  env.lookup = [&](std::string_view) {
    ++lookups;
    return std::vector<SocketAddr>{};
  };
  env.client_for = [](const SocketAddr&) -> std::shared_ptr<BlindRelayClient> {
    ADD_FAILURE() << "no address, no client";
    return nullptr;
  };
  auto task = spawn(*rt, run_relay_enrollment_listener("relay.invalid:7000", env, service, limit,
                                                       status, [&] { ++first_attempts; },
                                                       shutdown));
  ASSERT_TRUE(testing::eventually([&] { return first_attempts.load() == 1; }));
  {
    std::lock_guard lock(status->mu);
    EXPECT_FALSE(status->registered);
    EXPECT_EQ(status->error, "relay.invalid:7000 does not resolve");
  }
  EXPECT_EQ(lookups.load(), 1);
  ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(10)));
  clock.advance(kRelayListenerRetry - std::chrono::milliseconds(1));
  ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(10)));
  EXPECT_EQ(lookups.load(), 1);
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(testing::eventually([&] { return lookups.load() == 2; }));
  EXPECT_EQ(first_attempts.load(), 1);
  shutdown->set();
  EXPECT_TRUE(task.blocking_join().ok());
}

}  // namespace enrollment_listeners_test
}  // namespace zev

namespace zev {
namespace enrollment_listeners_test {

// Direct sessions count per IPv4 address and per IPv6 /64 (an IPv4-mapped
// address is its IPv4 address); the relayed share is apart from the direct
// one, and a dropped ticket gives back both its permit and its source's
// count. Every session here has delivered its first message, so none gives
// way to a newcomer.
TEST(EnrollmentSessionLimit, SharesAndSourceCounts) {
  auto limit = std::make_shared<EnrollmentSessionLimit>(12, 4, 3);
  std::vector<EnrollmentSessionLimit::Ticket> held;
  struct Case {
    const char* name;
    const char* source;
    bool admitted;
  };
  const Case cases[] = {
      {"first of 10.0.0.1", "10.0.0.1:1", true},
      {"second, another port", "10.0.0.1:2", true},
      {"third", "10.0.0.1:3", true},
      {"fourth, over the source's count", "10.0.0.1:4", false},
      {"the same address mapped into IPv6", "[::ffff:a00:1]:5", false},
      {"another address", "10.0.0.2:1", true},
      {"first of a /64", "[2001:db8::1]:1", true},
      {"same /64", "[2001:db8::ffff:1]:1", true},
      {"same /64, high interface bits", "[2001:db8::8000:0:0:1]:1", true},
      {"same /64, over", "[2001:db8::2]:1", false},
      {"the next /64", "[2001:db8:0:1::1]:1", true},
      {"the direct share is full", "10.0.0.9:1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<EnrollmentSessionLimit::Ticket> t =
        limit->admit_direct(SocketAddr::parse(c.source).value());
    EXPECT_EQ(t.has_value(), c.admitted);
    if (!t) continue;
    t->opened();
    held.push_back(std::move(*t));
  }
  EXPECT_EQ(limit->available(EnrollmentWay::Direct), 0u);
  EXPECT_EQ(limit->available(EnrollmentWay::Relayed), 4u);
  for (int i = 0; i < 4; ++i) {
    std::optional<EnrollmentSessionLimit::Ticket> t = limit->admit_relayed();
    ASSERT_TRUE(t);
    held.push_back(std::move(*t));
  }
  EXPECT_FALSE(limit->admit_relayed());
  EXPECT_EQ(limit->available(), 0u);

  const SocketAddr first = SocketAddr::parse("10.0.0.1:9").value();
  EXPECT_EQ(limit->sessions_from(first), 3u);
  held.erase(held.begin());
  EXPECT_EQ(limit->sessions_from(first), 2u);
  std::optional<EnrollmentSessionLimit::Ticket> again = limit->admit_direct(first);
  EXPECT_TRUE(again);
  again.reset();
  held.clear();
  EXPECT_EQ(limit->available(), 12u);
  EXPECT_EQ(limit->sessions_from(first), 0u);
  EXPECT_EQ(limit->sessions_from(SocketAddr::parse("[2001:db8::5]:1").value()), 0u);
}

// The accept loop of a responder on loopback, on a manual clock, with the
// standard limit; its sessions answer "pending".
class AcceptRig {
 public:
  AcceptRig() {
    service_->static_secret = SecretBytes<32>(std::span<const uint8_t, 32>(filled(0x44)));
    service_->clock = &clock_;
    service_->judge = [](const noise::Hash&, ByteSpan) { return EnrollmentResponse::pending(); };
    auto bind = [this]() -> asio::awaitable<uint16_t> {
      auto ex = co_await asio::this_coro::executor;
      listener_ = std::make_shared<tcp::acceptor>(
          ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      co_return listener_->local_endpoint().port();
    };
    port_ = rt_->block_on(bind()).value();
    auto loop = [this]() {
      return run_enrollment_accept_loop(listener_, service_, limit_, shutdown_);
    };
    accepting_ = spawn(*rt_, loop);
  }

  ~AcceptRig() {
    shutdown_->set();
    (void)accepting_.blocking_join();
    auto drop = [this]() -> asio::awaitable<void> {
      for (auto& s : clients_.open) close_tcp(s);
      listener_->close();
      co_return;
    };
    (void)rt_->block_on(drop());
    EXPECT_TRUE(testing::eventually([&] { return limit_->available() == kMaxEnrollmentSessions; }));
    rt_->stop();
  }

  // Connections that send nothing, one from each of `sources` (kept open
  // until the rig ends).
  void connect_silent(const std::vector<asio::ip::address_v4>& sources) {
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port_);
    auto connect = [at, sources]() -> asio::awaitable<Clients> {
      auto ex = co_await asio::this_coro::executor;
      Clients c;
      for (const auto& from : sources) {
        tcp::socket s(ex);
        s.open(tcp::v4());
        s.bind(tcp::endpoint(from, 0));
        co_await s.async_connect(at, asio::use_awaitable);
        c.open.push_back(std::move(s));
      }
      co_return c;
    };
    Clients made = rt_->block_on(connect).value();
    for (auto& s : made.open) clients_.open.push_back(std::move(s));
  }

  // How many of the silent connections the responder has closed.
  size_t closed_clients() {
    size_t closed = 0;
    for (auto& s : clients_.open) {
      char b = 0;
      if (::recv(s.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0) ++closed;
    }
    return closed;
  }

  Result<EnrollmentResponse, RedeemError> redeem() {
    return redeem_from_loopback(*rt_, *service_, port_);
  }

  ManualClock& clock() { return clock_; }
  EnrollmentSessionLimit& limit() { return *limit_; }

 private:
  std::unique_ptr<Runtime> rt_ = testing::make_runtime(4);
  ManualClock clock_;
  std::shared_ptr<EnrollmentService> service_ = std::make_shared<EnrollmentService>();
  std::shared_ptr<EnrollmentSessionLimit> limit_ = EnrollmentSessionLimit::standard();
  std::shared_ptr<ShutdownSignal> shutdown_ = std::make_shared<ShutdownSignal>();
  std::shared_ptr<tcp::acceptor> listener_;
  uint16_t port_ = 0;
  JoinHandle<void> accepting_;
  Clients clients_;
};

constexpr size_t kDirectSessions = kMaxEnrollmentSessions - kRelayedEnrollmentSessions;

// `count` addresses, `per_site` in each /24 from 127.0.`first_site`.0 on.
std::vector<asio::ip::address_v4> loopback_sources(int count, int per_site, int first_site) {
  std::vector<asio::ip::address_v4> sources;
  for (int i = 0; i < count; ++i) {
    sources.push_back(asio::ip::make_address_v4("127.0." + std::to_string(first_site + i / per_site) +
                                                 "." + std::to_string(2 + i % per_site)));
  }
  return sources;
}

// Silent connections from 256 addresses take every direct permit and give
// them back at the first-message deadline, long before the session's own:
// a device that comes next is served.
TEST(EnrollmentAcceptLoop, SilentConnectionsLetGoAtTheFirstMessageDeadline) {
  AcceptRig rig;
  const std::vector<asio::ip::address_v4> sources =
      loopback_sources(256, static_cast<int>(kEnrollmentSessionsPerSite), 1);
  rig.connect_silent(sources);
  ASSERT_TRUE(testing::eventually(
      [&] { return rig.limit().available(EnrollmentWay::Direct) == 0; }));
  ASSERT_TRUE(testing::eventually(
      [&] { return rig.closed_clients() == sources.size() - kDirectSessions; }));
  // Every held session sleeps on both of its deadlines.
  ASSERT_TRUE(rig.clock().wait_for_sleepers(2 * kDirectSessions, std::chrono::seconds(30)));
  rig.clock().advance(kEnrollmentFirstMessageTimeout - std::chrono::milliseconds(1));
  EXPECT_EQ(rig.limit().available(EnrollmentWay::Direct), 0u);
  rig.clock().advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(testing::eventually(
      [&] { return rig.limit().available() == kMaxEnrollmentSessions; }));
  EXPECT_EQ(rig.closed_clients(), sources.size());

  auto served = rig.redeem();
  ASSERT_TRUE(served.ok()) << served.error().message();
  EXPECT_EQ(*served, EnrollmentResponse::pending());
}

// Many connections from one address hold only that address's few sessions
// (each newcomer past them pushes out the address's oldest), and a device
// elsewhere is served meanwhile.
TEST(EnrollmentAcceptLoop, OneAddressBeyondItsShareIsRefusedWhileAnotherIsServed) {
  AcceptRig rig;
  const std::vector<asio::ip::address_v4> sources(40, asio::ip::make_address_v4("127.0.0.2"));
  rig.connect_silent(sources);
  const SocketAddr crowded = SocketAddr::v4({127, 0, 0, 2}, 0);
  ASSERT_TRUE(testing::eventually(
      [&] { return rig.closed_clients() == sources.size() - kEnrollmentSessionsPerSource; }));
  EXPECT_EQ(rig.limit().sessions_from(crowded), kEnrollmentSessionsPerSource);
  EXPECT_EQ(rig.limit().available(EnrollmentWay::Direct),
            kDirectSessions - kEnrollmentSessionsPerSource);

  auto served = rig.redeem();
  ASSERT_TRUE(served.ok()) << served.error().message();
  EXPECT_EQ(*served, EnrollmentResponse::pending());
  EXPECT_EQ(rig.limit().sessions_from(crowded), kEnrollmentSessionsPerSource);
}

// Silent connections that hold the whole direct share, or the device's own
// /24, never keep out a device that speaks at once: it takes the place of
// the oldest of them, with no deadline passing (the clock stands still).
TEST(EnrollmentAcceptLoop, ASpeakingDeviceTakesThePlaceOfTheOldestSilentOne) {
  struct Case {
    const char* name;
    std::vector<asio::ip::address_v4> silent;
  };
  const int per_site = static_cast<int>(kEnrollmentSessionsPerSite);
  const Case cases[] = {
      {"the direct share, from six other /24s",
       loopback_sources(static_cast<int>(kDirectSessions), per_site, 1)},
      // The device redeems from 127.0.0.1.
      {"the device's own /24", loopback_sources(per_site, per_site, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AcceptRig rig;
    rig.connect_silent(c.silent);
    const SocketAddr first = SocketAddr::v4(c.silent.front().to_bytes(), 0);
    ASSERT_TRUE(testing::eventually([&] {
      return rig.limit().available(EnrollmentWay::Direct) ==
             kDirectSessions - c.silent.size();
    }));
    EXPECT_EQ(rig.closed_clients(), 0u);
    auto served = rig.redeem();
    ASSERT_TRUE(served.ok()) << served.error().message();
    EXPECT_EQ(*served, EnrollmentResponse::pending());
    EXPECT_EQ(rig.limit().cut_count(), 1u);
    EXPECT_EQ(rig.limit().sessions_from(first), 0u) << "the oldest silent one gave way";
    ASSERT_TRUE(testing::eventually([&] { return rig.closed_clients() == 1; }));
  }
}

}  // namespace enrollment_listeners_test
}  // namespace zev
