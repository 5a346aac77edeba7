// The egress tasks running as a node runs them, on a manual clock: two
// nodes hold a live link with heartbeats and notice when one goes silent.
#include "core/zori/egress/egress_tasks.h"

#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>

#include "core/zori/peer_session.h"
#include "egress_test_support.h"
#include "mesh_support.h"

namespace zev {
namespace {

using namespace std::chrono_literals;
using egress_test::eventually;
using egress_test::Mesh;

// The part of a receive loop the liveness of a node needs: heartbeats from
// peers refresh the failure detector.
asio::awaitable<void> heartbeat_receiver(std::shared_ptr<EgressNode> node,
                                         std::shared_ptr<asio::ip::udp::socket> socket) {
  Bytes buf(65536);
  for (;;) {
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await socket->async_receive_from(
        asio::buffer(buf), from, asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    ByteSpan d(buf.data(), n);
    auto h = PacketHeader::parse(d);
    if (!h || !(h->flags & packet_flags::kHeartbeat)) continue;
    auto owner = node->sessions->session_index->get(h->session_id);
    if (!owner) continue;
    auto entry = node->sessions->peers->get(*owner);
    if (!entry || !entry->session->verify_heartbeat(d)) continue;
    node->detector->record_heartbeat(*owner, PeerAddr::udp(from_udp_endpoint(from)), h->session_id);
  }
}

struct Running {
  std::shared_ptr<ShutdownSignal> shutdown = std::make_shared<ShutdownSignal>();
  std::vector<EgressTask> tasks;
  std::optional<JoinHandle<void>> receiver;

  void stop(Router& router) {
    shutdown->set();
    router.dispatch_running.store(false);
    router.notify().notify_waiters();
    for (auto& t : tasks) EXPECT_TRUE(t.handle.blocking_join().ok());
    tasks.clear();
    // Cancelled through its task: a socket cancel from this thread races with
    // a receiver that is between two receives and then waits for ever.
    if (receiver) {
      receiver->abort();
      (void)receiver->blocking_join();
    }
    receiver.reset();
  }
};

TEST(EgressTasks, TwoNodesKeepALiveLinkAndDetectASilentOne) {
  for (const auto& start : egress_test::kClockStarts) {
    SCOPED_TRACE(start.name);
    Mesh m(2, start.since_epoch);
    m.link(1, 2);
    Running run[2];
    for (int i = 0; i < 2; ++i) {
      auto& n = m.nodes[i];
      n.egress->router->dispatch_running.store(true);
      run[i].tasks = spawn_egress_tasks(*m.rt, n.egress, run[i].shutdown);
      run[i].receiver.emplace(spawn(*m.rt, heartbeat_receiver(n.egress, n.socket)));
    }
    ASSERT_EQ(run[0].tasks.size(), 4u);
    EXPECT_EQ(run[0].tasks[0].task, NodeTask::Heartbeat);
    EXPECT_EQ(run[0].tasks[3].task, NodeTask::RouterDispatch);
    auto& d1 = *m.node(1).egress->detector;
    auto& d2 = *m.node(2).egress->detector;
    auto passes = [&](NodeId id) { return m.node(id).egress->liveness->counters->passes.load(); };

    for (uint64_t k = 1; k <= 30; ++k) {
      // Every clock-driven task (liveness, acknowledgement; the grant task
      // and an idle router wait for their notifications) sleeps before the
      // clock moves.
      ASSERT_TRUE(m.clock.wait_for_sleepers(4, 10s));
      m.clock.advance(5s);
      ASSERT_TRUE(eventually([&] {
        return passes(1) == k && passes(2) == k && d1.entry(2)->last_heard == m.clock.now() &&
               d2.entry(1)->last_heard == m.clock.now();
      })) << "round " << k;
    }
    EXPECT_EQ(d1.state(2), PeerLiveness::Alive);
    EXPECT_EQ(d2.state(1), PeerLiveness::Alive);

    // Node 2 stops; node 1 hears nothing more.
    run[1].stop(*m.node(2).egress->router);
    const uint64_t base = passes(1);
    for (uint64_t k = 1; k <= 18; ++k) {
      ASSERT_TRUE(m.clock.wait_for_sleepers(2, 10s));
      m.clock.advance(5s);
      ASSERT_TRUE(eventually([&] { return passes(1) == base + k; }));
    }
    EXPECT_EQ(d1.state(2), PeerLiveness::Dead);
    EXPECT_EQ(d1.failures_detected(), 1u);
    run[0].stop(*m.node(1).egress->router);
  }
}

}  // namespace
}  // namespace zev
