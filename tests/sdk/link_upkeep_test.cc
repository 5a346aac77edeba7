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
    ZoriNodeConfig config;
    config.bind_addr = SocketAddr::v4_loopback(0);
    config.psk = testing::secret_of(0x33);
    config.builder_pool_size = 4;
    config.heartbeat_interval = WideDuration::from_secs(5);
    config.session_timeout = WideDuration::from_secs(30);
    NodeEnvironment env;
    env.clock = &clock;
    auto built = rt->block_on(ZoriNode::build(EntityKeypair::generate(), std::move(config), std::move(env)));
    ASSERT_TRUE(built.ok() && built->ok());
    node = std::move(*built).value();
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
// each time this one attaches again: the link goes silent and the peer
// answers the next attempt at once. The second such return says so once,
// naming the identity, and from then on each silence waits the longest
// back-off before attaching again; a link live for the whole period since
// counts as taken over no longer.
TEST_F(LinkOnNode, ALinkTakenOverAgainAndAgainWarnsOnceAndBacksOff) {
  (void)handshake();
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

// A link back through a relay says once that it is direct again when a look
// finds it so; a link back directly, or one never lost, says nothing of it.
TEST(LinkUpkeep, SaysOnceWhenARelayedLinkIsDirectAgain) {
  struct Row {
    const char* name;
    const char* back_by;  // null: never lost
    std::vector<bool> looks;
    size_t direct_again_lines;
  };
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
    LinkUpkeep link("zev-edev wrap", "node 0x9", [&](const std::string& l) { said.push_back(l); });
    if (row.back_by) {
      link.note_lost("no session");
      (void)link.note_attempt(std::string(row.back_by));
    }
    for (bool direct : row.looks) link.note_path(direct);
    EXPECT_EQ(std::count(said.begin(), said.end(), "zev-edev wrap: the link to node 0x9 is direct again"),
              static_cast<std::ptrdiff_t>(row.direct_again_lines));
  }
  // Lost again after it was direct, and back through the relay: said again.
  std::vector<std::string> said;
  LinkUpkeep link("t", "the peer", [&](const std::string& l) { said.push_back(l); });
  for (int round = 0; round < 2; ++round) {
    link.note_lost("no session");
    (void)link.note_attempt(std::string("relay"));
    link.note_path(true);
  }
  EXPECT_EQ(std::count(said.begin(), said.end(), "t: the link to the peer is direct again"), 2);
}

}  // namespace
}  // namespace link_upkeep_test
}  // namespace zev
