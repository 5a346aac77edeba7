// A command's link to its peer: when a session counts as live, stale or
// gone on the node's own sessions and clock, the back-off between attempts
// and the notices a person reads, and the loop that attaches again.
#include "sdk/link_upkeep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "core/zori/install.h"
#include "core/zori/node.h"
#include "core/zori/peer_session.h"
#include "platform/runtime.h"
#include "support/handshake_keys.h"
#include "support/installed_peer.h"
#include "support/runtime_support.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {
namespace link_upkeep_test {
namespace {

using namespace std::chrono_literals;

TEST(LinkUpkeep, BacksOffAndSaysOnceWhenLostAndOnceWhenBack) {
  std::vector<std::string> said;
  LinkUpkeep link("zev-edev wrap", "node 0x9 at 127.0.0.1:4100", [&](const std::string& l) { said.push_back(l); });
  EXPECT_FALSE(link.lost());
  link.note_lost("no session");
  link.note_lost("no session");
  std::vector<int64_t> waits;
  for (int i = 0; i < 8; ++i) {
    const Duration wait = link.note_attempt(err(std::string("unreachable")));
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    link.note_lost("no session");
  }
  EXPECT_EQ(waits, (std::vector<int64_t>{1, 2, 4, 8, 16, 30, 30, 30}));
  EXPECT_EQ(link.note_attempt(std::string("relay")), Duration::zero());
  EXPECT_FALSE(link.lost());
  EXPECT_EQ(link.backoff(), kFirstAttachBackoff);
  // A success with nothing lost says nothing.
  (void)link.note_attempt(std::string("direct"));
  EXPECT_EQ(said, (std::vector<std::string>{
                      "zev-edev wrap: the link to node 0x9 at 127.0.0.1:4100 was lost (no session); attaching again",
                      "zev-edev wrap: the link to node 0x9 at 127.0.0.1:4100 is back (relay)"}));
}

class LinkOnNode : public ::testing::Test {
 protected:
  ManualClock clock;
  std::unique_ptr<Runtime> rt = testing::make_runtime();
  std::shared_ptr<ZoriNode> node;
  const NodeId peer = 0x99;
  testing::InstalledPeer peer_end{peer, clock};

  void SetUp() override {
    node = testing::node_on_clock(*rt, clock);
    ASSERT_TRUE(node);
  }
  // A session with the peer installed in the node; the peer's end kept to
  // send heartbeats with.
  uint64_t handshake() { return peer_end.handshake(*node); }
  bool heard() { return peer_end.heard(*node); }
};

// Live while heard within two heartbeat intervals, stale past them (long
// before the session timeout), live again once heard.
TEST_F(LinkOnNode, StaleAfterTwoSilentHeartbeatIntervals) {
  EXPECT_EQ(look_at_link(*node, peer).state, LinkState::None);
  const uint64_t first = handshake();
  LinkSight sight = look_at_link(*node, peer);
  EXPECT_EQ(sight.state, LinkState::Live);
  EXPECT_EQ(sight.incarnation, first);
  clock.advance(10s);
  sight = look_at_link(*node, peer);
  EXPECT_EQ(sight.state, LinkState::Live);
  EXPECT_EQ(sight.heard_ago, Duration(10s));
  clock.advance(1ms);
  sight = look_at_link(*node, peer);
  EXPECT_EQ(sight.state, LinkState::Stale);
  EXPECT_EQ(sight.incarnation, first);
  ASSERT_TRUE(heard());
  EXPECT_EQ(look_at_link(*node, peer).state, LinkState::Live);
  EXPECT_EQ(to_string(LinkState::Stale), "stale");
}

// The loop: only the live step while the link is live; once it is stale an
// attempt, the back-off after a failure, and after a success the restored
// step and a live link again.
TEST_F(LinkOnNode, KeepLinkAttachesAgainOnceStale) {
  (void)handshake();
  std::mutex mu;
  std::vector<uint64_t> attempts;  // seconds since the start
  bool reachable = false;
  int restored = 0;
  int live_looks = 0;
  std::vector<std::string> said;
  const Instant start = clock.now();
  LinkAttach attach = [&]() -> asio::awaitable<Result<std::string, std::string>> {
    std::lock_guard lock(mu);
    attempts.push_back(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start).count()));
    if (!reachable) co_return err(std::string("timed out"));
    (void)handshake();
    co_return std::string("direct");
  };
  LinkRestored on_back = [&](const std::string&) -> asio::awaitable<void> {
    std::lock_guard lock(mu);
    ++restored;
    co_return;
  };
  LinkLive on_live = [&](ZoriNode& seen) {
    std::lock_guard lock(mu);
    EXPECT_EQ(&seen, node.get());
    ++live_looks;
  };
  auto upkeep = std::make_shared<LinkUpkeep>("t", "the peer", [&](const std::string& l) {
    std::lock_guard lock(mu);
    said.push_back(l);
  });
  JoinHandle<void> task = spawn(*rt, keep_link(node, peer, attach, upkeep, on_back, on_live));
  auto step = [&](Duration d) {
    ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
    clock.advance(d);
  };
  for (int i = 0; i < 10; ++i) step(1s);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(attempts.empty());
  }
  // Silent past 10 s: attempts at 11 s, then 1 and 2 s later.
  step(1s);
  step(1s);
  step(2s);
  ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(attempts, (std::vector<uint64_t>{11, 12, 14}));
    // Each look from 0 to 10 s, none since.
    EXPECT_EQ(live_looks, 11);
    reachable = true;
  }
  step(4s);
  ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(attempts, (std::vector<uint64_t>{11, 12, 14, 18}));
    EXPECT_EQ(restored, 1);
    EXPECT_EQ(live_looks, 12);
    EXPECT_EQ(said.size(), 2u);
  }
  EXPECT_EQ(look_at_link(*node, peer).state, LinkState::Live);
  task.abort();
  EXPECT_TRUE(testing::eventually([&] { return task.is_finished(); }));
}

