/*
 * Checks how a node works out its NAT class from the addresses its peers report, and when it acts
 * on the result. The first tests feed observations straight to the classifier; the sweep tests
 * then run whole rounds with scripted probes and look at the shared NatState and the log. The last
 * ones run the periodic task, which sweeps when due and re-announces on each tick. Timeouts and
 * periods run on a manual clock, so a test must see the code asleep before it advances the time.
 */
#include "core/nat/classify.h"

#include <gtest/gtest.h>

#include <map>

#include "core/zori/zori_test_support.h"
#include "nat_test_support.h"
#include "platform/log_capture.h"
#include "support/runtime_support.h"
#include "support/addr.h"

namespace zev {
namespace {

using nat_test::NatFixture;
using std::chrono::seconds;
using testing::eventually;

using testing::addr;

TEST(ClassifyObservations, Examples) {
  struct Case {
    const char* bound;
    std::vector<const char*> seen;
    NatClass want;
  };
  const Case cases[] = {
      {"0.0.0.0:4000", {"203.0.113.5:4000", "198.51.100.7:4000"}, NatClass::Open},
      {"0.0.0.0:4000", {"203.0.113.5:4001", "[2001:db8::1]:4000"}, NatClass::Open},
      {"10.0.0.2:4000", {"203.0.113.5:4000", "203.0.113.5:4000"}, NatClass::Cone},
      {"10.0.0.2:4000", {"203.0.113.5:4000", "198.51.100.9:4000"}, NatClass::Cone},
      {"10.0.0.2:4000", {"203.0.113.5:4000", "203.0.113.5:4100"}, NatClass::Symmetric},
      {"10.0.0.2:4000", {"203.0.113.5:5000", "10.0.0.2:4000"}, NatClass::Open},
      {"10.0.0.2:4000", {"10.0.0.2:4001", "10.0.0.3:4000"}, NatClass::Symmetric},
      {"[::]:4000", {"[2001:db8::1]:4000", "203.0.113.5:9"}, NatClass::Open},
  };
  for (const Case& c : cases) {
    std::vector<SocketAddr> seen;
    for (const char* s : c.seen) seen.push_back(addr(s));
    SCOPED_TRACE(c.bound);
    EXPECT_EQ(classify_observations(addr(c.bound), seen), c.want);
  }
}

// A probe's answer: nothing never comes, an empty one fails.
asio::awaitable<Result<SocketAddr, std::string>> answer(NatNode node,
                                                        std::optional<std::optional<SocketAddr>> a) {
  // The outer optional says whether an answer comes at all, the inner one whether it holds an
  // address. Silence is an hour's sleep on the node's clock, far beyond the sweep's deadline.
  if (!a) {
    co_await node.clock->sleep(std::chrono::hours(1));
    co_return err(std::string("never"));
  }
  if (!*a) co_return err(std::string("failed"));
  co_return **a;
}

// Probes answered from a table; a peer missing from it never answers. The
// closure is not a coroutine: an abandoned probe outlives it.
ReflexProbe table_probe(std::map<NodeId, std::optional<SocketAddr>> answers) {
  return [answers](NatNode node, NodeId peer) {
    // A peer mapped to nullopt fails at once, while a peer absent from the table stays silent;
    // these lead to different ends of a sweep.
    auto it = answers.find(peer);
    return answer(std::move(node), it == answers.end()
                                       ? std::nullopt
                                       : std::optional<std::optional<SocketAddr>>(it->second));
  };
}

struct SweepTest : ::testing::Test {
  // Declared first because the fixture is built from it, and so destroyed after it.
  std::unique_ptr<Runtime> rt = testing::make_runtime(2);
  NatFixture f{*rt};
  LogCapture logs;

