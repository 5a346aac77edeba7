// The egress path's long-running tasks as the node's start spawns them: the
// heartbeat and liveness loop, the stream-window grant task, the stream
// acknowledgement task and the router dispatch loop.
#pragma once

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "core/zori/egress/egress_node.h"
#include "core/zori/egress/router_loop.h"
#include "core/zori/node_task.h"
#include "platform/runtime.h"
#include "platform/shutdown_signal.h"

namespace zev {

struct EgressTask {
  NodeTask task;
  JoinHandle<void> handle;
};

// Spawns the four tasks on `rt`, in the node's task order. The router loop
// runs while the router's dispatch_running flag is set (the node's start
// sets it before and its teardown clears it); the others end at `shutdown`.
std::vector<EgressTask> spawn_egress_tasks(Runtime& rt, const std::shared_ptr<EgressNode>& node,
                                           std::shared_ptr<ShutdownSignal> shutdown,
                                           std::shared_ptr<const std::atomic<uint64_t>> drop_interval =
                                               nullptr);

}  // namespace zev
