/*
 * Seals packets with a peer's session pair, routes them through a one-peer node and checks what
 * the recording arm receives, what the session keeps and what is logged. Each test builds its own
 * fixture, so counters and stamps start fresh. A refused packet must leave the session as it was,
 * which some tests prove by showing that the same counter or the next packet is still accepted.
 * The last test needs no node: it feeds hand-made plaintexts to both event splitters, which must
 * agree.
 */
#include "core/zori/inbound/session_dispatch.h"

#include <gtest/gtest.h>

#include "core/zori/inbound/route_inbound.h"
#include "inbound_test_support.h"
#include "platform/coarse_clock.h"
#include "platform/le_codec.h"
#include "platform/log.h"

namespace zev {
namespace session_dispatch_test {
namespace {

using namespace inbound_test;

// 0x0A01 is an ungated id.
struct Fixture : OnePeerNode {
  Fixture() : OnePeerNode({0x0A01, 0x0000}) {}
};

Bytes ev(std::initializer_list<uint8_t> b) { return Bytes(b); }

TEST(SessionDispatch, OpensAndHandsEventsToTheArm) {
  // The routing flag must make no difference to what the arm sees, so both values run the same
  // checks.
  for (bool exclusive : {true, false}) {
    Fixture f;
    f.route(f.pair.packet(0x0A01, {ev({1, 2, 3}), ev({}), ev({9})}), kPeerAddr, exclusive);
    auto frames = f.arm->frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].from, kPeer);
    EXPECT_EQ(frames[0].source, kPeerAddr);
    EXPECT_FALSE(frames[0].pre_ordered);
    // An empty event keeps its place between its neighbours: three events sealed means three
    // entries here, not two.
    ASSERT_EQ(frames[0].events.size(), 3u);
    EXPECT_EQ(frames[0].events[0], ev({1, 2, 3}));
    EXPECT_TRUE(frames[0].events[1].empty());
    EXPECT_EQ(frames[0].events[2], ev({9}));
    // An accepted packet refreshes the peer's path.
    ASSERT_EQ(f.egress->heartbeats.size(), 1u);
    EXPECT_EQ(f.egress->heartbeats[0].peer, kPeer);
    EXPECT_EQ(f.egress->refreshed.size(), 1u);
  }
}

TEST(SessionDispatch, HeaderTamperTable) {
  // Byte 6 is not authenticated; bytes 12-15 are replaced by the session's
  // own nonce prefix; every other header byte is covered by the tag (or, for
  // magic, version, session id and lengths, refused before it).
  for (size_t i = 0; i < kPacketHeaderSize; ++i) {
    Fixture f;
    Bytes p = f.pair.packet(0x0A01, {ev({1})});
    // Flipping one bit always changes the byte, so each pass damages exactly one header offset of
    // an otherwise valid packet.
    p[i] ^= 0x01;
    f.route(p);
    const bool accepted = i == 6 || (i >= 12 && i < 16);
    EXPECT_EQ(f.arm->size(), accepted ? 1u : 0u) << "header byte " << i;
  }
}

TEST(SessionDispatch, PayloadLengthMustMatchBeforeAnyDecryption) {
  Fixture f;
  Bytes good = f.pair.packet(0x0A01, {ev({1, 2, 3, 4})});
  Bytes short_len = good;
  // The payload length is a little-endian 16-bit field at offset 64. The copy declares one byte
  // less than was sealed while the datagram keeps its size, so the two disagree.
  le::store16(short_len.data() + 64, static_cast<uint16_t>(le::load16(good.data() + 64) - 1));
  f.route(short_len);
  EXPECT_EQ(f.arm->size(), 0u);
  // The refused copy did not consume the counter: the real one still opens.
  f.route(good);
  EXPECT_EQ(f.arm->size(), 1u);
}

TEST(SessionDispatch, ReplayedPacketIsDispatchedOnce) {
  Fixture f;
  Bytes p = f.pair.packet(0x0A01, {ev({5})});
  f.route(p);
  // The second copy is identical down to its counter, so the replay window has to refuse it.
  f.route(p);
  EXPECT_EQ(f.arm->size(), 1u);
}

TEST(SessionDispatch, RetiredIncarnationIsRefusedWithTheDebugLine) {
  Fixture f;
  f.session->retired.store(true);
  // Capturing starts after the fixture is built, so setup cannot add to the single record expected
  // below.
  LogCapture logs;
  f.route(f.pair.packet(0x0A01, {ev({5})}, 0x77));
  EXPECT_EQ(f.arm->size(), 0u);
  auto recs = logs.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].message, "dispatch: frame captured under a retired session incarnation refused");
  EXPECT_EQ(recs[0].level, LogLevel::Debug);
  EXPECT_EQ(recs[0].field("session_id"), LogValue(log_hex(f.pair.id())).to_string());
  EXPECT_EQ(recs[0].field("from_node"), "0x7001");
  EXPECT_EQ(recs[0].field("stream_id"), "0x77");
  // Nothing was opened: the counter is still free once the session is live.
  f.session->retired.store(false);
  // The packet above was the first one sealed and used counter 0. Had the refusal come after
  // opening it, 0 would now count as a replay.
  EXPECT_EQ(f.session->rx().check_replay(0), AntiReplayWindow::Verdict::Accepted);
}