  JoinHandle<void> start(ReflexProbe probe) {
    return spawn(*rt, classify_nat_sweep(f.node, std::move(probe)));
  }
  // Waits for the whole sweep, so the state and log read afterwards are final.
  void finish(JoinHandle<void>& h) { ASSERT_TRUE(h.blocking_join().ok()); }
  NatState& state() { return f.node.nat->state; }
};

TEST_F(SweepTest, CommitsFromTwoOrMoreReportsInPeerOrder) {
  f.add_peer(2, addr("10.0.0.3:1"));
  f.add_peer(3, addr("10.0.0.4:1"));
  // The order is read from the peer table and not assumed, and the answers are then assigned by
  // position. Ports 4000 and 4100 on one IP make the class Symmetric.
  std::vector<NodeId> order;
  f.node.sessions->peers->for_each([&](const NodeId& id, const PeerEntry&) { order.push_back(id); });
  std::map<NodeId, std::optional<SocketAddr>> answers{{order[0], addr("203.0.113.5:4000")},
                                                       {order[1], addr("203.0.113.5:4100")}};
  auto h = start(table_probe(answers));
  finish(h);
  EXPECT_EQ(state().local_class(), NatClass::Symmetric);
  EXPECT_EQ(state().reflex(), answers[order[1]]);  // the later peer's report
  EXPECT_EQ(logs.count("nat-traversal: reclassified"), 1u);
  EXPECT_EQ(logs.count("nat-traversal: local class changed, re-arming direct-path upgrades"), 1u);
  EXPECT_FALSE(state().sweep_in_progress.load());

  // The same class again: the reclassified line, no class change.
  logs.clear();
  auto again = start(table_probe(answers));
  finish(again);
  EXPECT_EQ(logs.count("nat-traversal: reclassified"), 1u);
  EXPECT_EQ(logs.count("nat-traversal: local class changed, re-arming direct-path upgrades"), 0u);
}

TEST_F(SweepTest, TooFewPeersOrReportsKeepThePriorPair) {
  // 0 and 1 peers: nothing probed, nothing logged.
  size_t probes = 0;
  auto counting = [&probes](NatNode, NodeId) -> asio::awaitable<Result<SocketAddr, std::string>> {
    ++probes;
    co_return err(std::string("x"));
  };
  auto none = start(counting);
  finish(none);
  // A single peer is still below the minimum of two, so the probe counter must stay at 0.
  f.add_peer(2, addr("10.0.0.3:1"));
  auto one = start(counting);
  finish(one);
  EXPECT_EQ(probes, 0u);
  EXPECT_EQ(logs.size(), 0u);

  // One success out of two keeps the prior pair.
  f.add_peer(3, addr("10.0.0.4:1"));
  // Peer 3 fails straight away, so the sweep ends with one observation and the clock need not
  // move.
  auto h = start(table_probe({{2, addr("203.0.113.5:4000")}, {3, std::nullopt}}));
  finish(h);
  EXPECT_EQ(logs.count("nat-traversal: fewer than 2 probe observations this sweep, keeping prior pair"),
            1u);
  auto rec = logs.records();
  ASSERT_FALSE(rec.empty());
  EXPECT_EQ(rec.back().field("observation_count"), "1");
  EXPECT_EQ(state().local_class(), NatClass::Unknown);
  EXPECT_FALSE(state().reflex());
}

TEST_F(SweepTest, DeadlineCommitsNothingEvenAfterTwoAnswers) {
  f.add_peer(2, addr("10.0.0.3:1"));
  f.add_peer(3, addr("10.0.0.4:1"));
  f.add_peer(4, addr("10.0.0.5:1"));
  // Peer 4 is missing from the table and never answers, so the sweep waits for it although two
  // good reports are already in.
  auto h = start(table_probe({{2, addr("203.0.113.5:4000")}, {3, addr("203.0.113.5:4000")}}));
  // The sweep's deadline and the silent probe sleep on the clock.
  ASSERT_TRUE(f.clock.wait_for_sleepers(2, std::chrono::seconds(10)));
  // The two steps pin the deadline to 5 seconds: still running at 4999 ms, finished at 5000 ms.
  f.clock.advance(std::chrono::milliseconds(4999));
  EXPECT_FALSE(h.is_finished());
  f.clock.advance(std::chrono::milliseconds(1));
  finish(h);
  EXPECT_EQ(logs.count("nat-traversal: classify_deadline elapsed, keeping prior state"), 1u);
  EXPECT_EQ(state().local_class(), NatClass::Unknown);
  EXPECT_FALSE(state().reflex());
}

TEST_F(SweepTest, AnOverrideInstalledMidSweepWins) {
  f.add_peer(2, addr("10.0.0.3:1"));
  f.add_peer(3, addr("10.0.0.4:1"));
  const SocketAddr mapped = addr("198.51.100.1:4000");
  // The gateway mapping lands while the probes are out.
  auto probe = [this, mapped](NatNode node, NodeId) -> asio::awaitable<Result<SocketAddr, std::string>> {
    {
      // The three fields change together under the lock. Both probes run this block, which does no
      // harm since they store the same values. The 4100 report returned afterwards must not
      // replace the mapped address.
      std::lock_guard lock(node.nat->state.nat_state_lock);
      node.nat->state.local_reflex.store(std::optional<SocketAddr>(mapped));
      node.nat->state.local_nat_class.store(static_cast<uint8_t>(NatClass::Open));
      node.nat->state.reflex_override.store(true);
    }
    co_return addr("203.0.113.5:4100");
  };
  auto h = start(probe);
  finish(h);
  EXPECT_EQ(logs.count("nat-traversal: reflex override installed mid-sweep, skipping commit"), 1u);
  EXPECT_EQ(state().local_class(), NatClass::Open);
  EXPECT_EQ(state().reflex(), mapped);
  // And no sweep starts under the override.
  EXPECT_FALSE(sweep_due(*f.node.nat));
}

TEST(SweepDue, Rule) {
  auto rt = testing::make_runtime(1);
  NatFixture f(*rt);
  NatTraversal& nat = *f.node.nat;
  EXPECT_TRUE(sweep_due(nat));  // no reflex
  nat.state.local_reflex.store(std::optional<SocketAddr>(addr("203.0.113.5:1")));
  EXPECT_TRUE(sweep_due(nat));  // nothing published
  // Three states: the outer optional empty means nothing was published, the inner one empty means
  // a publication without a reflex, and otherwise there is an address. The callback captures it by
  // reference, so each change below takes effect without installing the callback again.
  std::optional<std::optional<SocketAddr>> published;
  nat.published_reflex = [&] { return published; };
  EXPECT_TRUE(sweep_due(nat));
  published.emplace();
  EXPECT_TRUE(sweep_due(nat));  // published without a reflex
  published.emplace(addr("203.0.113.5:2"));
  EXPECT_TRUE(sweep_due(nat));  // another one
  // The published address finally equals the local one, port included, which is the only case
  // without an override where no sweep is due.
  published.emplace(addr("203.0.113.5:1"));
  EXPECT_FALSE(sweep_due(nat));
  // A missing reflex made a sweep due at the top of this test; the override outranks even that.
  nat.state.reflex_override.store(true);
  nat.state.local_reflex.store(std::optional<SocketAddr>());
  EXPECT_FALSE(sweep_due(nat));
}

TEST(SetLocalNatClass, RearmsUpgradesOnlyOnAChange) {
  auto rt = testing::make_runtime(1);
  NatFixture f(*rt);
  NatTraversal& nat = *f.node.nat;
  // Peer 9 ends up done with a failure on record and peer 10 has an attempt in flight, so the
  // effect of a class change on each kind of entry can be told apart.
  nat.upgrade_states->mark_done(9, PeerAddr::udp(*SocketAddr::parse("127.0.0.1:9")));
  nat.upgrade_states->back_off(9);
  ASSERT_TRUE(nat.upgrade_states->try_begin(10));
  LogCapture logs;
  {
    std::lock_guard lock(nat.state.nat_state_lock);
    // Unknown is already the class, so nothing is re-armed; the single log record counted further
    // down shows that this call logged nothing either.
    set_local_nat_class(nat, NatClass::Unknown);
  }
  EXPECT_TRUE(nat.upgrade_states->get(9)->done);
  nat.state.local_nat_class.store(7);  // an out-of-range byte reads as Unknown
  {
    std::lock_guard lock(nat.state.nat_state_lock);
    set_local_nat_class(nat, NatClass::Cone);
  }
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs.records()[0].field("prior"), "Unknown");
  EXPECT_EQ(logs.records()[0].field("current"), "Cone");
  // The change clears the done mark and the failure count, so peer 9 can be tried again. The
  // attempt for peer 10 keeps its in-flight mark.
  EXPECT_FALSE(nat.upgrade_states->get(9)->done);
  EXPECT_EQ(nat.upgrade_states->get(9)->failures, 0u);
  EXPECT_TRUE(nat.upgrade_states->get(10)->in_flight);
}

// Twice the larger argument: 150 and 10 give 300, 1 and 10 give 20. Doubling 100 ms gives 200 ms,
// which is raised to the one-second floor, and the maximum stays the maximum instead of
// overflowing.
TEST(ReannounceTtl, DoubledLargerAtLeastOneSecond) {
  EXPECT_EQ(reannounce_ttl(WideDuration::from_secs(150), WideDuration::from_secs(10)),
            WideDuration::from_secs(300));
  EXPECT_EQ(reannounce_ttl(WideDuration::from_secs(1), WideDuration::from_secs(10)),
            WideDuration::from_secs(20));
  EXPECT_EQ(reannounce_ttl(WideDuration::zero(), WideDuration::from_millis(100)),
            WideDuration::from_secs(1));
  EXPECT_TRUE(reannounce_ttl(WideDuration::from_secs(150), WideDuration::max()).is_max());
}

}  // namespace
}  // namespace zev

