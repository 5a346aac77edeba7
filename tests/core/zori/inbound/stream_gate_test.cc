#include "core/zori/inbound/stream_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <string>

#include "core/zori/egress/stream_control.h"
#include "core/zori/egress/stream_control_stats.h"
#include "core/zori/egress/stream_frames.h"
#include "core/zori/inbound/receive_loops.h"
#include "core/zori/inbound/route_inbound.h"
#include "core/zori/session_work.h"
#include "inbound_test_support.h"
#include "platform/log.h"
#include "wire/stream.h"

namespace zev {
namespace stream_gate_test {
namespace {

using namespace inbound_test;

constexpr StreamId kStream = 0x0C00;
constexpr uint8_t kReliable = packet_flags::kReliable;
constexpr uint8_t kOpen = packet_flags::kOpenMarker | packet_flags::kReliable;

struct Fixture : OnePeerNode {
  Fixture() : OnePeerNode({0x0C00, 0x0B01, 0x0A00}) {}
  void send(SubprotocolId sp, uint64_t seq, uint8_t flags, size_t len = 4, StreamId stream = kStream) {
    Bytes ev(len, static_cast<uint8_t>(seq));
    route(pair.packet(sp, {ev}, stream, seq, flags));
  }
  std::vector<uint64_t> seqs() const {
    std::vector<uint64_t> out;
    for (auto& f : arm->frames()) out.push_back(f.header.stream_seq);
    return out;
  }
  StreamRef stream(StreamId id = kStream) { return session->streams().get(id); }
  // The peer's reset of the stream, as the stream-control arm takes it.
  void reset_stream(StreamId id = kStream) {
    StreamControlContext ctx;
    ctx.stats = std::make_shared<StreamControlStats>();
    const auto reset = StreamResetFrame{id}.encode();
    const ByteSpan events[] = {ByteSpan(reset.data(), reset.size())};
    on_stream_reset(ctx, *session, events);
  }
};

TEST(StreamGate, OutOfOrderFramesAreHeldAndReleasedInOrder) {
  Fixture f;
  f.send(0x0C00, 4, kOpen);  // next expected 5
  f.send(0x0C00, 7, kReliable);
  f.send(0x0C00, 6, kReliable);
  EXPECT_EQ(f.seqs(), (std::vector<uint64_t>{4}));
  EXPECT_EQ(f.stream()->hold.size(), 2u);
  f.send(0x0C00, 5, kReliable);
  EXPECT_EQ(f.seqs(), (std::vector<uint64_t>{4, 5, 6, 7}));
  auto frames = f.arm->frames();
  // 5 itself went through the hold too, since frames were waiting.
  EXPECT_TRUE(frames[1].pre_ordered);
  EXPECT_TRUE(frames[2].pre_ordered);
  EXPECT_TRUE(frames[3].pre_ordered);
  EXPECT_TRUE(f.stream()->hold.empty());
  EXPECT_EQ(f.stream()->held_bytes, 0u);
  // A duplicate of an accepted sequence is dropped.
  f.send(0x0C00, 6, kReliable);
  EXPECT_EQ(f.arm->size(), 4u);
}

// Two receive loops: one gets seq 6 (verdict Hold) and is slower to insert
// it than the other is to deliver 5. The late insertion must not strand 6.
TEST(StreamGate, AHoldInsertedAfterItsGapClosedIsReleased) {
  Fixture f;
  f.send(0x0C00, 4, kOpen);  // next expected 5
  StreamRef s = f.stream();
  {
    std::lock_guard guard(s->lock);
    ASSERT_TRUE(s->reliability->on_receive(6));  // the slow loop's gate pass
  }
  GateResult gate{GateResult::Kind::Hold, f.session->session_id(), s->serial};
  f.send(0x0C00, 5, kReliable);  // the fast loop: delivered, nothing held yet
  EXPECT_EQ(f.seqs(), (std::vector<uint64_t>{4, 5}));
  InboundPacket p{};
  p.header.subprotocol_id = 0x0C00;
  p.header.stream_id = kStream;
  p.header.stream_seq = 6;
  in_order_hold(p, SharedBytes::copy_of(Bytes{6}), kPeer, f.session, gate, f.node);
  EXPECT_EQ(f.seqs(), (std::vector<uint64_t>{4, 5, 6}));
  EXPECT_TRUE(s->hold.empty());
}

TEST(StreamGate, HoldIsBoundedByTheWindow) {
  Fixture f;
  f.send(0x0C00, 0, kOpen);
  // Frames of 8004 plaintext bytes wait behind the missing 1: eight fit in
  // max(65536, 8192) held bytes with the next one's 8088 counted.
  for (uint64_t seq = 2; seq <= 9; ++seq) f.send(0x0C00, seq, kReliable, 8000);
  EXPECT_EQ(f.stream()->hold.size(), 8u);
  EXPECT_EQ(f.stream()->held_bytes, 8u * 8004u);
  EXPECT_EQ(f.session->streams().held_frames(), 8u);
  const uint64_t consumed = f.stream()->rx_received.load();
  f.egress->grants.clear();
  f.send(0x0C00, 10, kReliable, 8000);
  EXPECT_EQ(f.stream()->hold.size(), 8u);
  EXPECT_EQ(f.session->streams().held_frames(), 8u);  // dropped at the bound, never counted
  EXPECT_EQ(f.stream()->rx_received.load(), consumed);
  ASSERT_EQ(f.egress->grants.size(), 1u);  // the window is heard again, unchanged
  EXPECT_EQ(f.egress->grants[0].consumed, consumed);
  EXPECT_EQ(f.egress->grants[0].to, kPeerAddr);
  EXPECT_EQ(f.egress->grants[0].stream, kStream);
  // The gap filled, everything held leaves in order.
  f.send(0x0C00, 1, kReliable);
  EXPECT_EQ(f.seqs(), (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(f.session->streams().held_frames(), 0u);
}

// A stream that is not reliable returns credit only: one grant per quarter
// of its window consumed, never one per arrival, and its sender (the
// publisher's side of the stream, driven here by hand) never runs short,
// whether the grants reach it at once or only once its window is used up.
TEST(StreamGate, AStreamNotReliableIsGrantedPerQuarterWindowAndItsSenderNeverRunsShort) {
  constexpr size_t kPayload = 1024;  // 1,112 bytes counted: a quarter of 65,536 is 15
  constexpr uint32_t kCost = kPayload + 4 + 84;
  struct Case {
    const char* name;
    size_t packets;
    bool grants_late;  // held back until the sender cannot reserve
    size_t grants;
  };
  const Case cases[] = {
      {"less than a quarter, then silence", 14, false, 0},
      {"a quarter", 15, false, 1},
      {"four windows back to back", 236, false, 15},
      {"the window used up before any grant arrives", 58, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ManualClock clock;
    auto sender = std::make_shared<SessionStreams>(7, false, clock);
    sender->open_stream(kStream, 0, 1, kControlStreamWindow);
    StreamRef tx = sender->get(kStream);
    size_t applied = 0;
    auto deliver_grants = [&] {
      for (; applied < f.egress->grants.size(); ++applied) {
        apply_window_grant(*tx, f.egress->grants[applied].consumed, 0, MonoTime{});
      }
    };
    for (size_t i = 0; i < c.packets; ++i) {
      auto reserved = reserve_send(sender, kStream, kCost);
      ASSERT_TRUE(reserved.ok()) << "the sender ran short at packet " << i;
      reserved->guard.disarm();
      f.send(0x0C00, reserved->first_seq, 0, kPayload);
      if (!c.grants_late) deliver_grants();
    }
    if (c.grants_late) {
      EXPECT_FALSE(reserve_send(sender, kStream, kCost).ok());  // the window is used up
      deliver_grants();
    }
    EXPECT_EQ(f.egress->grants.size(), c.grants);
    uint64_t last = 0;
    for (const auto& g : f.egress->grants) {
      EXPECT_GE(g.consumed, last + kControlStreamWindow / 4);
      last = g.consumed;
    }
    // What is not granted yet stays under a quarter: three quarters of the
    // window are free for the next packets.
    EXPECT_LT(f.stream()->rx_received.load() - last, kControlStreamWindow / 4);
    EXPECT_GE(tx->credit.load(), kControlStreamWindow - kControlStreamWindow / 4);
  }
}

// When each grant is due: a reliable stream queues one per arrival (it
// carries the ack) and marks the arrival that completes a quarter of the
// window since the last marked one; a stream that is not reliable queues
// only those. Packets of 4,096 bytes count 4,184: the fourth completes a
// quarter of 65,536.
TEST(StreamGate, EachQuarterOfTheWindowConsumedMakesItsGrantDueAtOnce) {
  struct Case {
    const char* name;
    uint8_t first_flags;
    uint8_t flags;
    std::vector<uint64_t> queued_at;   // arrival numbers, from 1
    std::vector<uint64_t> quarter_at;  // those marked as a quarter
  };
  const Case cases[] = {
      {"reliable", kOpen, kReliable, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {4, 8}},
      {"not reliable", 0, 0, {4, 8}, {4, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (uint64_t seq = 0; seq < 9; ++seq) {
      const size_t before = f.egress->grants.size();
      f.send(0x0C00, seq, seq == 0 ? c.first_flags : c.flags, 4096);
      ASSERT_LE(f.egress->grants.size(), before + 1);
      if (f.egress->grants.size() == before) continue;
      const auto& g = f.egress->grants.back();
      EXPECT_EQ(g.consumed, (seq + 1) * 4184);
      EXPECT_EQ(g.timing.reliable, c.first_flags != 0);
      const bool quarter =
          std::find(c.quarter_at.begin(), c.quarter_at.end(), seq + 1) != c.quarter_at.end();
      EXPECT_EQ(g.timing.quarter, quarter) << "arrival " << seq + 1;
    }
    std::vector<uint64_t> queued_at;
    for (const auto& g : f.egress->grants) queued_at.push_back(g.consumed / 4184);
    EXPECT_EQ(queued_at, c.queued_at);
  }
}

// Which arrivals of a reliable stream make their grant due for a gap: the
// one that opens the first gap, and the one the cursor moves past held
// frames for. Frames held behind an open gap, a duplicate and an arrival
// with nothing held are not: their grant waits for the quarter or the
// receive loop's drain.
TEST(StreamGate, OpeningOrClosingAGapMakesTheGrantDue) {
  struct Arrival {
    uint64_t seq;
    bool gap;
  };
  const std::vector<Arrival> arrivals = {
      {0, false}, {1, false}, {3, true},  {4, false}, {6, false}, {2, true},
      {2, false}, {5, true},  {7, false}, {9, true},  {8, true},
  };
  Fixture f;
  for (const Arrival& a : arrivals) {
    SCOPED_TRACE(a.seq);
    const size_t before = f.egress->grants.size();
    f.send(0x0C00, a.seq, a.seq == 0 ? kOpen : kReliable);
    ASSERT_EQ(f.egress->grants.size(), before + 1);
    EXPECT_EQ(f.egress->grants.back().timing.gap, a.gap);
  }
  EXPECT_EQ(f.seqs(), (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// The session's held count must come back to what the holds really contain
// after every release, also over many gaps and with two streams waiting.
TEST(StreamGate, SessionHeldCountStaysExactOverManyGaps) {
  Fixture f;
  constexpr StreamId kOther = 0x0C01;
  f.send(0x0C00, 0, kOpen);
  f.send(0x0C00, 0, kOpen, 4, kOther);
  f.send(0x0C00, 2, kReliable, 4, kOther);  // waits on the other stream all along
  SessionStreams& streams = f.session->streams();
  ASSERT_EQ(streams.held_frames(), 1u);
  uint64_t next = 1;
  for (int round = 0; round < 50; ++round) {
    f.send(0x0C00, next + 2, kReliable);
    f.send(0x0C00, next + 1, kReliable);
    f.send(0x0C00, next + 1, kReliable);  // a duplicate is refused, not held twice
    ASSERT_EQ(streams.held_frames(), 3u) << round;
    f.send(0x0C00, next, kReliable);
    ASSERT_EQ(streams.held_frames(), 1u) << round;
    next += 3;
  }
  EXPECT_TRUE(f.stream()->hold.empty());
  EXPECT_EQ(f.stream()->held_bytes, 0u);
  f.send(0x0C00, 1, kReliable, 4, kOther);
  EXPECT_EQ(streams.held_frames(), 0u);
  EXPECT_FALSE(stream_holds_frames(*f.session, kOther));
  EXPECT_EQ(f.arm->size(), 2u + 150u + 2u);
}

// A peer keeps 128 tiny frames waiting on each of 64 streams, each behind a
// gap it never fills. What the holds count is about what the heap spends:
// a held frame must not pin the 8 KiB receive slot it arrived in.
TEST(StreamGate, HeldFramesCostTheHeapAboutWhatTheyCount) {
  Fixture f;
  constexpr int kStreams = 64;
  constexpr uint64_t kHeld = 128;  // the gap limit of a peer-made stream
  constexpr StreamId kFirst = 0x10000;
  auto packet = [&](StreamId stream, uint64_t seq, uint8_t flags) {
    const Bytes event{static_cast<uint8_t>(seq), static_cast<uint8_t>(stream)};
    return f.pair.packet(0x0C00, {event}, stream, seq, flags);
  };
  auto route_in_slot = [&](const Bytes& datagram) {
    route_inbound_datagram(in_receive_slot(datagram), kPeerAddr, f.node, true);
  };
  for (int i = 0; i < kStreams; ++i) route_in_slot(packet(kFirst + i, 0, kOpen));  // next expected 1
  // Sealed in the order they are sent, so the replay window takes them all.
  std::vector<Bytes> held;
  for (int i = 0; i < kStreams; ++i) {
    for (uint64_t seq = 2; seq < 2 + kHeld; ++seq) held.push_back(packet(kFirst + i, seq, kReliable));
  }
  f.egress->grants.reserve(held.size() * 2);

  const size_t before = testing::heap_in_use();
  for (const Bytes& d : held) route_in_slot(d);
  const size_t grown = testing::heap_in_use() - before;

  SessionStreams& streams = f.session->streams();
  ASSERT_EQ(streams.held_frames(), kStreams * kHeld);
  uint64_t counted = 0;
  for (int i = 0; i < kStreams; ++i) counted += streams.get(kFirst + i)->held_bytes;
  EXPECT_EQ(counted, kStreams * kHeld * 6);  // one 2-byte event each
  // A map node and a small buffer per frame, against 8 KiB a frame when
  // the slots stayed pinned.
  EXPECT_LT(grown, counted + kStreams * kHeld * 512) << "counted " << counted;
  RecordProperty("held_bytes_counted", std::to_string(counted));
  RecordProperty("heap_grown", std::to_string(grown));

  // Each gap filled, its frames leave in order and intact.
  for (int i = 0; i < kStreams; ++i) route_in_slot(packet(kFirst + i, 1, kReliable));
  EXPECT_EQ(streams.held_frames(), 0u);
  std::map<StreamId, std::vector<RecordingArm::Frame>> by_stream;
  for (auto& frame : f.arm->frames()) by_stream[frame.header.stream_id].push_back(frame);
  ASSERT_EQ(by_stream.size(), size_t{kStreams});
  for (const auto& [stream, frames] : by_stream) {
    SCOPED_TRACE(stream);
    ASSERT_EQ(frames.size(), kHeld + 2);
    for (uint64_t seq = 0; seq < kHeld + 2; ++seq) {
      ASSERT_EQ(frames[seq].header.stream_seq, seq);
      ASSERT_EQ(frames[seq].events, (std::vector<Bytes>{{static_cast<uint8_t>(seq),
                                                         static_cast<uint8_t>(stream)}}));
    }
  }
}

// Each new stream id a peer sends makes a stream of its session: the
// node's cap holds at every packet, not from the next liveness pass on, and
// a control stream still opens at the cap. Each eviction is counted; the
// log hears of them at powers of two of the count, not once a stream.
TEST(StreamGate, NewStreamIdsNeverTakeASessionPastItsCap) {
  Fixture f;
  constexpr uint64_t kCap = 64;
  f.node.sessions->max_streams = kCap;
  auto session = install_peer(f.node, kPeer, f.pair.ours, kPeerAddr);
  SessionStreams& streams = session->streams();
  ASSERT_EQ(streams.max_streams(), kCap);
  LogCapture logs;
  constexpr StreamId kFirst = 0x10000;
  for (StreamId id = kFirst; id < kFirst + 16 * kCap; ++id) {
    f.send(0x0C00, 0, 0, 4, id);
    ASSERT_LE(streams.stream_count(), kCap) << id;
    ASSERT_TRUE(streams.get(id)) << id;
  }
  while (streams.stream_count() < kCap) f.send(0x0C00, 0, 0, 4, kFirst + 16 * kCap + streams.stream_count());
  f.send(0x0C00, 0, 0, 4, kStream);  // the control stream of 0x0C00
  EXPECT_TRUE(streams.get(kStream));
  EXPECT_LE(streams.stream_count(), kCap);
  EXPECT_GE(streams.cap_evictions(), 15 * kCap);
  EXPECT_EQ(logs.count("stream evicted: max_streams cap"), static_cast<size_t>(std::bit_width(streams.cap_evictions())));
}

TEST(StreamGate, OpenMarkerMakesAFireAndForgetStreamReliableAtItsSequence) {
  Fixture f;
  f.send(0x0C00, 10, 0);  // fire-and-forget
  ASSERT_FALSE(f.stream()->reliable.load());
  f.send(0x0C00, 20, packet_flags::kOpenMarker);
  EXPECT_TRUE(f.stream()->reliable.load());
  EXPECT_EQ(f.stream()->reliability->next_expected(), 21u);
  f.send(0x0C00, 22, 0);
  EXPECT_EQ(f.seqs(), (std::vector<uint64_t>{10, 20}));  // 22 waits for 21
}

// A sender that gave a packet up marks its lowest unacknowledged sequence:
// the stream never opened, or reset since, realigns there, and one already
// opened ignores the marker and keeps its order.
TEST(StreamGate, AnOpenMarkerRealignsOnlyAStreamNotOpenedSinceItsLastReset) {
  Fixture f;
  for (uint64_t s : {0, 1, 2}) f.send(0x0C00, s, kReliable);
  // 3 and 4 were given up: the marked 5 goes out at once.
  f.send(0x0C00, 5, kOpen);
  EXPECT_EQ(f.seqs(), (std::vector<uint64_t>{0, 1, 2, 5}));
  // Opened now: a later marker is only a packet, and 8 waits for 6 and 7.
  f.send(0x0C00, 8, kOpen);
  EXPECT_EQ(f.seqs(), (std::vector<uint64_t>{0, 1, 2, 5}));
  f.send(0x0C00, 6, kReliable);
  f.send(0x0C00, 7, kReliable);
  EXPECT_EQ(f.seqs(), (std::vector<uint64_t>{0, 1, 2, 5, 6, 7, 8}));

  // A reset puts the cursor back to 0 and clears the opened flag: a marked
  // packet realigns the stream anywhere, back to the start of a stream the
  // sender made anew included, and what follows comes in order.
  f.reset_stream();
  EXPECT_FALSE(f.stream()->peer_opened.load());
  f.send(0x0C00, 0, kOpen);
  f.send(0x0C00, 2, kReliable);
  f.send(0x0C00, 1, kReliable);
  EXPECT_EQ(f.seqs(), (std::vector<uint64_t>{0, 1, 2, 5, 6, 7, 8, 0, 1, 2}));
  EXPECT_TRUE(f.stream()->peer_opened.load());
  EXPECT_EQ(f.stream()->reliability->next_expected(), 3u);
}

// A sender that marks nothing after a give-up is followed too: after its
// reset the next packet past the gap realigns the stream, a late copy of
// what was delivered before the reset is dropped, and what follows comes in
// order. Each reset of a stream that keeps going realigns it again.
TEST(StreamGate, AfterAResetTheNextPacketPastTheGapRealignsTheStream) {
  Fixture f;
  for (uint64_t s : {0, 1, 2, 3}) f.send(0x0C00, s, kReliable);
  // 4 and 5 were given up.
  f.reset_stream();
  f.send(0x0C00, 2, kReliable);
  f.send(0x0C00, 6, kReliable);
  f.send(0x0C00, 8, kReliable);  // waits for 7
  EXPECT_EQ(f.seqs(), (std::vector<uint64_t>{0, 1, 2, 3, 6}));
  f.send(0x0C00, 7, kReliable);
  EXPECT_EQ(f.seqs(), (std::vector<uint64_t>{0, 1, 2, 3, 6, 7, 8}));
  // 9 given up and its reset lost: 10 waits behind the gap. The next
  // give-up's reset drops what waited there, and the next arrival realigns.
  f.send(0x0C00, 10, kReliable);
  EXPECT_EQ(f.arm->size(), 7u);
  f.reset_stream();
  f.send(0x0C00, 11, kReliable);
  f.send(0x0C00, 12, kReliable);
  EXPECT_EQ(f.seqs(), (std::vector<uint64_t>{0, 1, 2, 3, 6, 7, 8, 11, 12}));
  EXPECT_EQ(f.stream()->reliability->next_expected(), 13u);
  EXPECT_EQ(f.session->streams().held_frames(), 0u);
}

TEST(StreamGate, UnreliableStreamsDeliverInArrivalOrder) {
  Fixture f;
  for (uint64_t s : {3, 1, 2}) f.send(0x0C00, s, 0);
  EXPECT_EQ(f.seqs(), (std::vector<uint64_t>{3, 1, 2}));
}

TEST(StreamGate, StreamControlIsNeverHeldNorCounted) {
  Fixture f;
  f.send(0x0B01, 0, kOpen, 4, 0x0B01);
  f.send(0x0B01, 9, kReliable, 4, 0x0B01);  // far ahead: still delivered
  EXPECT_EQ(f.arm->size(), 2u);
  EXPECT_EQ(f.stream(0x0B01)->rx_received.load(), 0u);
  EXPECT_TRUE(f.stream(0x0B01)->hold.empty());
  // A flow-controlled id counts payload + 84 bytes.
  f.send(0x0C00, 0, 0, 10);
  EXPECT_EQ(f.stream()->rx_received.load(), 4u + 10u + 84u);
}

TEST(StreamGate, GatedIdsWithoutAnArmStillPassTheGate) {
  Fixture f;
  f.send(0x0400, 0, 0, 6, 0x0400);
  ASSERT_TRUE(f.stream(0x0400));
  EXPECT_EQ(f.stream(0x0400)->rx_received.load(), 4u + 6u + 84u);
  EXPECT_EQ(f.arm->size(), 0u);
}

TEST(StreamGate, NoStreamOrHandshakeFlagSkipsTheGate) {
  Fixture f;
  f.send(0x0A00, 0, 0, 4, kNoStream);
  EXPECT_EQ(f.arm->size(), 1u);
  EXPECT_EQ(f.session->streams().stream_count(), 0u);
}

TEST(StreamGate, HoldRefusesAFrameAcceptedOnAReplacedSession) {
  Fixture f;
  f.send(0x0C00, 0, kOpen);
  GateResult gate{GateResult::Kind::Hold, f.session->session_id(), f.stream()->serial};
  SessionPair fresh{kPeer};
  install_peer(f.node, kPeer, fresh.ours, kPeerAddr);
  InboundPacket p{};
  p.header.stream_id = kStream;
  p.header.stream_seq = 3;
  LogCapture logs;
  in_order_hold(p, SharedBytes::copy_of(Bytes{1}), kPeer, f.session, gate, f.node);
  auto recs = logs.records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].message, "in-order hold refused: the frame was accepted by another session's incarnation");
  EXPECT_EQ(recs[0].target, "zez_wire::session");
  EXPECT_EQ(recs[0].field("stream_id"), "0xc00");
  EXPECT_EQ(recs[1].message, "in-order hold not taken: the accepting stream lifetime is gone");
  EXPECT_TRUE(f.stream()->hold.empty());

  // A stream replaced under the same session is refused the same way.
  logs.clear();
  install_peer(f.node, kPeer, f.pair.ours, kPeerAddr);  // back to the first session's keys
  auto s = f.node.sessions->session_of(kPeer);
  s->streams().peer_stream(kStream, true);
  GateResult stale{GateResult::Kind::Hold, s->session_id(), 999};
  in_order_hold(p, SharedBytes::copy_of(Bytes{1}), kPeer, s, stale, f.node);
  ASSERT_EQ(logs.records().size(), 2u);
  EXPECT_EQ(logs.records()[0].field("accepted_epoch"), "999");
}

TEST(StreamGate, BusySessions) {
  Fixture f;
  EXPECT_FALSE(session_is_busy(*f.session, kPeer, nullptr));
  f.send(0x0C00, 0, 0);  // a control stream
  EXPECT_FALSE(session_is_busy(*f.session, kPeer, nullptr));
  f.send(0x0000, 0, 0, 4, 0x2000000000000001ULL);  // ungated, creates nothing
  EXPECT_FALSE(session_is_busy(*f.session, kPeer, nullptr));
}

// Busy is what replacing the session would lose: data in flight on any
// stream, or work a stream user says it holds on this peer's session. An
// application stream left open between calls is neither.
TEST(StreamGate, BusyIsWorkThatAReplacementWouldLose) {
  enum class Probe : uint8_t { None, Idle, WorkHere, WorkOnAnotherSession, WorkForAnotherPeer };
  struct Row {
    const char* name;
    bool open_app_stream;
    bool unacked;
    Probe probe;
    bool busy;
  };
  const Row rows[] = {
      {"an idle application stream", true, false, Probe::None, false},
      {"an idle application stream, its user idle", true, false, Probe::Idle, false},
      {"data sent and not acknowledged", true, true, Probe::Idle, true},
      {"a user holds work on the session", true, false, Probe::WorkHere, true},
      {"a user holds work without any stream", false, false, Probe::WorkHere, true},
      {"work on another session of the peer", true, false, Probe::WorkOnAnotherSession, false},
      {"work for another peer", true, false, Probe::WorkForAnotherPeer, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    if (row.open_app_stream) {
      StreamRef s = f.session->streams().peer_stream(0x0B01, true);  // not a control stream id
      ASSERT_TRUE(s);
      if (row.unacked) {
        auto packet = std::make_shared<RetainedPacket>();
        std::lock_guard guard(s->lock);
        s->reliability->on_send(packet, MonoTime{});
      }
    }
    SessionWorkProbes work;
    const SessionId here = f.session->session_id();
    switch (row.probe) {
      case Probe::None: break;
      case Probe::Idle: work.add([](NodeId, SessionId) { return false; }); break;
      case Probe::WorkHere:
        work.add([&](NodeId peer, SessionId session) { return peer == kPeer && session == here; });
        break;
      case Probe::WorkOnAnotherSession:
        work.add([&](NodeId peer, SessionId session) { return peer == kPeer && session == here + 1; });
        break;
      case Probe::WorkForAnotherPeer:
        work.add([&](NodeId peer, SessionId session) { return peer == kPeer + 1 && session == here; });
        break;
    }
    EXPECT_EQ(session_is_busy(*f.session, kPeer, &work), row.busy);
  }
}

}  // namespace
}  // namespace stream_gate_test
}  // namespace zev