TEST(SessionDispatch, ForgedPacketsDoNotStampTheSession) {
  Fixture f;
  // Both stamps start at the known value 1, so a write by the forged packet would show, and a real
  // stamp must be greater.
  f.session->last_rx_ns.store(1);
  f.session->last_activity_ns.store(1);
  Bytes p = f.pair.packet(0x0A01, {ev({5})});
  p[kPacketHeaderSize] ^= 1;  // ciphertext
  f.route(p);
  EXPECT_EQ(f.session->last_rx_ns.load(), 1u);
  EXPECT_EQ(f.session->last_activity_ns.load(), 1u);
  EXPECT_TRUE(f.egress->heartbeats.empty());
  f.route(f.pair.packet(0x0A01, {ev({5})}));
  EXPECT_GT(f.session->last_rx_ns.load(), 1u);
  // The stamps must be equal, not just both newer, so one clock reading has to serve for the two.
  EXPECT_EQ(f.session->last_rx_ns.load(), f.session->last_activity_ns.load());
}

TEST(SessionDispatch, UnknownSubprotocolIsATraceLineOnly) {
  Fixture f;
  {
    LogCapture logs;
    f.route(f.pair.packet(0x0C05, {ev({1})}));
    auto recs = logs.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].message, "dispatch: unknown subprotocol id dropped (forward-compat)");
    EXPECT_EQ(recs[0].level, LogLevel::Trace);
    EXPECT_EQ(recs[0].target, "zez::adapter::zez::zori");
    EXPECT_EQ(recs[0].field("from_node"), "0x7001");
    EXPECT_EQ(recs[0].field("subprotocol_id"), "0x0c05");
  }
  {
    // With the filter at debug, the trace line for the same unknown id must not be recorded at
    // all.
    LogCapture logs(*LogFilter::parse("debug"));
    f.route(f.pair.packet(0x0C05, {ev({1})}));
    EXPECT_EQ(logs.size(), 0u);
  }
  // An id of the table whose arm is not installed is dropped the same way.
  LogCapture logs;
  f.route(f.pair.packet(0x0C03, {ev({1})}));
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs.records()[0].field("subprotocol_id"), "0x0c03");
  EXPECT_EQ(f.arm->size(), 0u);
}

// Event lists as arms see them, for hand-made plaintexts.
TEST(SplitEvents, Table) {
  struct Case {
    const char* what;
    Bytes payload;
    uint16_t count;
    std::vector<Bytes> events;
  };
  // Each event is a little-endian 32-bit length followed by that many bytes. In the truncated row,
  // {1, 0, 0, 0, 1} gives the event {1}; the next length says 4 but one byte is left, so the list
  // ends and the first event is kept. The count is a separate upper limit, not a promise.
  const Case cases[] = {
      {"length 5 with only 3 bytes after it", {5, 0, 0, 0, 1, 2, 3}, 1, {}},
      {"4 zero bytes, count 1: one empty event", {0, 0, 0, 0}, 1, {Bytes{}}},
      {"count 0 yields nothing", {1, 0, 0, 0, 7}, 0, {}},
      {"count 3 of four events",
       {1, 0, 0, 0, 1, 1, 0, 0, 0, 2, 1, 0, 0, 0, 3, 1, 0, 0, 0, 4},
       3,
       {{1}, {2}, {3}}},
      {"count above the events present", {1, 0, 0, 0, 1}, 5, {{1}}},
      {"trailing bytes after the last event are ignored", {1, 0, 0, 0, 1, 9, 9}, 5, {{1}}},
      {"truncated second event ends the list", {1, 0, 0, 0, 1, 4, 0, 0, 0, 1}, 2, {{1}}},
      {"exact remainder", {3, 0, 0, 0, 7, 8, 9}, 1, {{7, 8, 9}}},
  };
  for (const Case& c : cases) {
    auto got = split_events(c.payload, c.count);
    ASSERT_EQ(got.size(), c.events.size()) << c.what;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(Bytes(got[i].begin(), got[i].end()), c.events[i]) << c.what;
    }
    // The dispatcher's reader gives the same list without allocating.
    EventReader r(c.payload, c.count);
    size_t n = 0;
    while (auto e = r.next()) {
      // Stops a reader that yields too many events before it indexes past the expected list; the
      // check after the loop catches one that yields too few.
      ASSERT_LT(n, c.events.size()) << c.what;
      EXPECT_EQ(Bytes(e->begin(), e->end()), c.events[n]) << c.what;
      ++n;
    }
    EXPECT_EQ(n, c.events.size()) << c.what;
  }
}

}  // namespace
}  // namespace session_dispatch_test
}  // namespace zev