// Another process under the node's identity takes the session at the peer
// each time this one attaches again: the link goes silent and the peer,
// still the run whose announcement the node holds, answers the next
// attempt at once. The second such return says so once, naming the
// identity, and from then on each silence waits the longest back-off
// before attaching again; a link live for the whole period since counts as
// taken over no longer.
TEST_F(LinkOnNode, ALinkTakenOverAgainAndAgainWarnsOnceAndBacksOff) {
  (void)handshake();
  peer_end.announce(*node, 1'798'000'000'000'000'000);
  std::mutex mu;
  std::vector<uint64_t> attempts;  // seconds since the start
  std::vector<std::string> said;
  const Instant start = clock.now();
  auto since_start = [&] {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start).count());
  };
  LinkAttach attach = [&]() -> asio::awaitable<Result<std::string, std::string>> {
    std::lock_guard lock(mu);
    attempts.push_back(since_start());
    (void)handshake();
    co_return std::string("direct");
  };
  auto upkeep = std::make_shared<LinkUpkeep>("zev-edev mcp serve", "node 0x99 at 127.0.0.1:4100",
                                             [&](const std::string& l) {
                                               std::lock_guard lock(mu);
                                               said.push_back(l);
                                             });
  upkeep->set_self_text("node id 0x5");
  JoinHandle<void> task = spawn(*rt, keep_link(node, peer, attach, upkeep));
  // Silent from each attempt on: stale 11 s later. The third silence waits
  // 30 s first, and so does the fourth.
  auto run_until = [&](uint64_t second) {
    while (since_start() < second) {
      ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
      clock.advance(1s);
    }
    ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
  };
  run_until(105);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(attempts, (std::vector<uint64_t>{11, 22, 63, 104}));
    const std::string warning =
        "zev-edev mcp serve: warning: the link to node 0x99 at 127.0.0.1:4100 went silent 2 times within 120.0 s "
        "and was taken up again at once each time: another process under this identity (node id 0x5) is likely "
        "attached to the same node, which keeps one session per identity, and each takes it from the other. Give "
        "each process its own identity; until then this one waits 30.0 s after each such loss before attaching "
        "again";
    EXPECT_EQ(std::count(said.begin(), said.end(), warning), 1) << ::testing::PrintToString(said);
    ASSERT_GE(said.size(), 6u);
    EXPECT_EQ(said[4], warning);
    EXPECT_EQ(said[5],
              "zev-edev mcp serve: the link to node 0x99 at 127.0.0.1:4100 was lost (silent for 11.0 s); attaching "
              "again in 30.0 s");
  }
  EXPECT_TRUE(upkeep->taken_over());
  // Heard from now on: after the period it is an ordinary link again.
  for (int i = 0; i < 125; ++i) {
    ASSERT_TRUE(heard());
    ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
    clock.advance(1s);
  }
  ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
  EXPECT_FALSE(upkeep->taken_over());
  task.abort();
  EXPECT_TRUE(testing::eventually([&] { return task.is_finished(); }));
}

