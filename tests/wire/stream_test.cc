#include "wire/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <optional>
#include <thread>

#include "platform/clock.h"
#include "platform/log.h"

namespace zev {
namespace stream_test {
namespace {

using namespace std::chrono_literals;

constexpr SessionId kSession = 77;

struct Fixture {
  ManualClock clock;
  std::shared_ptr<SessionStreams> streams =
      std::make_shared<SessionStreams>(kSession, false, clock);
};

TEST(Streams, MaxPendingFromWindow) {
  const std::pair<uint32_t, uint64_t> table[] = {
      {0, 32},       {16383, 32},     {16384, 32},        {16896, 33},
      {65536, 128},  {8388608, 16384}, {16777216, 16384}, {UINT32_MAX, 16384},
  };
  for (auto [window, want] : table) EXPECT_EQ(max_pending_for_window(window), want) << window;
}

TEST(Streams, FirstOpenWins) {
  Fixture f;
  LogCapture logs;
  constexpr const char* kConflict = "open_stream: ignoring conflicting config; first open wins";
  uint64_t serial = f.streams->open_stream(5, 0, 1, 1000);
  EXPECT_EQ(serial, 1u);
  EXPECT_EQ(f.streams->open_stream(5, 0, 0, 1000), serial);  // weight 0 counts as 1
  EXPECT_EQ(logs.count(kConflict), 0u);
  EXPECT_EQ(f.streams->open_stream(5, 0, 3, 1000), serial);
  EXPECT_EQ(f.streams->open_stream(5, 0, 1, 2000), serial);
  EXPECT_EQ(logs.count(kConflict), 2u);  // once per call
  auto rec = logs.records()[0];
  EXPECT_EQ(rec.field("stream_id"), "0x5");
  EXPECT_EQ(rec.field("existing_weight"), "1");
  EXPECT_EQ(rec.field("new_weight"), "3");
  EXPECT_EQ(rec.field("existing_tx_window"), "1000");
  EXPECT_EQ(rec.field("new_tx_window"), "1000");
  auto s = f.streams->get(5);
  EXPECT_EQ(s->weight, 1);
  EXPECT_EQ(s->tx_window, 1000u);
  EXPECT_EQ(f.streams->open_stream(6, 0, 0, 0), 2u);  // serials advance per creation
  EXPECT_EQ(f.streams->get(6)->weight, 1);
}

TEST(Streams, ReliabilityUpgradesButNeverDowngrades) {
  Fixture f;
  LogCapture logs;
  f.streams->open_stream(1, 0, 1, 65536);
  auto s = f.streams->get(1);
  {
    std::lock_guard g(s->lock);
    s->reliability->on_receive(0);
    s->reliability->on_receive(1);
  }
  f.streams->open_stream(1, 1, 1, 65536);
  EXPECT_TRUE(s->reliable);
  EXPECT_EQ(s->reliability->name(), "reliable");
  EXPECT_EQ(s->reliability->next_expected(), 2u);  // starts at the old receive cursor
  EXPECT_EQ(s->reliability->available_window(), 128u);
  EXPECT_EQ(logs.count("open_stream: upgraded a fire-and-forget stream to reliable"), 1u);
  EXPECT_EQ(logs.records()[0].level, LogLevel::Debug);
  f.streams->open_stream(1, 0, 1, 65536);
  EXPECT_TRUE(s->reliable);
  EXPECT_EQ(logs.count("open_stream: ignoring a fire-and-forget open on a reliable stream; "
                       "reliability never downgrades"),
            1u);
  f.streams->open_stream(1, 1, 1, 65536);  // already reliable: nothing logged
  EXPECT_EQ(logs.size(), 2u);
}

TEST(Streams, UpgradeToReliablePaths) {
  Fixture f;
  f.streams->open_stream(1, 0, 1, 0);
  auto s = f.streams->get(1);
  // The peer's open marker aligns the receive side to its sequence.
  EXPECT_TRUE(upgrade_to_reliable(*s, true, 40));
  EXPECT_TRUE(s->peer_opened);
  EXPECT_EQ(s->reliability->next_expected(), 40u);
  EXPECT_EQ(s->reliability->available_window(), 32u);  // window 0
  EXPECT_FALSE(upgrade_to_reliable(*s, true, 50));      // marker already seen
  EXPECT_FALSE(upgrade_to_reliable(*s, false, 0));

  f.streams->open_stream(2, 1, 1, 0);
  auto r = f.streams->get(2);
  EXPECT_FALSE(r->peer_opened);
  EXPECT_TRUE(upgrade_to_reliable(*r, true, 10));  // skip_to moved the cursor
  EXPECT_EQ(r->reliability->next_expected(), 10u);
  EXPECT_TRUE(r->peer_opened);

  f.streams->open_stream(3, 1, 1, 0);
  auto q = f.streams->get(3);
  {
    std::lock_guard g(q->lock);
    q->reliability->on_receive(0);
  }
  EXPECT_FALSE(upgrade_to_reliable(*q, true, 0));  // skip_to to an older sequence
  EXPECT_TRUE(q->peer_opened);
}

TEST(Streams, ControlAndPeerStreamDefaults) {
  ManualClock clock;
  auto plain = std::make_shared<SessionStreams>(1, false, clock);
  auto reliable = std::make_shared<SessionStreams>(1, true, clock);
  struct Case {
    StreamRef s;
    bool want_reliable;
  };
  const Case cases[] = {
      {plain->control_stream(0x0C00), false},
      {reliable->control_stream(0x0C00), true},
      {plain->peer_stream(9, false), false},
      {plain->peer_stream(10, true), true},
      {reliable->peer_stream(9, false), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.s->reliable, c.want_reliable);
    EXPECT_EQ(c.s->reliability->is_reliable(), c.want_reliable);
    EXPECT_EQ(c.s->tx_window, 65536u);
    EXPECT_EQ(c.s->rx_window, 65536u);
    EXPECT_EQ(c.s->credit, 65536u);
    EXPECT_EQ(c.s->weight, 1);
    if (c.want_reliable) {
      EXPECT_EQ(c.s->reliability->available_window(), 128u);
    }
  }
  EXPECT_EQ(plain->control_stream(0x0C00), cases[0].s);  // get, not create
}

TEST(Streams, ReserveSendCredit) {
  Fixture f;
  f.streams->open_stream(1, 0, 1, 100);
  auto s = f.streams->get(1);
  f.clock.advance(std::chrono::nanoseconds(5));
  auto a = reserve_send(f.streams, 1, 100);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->first_seq, 0u);
  EXPECT_EQ(s->credit, 0u);
  EXPECT_EQ(s->bytes_sent, 100u);
  EXPECT_EQ(s->last_activity_ns, f.streams->mono_ns());
  a->guard.disarm();
  EXPECT_EQ(reserve_send(f.streams, 1, 1).error(), ReserveError::CreditExhausted);
  EXPECT_EQ(s->bytes_sent, 100u);
  EXPECT_EQ(s->next_send_seq, 1u);
  EXPECT_EQ(reserve_send(f.streams, 2, 1).error(), ReserveError::NoStream);

