/*
 * Starts the node's four long-running egress coroutines on one runtime and returns their join
 * handles, each tagged with its task. Three of them get the shared shutdown signal; the router
 * loop gets a context of its own, filled from the node here and moved into the coroutine.
 */
#include "core/zori/egress/egress_tasks.h"

#include "core/zori/egress/liveness.h"
#include "core/zori/egress/stream_tasks.h"

namespace zev {

std::vector<EgressTask> spawn_egress_tasks(Runtime& rt, const std::shared_ptr<EgressNode>& node,
                                           std::shared_ptr<ShutdownSignal> shutdown,
                                           std::shared_ptr<const std::atomic<uint64_t>> drop_interval) {
  std::vector<EgressTask> out;
  out.push_back({NodeTask::Heartbeat, spawn(rt, heartbeat_loop(node->liveness, shutdown))});
  out.push_back({NodeTask::StreamWindowGrant,
                 spawn(rt, stream_window_grant_task(node->stream_control, node->grants, shutdown))});
  out.push_back({NodeTask::StreamAckMaintenance,
                 spawn(rt, stream_ack_maintenance_task(node->stream_control, shutdown))});
  RouterLoopContext router;
  router.router = node->router;
  router.transport = node->transport;
  // Without a caller's interval the loop gets a fixed zero of its own, so the context's pointer is
  // never null.
  router.drop_interval = drop_interval ? std::move(drop_interval)
                                       : std::make_shared<const std::atomic<uint64_t>>(0);
  router.counters = std::make_shared<RouterLoopCounters>();
  router.clock = node->clock;
  out.push_back({NodeTask::RouterDispatch, spawn(rt, router_dispatch_loop(std::move(router)))});
  return out;
}

}  // namespace zev
