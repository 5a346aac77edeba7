#include "core/zori/egress/failure_detector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace zev {
namespace {

using namespace std::chrono_literals;

const PeerAddr kA = PeerAddr::udp(SocketAddr::v4({127, 0, 0, 1}, 1000));
const PeerAddr kB = PeerAddr::udp(SocketAddr::v4({127, 0, 0, 1}, 2000));

struct Fixture {
  ManualClock clock;
  FailureDetector fd{FailureDetector::Config{}, clock};
  std::vector<LivenessEvent> failures, recoveries;
  Fixture() {
    fd.set_on_failure([this](const LivenessEvent& e) { failures.push_back(e); });
    fd.set_on_recovery([this](const LivenessEvent& e) { recoveries.push_back(e); });
  }
};

TEST(FailureDetector, SuspectAtTwoIntervalsDeadAtThree) {
  struct Step {
    Duration since_heard;
    uint32_t missed;
    PeerLiveness state;
    size_t failures;
  };
  // Interval 30 s; each row is the silence at which a pass runs.
  const std::vector<Step> steps = {
      {29s, 0, PeerLiveness::Alive, 0},   {30s, 0, PeerLiveness::Alive, 0},
      {59s, 1, PeerLiveness::Alive, 0},   {60s, 2, PeerLiveness::Suspect, 0},
      {89s, 2, PeerLiveness::Suspect, 0}, {90s, 3, PeerLiveness::Dead, 1},
      {200s, 6, PeerLiveness::Dead, 1},  // already dead: no second event
  };
  Fixture f;
  f.fd.record_heartbeat(7, kA, 0x51);
  Duration elapsed{0};
  for (const Step& s : steps) {
    f.clock.advance(s.since_heard - elapsed);
    elapsed = s.since_heard;
    f.fd.scan();
    auto e = f.fd.entry(7);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->missed, s.missed) << s.since_heard.count();
    EXPECT_EQ(e->state, s.state) << s.since_heard.count();
    EXPECT_EQ(f.failures.size(), s.failures) << s.since_heard.count();
  }
  ASSERT_EQ(f.failures.size(), 1u);
  const LivenessEvent& ev = f.failures[0];
  EXPECT_EQ(ev.node, 7u);
  EXPECT_EQ(ev.session_id, 0x51u);
  EXPECT_EQ(ev.sequence, 1u);  // the first event value
  EXPECT_EQ(ev.addr, kA);
  EXPECT_FALSE(ev.recovered);
  EXPECT_EQ(f.fd.failures_detected(), 1u);
  EXPECT_TRUE(f.fd.event_is_current(7, 1));
  EXPECT_EQ(f.fd.dead_peers(), std::vector<NodeId>{7});
}

// The session gates read the judgement between passes: it is what the next
// pass would find, and changes nothing itself.
TEST(FailureDetector, JudgementBetweenPassesIsWhatThePassWouldFind) {
  Fixture f;
  EXPECT_FALSE(f.fd.judge(7));
  f.fd.record_heartbeat(7, kA, 0x51);
  Duration elapsed{0};
  for (auto [since, state] : {std::pair{30s, PeerLiveness::Alive}, std::pair{59s, PeerLiveness::Alive},
                              std::pair{60s, PeerLiveness::Suspect}, std::pair{90s, PeerLiveness::Dead}}) {
    f.clock.advance(since - elapsed);
    elapsed = since;
    EXPECT_EQ(f.fd.judge(7), state) << since.count();
    EXPECT_EQ(f.fd.state(7), PeerLiveness::Alive) << since.count();  // no pass ran
  }
  EXPECT_TRUE(f.failures.empty());
  f.fd.scan();
  EXPECT_EQ(f.fd.state(7), PeerLiveness::Dead);
  f.fd.record_heartbeat(7, kA, 0x52);
  EXPECT_EQ(f.fd.judge(7), PeerLiveness::Alive);
}