namespace zev {
namespace {

// The task on a manual clock: each tick sweeps when due, then re-announces.
struct ReclassifyTask : ::testing::Test {
  std::unique_ptr<Runtime> rt = testing::make_runtime(2);
  // The node holds a plain pointer to this clock, so the clock must outlive it; TearDown drops the
  // node before the members are destroyed.
  ManualClock clock;
  std::shared_ptr<ZoriNode> node;
  std::atomic<int> announces{0};
  WideDuration ttl;
  // How many sleepers the node has once it has settled. A task under test shows up as base + 1.
  size_t base = 0;

  void build(std::optional<SocketAddr> override_addr) {
    ZoriNodeConfig cfg = zori_test::loopback_config();
    cfg.reflex_override_addr = override_addr;
    NodeEnvironment env;
    env.clock = &clock;
    node = zori_test::build_node(*rt, std::move(cfg), std::move(env));
    ASSERT_TRUE(node);
    base = testing::settled_sleepers(clock);
    node->nat()->reannounce = [this](WideDuration t) -> asio::awaitable<Status<std::string>> {
      // ttl is not atomic, so it is written before the counter goes up; a test that has seen the
      // new count can then read it. The error returned afterwards is deliberate: the task has to
      // log it and carry on.
      ttl = t;
      ++announces;
      co_return err(std::string("announce lock timed out"));
    };
  }
  void TearDown() override {
    // The node is null if build() failed its assertion. It is shut down while the runtime can
    // still run its work, and the runtime stops last.
    if (node) zori_test::shutdown_node(*rt, node);
    node.reset();
    rt->stop();
  }
};

TEST_F(ReclassifyTask, UnderAnOverrideEveryTickAnnouncesWithoutSweeping) {
  build(*SocketAddr::parse("203.0.113.5:4000"));
  LogCapture logs;
  auto task = spawn(*rt, nat_reclassify_task(std::weak_ptr<ZoriNode>(node), node->shutdown_signal(),
                                             clock, WideDuration::from_secs(150),
                                             WideDuration::from_secs(10)));
  ASSERT_TRUE(clock.wait_for_sleepers(base + 1, seconds(10)));
  // One second short of the 150-second period. The loop then adds 1 second for the first tick and
  // a full 150 for the second.
  clock.advance(seconds(149));
  EXPECT_EQ(announces.load(), 0);  // the first pass comes one period after start
  for (int tick = 1; tick <= 2; ++tick) {
    clock.advance(seconds(tick == 1 ? 1 : 150));
    ASSERT_TRUE(eventually([&] { return announces.load() == tick; }));
  }
  // Twice the larger of the two intervals passed to the task: 2 * 150.
  EXPECT_EQ(ttl, WideDuration::from_secs(300));
  // Polled, because the failure can be logged only after the callback returns, which is later than
  // the counter's increase.
  EXPECT_TRUE(eventually([&] { return logs.count("capability re-announce failed") == 2; }));
  EXPECT_EQ(logs.records().back().field("error"), "announce lock timed out");
  EXPECT_FALSE(node->nat()->state.sweep_in_progress.load());
  node->shutdown_signal()->set();
  ASSERT_TRUE(task.blocking_join().ok());
}

TEST_F(ReclassifyTask, OffAtTheMaximumIntervalAndSkipsTicksWithoutAHandle) {
  build(std::nullopt);
  // The maximum interval turns the periodic work off, but the task does not return: it stays
  // unfinished until shutdown is signalled.
  auto off = spawn(*rt, nat_reclassify_task(std::weak_ptr<ZoriNode>(node), node->shutdown_signal(),
                                            clock, WideDuration::max(), WideDuration::from_secs(10)));
  // Has no node handle to work with, yet it keeps its one-second rhythm.
  auto unset = spawn(*rt, nat_reclassify_task(std::nullopt, node->shutdown_signal(), clock,
                                              WideDuration::from_secs(1), WideDuration::zero()));
  ASSERT_TRUE(clock.wait_for_sleepers(base + 1, seconds(10)));
  // Waiting for the task to sleep again after each second makes sure that every tick is really
  // handled before the next one, so the zero announcements below are not just a matter of timing.
  for (int i = 0; i < 5; ++i) {
    clock.advance(seconds(1));
    ASSERT_TRUE(clock.wait_for_sleepers(base + 1, seconds(10)));
  }
  EXPECT_EQ(announces.load(), 0);
  EXPECT_FALSE(off.is_finished());
  // Both tasks end on this signal; without it the joins would block.
  node->shutdown_signal()->set();
  ASSERT_TRUE(off.blocking_join().ok());
  ASSERT_TRUE(unset.blocking_join().ok());
}

}  // namespace
}  // namespace zev
