// The node's start and stop state. Exposes the runtime's task types; only
// the start, shutdown and build code include it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/zori/node.h"
#include "core/zori/node_task.h"
#include "platform/channel.h"
#include "platform/task.h"

namespace zev {

struct KeptTask {
  NodeTask task;
  JoinHandle<void> handle;
};

struct NodeLifecycle {
  std::atomic<bool> started{false};

  std::mutex tasks_mu;
  std::vector<KeptTask> task_handles;

  std::mutex org_routing_mu;
  std::optional<JoinHandle<void>> org_routing_handle;

  std::mutex self_mu;
  bool self_set = false;
  std::weak_ptr<ZoriNode> self_ref;

  // The node keeps the sending side; start takes the receiving side, once,
  // for the second receive loop.
  BoundedSender<InboundDatagram> datagram_sender;
  std::mutex queue_mu;
  std::optional<BoundedReceiver<InboundDatagram>> datagram_queue_slot;
};

}  // namespace zev