  // Window 0: no flow control, no byte counter moves.
  f.streams->open_stream(2, 0, 1, 0);
  for (int i = 0; i < 3; ++i) {
    auto r = reserve_send(f.streams, 2, 1'000'000);
    ASSERT_TRUE(r.ok());
    r->guard.disarm();
  }
  EXPECT_EQ(f.streams->get(2)->bytes_sent, 0u);
  EXPECT_EQ(f.streams->get(2)->next_send_seq, 3u);
}

TEST(Streams, ArmedGuardGivesBack) {
  Fixture f;
  f.streams->open_stream(1, 0, 1, 100);
  auto s = f.streams->get(1);
  {
    auto r = reserve_send(f.streams, 1, 40);
    ASSERT_TRUE(r.ok());
  }  // dropped armed right away
  EXPECT_EQ(s->credit, 100u);
  EXPECT_EQ(s->bytes_sent, 0u);
  EXPECT_EQ(s->next_send_seq, 0u);
  {
    auto first = reserve_send(f.streams, 1, 40);
    auto second = reserve_send(f.streams, 1, 10);
    second->guard.disarm();
    ASSERT_TRUE(first.ok());
  }  // the first is dropped after another reservation: bytes back, sequence not
  EXPECT_EQ(s->credit, 90u);
  EXPECT_EQ(s->bytes_sent, 10u);
  EXPECT_EQ(s->next_send_seq, 2u);

  // A guard of a stream that was replaced meanwhile changes nothing.
  std::optional<Result<StreamSendReservation, ReserveError>> stale(reserve_send(f.streams, 1, 50));
  ASSERT_TRUE(stale->ok());
  f.streams->remove(1);
  f.streams->open_stream(1, 0, 1, 100);
  auto fresh = f.streams->get(1);
  stale.reset();  // drops the armed guard
  EXPECT_EQ(fresh->credit, 100u);
  EXPECT_EQ(fresh->bytes_sent, 0u);
}

TEST(Streams, ReserveCredit) {
  Fixture f;
  uint64_t serial = f.streams->open_stream(1, 1, 1, 1000);
  EXPECT_EQ(reserve_credit(f.streams, 1, kSession + 1, serial, 1, 1, false).error(),
            ReserveError::SessionReplaced);
  EXPECT_EQ(reserve_credit(f.streams, 1, kSession, serial + 1, 1, 1, false).error(),
            ReserveError::NoStream);
  auto a = reserve_credit(f.streams, 1, kSession, serial, 300, 3, true);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->first_seq, 0u);
  EXPECT_TRUE(a->claimed_open_marker);
  a->guard.disarm();
  auto b = reserve_credit(f.streams, 1, kSession, serial, 100, 0, true);  // 0 counts as 1
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->first_seq, 3u);
  EXPECT_FALSE(b->claimed_open_marker);  // the marker is claimed at most once
  b->guard.disarm();
  auto s = f.streams->get(1);
  EXPECT_EQ(s->open_marker_seq, 0u);
  EXPECT_EQ(s->next_send_seq, 4u);
  EXPECT_EQ(s->credit, 600u);
  {
    auto c = reserve_credit(f.streams, 1, kSession, serial, 100, 2, false);
  }  // two sequences: they stay taken, the bytes come back
  EXPECT_EQ(s->next_send_seq, 6u);
  EXPECT_EQ(s->credit, 600u);
}

