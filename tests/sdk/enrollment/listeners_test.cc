#include "sdk/enrollment/listeners.h"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>

#include <atomic>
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

// With every permit held by a silent client, a new connection is closed
// without a byte; once one session ends, the next connection is served.
TEST(EnrollmentAcceptLoop, FullLimitClosesNewConnectionsUntilASessionEnds) {
  auto rt = testing::make_runtime(4);
  ManualClock clock;  // never advanced: no session reaches its deadline
  auto service = std::make_shared<EnrollmentService>();
  service->static_secret = SecretBytes<32>(std::span<const uint8_t, 32>(filled(0x44)));
  service->clock = &clock;
  service->judge = [](const noise::Hash&, ByteSpan) { return EnrollmentResponse::pending(); };
  auto limit = std::make_shared<AsyncSemaphore>(kMaxEnrollmentSessions);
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
      c.open.push_back(std::move(s));
    }
    co_return c;
  };
  Clients held = rt->block_on(fill()).value();
  ASSERT_TRUE(testing::eventually([&] { return limit->available() == 0; }));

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

  InviteTerms t;
  t.trust_domain = "home.lab";
  t.trust_domain_id = bootstrap_trust_domain_digest(filled(0x77));
  t.direct_endpoint = "127.0.0.1:4100";
  t.responder_key = noise::keypair_from_secret(service->static_secret).public_key;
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
  auto served = rt->block_on(redeem());
  ASSERT_TRUE(served.ok());
  ASSERT_TRUE(served->ok()) << served->error().message();
  EXPECT_EQ(**served, EnrollmentResponse::pending());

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
  auto limit = std::make_shared<AsyncSemaphore>(kMaxEnrollmentSessions);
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
