// Two whole nodes on loopback: built and started, the inbound path's receive
// loop on each socket with the egress side behind it, the egress tasks
// running on a manual clock. They handshake, keep the link alive with
// heartbeats, and one notices when the other shuts down.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/zori/egress/egress_tasks.h"
#include "core/zori/egress/inbound_egress.h"
#include "core/zori/inbound/node_inbound.h"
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
  InboundContext inbound;
  JoinHandle<void> loop;
  std::vector<EgressTask> tasks;
  bool stopped = false;
};

std::unique_ptr<Live> start(Runtime& rt, ManualClock& clock) {
  auto l = std::make_unique<Live>();
  NodeEnvironment env;
  env.clock = &clock;
  ZoriNodeConfig cfg = zori_test::loopback_config(0x5A);
  cfg.builder_pool_size = 4;
  l->node = zori_test::build_node(rt, std::move(cfg), env);
  if (!l->node) return nullptr;
  ZoriNode& n = *l->node;
  EgressSettings s;
  s.node_id = n.node_id();
  EgressParts parts;
  parts.sessions = n.session_layer();
  parts.socket = std::shared_ptr<asio::ip::udp::socket>(n.transport(), &n.transport()->socket());
  ProximitySettings ps;
  ps.own_identity = proximity_id_of(n.node_id());
  parts.proximity = std::make_shared<ProximityGraph>(ps);
  parts.links.local = node_key(n.node_id());
  l->egress = make_egress_node(s, std::move(parts), clock, rt);
  l->inbound = make_inbound_context(n, std::make_shared<EgressForInbound>(l->egress),
                                    {l->egress->partitioned, l->egress->proximity});
  l->inbound.runtime = &rt;
  install_egress_arms(*l->inbound.arms, l->egress);
  Live* p = l.get();
  p->loop = rt.block_on([p]() -> asio::awaitable<JoinHandle<void>> {
                (void)ZoriNode::start_task(p->node);
                co_return spawn_zori_receive_loop(*p->node, p->inbound);
              })
                .value();
  std::shared_ptr<const std::atomic<bool>> running(n.router(), &n.router()->dispatch_running);
  l->tasks = spawn_egress_tasks(rt, l->egress, n.shutdown_signal(), running);
  return l;
}

void stop(Runtime& rt, Live& l) {
  if (l.stopped) return;
  l.stopped = true;
  (void)rt.block_on([&]() -> asio::awaitable<void> { (void)co_await l.node->shutdown(); });
  l.egress->router->notify().notify_waiters();
  for (auto& t : l.tasks) (void)t.handle.blocking_join();
  (void)l.loop.blocking_join();
}

TEST(LiveLink, TwoNodesHoldALinkWithHeartbeatsAndDetectADeath) {
  ManualClock clock;
  auto rt = zori_test::make_runtime(4);
  auto a = start(*rt, clock);
  auto b = start(*rt, clock);
  ASSERT_TRUE(a && b);
  auto connected = rt->block_on([&]() -> asio::awaitable<Result<NodeId, AdapterError>> {
    co_return co_await a->node->connect_via(PeerAddr::udp(b->node->local_addr()),
                                            b->node->noise_public_key(), b->node->node_id());
  });
  ASSERT_TRUE(connected.ok() && connected->ok()) << connected->error().to_string();
  const NodeId ida = a->node->node_id(), idb = b->node->node_id();
  ASSERT_TRUE(eventually([&] { return b->node->sessions().peers->contains(ida); }));
  // The initiator's session install records the peer's own route (the
  // responder's registration does it through the inbound path).
  a->egress->routes->update_direct_adjacency_routes(idb, PeerAddr::udp(b->node->local_addr()));

  FailureDetector& da = *a->egress->detector;
  FailureDetector& db = *b->egress->detector;
  auto passes = [](Live& l) { return l.egress->liveness->counters->passes.load(); };
  // How many tasks sleep on the clock once every one has gone to sleep:
  // the count stops changing (a handshake with the runtime's threads).
  auto all_asleep = [&] {
    size_t last = clock.sleepers(), same = 0;
    while (same < 20) {
      std::this_thread::sleep_for(5ms);
      const size_t now = clock.sleepers();
      same = now == last ? same + 1 : 0;
      last = now;
    }
    return last;
  };
  auto heard_now = [&](FailureDetector& d, NodeId peer) {
    auto e = d.entry(peer);
    return e && e->last_heard == clock.now();
  };
  const size_t sleeping = all_asleep();
  for (uint64_t k = 1; k <= 24; ++k) {  // two minutes of heartbeats
    ASSERT_TRUE(eventually([&] {
      return passes(*a) == k - 1 && passes(*b) == k - 1 && clock.sleepers() >= sleeping;
    }));
    clock.advance(5s);
    ASSERT_TRUE(eventually([&] {
      return passes(*a) == k && passes(*b) == k && heard_now(da, idb) && heard_now(db, ida);
    })) << "round " << k;
  }
  EXPECT_EQ(da.state(idb), PeerLiveness::kAlive);
  EXPECT_EQ(db.state(ida), PeerLiveness::kAlive);
  EXPECT_GE(a->egress->liveness->counters->heartbeats_sent.load(), 24u);

  // B shuts down: A hears nothing more and declares it dead 90 s later.
  stop(*rt, *b);
  const uint64_t base = passes(*a);
  const size_t left = all_asleep();
  for (uint64_t k = 1; k <= 18; ++k) {
    ASSERT_TRUE(eventually([&] { return passes(*a) == base + k - 1 && clock.sleepers() >= left; }));
    clock.advance(5s);
    ASSERT_TRUE(eventually([&] { return passes(*a) == base + k; }));
  }
  EXPECT_EQ(da.state(idb), PeerLiveness::kDead);
  EXPECT_EQ(da.failures_detected(), 1u);
  EXPECT_FALSE(a->egress->routes->next_hop(idb));
  stop(*rt, *a);
}

}  // namespace
}  // namespace zev