TEST(FailureDetector, DeadPeerHeardAgainRecovers) {
  Fixture f;
  f.fd.record_heartbeat(7, kA, 0x51);
  f.clock.advance(90s);
  f.fd.scan();
  ASSERT_EQ(f.failures.size(), 1u);
  f.fd.record_heartbeat(7, kB, 0);  // session 0 keeps the stored one
  auto e = f.fd.entry(7);
  EXPECT_EQ(e->state, PeerLiveness::Alive);
  EXPECT_EQ(e->missed, 0u);
  EXPECT_EQ(e->addr, kB);
  EXPECT_EQ(e->session_id, 0x51u);
  EXPECT_EQ(e->refresh_count, 2u);
  ASSERT_EQ(f.recoveries.size(), 1u);
  EXPECT_TRUE(f.recoveries[0].recovered);
  EXPECT_EQ(f.recoveries[0].sequence, 2u);
  EXPECT_EQ(f.fd.failures_detected(), 1u);
  EXPECT_EQ(f.fd.recoveries(), 1u);
  EXPECT_FALSE(f.fd.event_is_current(7, 1));
  EXPECT_TRUE(f.fd.event_is_current(7, 2));
  // A suspect peer heard again becomes alive without a recovery event.
  f.clock.advance(60s);
  f.fd.scan();
  EXPECT_EQ(f.fd.state(7), PeerLiveness::Suspect);
  f.fd.record_heartbeat(7, kB, 0x52);
  EXPECT_EQ(f.fd.state(7), PeerLiveness::Alive);
  EXPECT_EQ(f.recoveries.size(), 1u);
  EXPECT_EQ(f.fd.entry(7)->session_id, 0x52u);
}

// A peer watched from its handshake and never heard is given up like one
// that fell silent; watching never touches what the detector already holds.
TEST(FailureDetector, AWatchedPeerNeverHeardIsGivenUp) {
  Fixture f;
  f.fd.watch(7, kA, 0x51);
  EXPECT_EQ(f.fd.tracked_peers(), 1u);
  EXPECT_EQ(f.fd.state(7), PeerLiveness::Alive);
  f.clock.advance(90s);
  f.fd.scan();
  ASSERT_EQ(f.failures.size(), 1u);
  EXPECT_EQ(f.failures[0].session_id, 0x51u);
  // Watching a dead peer again neither recovers it nor moves its record.
  f.fd.watch(7, kB, 0x52);
  auto e = f.fd.entry(7);
  EXPECT_EQ(e->state, PeerLiveness::Dead);
  EXPECT_EQ(e->addr, kA);
  EXPECT_EQ(e->session_id, 0x51u);
  EXPECT_EQ(e->refresh_count, 1u);
  EXPECT_TRUE(f.recoveries.empty());
  EXPECT_EQ(f.fd.tracked_peers(), 1u);
  // A heard peer keeps its last-heard time.
  f.fd.record_heartbeat(8, kB, 0x61);
  f.clock.advance(45s);
  f.fd.watch(8, kB, 0x62);
  f.clock.advance(45s);
  f.fd.scan();
  EXPECT_EQ(f.fd.state(8), PeerLiveness::Dead);
}

TEST(FailureDetector, RefreshDueAtMostOncePerSecondPerUnchangedPath) {
  Fixture f;
  EXPECT_TRUE(f.fd.refresh_due(7, kA, 1));  // unknown peer
  f.fd.record_heartbeat(7, kA, 1);
  EXPECT_FALSE(f.fd.refresh_due(7, kA, 1));
  EXPECT_FALSE(f.fd.refresh_due(7, kA, 0));
  EXPECT_TRUE(f.fd.refresh_due(7, kB, 1));  // new address
  EXPECT_TRUE(f.fd.refresh_due(7, kA, 2));  // new session
  f.clock.advance(999ms);
  EXPECT_FALSE(f.fd.refresh_due(7, kA, 1));
  f.clock.advance(1ms);
  EXPECT_TRUE(f.fd.refresh_due(7, kA, 1));
}