TEST(Streams, ControlChargeRunsIntoDebtAndGrantsPayItFirst) {
  Fixture f;
  auto s = f.streams->control_stream(0x0C00);
  charge_control_credit(*s, 65000);
  charge_control_credit(*s, 1000);  // 536 left: 464 of debt
  EXPECT_EQ(s->credit, 0u);
  EXPECT_EQ(s->credit_debt, 464u);
  EXPECT_EQ(s->bytes_sent, 66000u);
  const MonoTime now{};
  apply_window_grant(*s, 400, 0, now);  // pays debt only
  EXPECT_EQ(s->credit_debt, 64u);
  EXPECT_EQ(s->credit, 0u);
  EXPECT_EQ(s->bytes_consumed, 400u);
  apply_window_grant(*s, 300, 0, now);  // stale total: nothing
  EXPECT_EQ(s->bytes_consumed, 400u);
  apply_window_grant(*s, 1400, 0, now);  // 1000 returned: 64 debt, 936 credit
  EXPECT_EQ(s->credit_debt, 0u);
  EXPECT_EQ(s->credit, 936u);
  apply_window_grant(*s, UINT64_MAX, 0, now);  // capped at bytes_sent, credit at the window
  EXPECT_EQ(s->bytes_consumed, 66000u);
  EXPECT_EQ(s->credit, 65536u);
}

TEST(Streams, ReleaseIsNotCappedAtTheWindowButGrantsAre) {
  Fixture f;
  auto s = f.streams->control_stream(0x0500);
  charge_control_credit(*s, 70000);  // credit 0, debt 4464
  StreamCreditGuard g(f.streams, 0x0500, s->serial, 0, 70000);
  release_stream_credit(g);
  EXPECT_EQ(s->credit_debt, 0u);
  EXPECT_EQ(s->credit, 65536u);
  EXPECT_EQ(s->bytes_sent, 0u);
  EXPECT_FALSE(g.armed());
}

TEST(Streams, CapEvictsTheLeastRecentlyActive) {
  Fixture f;
  LogCapture logs;
  f.streams->open_stream(1, 0, 1, 0);
  f.clock.advance(std::chrono::nanoseconds(10));
  f.streams->open_stream(2, 0, 1, 0);
  f.clock.advance(std::chrono::nanoseconds(10));
  f.streams->open_stream(3, 0, 1, 0);
  f.clock.advance(std::chrono::nanoseconds(10));
  reserve_send(f.streams, 1, 0)->guard.disarm();  // 1 is now the most recent
  f.streams->evict_streams(300s, 2, "idle_timeout");
  EXPECT_EQ(f.streams->stream_count(), 2u);
  EXPECT_FALSE(f.streams->get(2));
  auto recs = logs.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].message, "stream evicted: max_streams cap");
  EXPECT_EQ(recs[0].field("stream_id"), "0x2");
  EXPECT_EQ(recs[0].field("reason"), "cap_exceeded");
  EXPECT_EQ(recs[0].field("total_streams"), "2");
  EXPECT_EQ(recs[0].field("max_streams"), "2");
  EXPECT_EQ(recs[0].field("discarded"), "0");
  EXPECT_EQ(recs[0].field("accepted_undelivered"), "false");
  EXPECT_TRUE(f.streams->take_reset_streams().empty());  // nothing was lost
  f.streams->evict_over_cap(1, "cap_exceeded");
  EXPECT_EQ(f.streams->stream_count(), 1u);
  EXPECT_TRUE(f.streams->get(1));
}