// A silence followed by a failed attempt is an outage, not a take-over.
TEST(LinkUpkeep, AReturnAfterAFailedAttemptIsNoTakeover) {
  std::vector<std::string> said;
  LinkUpkeep link("t", "the peer", [&](const std::string& l) { said.push_back(l); });
  Instant now{};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(link.note_silent("silent for 10.1 s", now), Duration::zero());
    (void)link.note_attempt(err(std::string("timed out")), now);
    now += std::chrono::seconds(1);
    (void)link.note_attempt(std::string("direct"), now);
    now += std::chrono::seconds(11);
  }
  EXPECT_FALSE(link.taken_over());
  // Lost with no session at all, back at once: not silence either.
  for (int i = 0; i < 4; ++i) {
    link.note_lost("no session");
    (void)link.note_attempt(std::string("direct"), now);
    now += std::chrono::seconds(11);
  }
  EXPECT_FALSE(link.taken_over());
  EXPECT_EQ(said.size(), 16u);
}

// A link lost by silence three times 25 s apart and taken up again at once
// each time. Only returns to the run of the peer it was lost from, on the
// path it was lost on, are a take-over: the peer restarting, or the link
// moving between the direct path and the relay, say nothing and hold
// nothing off, whatever the peer's clock did; a take-over shown by the
// peer's announcements warns once and holds the next loss off; one the node
// cannot tell from a restart, for want of announcements, warns so and
// holds nothing off.
TEST(LinkUpkeep, OnlyASessionTakenFromARunningPeerIsATakeover) {
  constexpr uint64_t kRun = 1'798'000'000'000'000'000;  // ns: a run's first version
  constexpr uint64_t kSecond = 1'000'000'000;
  struct Cycle {
    const char* back_by;                // the attempt's path label
    std::optional<uint64_t> announced;  // read at the looks since
    bool direct;                        // the looks since find the link direct
  };
  struct Row {
    const char* name;
    std::optional<uint64_t> first;  // announced before the first loss
    bool first_direct;
    std::vector<Cycle> cycles;
    std::vector<int64_t> waits;  // seconds, before each loss's attempt and a last loss's
    const char* warning;         // in the one warning; null: none
  };
  const Row rows[] = {
      {"the peer restarted twice in 2 minutes", kRun, true,
       {{"direct", kRun + 40 * kSecond, true}, {"direct", kRun + 80 * kSecond, true}, {"direct", kRun + 120 * kSecond, true}},
       {0, 0, 0, 0}, nullptr},
      {"the peer restarted after its clock was set back", kRun, true,
       {{"direct", kRun - 3'600 * kSecond, true}, {"direct", kRun - 7'200 * kSecond, true}, {"direct", kRun - 10'800 * kSecond, true}},
       {0, 0, 0, 0}, nullptr},
      {"the link moved to the relay twice", kRun, true,
       {{"relay", kRun + 2, true}, {"relay_tcp", kRun + 4, true}, {"relay", kRun + 6, true}},
       {0, 0, 0, 0}, nullptr},
      {"the link moved between the relay and the direct path", kRun, false,
       {{"direct", kRun + 2, true}, {"relay", kRun + 4, false}, {"direct", kRun + 6, true}},
       {0, 0, 0, 0}, nullptr},
      {"the session taken twice by another process under the identity", kRun, true,
       {{"direct", kRun + 2, true}, {"direct", kRun + 5, true}, {"direct", kRun + 7, true}},
       {0, 0, 30, 30}, "; until then this one waits 30.0 s after each such loss before attaching again"},
      {"the session taken twice on the relay", kRun, false,
       {{"relay", kRun + 2, false}, {"relay", kRun + 5, false}, {"relay", kRun + 7, false}},
       {0, 0, 30, 30}, "; until then this one waits 30.0 s after each such loss before attaching again"},
      {"taken twice from a peer that announces nothing", std::nullopt, true,
       {{"direct", std::nullopt, true}, {"direct", std::nullopt, true}, {"direct", std::nullopt, true}},
       {0, 0, 0, 0}, "a node that restarted each time looks the same, so this one attaches again at once"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> said;
    LinkUpkeep link("t", "the peer", [&](const std::string& l) { said.push_back(l); });
    Instant now{};
    auto look = [&](std::optional<uint64_t> announced, bool direct) {
      link.note_announced(announced);
      link.note_live(now);
      link.note_path(direct ? std::optional<std::string>("127.0.0.1:4100") : std::nullopt);
    };
    look(row.first, row.first_direct);
    std::vector<int64_t> waits;
    auto lose = [&] {
      now += std::chrono::seconds(11);
      link.note_announced(std::nullopt);  // a stale look: nothing new held
      waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(link.note_silent("silent", now)).count());
    };
    for (const Cycle& c : row.cycles) {
      lose();
      (void)link.note_attempt(std::string(c.back_by), now);
      // The peer's announcement on the new session comes a little later.
      for (int i = 0; i < 14; ++i) {
        now += std::chrono::seconds(1);
        look(i < 2 ? std::nullopt : c.announced, c.direct);
      }
    }
    lose();
    EXPECT_EQ(waits, row.waits);
    const auto warnings =
        std::count_if(said.begin(), said.end(), [](const std::string& l) { return l.starts_with("t: warning: "); });
    EXPECT_EQ(warnings, row.warning ? 1 : 0) << ::testing::PrintToString(said);
    if (row.warning) {
      const auto warned = std::find_if(said.begin(), said.end(), [](const std::string& l) { return l.starts_with("t: warning: "); });
      ASSERT_NE(warned, said.end());
      EXPECT_NE(warned->find("went silent 2 times within 120.0 s"), std::string::npos) << *warned;
      EXPECT_NE(warned->find(row.warning), std::string::npos) << *warned;
    }
    EXPECT_EQ(link.taken_over(), row.waits.back() > 0);
  }
  EXPECT_TRUE(same_announcing_run(kRun, kRun + kOneRunVersionSpan - 1));
  EXPECT_FALSE(same_announcing_run(kRun, kRun + kOneRunVersionSpan));
  EXPECT_FALSE(same_announcing_run(kRun, kRun - 1));
}

// A link back through a relay says once that it is direct again when a look
// finds it so; a link back directly, or one never lost, says nothing of it.
TEST(LinkUpkeep, SaysOnceWhenARelayedLinkIsDirectAgain) {
  struct Row {
    const char* name;
    const char* back_by;  // null: never lost
    std::vector<bool> looks;  // direct at each: at 127.0.0.1:4200, where the peer is now
    size_t direct_again_lines;
  };
  const std::optional<std::string> now_at = "127.0.0.1:4200";
  const Row rows[] = {
      {"back through the relay, then direct", "relay", {false, false, true, true, true}, 1},
      {"back through the relay's tunnel, then direct", "relay_tcp", {false, true}, 1},
      {"back through the relay, still relayed", "relay", {false, false, false}, 0},
      {"back directly", "direct", {true, true}, 0},
      {"never lost", nullptr, {true, false, true}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> said;
    // First given at another address: the line names the one it is direct to.
    LinkUpkeep link("zev-edev wrap", "node 0x9 at 127.0.0.1:4100", [&](const std::string& l) { said.push_back(l); });
    link.set_peer_name("node 0x9");
    if (row.back_by) {
      link.note_lost("no session");
      (void)link.note_attempt(std::string(row.back_by));
    }
    for (bool direct : row.looks) link.note_path(direct ? now_at : std::nullopt);
    EXPECT_EQ(std::count(said.begin(), said.end(), "zev-edev wrap: the link to node 0x9 is direct again at 127.0.0.1:4200"),
              static_cast<std::ptrdiff_t>(row.direct_again_lines))
        << ::testing::PrintToString(said);
  }
  // Lost again after it was direct, and back through the relay: said again.
  std::vector<std::string> said;
  LinkUpkeep link("t", "the peer", [&](const std::string& l) { said.push_back(l); });
  for (int round = 0; round < 2; ++round) {
    link.note_lost("no session");
    (void)link.note_attempt(std::string("relay"));
    link.note_path(now_at);
  }
  EXPECT_EQ(std::count(said.begin(), said.end(), "t: the link to the peer is direct again at 127.0.0.1:4200"), 2);
}

}  // namespace
}  // namespace link_upkeep_test
}  // namespace zev
