#include "wire/reliability.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "platform/log.h"
#include "wire/packet.h"

namespace zev {
namespace {

using namespace std::chrono_literals;

const MonoTime kT0 = MonoTime() + 1000s;

RetainedPacketRef pkt(uint64_t seq) {
  auto p = std::make_shared<RetainedPacket>();
  p->seq = seq;
  return p;
}

std::vector<uint64_t> seqs(const std::vector<RetainedPacketRef>& v) {
  std::vector<uint64_t> out;
  for (const auto& p : v) out.push_back(p->seq);
  return out;
}

TEST(FireAndForget, TracksOnlyTheNextSequence) {
  FireAndForget f;
  EXPECT_EQ(f.receive_cursor(), std::nullopt);
  EXPECT_TRUE(f.on_receive(5));
  EXPECT_EQ(f.receive_cursor(), 0u);  // seen, but 5 was not the next
  EXPECT_TRUE(f.on_receive(0));
  EXPECT_TRUE(f.on_receive(0));  // every sequence is accepted
  EXPECT_EQ(f.receive_cursor(), 1u);
  EXPECT_EQ(f.next_expected(), 0u);
  EXPECT_FALSE(f.is_reliable());
  EXPECT_EQ(f.available_window(), std::nullopt);
  EXPECT_FALSE(f.skip_to(100));
  EXPECT_EQ(f.name(), "fire-and-forget");
  f.reset_receive();
  EXPECT_EQ(f.receive_cursor(), std::nullopt);
}

TEST(ReliableStream, ReceiveFillsAGap) {
  ReliableStream r(128);
  EXPECT_TRUE(r.on_receive(0));
  EXPECT_FALSE(r.on_receive(0));
  EXPECT_TRUE(r.on_receive(5));
  EXPECT_EQ(r.received_ranges(16), (std::vector<SeqRange>{{5, 6}}));
  EXPECT_TRUE(r.take_nack_pending());
  EXPECT_FALSE(r.take_nack_pending());
  EXPECT_FALSE(r.on_receive(5));
  for (uint64_t s = 1; s <= 4; ++s) EXPECT_TRUE(r.on_receive(s)) << s;
  EXPECT_EQ(r.next_expected(), 6u);
  EXPECT_FALSE(r.has_held());
  EXPECT_FALSE(r.take_nack_pending());  // filling a gap is no new gap
}

TEST(ReliableStream, RangesExtendMergeAndStayDisjoint) {
  ReliableStream r(128);
  for (uint64_t s : {10, 14, 12, 11, 13, 20, 19}) EXPECT_TRUE(r.on_receive(s)) << s;
  EXPECT_EQ(r.received_ranges(16), (std::vector<SeqRange>{{19, 21}, {10, 15}}));
  EXPECT_FALSE(r.on_receive(12));
  EXPECT_FALSE(r.on_receive(20));
  EXPECT_EQ(r.received_ranges(1), (std::vector<SeqRange>{{19, 21}}));
}

TEST(ReliableStream, GapLimitDependsOnMaxPending) {
  struct Case {
    uint64_t max_pending, limit;
  };
  for (const Case c : {Case{32, 64}, Case{128, 128}, Case{16384, 16384}, Case{50000, 16384}}) {
    ReliableStream r(c.max_pending);
    EXPECT_FALSE(r.on_receive(c.limit + 1)) << c.max_pending;
    EXPECT_TRUE(r.on_receive(c.limit)) << c.max_pending;
  }
}

TEST(ReliableStream, The33rdDisjointArrivalIsRefused) {
  ReliableStream r(128);
  for (uint64_t i = 0; i < 32; ++i) ASSERT_TRUE(r.on_receive(2 + 2 * i));
  EXPECT_FALSE(r.on_receive(100));
  EXPECT_TRUE(r.on_receive(3));  // extends an existing range: still fine
}

TEST(ReliableStream, BuildNackTable) {
  struct Case {
    const char* name;
    std::vector<uint64_t> arrivals;
    std::optional<StreamNack> want;
  };
  const Case cases[] = {
      {"nothing held", {0, 1}, std::nullopt},
      {"one range above a gap", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12}, StreamNack{10, 0b1}},
      {"two gaps", {1, 3}, StreamNack{0, 0b10}},
      {"range beyond the window keeps all bits", {70}, StreamNack{0, ~uint64_t{0}}},
      {"range straddling the window end", {60, 61, 62, 63, 64, 65, 66},
       StreamNack{0, (uint64_t{1} << 59) - 1}},
      {"a full window received", [] {
         std::vector<uint64_t> v;
         for (uint64_t s = 1; s <= 64; ++s) v.push_back(s);
         return v;
       }(),
       StreamNack{0, 0}},
  };
  for (const auto& c : cases) {
    ReliableStream r(16384);
    for (uint64_t s : c.arrivals) ASSERT_TRUE(r.on_receive(s)) << c.name;
    EXPECT_EQ(r.build_nack(), c.want) << c.name;
  }
}

TEST(ReliableStream, StaleNacksAreIgnoredUntilAnAckMovesPast) {
  ReliableStream r(128);
  for (uint64_t s = 0; s < 5; ++s) r.on_send(pkt(s), kT0);
  EXPECT_EQ(seqs(r.on_nack({1, 0b10}, kT0)), (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(r.cwnd(), 16.0);
  EXPECT_EQ(r.ssthresh(), 16.0);
  EXPECT_TRUE(r.on_nack({1, 0b10}, kT0).empty());
  EXPECT_TRUE(r.on_nack({0, 0}, kT0).empty());
  r.on_ack(1, kT0);  // ack not above the last base: still stale
  EXPECT_TRUE(r.on_nack({1, 0}, kT0).empty());
  r.on_ack(2, kT0);
  EXPECT_EQ(seqs(r.on_nack({2, 0}, kT0)), (std::vector<uint64_t>{2}));
}

TEST(ReliableStream, NackSkipsSelectivelyAckedAndExhaustedPackets) {
  ReliableStream r(128);
  for (uint64_t s = 0; s < 4; ++s) r.on_send(pkt(s), kT0);
  r.on_ack_ranges(0, {{2, 3}}, kT0);
  EXPECT_EQ(r.unacked_count(), 3u);
  EXPECT_EQ(seqs(r.on_nack({1, 0b11}, kT0)), (std::vector<uint64_t>{1, 3}));
}

TEST(ReliableStream, FullWindowEvictsTheOldest) {
  LogCapture logs;
  auto warnings = [&] {
    size_t n = 0;
    for (const auto& rec : logs.records()) {
      n += rec.message.rfind("ReliableStream: retransmit window full", 0) == 0;
    }
    return n;
  };
  ReliableStream r(32);
  for (uint64_t s = 0; s < 33; ++s) r.on_send(pkt(s), kT0);
  EXPECT_EQ(r.untracked_evictions(), 1u);
  EXPECT_EQ(warnings(), 1u);
  EXPECT_EQ(r.unacked_count(), 32u);
  EXPECT_TRUE(r.on_nack({0, 0}, kT0).empty());  // seq 0 cannot be recovered
  for (uint64_t s = 33; s < 96; ++s) r.on_send(pkt(s), kT0);
  EXPECT_EQ(r.untracked_evictions(), 64u);
  EXPECT_EQ(warnings(), 7u);  // at powers of two of the count, the 64th last
  EXPECT_EQ(logs.records().back().field("untracked_evictions"), "64");
  EXPECT_EQ(logs.records().back().field("max_pending"), "32");
  EXPECT_EQ(r.available_window(), 0u);
}

TEST(ReliableStream, TimeoutBackoffThenGiveUp) {
  // Timeouts 50, 100, 200, 400, 800, 1600, 2000 retransmit and spend the
  // retries (by 5.15 s); then the packet goes again every 2000 ms while less
  // than the give-up floor has passed since its first send, and the first
  // expiry after that gives it up.
  struct Case {
    const char* what;
    Nanos give_up_after;
    size_t sends_after_retries;
  };
  const Case cases[] = {
      {"the default: sent at 7.15 .. 19.15 s, given up at 21.15 s", kDefaultStreamGiveUpAfter, 7},
      {"10 s: sent at 7.15 and 9.15 s, given up at 11.15 s", 10s, 2},
      {"no floor: given up at the expiry after the retries", 0s, 0},
  };
  const std::chrono::milliseconds timeouts[] = {50ms, 100ms, 200ms, 400ms, 800ms, 1600ms, 2000ms};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReliableStream r(128);
    r.on_send(pkt(7), kT0);
    MonoTime now = kT0;
    size_t sends_after_retries = 0;
    for (size_t i = 0;; ++i) {
      const Nanos timeout = i < std::size(timeouts) ? Nanos(timeouts[i]) : Nanos(2000ms);
      ASSERT_LT(i, 20u) << "never given up";
      EXPECT_TRUE(r.poll_retransmits(now + timeout, c.give_up_after).empty()) << "not yet " << i;
      now += timeout + 1ns;
      auto out = r.poll_retransmits(now, c.give_up_after);
      if (out.empty()) break;
      EXPECT_EQ(seqs(out), std::vector<uint64_t>{7}) << i;
      EXPECT_EQ(r.cwnd(), 2.0);
      if (i >= std::size(timeouts)) ++sends_after_retries;
    }
    EXPECT_EQ(sends_after_retries, c.sends_after_retries);
    EXPECT_GE(now - kT0, c.give_up_after);
    EXPECT_FALSE(r.has_unacked());
    EXPECT_TRUE(r.take_rto_exceeded());
    EXPECT_FALSE(r.take_rto_exceeded());
    EXPECT_EQ(r.highest_abandoned(), 7u);
  }
}

// Polls every 100 ms from `from` until `to`; returns the instant reached.
MonoTime poll_until(ReliableStream& r, MonoTime from, MonoTime to) {
  for (MonoTime t = from; t <= to; t += 100ms) r.poll_retransmits(t, kDefaultStreamGiveUpAfter);
  return to;
}

// Which sequence carries the open marker after a lost place, and when the
// marker stops: a give-up (only past 20 s) and an acknowledgement that goes
// back arm it; the lowest unacknowledged sequence, else the next one to be
// sent, carries it; an acknowledgement above the sequence marked when it was
// armed ends it.
TEST(ReliableStream, ReopenMarkerTable) {
  struct Case {
    const char* name;
    std::function<void(ReliableStream&)> steps;
    std::optional<uint64_t> marker;
  };
  const Case cases[] = {
      {"acknowledgements that only move forward",
       [](ReliableStream& r) {
         for (uint64_t s = 0; s < 4; ++s) r.on_send(pkt(s), kT0);
         r.on_ack(2, kT0);
         r.on_ack(2, kT0);
         r.on_ack(4, kT0);
       },
       std::nullopt},
      {"retries spent but 20 s not yet passed",
       [](ReliableStream& r) {
         r.on_send(pkt(0), kT0);
         poll_until(r, kT0, kT0 + 19s);
       },
       std::nullopt},
      {"give-up with nothing else unacknowledged: the next one to be sent",
       [](ReliableStream& r) {
         for (uint64_t s = 0; s < 3; ++s) r.on_send(pkt(s), kT0);
         r.on_ack(2, kT0);
         poll_until(r, kT0, kT0 + 25s);
       },
       3},
      {"give-up with later packets unacknowledged: the lowest of them",
       [](ReliableStream& r) {
         r.on_send(pkt(5), kT0);
         r.on_send(pkt(7), kT0 + 15s);
         r.on_send(pkt(6), kT0 + 15s);
         poll_until(r, kT0, kT0 + 25s);
       },
       6},
      {"acknowledgement going back: the lowest unacknowledged",
       [](ReliableStream& r) {
         for (uint64_t s = 0; s < 10; ++s) r.on_send(pkt(s), kT0);
         r.on_ack(5, kT0);
         r.on_ack(0, kT0);
       },
       5},
      {"acknowledgement going back with everything acknowledged",
       [](ReliableStream& r) {
         for (uint64_t s = 0; s < 4; ++s) r.on_send(pkt(s), kT0);
         r.on_ack(4, kT0);
         r.on_ack(0, kT0);
       },
       4},
      {"acknowledgement at the marked sequence: still armed",
       [](ReliableStream& r) {
         for (uint64_t s = 0; s < 4; ++s) r.on_send(pkt(s), kT0);
         r.on_ack(4, kT0);
         r.on_ack(0, kT0);
         r.on_send(pkt(4), kT0);
         r.on_send(pkt(5), kT0);
         r.on_ack(4, kT0);
       },
       4},
      {"acknowledgement above the marked sequence: disarmed",
       [](ReliableStream& r) {
         for (uint64_t s = 0; s < 4; ++s) r.on_send(pkt(s), kT0);
         r.on_ack(4, kT0);
         r.on_ack(0, kT0);
         r.on_send(pkt(4), kT0);
         r.on_send(pkt(5), kT0);
         r.on_ack(5, kT0);
       },
       std::nullopt},
      {"the marked packet reported held by a range: kept and marked while armed",
       [](ReliableStream& r) {
         for (uint64_t s = 0; s < 10; ++s) r.on_send(pkt(s), kT0);
         r.on_ack(5, kT0);
         r.on_ack_ranges(0, {{5, 6}}, kT0);
       },
       5},
      {"a second regression after the realignment arms again",
       [](ReliableStream& r) {
         for (uint64_t s = 0; s < 10; ++s) r.on_send(pkt(s), kT0);
         r.on_ack(5, kT0);
         r.on_ack(0, kT0);  // marks 5
         r.on_ack(7, kT0);  // realigned at 5: disarmed
         r.on_ack(0, kT0);
       },
       7},
  };
  for (const Case& c : cases) {
    ReliableStream r(128);
    c.steps(r);
    EXPECT_EQ(r.reopen_marker(), c.marker) << c.name;
    EXPECT_EQ(r.reopen_armed(), c.marker.has_value()) << c.name;
  }
  FireAndForget f;
  EXPECT_EQ(f.reopen_marker(), std::nullopt);
}

TEST(ReliableStream, TimeoutRetransmitHalvesIntoSsthresh) {
  ReliableStream r(128);
  r.on_send(pkt(0), kT0);
  r.poll_retransmits(kT0 + 51ms, kDefaultStreamGiveUpAfter);
  EXPECT_EQ(r.cwnd(), 2.0);
  EXPECT_EQ(r.ssthresh(), 16.0);
  r.poll_retransmits(kT0 + 51ms + 101ms, kDefaultStreamGiveUpAfter);
  EXPECT_EQ(r.ssthresh(), 2.0);  // max(2 / 2, 2)
}

TEST(ReliableStream, RttEstimatorAndRtoBounds) {
  {
    ReliableStream r(128);
    r.on_send(pkt(0), kT0);
    r.on_ack(1, kT0 + 30ms);
    EXPECT_EQ(r.srtt(), Nanos(30ms));
    EXPECT_EQ(r.rttvar(), Nanos(15ms));
    EXPECT_EQ(r.rto(), Nanos(90ms));
    r.on_send(pkt(1), kT0 + 30ms);
    r.on_ack(2, kT0 + 40ms);  // sample 10 ms
    EXPECT_EQ(r.rttvar(), Nanos(16250us));  // (3*15 + 20) / 4
    EXPECT_EQ(r.srtt(), Nanos(27500us));    // (7*30 + 10) / 8
    EXPECT_EQ(r.rto(), Nanos(92500us));
  }
  {
    ReliableStream r(128);
    r.on_send(pkt(0), kT0);
    r.on_ack(1, kT0 + 1ms);
    EXPECT_EQ(r.rto(), Nanos(10ms));
  }
  {
    ReliableStream r(128);
    r.on_send(pkt(0), kT0);
    r.on_ack(1, kT0 + 5s);
    EXPECT_EQ(r.rto(), Nanos(2s));
  }
  {
    // A retransmitted packet gives no sample, and the timeout that sent it
    // again stays backed off.
    ReliableStream r(128);
    r.on_send(pkt(0), kT0);
    r.poll_retransmits(kT0 + 60ms, kDefaultStreamGiveUpAfter);
    r.on_ack(1, kT0 + 70ms);
    EXPECT_EQ(r.srtt(), std::nullopt);
    EXPECT_EQ(r.rto(), 2 * ReliableStream::kInitialRto);
  }
}

// What the estimator gives for the stream's current samples.
Nanos estimate_of(const ReliableStream& r) {
  if (!r.srtt()) return ReliableStream::kInitialRto;
  return std::clamp(*r.srtt() + 4 * r.rttvar(), ReliableStream::kMinRto, ReliableStream::kMaxRto);
}

// One sender over a simulated path on an injected clock: `total` packets
// sent as the congestion window allows, each arriving a half round trip
// later unless its first send is in `lost`; the receiver's cumulative
// acknowledgement and ranges come back a half round trip after each
// millisecond that brought arrivals, as its grant pass sends them; a
// timeout scan every 25 ms, as the node's upkeep runs.
struct PathRun {
  std::map<uint64_t, uint64_t> sends;  // seq -> times sent
  bool first_ack_sampled = false;
  int backoffs = 0;  // scans that backed a sampled estimate off
  bool done = false;
  ReliableStream tx{512};
};

void run_path(PathRun& run, Nanos rtt, uint64_t total, const std::vector<uint64_t>& lost) {
  ReliableStream& tx = run.tx;
  ReliableStream rx(512);
  std::multimap<MonoTime, uint64_t> arrivals;  // data at the receiver
  struct Ack {
    uint64_t cumulative;
    std::vector<SeqRange> ranges;
  };
  std::multimap<MonoTime, Ack> acks;  // at the sender
  auto send = [&](uint64_t seq, MonoTime at) {
    const uint64_t n = ++run.sends[seq];
    if (n == 1 && std::find(lost.begin(), lost.end(), seq) != lost.end()) return;
    arrivals.emplace(at + rtt / 2, seq);
  };
  uint64_t next = 0;
  bool first_ack = true;
  for (MonoTime t = kT0; t < kT0 + 60s; t += 1ms) {
    bool arrived = false;
    while (!arrivals.empty() && arrivals.begin()->first <= t) {
      rx.on_receive(arrivals.begin()->second);
      arrivals.erase(arrivals.begin());
      arrived = true;
    }
    if (arrived) acks.emplace(t + rtt / 2, Ack{rx.next_expected(), rx.received_ranges(16)});
    while (!acks.empty() && acks.begin()->first <= t) {
      const auto [at, ack] = *acks.begin();
      acks.erase(acks.begin());
      tx.on_ack_ranges(ack.cumulative, ack.ranges, at);
      if (first_ack) run.first_ack_sampled = tx.srtt().has_value();
      first_ack = false;
    }
    if ((t - kT0) % 25ms == 0ms) {
      const bool sampled = tx.srtt().has_value();
      const Nanos before = tx.rto();
      for (const auto& p : tx.poll_retransmits(t, kDefaultStreamGiveUpAfter)) send(p->seq, t);
      if (sampled && tx.rto() > before) {
        ++run.backoffs;
        EXPECT_EQ(tx.rto(), std::min(2 * before, Nanos(ReliableStream::kMaxRto)));
      }
    }
    while (next < total && tx.cwnd_allows_send()) {
      tx.on_send(pkt(next), t);
      send(next++, t);
    }
    if (next == total && !tx.has_unacked()) {
      run.done = true;
      return;
    }
  }
}

// A path longer than the first timeout: the first flight expires before
// its acknowledgements come back. Each packet sent again backs the timeout
// off until the rest of the flight is acknowledged without being sent
// again, which gives the first sample at the first acknowledgement; after
// that the estimate holds. With loss, the scan that sends a lost packet
// again backs the estimate off, and a later sample brings it back.
TEST(ReliableStream, TimeoutLearnsALongPathTable) {
  struct Case {
    const char* what;
    Nanos rtt;
    std::vector<uint64_t> lost;
    uint64_t most_sends;  // of one packet
    uint64_t resent;      // at most, of 400
  };
  const Case cases[] = {
      {"20 ms, no loss", 20ms, {}, 1, 0},
      {"100 ms, no loss", 100ms, {}, 2, 1},
      {"200 ms, no loss", 200ms, {}, 2, 2},
      {"200 ms, two packets lost", 200ms, {40, 300}, 2, 2 + 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PathRun run;
    run_path(run, c.rtt, 400, c.lost);
    EXPECT_TRUE(run.done);
    uint64_t most = 0, resent = 0;
    for (const auto& [seq, n] : run.sends) {
      most = std::max(most, n);
      resent += n - 1;
    }
    EXPECT_EQ(run.sends.size(), 400u);
    EXPECT_LE(most, c.most_sends);
    EXPECT_LE(resent, c.resent);
    EXPECT_TRUE(run.first_ack_sampled);
    EXPECT_EQ(run.tx.srtt(), std::optional<Nanos>(c.rtt));
    EXPECT_EQ(run.tx.rto(), estimate_of(run.tx));
    if (c.lost.empty()) {
      EXPECT_EQ(run.backoffs, 0);
    } else {
      EXPECT_GE(run.backoffs, 1);
    }
  }
}

// The timeout a scan backed off stays so while acknowledgements bring no
// valid sample (only packets sent again), and the next valid sample
// brings it back to the estimate.
TEST(ReliableStream, BackedOffTimeoutReturnsAtTheNextSample) {
  ReliableStream r(128);
  r.on_send(pkt(0), kT0);
  r.on_ack(1, kT0 + 200ms);  // srtt 200, rttvar 100: 600 ms
  ASSERT_EQ(r.rto(), Nanos(600ms));
  MonoTime t = kT0 + 200ms;
  r.on_send(pkt(1), t);
  r.on_send(pkt(2), t);
  EXPECT_TRUE(r.poll_retransmits(t + 600ms, kDefaultStreamGiveUpAfter).empty());
  EXPECT_EQ(seqs(r.poll_retransmits(t + 601ms, kDefaultStreamGiveUpAfter)), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(r.rto(), Nanos(1200ms));  // one scan, one backoff
  r.on_ack(2, t + 700ms);  // acknowledges 1, sent again: no sample
  EXPECT_EQ(r.rto(), Nanos(1200ms));
  r.on_send(pkt(3), t + 700ms);
  // 2 was sent again too; 3 was not and gives the sample.
  r.on_ack(4, t + 900ms);
  EXPECT_EQ(r.srtt(), Nanos(200ms));
  EXPECT_EQ(r.rto(), estimate_of(r));
  EXPECT_LT(r.rto(), Nanos(1200ms));
}

// A reply stream's sender, with 256,000 bytes past the receiver's cursor as
// its window, against a receiver whose in-order hold takes `hold` bytes past
// a gap and drops what arrives beyond it, as the receive gate does: the
// receiver's acknowledgements and ranges come back a half round trip after
// each millisecond that brought arrivals, its NACK with the upkeep pass
// every 25 ms, which also runs the sender's timeout scan. Loss is drawn per
// datagram, each way, from a seeded generator, or is the first send of the
// packets in `lost`.
struct HoldRun {
  std::map<uint64_t, uint64_t> sends;  // seq -> times sent
  bool done = false;
  ReliableStream tx{256000 >> 9};
};

constexpr size_t kPieceBytes = 8000;
constexpr uint64_t kReplyWindow = 256000;
constexpr uint64_t kPlainHold = 65536;  // a plain peer's window

RetainedPacketRef piece(uint64_t seq) {
  auto p = std::make_shared<RetainedPacket>();
  p->seq = seq;
  p->events.push_back(SharedBytes::copy_of(Bytes(kPieceBytes, 7)));
  return p;
}

void run_hold(HoldRun& run, Nanos rtt, uint64_t hold, uint64_t total, double loss, uint64_t seed,
              const std::vector<uint64_t>& lost) {
  ReliableStream& tx = run.tx;
  ReliableStream rx(hold >> 9);
  std::mt19937_64 draw(seed);
  std::bernoulli_distribution drop(loss);
  const uint64_t cost = kPieceBytes + 4;
  const uint64_t frame = cost + kPacketHeaderSize + kPacketTagSize;  // as the gate counts it
  std::set<uint64_t> held;
  std::multimap<MonoTime, uint64_t> arrivals;
  struct Back {
    uint64_t cumulative;
    std::vector<SeqRange> ranges;
    std::optional<StreamNack> nack;
  };
  std::multimap<MonoTime, Back> back;
  auto send = [&](uint64_t seq, MonoTime at) {
    const uint64_t n = ++run.sends[seq];
    if (n == 1 && std::find(lost.begin(), lost.end(), seq) != lost.end()) return;
    if (drop(draw)) return;
    arrivals.emplace(at + rtt / 2, seq);
  };
  auto answer = [&](MonoTime at, Back b) {
    if (!drop(draw)) back.emplace(at + rtt / 2, std::move(b));
  };
  uint64_t next = 0;
  for (MonoTime t = kT0; t < kT0 + 120s; t += 1ms) {
    bool arrived = false;
    while (!arrivals.empty() && arrivals.begin()->first <= t) {
      const uint64_t seq = arrivals.begin()->second;
      arrivals.erase(arrivals.begin());
      arrived = true;
      if (seq > rx.next_expected() && !held.empty() && (held.size() + 1) * frame > hold) continue;
      if (!rx.on_receive(seq)) continue;
      if (seq >= rx.next_expected()) held.insert(seq);
      held.erase(held.begin(), held.lower_bound(rx.next_expected()));
    }
    if (arrived) answer(t, Back{rx.next_expected(), rx.received_ranges(16), std::nullopt});
    const bool upkeep = (t - kT0) % 25ms == 0ms;
    if (upkeep) {
      if (auto nack = rx.build_nack()) answer(t, Back{rx.next_expected(), {}, nack});
    }
    while (!back.empty() && back.begin()->first <= t) {
      const auto [at, b] = *back.begin();
      back.erase(back.begin());
      tx.on_ack_ranges(b.cumulative, b.ranges, at);
      if (b.nack) {
        for (const auto& p : tx.on_nack(*b.nack, at)) send(p->seq, at);
      }
    }
    if (upkeep) {
      for (const auto& p : tx.poll_retransmits(t, kDefaultStreamGiveUpAfter)) send(p->seq, t);
    }
    const uint64_t cursor = tx.highest_ack().value_or(0);
    while (next < total && tx.cwnd_allows_send() && (next - std::min(next, cursor)) * cost <= kReplyWindow) {
      tx.on_send(piece(next), t);
      send(next++, t);
    }
    if (next == total && !tx.has_unacked()) {
      run.done = true;
      return;
    }
  }
}

// A receiver that holds only the plain window past a gap drops what the
// wider reply window sends beyond it, and drops it again each time it comes
// back while the gap stays: the sender sends no more past a gap than such a
// hold takes, until the receiver shows it holds more, and a NACK does not
// send again what went again within the last round trip. A receiver with
// the wide hold shows it at its first gap and is then sent to as before.
TEST(ReliableStream, SendsPastAGapOnlyWhatThePeerHolds) {
  struct Case {
    const char* what;
    Nanos rtt;
    uint64_t hold;
    double loss;
    std::vector<uint64_t> lost;
    uint64_t most_sends;  // of one packet, in any seed's run
    uint64_t resent_pct;  // at most, over all seeds
    bool wide;            // the sender learnt the wide hold
  };
  const Case cases[] = {
      {"plain hold, 20 ms, one gap", 20ms, kPlainHold, 0, {40}, 2, 3, false},
      {"plain hold, 20 ms, 2 % loss", 20ms, kPlainHold, 0.02, {}, 3, 9, false},
      {"plain hold, 200 ms, 2 % loss", 200ms, kPlainHold, 0.02, {}, 3, 9, false},
      {"wide hold, 20 ms, one gap", 20ms, kReplyWindow, 0, {40}, 2, 1, true},
      {"wide hold, 20 ms, 2 % loss", 20ms, kReplyWindow, 0.02, {}, 3, 6, true},
      {"wide hold, 200 ms, 2 % loss", 200ms, kReplyWindow, 0.02, {}, 3, 6, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t most = 0, sent = 0, distinct = 0;
    for (uint64_t seed = 1; seed <= 8; ++seed) {
      HoldRun run;
      run_hold(run, c.rtt, c.hold, 600, c.loss, seed, c.lost);
      EXPECT_TRUE(run.done) << "seed " << seed;
      EXPECT_EQ(run.tx.wide_hold(), c.wide) << "seed " << seed;
      for (const auto& [seq, n] : run.sends) {
        most = std::max(most, n);
        sent += n;
        ++distinct;
      }
    }
    EXPECT_EQ(distinct, 8u * 600);
    EXPECT_LE(most, c.most_sends);
    EXPECT_LE(100 * (sent - distinct), c.resent_pct * distinct) << sent - distinct << " of " << distinct;
  }
}

TEST(ReliableStream, CongestionWindowGrowth) {
  {
    ReliableStream r(128);
    for (uint64_t s = 0; s < 10; ++s) r.on_send(pkt(s), kT0);
    r.on_ack(10, kT0);
    EXPECT_EQ(r.cwnd(), 42.0);
  }
  {
    ReliableStream r(40);
    for (uint64_t s = 0; s < 10; ++s) r.on_send(pkt(s), kT0);
    r.on_ack(10, kT0);
    EXPECT_EQ(r.cwnd(), 40.0);
  }
  {
    // Congestion avoidance after a NACK: + 1/cwnd per acknowledged packet.
    ReliableStream r(128);
    for (uint64_t s = 0; s < 3; ++s) r.on_send(pkt(s), kT0);
    r.on_nack({0, 0}, kT0);  // cwnd = ssthresh = 16
    r.on_ack(2, kT0);
    EXPECT_DOUBLE_EQ(r.cwnd(), 16.0 + 1.0 / 16.0 + 1.0 / (16.0 + 1.0 / 16.0));
  }
}

// The receiver's acknowledgement can pass a packet before its sender
// retains it: retained then, it would wait for good for an ack already
// spent. What the receiver has not acknowledged yet is kept.
TEST(ReliableStream, APacketRetainedAfterItsAckIsNotKept) {
  ReliableStream r(128);
  for (uint64_t s = 0; s < 3; ++s) r.on_send(pkt(s), kT0);
  r.on_ack(5, kT0);  // 3 and 4 are acknowledged before they are retained
  r.on_send(pkt(3), kT0);
  r.on_send(pkt(4), kT0);
  EXPECT_FALSE(r.has_unacked());
  EXPECT_EQ(r.reopen_marker(), std::nullopt);
  r.on_send(pkt(5), kT0);
  EXPECT_EQ(r.unacked_count(), 1u);
  EXPECT_TRUE(r.poll_retransmits(kT0 + 10s, kDefaultStreamGiveUpAfter).size() == 1u);
  // A receiver that went back (a reset) acknowledges from its new cursor.
  r.on_ack(0, kT0 + 10s);
  r.on_send(pkt(6), kT0 + 10s);
  EXPECT_EQ(r.unacked_count(), 2u);
}

// After a reset the receiver realigns and the open marker ends, but a
// second copy of the reset can still reach it and drop what it holds past
// a gap. What its ranges report held stays here until its cumulative ack
// passes everything sent when the marker ended; then ranges free again.
TEST(ReliableStream, RangesFreeNothingUntilALateResetCanNoLongerDropThem) {
  ReliableStream r(128);
  for (uint64_t s = 0; s < 10; ++s) r.on_send(pkt(s), kT0);
  r.on_ack(5, kT0);
  r.on_ack(0, kT0);  // reset: marks 5
  r.on_ack(6, kT0);  // realigned at 5: disarmed, 6..9 still out
  ASSERT_FALSE(r.reopen_armed());
  r.on_ack_ranges(6, {{7, 10}}, kT0);
  EXPECT_EQ(r.unacked_count(), 4u);  // 6 and the three reported held
  // The late copy of the reset drops 7..9 there: a NACK for them is answered.
  EXPECT_EQ(r.on_nack({7, 0b11}, kT0 + 1ms).size(), 3u);
  r.on_ack(10, kT0 + 2ms);
  EXPECT_FALSE(r.has_unacked());
  for (uint64_t s = 10; s < 20; ++s) r.on_send(pkt(s), kT0 + 3ms);
  r.on_ack_ranges(12, {{15, 20}}, kT0 + 4ms);
  EXPECT_EQ(r.unacked_count(), 3u);  // 12, 13, 14
}

TEST(ReliableStream, AckRangesRemoveSelectedAndBoundGrowth) {
  ReliableStream r(128);
  for (uint64_t s = 0; s < 10; ++s) r.on_send(pkt(s), kT0);
  r.on_nack({0, 0}, kT0);
  r.poll_retransmits(kT0 + 60ms, kDefaultStreamGiveUpAfter);  // cwnd 2
  r.on_ack_ranges(0, {{3, 6}, {8, 9}}, kT0 + 100ms);
  EXPECT_EQ(r.unacked_count(), 6u);
  // k = min(ceil(2.0), 4 removed) = 2 growth steps in slow start.
  EXPECT_EQ(r.cwnd(), 4.0);
  // An empty range list keeps the previous selective acknowledgement.
  r.on_ack_ranges(1, {}, kT0 + 100ms);
  EXPECT_EQ(r.unacked_count(), 5u);
  EXPECT_TRUE(r.on_nack({4, 0}, kT0).empty());  // 4 lies in the kept ranges
}

TEST(ReliableStream, AckSecondPassLooksAt32Positions) {
  ReliableStream r(128);
  // Sent out of sequence order: 100, then 0..39.
  r.on_send(pkt(100), kT0);
  for (uint64_t s = 0; s < 40; ++s) r.on_send(pkt(s), kT0);
  r.on_ack(40, kT0);
  // Front (100) is not below the ack; positions 0..31 are looked at: 100 plus 0..30.
  EXPECT_EQ(r.unacked_count(), 1u + 9u);
}

TEST(ReliableStream, SkipToAndCursorControl) {
  ReliableStream r(128);
  for (uint64_t s : {12, 13, 20}) r.on_receive(s);
  EXPECT_TRUE(r.skip_to(12));
  EXPECT_EQ(r.next_expected(), 14u);
  EXPECT_EQ(r.received_ranges(16), (std::vector<SeqRange>{{20, 21}}));
  EXPECT_FALSE(r.skip_to(3));
  r.set_receive_cursor(50);
  EXPECT_EQ(r.receive_cursor(), 50u);
  EXPECT_FALSE(r.has_held());
  r.reset_receive();
  EXPECT_EQ(r.next_expected(), 0u);

  ReliableStream started(128, 500);
  EXPECT_FALSE(started.on_receive(499));
  EXPECT_TRUE(started.on_receive(500));
}

// A reset from a sender that gave a gap up: the receiver follows it even
// when it marks nothing afterwards. The first arrival at or above the cursor
// before the reset becomes the cursor; what arrives below it was delivered
// before; an open marker (the gate's skip_to) realigns at or above that
// cursor, or at 0 for a restarted stream; a second reset before any arrival
// keeps the first floor. A marker below the old cursor came with a reset
// sent again before the sender saw the acknowledgements past it: going back
// to it waited for good for pieces the sender had already freed.
TEST(ReliableStream, AResetRealignsAtTheNextArrival) {
  struct Arrival {
    uint64_t seq;
    bool accepted;
  };
  struct Case {
    const char* what;
    int resets;
    std::optional<uint64_t> marker;
    std::vector<Arrival> arrivals;
    uint64_t want_next;
  };
  const Case cases[] = {
      {"past the given-up gap", 1, std::nullopt, {{9, true}, {10, true}, {12, true}}, 11},
      {"a late copy below the old cursor", 1, std::nullopt, {{3, false}, {4, false}, {7, true}, {8, true}}, 9},
      {"two resets keep the first floor", 2, std::nullopt, {{2, false}, {6, true}}, 7},
      {"an open marker restarts the stream at 0", 1, 0, {{0, true}, {1, true}}, 2},
      {"an open marker above the floor", 1, 20, {{19, false}, {20, true}}, 21},
      {"an open marker below the floor", 1, 3, {{3, false}, {4, false}, {5, true}}, 6},
      {"an open marker below the floor after two resets", 2, 2, {{2, false}, {5, true}}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReliableStream r(128);
    for (uint64_t s = 0; s < 5; ++s) ASSERT_TRUE(r.on_receive(s));
    for (int i = 0; i < c.resets; ++i) r.reset_receive();
    EXPECT_EQ(r.next_expected(), 0u);
    if (c.marker) r.skip_to(*c.marker);
    for (const Arrival& a : c.arrivals) EXPECT_EQ(r.on_receive(a.seq), a.accepted) << a.seq;
    EXPECT_EQ(r.next_expected(), c.want_next);
  }
}

TEST(ReliableStream, TopOfTheSequenceRangeTable) {
  // A sequence whose successor would wrap cannot be held or passed: the
  // cursor would jump back to 0 and replay the stream from its start.
  constexpr uint64_t kMax = UINT64_MAX;
  struct Arrival {
    uint64_t seq;
    bool accepted;
  };
  struct Case {
    const char* name;
    uint64_t cursor;
    std::vector<Arrival> arrivals;
    uint64_t want_next;
    std::optional<StreamNack> want_nack;
  };
  const Case cases[] = {
      {"last sequence held above the cursor", kMax - 1, {{kMax, false}, {kMax - 1, true}}, kMax,
       std::nullopt},
      {"last sequence at the cursor", kMax, {{kMax, false}}, kMax, std::nullopt},
      {"a gap filled just below the top", kMax - 2, {{kMax - 1, true}, {kMax - 2, true}}, kMax,
       std::nullopt},
      {"far below the top", kMax - 100, {{kMax, false}, {kMax - 50, true}}, kMax - 100,
       StreamNack{kMax - 100, (uint64_t{1} << 49) - 1}},
      {"nack window reaching past the top", kMax - 9, {{kMax - 4, true}}, kMax - 9,
       StreamNack{kMax - 9, 0b01111}},
  };
  for (const Case& c : cases) {
    ReliableStream r(128, c.cursor);
    for (const Arrival& a : c.arrivals) EXPECT_EQ(r.on_receive(a.seq), a.accepted) << c.name << " " << a.seq;
    EXPECT_EQ(r.next_expected(), c.want_next) << c.name;
    EXPECT_EQ(r.build_nack(), c.want_nack) << c.name;
    for (uint64_t low : {0, 1}) EXPECT_FALSE(r.on_receive(low)) << c.name << " " << low;
    EXPECT_EQ(r.next_expected(), c.want_next) << c.name;
  }
}

TEST(ReliableStream, FactoryChoosesByMode) {
  EXPECT_EQ(new_stream_reliability(0, 32)->name(), "fire-and-forget");
  EXPECT_EQ(new_stream_reliability(1, 32)->name(), "reliable");
  EXPECT_EQ(new_stream_reliability(7, 32)->available_window(), 32u);
}

}  // namespace
}  // namespace zev