// A pass given a lower cap than the session's (blob transfer's check) cuts
// tens of thousands of streams back to it in one pass, keeping exactly the
// most recently active ones.
TEST(Streams, CapEvictionOfAFloodKeepsTheNewest) {
  Fixture f;
  f.streams = std::make_shared<SessionStreams>(kSession, false, f.clock, UINT64_MAX);
  constexpr StreamId kFlood = 20000;
  constexpr uint64_t kCap = 4096;
  for (StreamId id = 1; id <= kFlood; ++id) {
    f.streams->open_stream(id, 0, 1, 0);
    f.clock.advance(std::chrono::nanoseconds(1));
  }
  reserve_send(f.streams, 1, 0)->guard.disarm();  // the oldest becomes the newest
  LogCapture logs;
  f.streams->evict_over_cap(kCap, "cap_exceeded");
  // Each eviction is counted; the log hears of them at powers of two.
  EXPECT_EQ(f.streams->cap_evictions(), kFlood - kCap);
  EXPECT_EQ(logs.count("stream evicted: max_streams cap"), static_cast<size_t>(std::bit_width(kFlood - kCap)));
  EXPECT_EQ(f.streams->stream_count(), kCap);
  EXPECT_TRUE(f.streams->get(1));
  EXPECT_FALSE(f.streams->get(kFlood - kCap + 1));
  for (StreamId id = kFlood - kCap + 2; id <= kFlood; ++id) ASSERT_TRUE(f.streams->get(id)) << id;
}

// Every new id a peer sends makes a stream, so the cap holds the moment a
// stream is made, by evicting the least recently active, and never by
// refusing the new one: a control stream still opens at the cap.
TEST(Streams, CapHoldsWhenAStreamIsMade) {
  constexpr uint64_t kCap = 128;
  ManualClock clock;
  auto streams = std::make_shared<SessionStreams>(kSession, false, clock, kCap);
  streams->open_stream(1, 1, 1, 0);  // in use throughout the flood
  LogCapture logs;
  constexpr StreamId kFirst = 1000, kEnd = kFirst + 20 * kCap;
  for (StreamId id = kFirst; id < kEnd; ++id) {
    clock.advance(1ns);
    reserve_send(streams, 1, 0)->guard.disarm();
    streams->peer_stream(id, id % 2 == 0);
    ASSERT_LE(streams->stream_count(), kCap) << id;
    ASSERT_TRUE(streams->get(id)) << id;
  }
  EXPECT_TRUE(streams->get(1));
  // What went was the flood's oldest: its newest streams are all there.
  for (StreamId id = kEnd - kCap / 2; id < kEnd; ++id) ASSERT_TRUE(streams->get(id)) << id;
  const uint64_t made = 1 + (kEnd - kFirst);
  EXPECT_EQ(streams->cap_evictions(), made - streams->stream_count());
  EXPECT_EQ(logs.count("stream evicted: max_streams cap"), static_cast<size_t>(std::bit_width(made - streams->stream_count())));
  EXPECT_EQ(logs.records()[0].field("reason"), "cap_exceeded");
  EXPECT_EQ(logs.records()[0].field("max_streams"), "128");

  StreamId next = kEnd;
  while (streams->stream_count() < kCap) streams->peer_stream(next++, false);
  clock.advance(1ns);
  StreamRef control = streams->control_stream(0x0C01);
  ASSERT_TRUE(control);
  EXPECT_EQ(streams->get(0x0C01), control);
  EXPECT_LE(streams->stream_count(), kCap);
  clock.advance(1ns);
  const uint64_t serial = streams->open_stream(7, 1, 1, 65536);
  EXPECT_EQ(streams->get(7)->serial, serial);
  EXPECT_TRUE(streams->get(0x0C01));
  EXPECT_LE(streams->stream_count(), kCap);

  // A cap of 0 still admits the new stream, alone.
  auto none = std::make_shared<SessionStreams>(kSession, false, clock, 0);
  none->peer_stream(1, false);
  none->control_stream(2);
  EXPECT_EQ(none->stream_count(), 1u);
  EXPECT_TRUE(none->get(2));
}

HeldFrame held_of(size_t len) { return HeldFrame{{}, SharedBytes::copy_of(Bytes(len, 7))}; }

