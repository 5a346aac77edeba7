// Two whole nodes on loopback: built and started, the inbound path's receive
// loop on each socket with the egress side behind it, the egress tasks
// running on a manual clock. They handshake, keep the link alive with
// heartbeats, and one notices when the other shuts down.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/zori/egress/egress_node.h"
#include "core/zori/node.h"
#include "core/zori/router.h"
#include "core/zori/session_tables.h"
#include "core/zori/transport.h"
#include "core/zori/zori_test_support.h"
#include "egress_test_support.h"

namespace zev {
namespace {

using namespace std::chrono_literals;
using egress_test::eventually;

struct Live {
  std::shared_ptr<ZoriNode> node;
  std::shared_ptr<EgressNode> egress;
  bool stopped = false;
};

// A node built and started as `up` runs it: its start spawns the receive
// loops and the egress tasks.
std::unique_ptr<Live> start(Runtime& rt, ManualClock& clock) {
  auto l = std::make_unique<Live>();
  NodeEnvironment env;
  env.clock = &clock;
  ZoriNodeConfig cfg = zori_test::loopback_config(0x5A);
  cfg.builder_pool_size = 4;
  l->node = zori_test::build_node(rt, std::move(cfg), env);
  if (!l->node) return nullptr;
  auto started = rt.block_on([&]() -> asio::awaitable<Status<AdapterError>> {
    co_return ZoriNode::start_task(l->node);
  });
  if (!started.ok() || !started->ok()) return nullptr;
  l->egress = l->node->egress();
  return l;
}

void stop(Runtime& rt, Live& l) {
  if (l.stopped) return;
  l.stopped = true;
  zori_test::shutdown_node(rt, l.node);
}

// Stops `l` as a node that vanishes does: its path to `peer` is cut first,
// so its shutdown says nothing there and `peer` hears only its silence.
void vanish(Runtime& rt, Live& l, const Live& peer) {
  l.egress->partitioned->insert(PeerAddr::udp(peer.node->local_addr()), Unit{});
  stop(rt, l);
}

// `a` handshakes with `b`.
::testing::AssertionResult handshake(Runtime& rt, Live& a, Live& b) {
  auto connected = rt.block_on([&]() -> asio::awaitable<Result<NodeId, AdapterError>> {
    co_return co_await a.node->connect_via(PeerAddr::udp(b.node->local_addr()), b.node->noise_public_key(),
                                           b.node->node_id());
  });
  if (!connected.ok()) return ::testing::AssertionFailure() << "the runtime stopped";
  if (!connected->ok()) return ::testing::AssertionFailure() << connected->error().message();
  return ::testing::AssertionSuccess();
}

TEST(LiveLink, TwoNodesHoldALinkWithHeartbeatsAndDetectADeath) {
  ManualClock clock;
  auto rt = zori_test::make_runtime(4);
  auto a = start(*rt, clock);
  auto b = start(*rt, clock);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(handshake(*rt, *a, *b));
  const NodeId ida = a->node->node_id(), idb = b->node->node_id();
  ASSERT_TRUE(eventually([&] { return b->node->sessions().peers->contains(ida); }));
  EXPECT_TRUE(a->egress->routes->next_hop(idb).has_value());

  FailureDetector& da = *a->egress->detector;
  FailureDetector& db = *b->egress->detector;
  auto passes = [](Live& l) { return l.egress->liveness->counters->passes.load(); };
  auto heard_now = [&](FailureDetector& d, NodeId peer) {
    auto e = d.entry(peer);
    return e && e->last_heard == clock.now();
  };
  // B replays its store to its new peer 250 ms and 2.25 s on; those passes
  // end before the rounds count the tasks that stay.
  (void)zori_test::settled_sleepers(clock);
  clock.advance(250ms);
  (void)zori_test::settled_sleepers(clock);
  clock.advance(2s);
  const size_t sleeping = zori_test::settled_sleepers(clock);
  for (uint64_t k = 1; k <= 24; ++k) {  // two minutes of heartbeats
    ASSERT_TRUE(eventually([&] {
      return passes(*a) == k - 1 && passes(*b) == k - 1 && clock.sleepers() >= sleeping;
    }));
    clock.advance(5s);
    ASSERT_TRUE(eventually([&] {
      return passes(*a) == k && passes(*b) == k && heard_now(da, idb) && heard_now(db, ida);
    })) << "round " << k;
  }
  EXPECT_EQ(da.state(idb), PeerLiveness::Alive);
  EXPECT_EQ(db.state(ida), PeerLiveness::Alive);
  EXPECT_GE(a->egress->liveness->counters->heartbeats_sent.load(), 24u);

  // A holds B's proven identity: the failure releases it.
  SessionLayer& la = a->node->sessions();
  const EntityId b_entity = b->node->keypair()->entity_id();
  {
    std::lock_guard lock(la.install_lock);
    la.identity_pins->pinned_entities.insert(idb, b_entity);
    la.identity_pins->proven_sessions.insert(idb, la.session_of(idb)->session_id());
    la.identity_pins->origin_index.insert(b_entity.origin_hash(), idb);
    (void)la.org_routing_step_locked();
  }
  ASSERT_EQ(la.org_routing.snapshot()->pool.count(b_entity), 1u);

  // B vanishes: A hears nothing more and declares it dead 90 s later.
  vanish(*rt, *b, *a);
  const uint64_t base = passes(*a);
  const size_t left = zori_test::settled_sleepers(clock);
  for (uint64_t k = 1; k <= 18; ++k) {
    ASSERT_TRUE(eventually([&] { return passes(*a) == base + k - 1 && clock.sleepers() >= left; }));
    clock.advance(5s);
    ASSERT_TRUE(eventually([&] { return passes(*a) == base + k; }));
  }
  EXPECT_EQ(da.state(idb), PeerLiveness::Dead);
  EXPECT_EQ(da.failures_detected(), 1u);
  EXPECT_FALSE(a->egress->routes->next_hop(idb));
  EXPECT_FALSE(la.identity_pins->pinned_entities.contains(idb));
  EXPECT_FALSE(la.identity_pins->proven_sessions.contains(idb));
  EXPECT_FALSE(la.identity_pins->origin_index.contains(b_entity.origin_hash()));
  EXPECT_EQ(la.org_routing.snapshot()->pool.count(b_entity), 0u);

  // Still silent 900 s after it was last heard, B leaves A's peer table for
  // good, and with it whatever was recorded for it meanwhile.
  a->node->pending_challenges()->insert(idb, {});
  for (uint64_t k = 19; !a->egress->liveness->counters->evicted.load(); ++k) {
    ASSERT_LE(k, 200u) << "never evicted";
    ASSERT_TRUE(eventually([&] { return passes(*a) == base + k - 1 && clock.sleepers() >= left; }));
    clock.advance(5s);
    ASSERT_TRUE(eventually([&] { return passes(*a) == base + k; }));
  }
  EXPECT_FALSE(la.peers->contains(idb));
  EXPECT_FALSE(a->node->pending_challenges()->contains(idb));
  stop(*rt, *a);
}

// A peer that goes away right after its handshake, before any heartbeat, is
// watched from the handshake on, on both sides, and declared dead 90 s later
// like one that fell silent.
TEST(LiveLink, APeerSilentFromItsHandshakeOnIsDeclaredDead) {
  ManualClock clock;
  auto rt = zori_test::make_runtime(4);
  auto a = start(*rt, clock);
  auto b = start(*rt, clock);
  ASSERT_TRUE(a && b);
  const Instant handshake_at = clock.now();
  ASSERT_TRUE(handshake(*rt, *a, *b));
  const NodeId ida = a->node->node_id(), idb = b->node->node_id();
  FailureDetector& da = *a->egress->detector;
  FailureDetector& db = *b->egress->detector;
  auto first_heard_at_handshake = [&](FailureDetector& d, NodeId peer) {
    auto e = d.entry(peer);
    return e && e->first_heard == handshake_at && e->state == PeerLiveness::Alive;
  };
  EXPECT_TRUE(first_heard_at_handshake(da, idb));
  EXPECT_TRUE(eventually([&] { return first_heard_at_handshake(db, ida); }));

  vanish(*rt, *b, *a);
  auto passes = [&] { return a->egress->liveness->counters->passes.load(); };
  const size_t left = zori_test::settled_sleepers(clock);
  for (uint64_t k = 1; k <= 18; ++k) {
    ASSERT_TRUE(eventually([&] { return passes() == k - 1 && clock.sleepers() >= left; }));
    clock.advance(5s);
    ASSERT_TRUE(eventually([&] { return passes() == k; }));
  }
  EXPECT_EQ(da.state(idb), PeerLiveness::Dead);
  EXPECT_EQ(da.failures_detected(), 1u);
  EXPECT_FALSE(a->egress->routes->next_hop(idb));
  stop(*rt, *a);
}

}  // namespace
}  // namespace zev
