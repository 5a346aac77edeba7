#include "core/zori/peer_session.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/zori/peer_addr.h"
#include "platform/clock.h"
#include "platform/keyed_hash.h"
#include "wire/builder_pool.h"
#include "wire/packet_builder.h"
#include "zori_test_support.h"

namespace zev {
namespace peer_session_test {
namespace {

using zori_test::handshake_keys;
using zori_test::keys_with_id;

const SocketAddr kAddr = SocketAddr::v4_loopback(9000);

TEST(PeerSession, NoncePrefixFoldsTheSessionId) {
  struct Case {
    SessionId id;
    uint32_t prefix;
  };
  const Case cases[] = {
      {0x1234567812345678, 0},
      {0xFFFFFFFF00000000, 0xFFFFFFFF},
      {0x0000000100000003, 2},
  };
  for (const auto& c : cases) {
    auto s = PeerSession::create(keys_with_id(c.id), PeerAddr::udp(kAddr), 1, false,
                                 SystemClock::instance());
    EXPECT_EQ(s->session_id(), c.id);
    EXPECT_EQ(s->nonce_prefix(), c.prefix);
    EXPECT_EQ(s->rx().nonce_prefix(), c.prefix);
  }
}

TEST(PeerSession, FreshSessionState) {
  // Far from the machine's own monotonic clock: the stamps come from the
  // given clock and from nothing else.
  ManualClock manual(Instant{} + std::chrono::hours(24 * 1000), WallTime{});
  const auto now_ns = static_cast<uint64_t>(manual.now().time_since_epoch().count());
  auto s = PeerSession::create(keys_with_id(7), PeerAddr::relayed(kAddr, 3), 1, true, manual);
  EXPECT_TRUE(s->open.load());
  EXPECT_FALSE(s->retired.load());
  EXPECT_EQ(s->last_activity_ns.load(), now_ns);
  EXPECT_EQ(s->last_rx_ns.load(), now_ns);
  EXPECT_EQ(s->streams().mono_ns(), now_ns);
  EXPECT_FALSE(s->handshake_hash().has_value());
  EXPECT_TRUE(s->reliable_control_streams());
  EXPECT_TRUE(s->streams().reliable_control_streams());
  EXPECT_EQ(s->streams().stream_count(), 0u);
  EXPECT_EQ(s->addr(), PeerAddr::relayed(kAddr, 3));
  // A pool of one holds exactly one ready builder.
  EXPECT_EQ(s->pool().capacity(), 1u);
  EXPECT_EQ(s->pool().queued() + s->pool().cached_on_this_thread(), 1u);
  EXPECT_EQ(s->pool().session_id(), 7u);

  auto big = PeerSession::create(keys_with_id(8), PeerAddr::udp(kAddr), 64, false,
                                 SystemClock::instance());
  EXPECT_EQ(big->pool().queued(), 64u);
  EXPECT_FALSE(big->streams().reliable_control_streams());
}

TEST(PeerSessionDeathTest, EmptyBuilderPoolAborts) {
  EXPECT_DEATH((void)PeerSession::create(keys_with_id(1), PeerAddr::udp(kAddr), 0, false,
                                         SystemClock::instance()),
               "BUG: ");
}

// A packet sealed with the initiator's send side opens with the responder's
// session, and the responder's replay window refuses it the second time.
TEST(PeerSession, SessionsOfBothSidesTalk) {
  auto keys = handshake_keys(10, 20);
  const Clock& clock = SystemClock::instance();
  auto ini = PeerSession::create(keys.initiator, PeerAddr::udp(kAddr), 1, false, clock);
  auto res = PeerSession::create(keys.responder, PeerAddr::udp(kAddr), 1, false, clock);
  ASSERT_EQ(ini->session_id(), res->session_id());

  auto b = PooledBuilder::checkout(ini->pool());
  const Bytes event = {'h', 'i'};
  SharedBytes packet = b->build_subprotocol(kNoStream, 0, {ByteSpan(event)}, 0, 0x0A01);
  b.release();
  Bytes copy = packet.to_bytes();
  auto opened = receive_sealed_packet(res->rx(), copy);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->header.subprotocol_id, 0x0A01);
  auto events = split_events(opened->plaintext, opened->header.event_count);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Bytes(events[0].begin(), events[0].end()), event);

  Bytes again = packet.to_bytes();
  auto replay = receive_sealed_packet(res->rx(), again);
  ASSERT_FALSE(replay.ok());
  EXPECT_EQ(replay.error(), ReceiveRefusal::Replay);

  // The initiator's own receive side does not accept its own packets.
  Bytes own = packet.to_bytes();
  EXPECT_FALSE(receive_sealed_packet(ini->rx(), own).ok());
}

// The receive path's path refresh is spared only for packets from the
// address it last refreshed for, within the window; a packet from another
// address, or one past the window, refreshes (and moves the window).
TEST(PeerSession, APathRefreshIsSparedOnlyFromTheSameAddressWithinTheWindow) {
  auto s = PeerSession::create(keys_with_id(5), PeerAddr::udp(kAddr), 1, false,
                               SystemClock::instance());
  const PeerAddr here = PeerAddr::udp(kAddr);
  const PeerAddr there = PeerAddr::udp(SocketAddr::v4_loopback(9001));
  constexpr uint64_t kWindow = 500;
  struct Step {
    const PeerAddr* from;
    uint64_t now;
    bool spared;
  };
  const Step steps[] = {
      {&here, 1000, false},   // never refreshed
      {&here, 1499, true},    // within the window
      {&there, 1499, false},  // another address: refreshed there
      {&here, 1600, false},   // back: refreshed again
      {&here, 2099, true},
      {&here, 2100, false},   // the window has passed
      {&here, 50, false},     // a clock that went back never spares
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.now);
    EXPECT_EQ(s->path_refreshed_within(*st.from, st.now, kWindow), st.spared);
  }
}

}  // namespace
}  // namespace peer_session_test
}  // namespace zev