// Every way a frame leaves a hold lowers the session's count by exactly one
// frame; the count is what tells the receive path whether to look at all.
// A frame arriving afterwards through a reference taken before is held only
// while the stream is still in the table: a removed stream's hold would keep
// it, and the count, for good.
TEST(Streams, HeldCountFollowsEveryWayOut) {
  struct Case {
    const char* name;
    // Takes frames out of stream 1 (holding 5, 6 and 9); returns how many left.
    uint64_t (*way_out)(SessionStreams&, StreamState&);
    uint64_t held_after;  // in stream 1
    bool takes_late_frame;
  };
  const Case cases[] = {
      {"released below 7", [](SessionStreams& st, StreamState& s) {
         uint64_t n = 0;
         while (st.take_held_before(s, 7)) ++n;
         return n;
       }, 1, true},
      {"nothing below 5", [](SessionStreams& st, StreamState& s) {
         return st.take_held_before(s, 5) ? uint64_t{1} : uint64_t{0};
       }, 3, true},
      {"dropped", [](SessionStreams& st, StreamState& s) { return st.drop_held(s); }, 0, true},
      {"closed", [](SessionStreams& st, StreamState& s) {
         EXPECT_EQ(st.close_stream(1, kSession, s.serial), 0);
         return uint64_t{3};
       }, 0, false},
      {"removed", [](SessionStreams& st, StreamState&) {
         st.remove(1);
         return uint64_t{3};
       }, 0, false},
      {"evicted over the cap", [](SessionStreams& st, StreamState&) {
         st.evict_over_cap(0, "test");  // stream 2 goes as well, with its frame
         return uint64_t{3};
       }, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.streams->open_stream(1, 1, 1, 0);
    f.streams->open_stream(2, 1, 1, 0);
    auto s1 = f.streams->get(1);
    auto s2 = f.streams->get(2);
    for (uint64_t seq : {9, 5, 6}) f.streams->hold_frame(*s1, seq, held_of(seq));
    f.streams->hold_frame(*s2, 4, held_of(100));
    ASSERT_EQ(f.streams->held_frames(), 4u);
    const uint64_t gone = c.way_out(*f.streams, *s1);
    EXPECT_EQ(gone, 3 - c.held_after);
    EXPECT_EQ(s1->hold.size(), c.held_after);
    // Stream 2 still holds its frame unless it left too.
    const uint64_t others = f.streams->get(2) ? 1 : 0;
    EXPECT_EQ(f.streams->held_frames(), c.held_after + others);
    uint64_t bytes = 0;
    for (auto& [seq, frame] : s1->hold) bytes += frame.plaintext.size();
    EXPECT_EQ(s1->held_bytes, bytes);
    EXPECT_EQ(s2->held_bytes, 100 * others);

    EXPECT_EQ(f.streams->hold_frame(*s1, 12, held_of(12)), c.takes_late_frame);
    const uint64_t late = c.takes_late_frame ? 1 : 0;
    EXPECT_EQ(s1->hold.size(), c.held_after + late);
    EXPECT_EQ(f.streams->held_frames(), c.held_after + late + others);
  }
}

// A frame waits in a copy of its own size: the slice it arrived in would
// keep the whole receive slot alive, which the held bytes never count.
TEST(Streams, HeldFrameLeavesItsReceiveSlot) {
  Fixture f;
  f.streams->open_stream(1, 1, 1, 0);
  auto s = f.streams->get(1);
  SlabWriter slot(8224);
  uint8_t* region = slot.begin_region(8224);
  const Bytes payload{1, 2, 3, 4, 5};
  std::copy(payload.begin(), payload.end(), region);
  SharedBytes arrived = slot.split().slice(0, payload.size());
  slot = SlabWriter(8224);  // the receive loop moves on
  ASSERT_TRUE(f.streams->hold_frame(*s, 3, HeldFrame{{}, arrived}));
  EXPECT_TRUE(arrived.unique());  // the hold shares nothing with the slot
  EXPECT_EQ(s->held_bytes, payload.size());
  auto frame = f.streams->take_held_before(*s, 4);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->plaintext.to_bytes(), payload);
}

TEST(Streams, HeldFramesLeaveLowestFirst) {
  Fixture f;
  f.streams->open_stream(1, 1, 1, 0);
  auto s = f.streams->get(1);
  for (uint64_t seq : {8, 3, 5}) f.streams->hold_frame(*s, seq, held_of(seq));
  std::vector<uint64_t> out;
  while (auto frame = f.streams->take_held_before(*s, 100)) out.push_back(frame->plaintext.size());
  EXPECT_EQ(out, (std::vector<uint64_t>{3, 5, 8}));
  EXPECT_EQ(f.streams->held_frames(), 0u);
  EXPECT_FALSE(f.streams->stream_has_held(1));
  // Many rounds of hold and release leave nothing counted behind.
  for (uint64_t round = 0; round < 100; ++round) {
    f.streams->hold_frame(*s, round + 1, held_of(2));
    f.streams->hold_frame(*s, round + 1, held_of(3));  // a replacement counts once
    ASSERT_EQ(f.streams->held_frames(), 1u);
    ASSERT_TRUE(f.streams->take_held_before(*s, round + 2));
  }
  EXPECT_EQ(f.streams->held_frames(), 0u);
  EXPECT_EQ(s->held_bytes, 0u);
}