TEST(FailureDetector, RemovalChecksTheSession) {
  Fixture f;
  f.fd.record_heartbeat(7, kA, 1);
  f.fd.record_heartbeat(8, kB, 2);
  EXPECT_EQ(f.fd.tracked_peers(), 2u);
  EXPECT_FALSE(f.fd.remove_if_session(7, 9));
  EXPECT_TRUE(f.fd.remove_if_session(7, 1));
  EXPECT_TRUE(f.fd.remove_if_session(8, 0));  // 0 removes whatever it holds
  EXPECT_EQ(f.fd.tracked_peers(), 0u);
  EXPECT_FALSE(f.fd.event_is_current(7, 0));
}

// Removal by silence takes only dead entries, and only past the bound: an
// entry not scanned dead yet, or heard again since, stays.
TEST(FailureDetector, RemovalBySilenceTakesOnlyLongDeadEntries) {
  Fixture f;
  f.fd.record_heartbeat(7, kA, 1);  // dead, then silent
  f.fd.record_heartbeat(8, kB, 2);  // dead, then heard again
  f.clock.advance(100s);
  f.fd.scan();
  f.fd.record_heartbeat(9, kA, 3);  // never scanned
  f.fd.record_heartbeat(8, kB, 2);
  f.clock.advance(900s);
  for (NodeId n : {7, 8, 9}) EXPECT_FALSE(f.fd.remove_if_silent(n, 1000s)) << n;
  f.clock.advance(101s);  // 8 and 9 are now silent past the bound too
  EXPECT_TRUE(f.fd.remove_if_silent(7, 1000s));
  EXPECT_FALSE(f.fd.remove_if_silent(8, 1000s));
  EXPECT_FALSE(f.fd.remove_if_silent(9, 1000s));
  EXPECT_EQ(f.fd.tracked_peers(), 2u);
}

// A peer that ends its session is dead at once, with an event of its own;
// the failure handler is left to the caller, and a later hearing recovers.
TEST(FailureDetector, DepartedPeerIsDeadAtOnce) {
  struct Row {
    const char* what;
    SessionId recorded;  // 0: no entry
    bool dead_before;
    SessionId ended;
    bool declared;
  };
  const Row rows[] = {
      {"alive on the ended session", 0x51, false, 0x51, true},
      {"alive on another session", 0x51, false, 0x52, false},
      {"already given up", 0x51, true, 0x51, false},
      {"never heard", 0, false, 0x51, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Fixture f;
    if (r.recorded != 0) f.fd.record_heartbeat(7, kA, r.recorded);
    if (r.dead_before) {
      f.clock.advance(90s);
      f.fd.scan();
    }
    const size_t failures = f.failures.size();
    const uint64_t detected = f.fd.failures_detected();
    const auto before = f.fd.entry(7);
    auto ev = f.fd.declare_departed(7, r.ended);
    EXPECT_EQ(ev.has_value(), r.declared);
    EXPECT_EQ(f.failures.size(), failures);  // the handler is the caller's
    if (!r.declared) {
      EXPECT_EQ(f.fd.failures_detected(), detected);
      if (before) {
        EXPECT_EQ(f.fd.entry(7)->event_sequence, before->event_sequence);
      }
      continue;
    }
    EXPECT_EQ(ev->node, 7u);
    EXPECT_EQ(ev->session_id, r.ended);
    EXPECT_EQ(ev->addr, kA);
    EXPECT_FALSE(ev->recovered);
    EXPECT_EQ(f.fd.state(7), PeerLiveness::Dead);
    EXPECT_TRUE(f.fd.event_is_current(7, ev->sequence));
    EXPECT_EQ(f.fd.failures_detected(), detected + 1);
    f.fd.scan();
    EXPECT_EQ(f.failures.size(), failures);  // no second failure from the scan
    f.fd.record_heartbeat(7, kA, r.ended);
    EXPECT_EQ(f.fd.state(7), PeerLiveness::Alive);
    EXPECT_EQ(f.recoveries.size(), 1u);
  }
}

}  // namespace
}  // namespace zev
