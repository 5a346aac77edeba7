#include "wire/session.h"

#include <gtest/gtest.h>

#include "platform/clock.h"

#include "support/handshake_keys.h"

namespace zev {
namespace {

struct Ends {
  ManualClock clock;
  std::shared_ptr<WireSession> a, b;
  Ends() {
    auto keys = testing::handshake_keys(10, 20);
    a = std::make_shared<WireSession>(keys.initiator, 2, false, clock);
    b = std::make_shared<WireSession>(keys.responder, 2, true, clock);
  }
};

TEST(WireSession, BothEndsTalkAndStampTheirClocks) {
  Ends e;
  EXPECT_EQ(e.a->session_id(), e.b->session_id());
  EXPECT_EQ(e.a->nonce_prefix(), session_fold(e.a->session_id()));
  e.clock.advance(std::chrono::nanoseconds(1'000'000));
  // The stamps measure silences: they follow the monotonic clock, which a
  // step of the wall clock does not move.
  e.clock.set_wall(e.clock.wall_now() + std::chrono::hours(1));
  const uint64_t t = e.a->streams().mono_ns();
  Bytes d;
  {
    auto builder = PooledBuilder::checkout(e.a->pool());
    d = builder->build_subprotocol(3, 0, {as_bytes("hi")}, 0, 0x0D00).to_bytes();
  }
  Bytes copy = d;
  auto opened = e.b->receive_sealed(d);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(e.b->last_rx_ns, t);
  EXPECT_EQ(e.b->last_activity_ns, t);
  // Delivered once: the second copy passes the tag and is refused by the window.
  e.clock.advance(std::chrono::nanoseconds(5));
  EXPECT_EQ(e.b->receive_sealed(copy).error(), ReceiveRefusal::Replay);
  EXPECT_EQ(e.b->last_rx_ns, t);  // a refusal leaves the times alone

  // The other direction, and a heartbeat from the same counter sequence.
  auto hb = e.b->heartbeat();
  EXPECT_EQ(PacketHeader::decode(hb.data()).nonce_counter, 0u);
  e.clock.advance(std::chrono::nanoseconds(7));
  EXPECT_TRUE(e.a->verify_heartbeat(hb));
  EXPECT_EQ(e.a->last_rx_ns, e.a->streams().mono_ns());
  EXPECT_FALSE(e.a->verify_heartbeat(hb));
  // a heartbeat of a's own session does not open at a (different keys).
  EXPECT_FALSE(e.a->verify_heartbeat(e.a->heartbeat()));
}

TEST(WireSession, RouteHopKeysPairUp) {
  Ends e;
  Bytes env(kRouteHopBufferSize);
  auto n = RouteHopEnvelope::wrap_into(e.a->route_hop(), RoutingHeader::originate(10, 30, 8),
                                       as_bytes("inner"), env);
  ASSERT_TRUE(n);
  env.resize(*n);
  auto v = RouteHopEnvelope::verify(e.b->route_hop(), env);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->session_id, e.a->session_id());
  EXPECT_EQ(RouteHopEnvelope::verify(e.a->route_hop(), env).error(), RouteHopError::BadTag);
}

TEST(WireSession, StreamsFollowTheSessionSettings) {
  Ends e;
  EXPECT_FALSE(e.a->streams().control_stream(0x0C00)->reliable);
  EXPECT_TRUE(e.b->streams().control_stream(0x0C00)->reliable);
  // A reservation's guard keeps the session's streams alive on its own.
  e.a->streams().open_stream(4, 0, 1, 100);
  auto r = reserve_send(e.a->streams_handle(), 4, 60);
  ASSERT_TRUE(r.ok());
  std::weak_ptr<WireSession> weak = e.a;
  e.a.reset();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace zev