TEST(Streams, IdleEvictionWithHeldArrivals) {
  Fixture f;
  LogCapture logs;
  f.streams->open_stream(1, 1, 1, 0);
  f.streams->open_stream(2, 0, 1, 0);
  auto s = f.streams->get(1);
  f.streams->hold_frame(*s, 5, HeldFrame{{}, SharedBytes::copy_of(as_bytes("abc"))});
  f.streams->hold_frame(*s, 6, HeldFrame{{}, SharedBytes::copy_of(as_bytes("de"))});
  EXPECT_EQ(s->held_bytes, 5u);
  EXPECT_EQ(f.streams->held_frames(), 2u);
  f.streams->hold_frame(*s, 6, HeldFrame{{}, SharedBytes::copy_of(as_bytes("xyzw"))});
  EXPECT_EQ(s->held_bytes, 7u);  // replaced, not added
  EXPECT_EQ(f.streams->held_frames(), 2u);
  EXPECT_TRUE(f.streams->stream_has_held(1));
  EXPECT_FALSE(f.streams->stream_has_held(2));
  f.clock.advance(std::chrono::nanoseconds(300'000'000'000));  // exactly the timeout: not yet
  f.streams->evict_streams(300s, 4096, "idle_timeout");
  EXPECT_EQ(f.streams->stream_count(), 2u);
  f.clock.advance(std::chrono::nanoseconds(1));
  f.streams->evict_streams(300s, 4096, "idle_timeout");
  EXPECT_EQ(f.streams->stream_count(), 0u);
  EXPECT_EQ(f.streams->held_frames(), 0u);
  EXPECT_EQ(logs.count("stream evicted: idle timeout"), 1u);  // stream 2, debug
  constexpr const char* kLossy =
      "stream evicted: idle timeout discarded arrivals this receiver had accepted, so its "
      "receive half ends typed";
  ASSERT_EQ(logs.count(kLossy), 1u);
  for (const auto& r : logs.records()) {
    if (r.message != kLossy) continue;
    EXPECT_EQ(r.level, LogLevel::Warn);
    EXPECT_EQ(r.field("stream_id"), "0x1");
    EXPECT_EQ(r.field("reason"), "idle_timeout");
    EXPECT_EQ(r.field("discarded"), "2");
    EXPECT_EQ(r.field("accepted_undelivered"), "false");
  }
  // Evicted again (a new stream 1 with arrivals accepted out of order): listed once.
  f.streams->open_stream(1, 1, 1, 0);
  {
    auto again = f.streams->get(1);
    std::lock_guard g(again->lock);
    again->reliability->on_receive(3);  // accepted, not deliverable yet
  }
  f.clock.advance(std::chrono::nanoseconds(301'000'000'000));
  f.streams->evict_streams(300s, 4096, "idle_timeout");
  EXPECT_EQ(f.streams->take_reset_streams(), std::vector<StreamId>{1});
  EXPECT_TRUE(f.streams->take_reset_streams().empty());
}

// Idleness is measured on the monotonic clock: a wall clock step either way
// neither evicts a busy stream nor keeps an idle one.
TEST(Streams, IdleEvictionIgnoresWallClockSteps) {
  Fixture f;
  f.streams->open_stream(1, 0, 1, 0);
  f.clock.set_wall(f.clock.wall_now() + std::chrono::hours(24 * 365));
  f.streams->evict_streams(300s, 4096, "idle_timeout");
  EXPECT_EQ(f.streams->stream_count(), 1u);
  f.clock.set_wall(WallTime(std::chrono::seconds(1)));
  f.clock.advance(301s);
  f.streams->evict_streams(300s, 4096, "idle_timeout");
  EXPECT_EQ(f.streams->stream_count(), 0u);
}

TEST(Streams, RecentlyClosedLastsTwoSeconds) {
  Fixture f;
  f.streams->open_stream(1, 0, 1, 0);
  f.streams->open_stream(2, 0, 1, 0);
  EXPECT_EQ(f.streams->close_stream(1, kSession, 1), 0);
  EXPECT_EQ(f.streams->close_stream(1, kSession, 1), 1);
  EXPECT_EQ(f.streams->close_stream(2, kSession, 7), 2);
  EXPECT_EQ(f.streams->close_stream(2, kSession + 1, 2), 3);
  EXPECT_TRUE(f.streams->is_recently_closed(1));
  f.clock.advance(std::chrono::nanoseconds(1'999'999'999));
  EXPECT_TRUE(f.streams->is_recently_closed(1));
  f.streams->evict_streams(300s, 4096, "idle_timeout");
  EXPECT_TRUE(f.streams->is_recently_closed(1));  // 1.999 s: kept by the purge
  f.clock.advance(std::chrono::nanoseconds(1));
  f.streams->evict_streams(300s, 4096, "idle_timeout");
  EXPECT_FALSE(f.streams->is_recently_closed(1));
  // A new stream with the same id gets a new serial.
  EXPECT_EQ(f.streams->open_stream(1, 0, 1, 0), 3u);
}

// A path that loses some datagrams of a stream, and a receiver that grants
// its cumulative count of what arrived after each arrival. A lost
// datagram's credit never comes back by a grant; on a stream that is not
// reliable nothing else brings it back either.
TEST(Streams, AWindowShutWithNoGrantCountsWhatIsInFlightAsLost) {
  constexpr uint32_t kWindow = 65536;
  constexpr uint32_t kLen = 1112;                // a 1 KiB publication's packet
  constexpr uint64_t kPerWindow = kWindow / kLen;  // 58
  constexpr uint64_t kPackets = 2000;
  constexpr auto kStep = 250ms;
  constexpr uint64_t kAtLeastOne = UINT64_MAX;
  struct Case {
    const char* name;
    bool reliable;
    bool (*lost)(uint64_t i);
    // Datagrams below this arrive, but their grant only once the window
    // has been opened again without it.
    uint64_t late_until;
    bool sends_all;
    uint64_t reopens;
  };
  const Case cases[] = {
      {"nothing lost", false, [](uint64_t) { return false; }, 0, true, 0},
      {"one in ten lost", false, [](uint64_t i) { return i % 10 == 3; }, 0, true, kAtLeastOne},
      {"all lost", false, [](uint64_t) { return true; }, 0, true, (kPackets - 1) / kPerWindow},
      {"a late grant after the reset", false, [](uint64_t) { return false; }, kPerWindow, true, 1},
      {"reliable, all lost: resends bring it back", true, [](uint64_t) { return true; }, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    EXPECT_EQ(f.streams->shut_window_reopen_ns(), 1'000'000'000u);  // the default
    f.streams->open_stream(1, c.reliable ? 1 : 0, 1, kWindow);
    auto s = f.streams->get(1);
    uint64_t sent = 0;
    uint64_t arrived = 0;
    uint64_t lost_bytes = 0;
    uint64_t reopens = 0;
    std::optional<MonoTime> shut_at;
    bool late_pending = c.late_until != 0;
    for (int attempt = 0; sent < kPackets && attempt < 10'000; ++attempt) {
      auto r = reserve_send(f.streams, 1, kLen);
      if (!r.ok()) {
        ASSERT_EQ(r.error(), ReserveError::CreditExhausted);
        if (!shut_at) shut_at = f.clock.now();
        f.clock.advance(kStep);
        continue;
      }
      r->guard.disarm();
      if (shut_at) {
        // Open again exactly once the bound has passed with no grant.
        EXPECT_EQ(f.clock.now() - *shut_at, 1s);
        shut_at.reset();
        ++reopens;
        if (late_pending) {
          late_pending = false;
          apply_window_grant(*s, arrived, 0, f.clock.now());
        }
      }
      const uint64_t i = sent++;
      if (c.lost(i)) {
        lost_bytes += kLen;
      } else {
        arrived += kLen;
        if (i >= c.late_until || !late_pending) apply_window_grant(*s, arrived, 0, f.clock.now());
      }
      // Never more credit than the window, nor more in flight than it.
      ASSERT_LE(s->credit.load(), kWindow);
      ASSERT_LE(s->bytes_consumed.load(), s->bytes_sent.load());
      ASSERT_LE(s->bytes_sent.load() - s->bytes_consumed.load(), kWindow);
    }
    EXPECT_EQ(sent == kPackets, c.sends_all) << sent;
    if (c.reopens == kAtLeastOne) {
      EXPECT_GE(reopens, 1u);
    } else {
      EXPECT_EQ(reopens, c.reopens);
    }
    if (!c.sends_all) {
      EXPECT_EQ(sent, kPerWindow);
      EXPECT_EQ(s->written_off.load(), 0u);
    }
    // Once the grants have caught up, no more counts as lost than was.
    apply_window_grant(*s, arrived, 0, f.clock.now());
    EXPECT_LE(s->written_off.load(), lost_bytes);
    if (lost_bytes == 0) {
      EXPECT_EQ(s->bytes_consumed.load(), s->bytes_sent.load());
    }
  }
}

// A reliable stream's packets that its sender gave up are never sent again,
// so no grant ever counts them: once nothing it sent awaits an
// acknowledgement, what the grants leave out is written off and the window
// opens again. A packet still awaited keeps it shut (its resend may yet be
// counted), and a grant for given-up packets that arrived after all lowers
// the write-off to what was lost.
TEST(Streams, AReliableStreamWritesOffWhatItGaveUp) {
  constexpr uint32_t kWindow = 65536;
  constexpr uint32_t kLen = 4096;
  constexpr uint64_t kPerWindow = kWindow / kLen;  // 16
  struct Case {
    const char* name;
    uint64_t arrived;  // the first ones, granted and acknowledged
    bool last_awaited;  // the last was sent too late to be given up yet
    uint64_t late;      // given up, yet arrived: granted after the write-off
    bool opens;
  };
  const Case cases[] = {
      {"all given up", 0, false, 0, true},
      {"some arrived, the rest given up", 5, false, 0, true},
      {"one still awaited", 0, true, 0, false},
      {"a grant for given-up ones comes late", 2, false, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.streams->open_stream(1, 1, 1, kWindow);
    auto s = f.streams->get(1);
    const MonoTime t0 = f.clock.now();
    // Sent until the window is full, the first `arrived` granted at once.
    const uint64_t total = c.arrived + kPerWindow;
    for (uint64_t i = 0; i < total; ++i) {
      auto r = reserve_send(f.streams, 1, kLen);
      ASSERT_TRUE(r.ok());
      r->guard.disarm();
      const MonoTime at = c.last_awaited && i + 1 == total ? t0 + 10s : t0;
      {
        std::lock_guard lock(s->lock);
        s->reliability->on_send(std::make_shared<RetainedPacket>(RetainedPacket{{}, r->first_seq, {}}), at);
      }
      if (i < c.arrived) apply_window_grant(*s, (i + 1) * kLen, i + 1, t0);
    }
    ASSERT_FALSE(reserve_send(f.streams, 1, kLen).ok());
    // Resent at every expiry until past the give-up, then given up.
    MonoTime t = t0;
    for (int k = 0; k < 12; ++k) {
      t += ReliableStream::kMaxRto + 1ms;
      std::lock_guard lock(s->lock);
      (void)s->reliability->poll_retransmits(t, kDefaultStreamGiveUpAfter);
    }
    {
      std::lock_guard lock(s->lock);
      ASSERT_TRUE(s->reliability->highest_abandoned());
      ASSERT_EQ(s->reliability->has_unacked(), c.last_awaited);
    }
    auto r = reserve_send(f.streams, 1, kLen);
    ASSERT_EQ(r.ok(), c.opens);
    if (!c.opens) {
      EXPECT_EQ(s->written_off.load(), 0u);
      continue;
    }
    r->guard.disarm();
    EXPECT_EQ(s->written_off.load(), kPerWindow * kLen);
    // The grants catch up: the late ones, then the packet sent after.
    uint64_t counted = c.arrived * kLen;
    if (c.late != 0) {
      counted += c.late * kLen;
      apply_window_grant(*s, counted, c.arrived, f.clock.now());
    }
    counted += kLen;
    apply_window_grant(*s, counted, c.arrived, f.clock.now());
    EXPECT_EQ(s->written_off.load(), (kPerWindow - c.late) * kLen);
    EXPECT_EQ(s->bytes_consumed.load(), s->bytes_sent.load());
    EXPECT_EQ(s->credit.load(), kWindow);
  }
}

TEST(Streams, ConcurrentReservationsNeverOverdraw) {
  Fixture f;
  f.streams->open_stream(1, 0, 1, 100'000);
  constexpr int kThreads = 8;
  std::atomic<uint64_t> granted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto r = reserve_send(f.streams, 1, 7);
        if (!r.ok()) continue;
        if (i % 3 == 0) continue;  // dropped armed: credit comes back
        r->guard.disarm();
        granted += 7;
      }
    });
  }
  for (auto& th : threads) th.join();
  auto s = f.streams->get(1);
  EXPECT_EQ(uint64_t{s->credit} + granted.load(), 100'000u);
  EXPECT_EQ(s->bytes_sent, granted.load());
}

}  // namespace
}  // namespace stream_test
}  // namespace zev
