// The router the node builds: its loopback socket, its entry pool, the flag
// that says its dispatch loop runs, and the link graph the inbound path
// measures. The dispatch loop itself belongs to the egress path.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/identity/entity.h"
#include "core/zori/link_latency.h"
#include "core/zori/node_duration.h"
#include "platform/result.h"

namespace zev {

class NodeTransport;

class Router {
 public:
  // `socket` is already bound to 127.0.0.1 port 0. A zero capacity is
  // refused with "capacity must be non-zero".
  static Result<std::shared_ptr<Router>, std::string> create(std::shared_ptr<NodeTransport> socket,
                                                             NodeId node_id, uint64_t capacity,
                                                             uint64_t router_value,
                                                             NodeDuration window, bool enabled);

  NodeId node_id() const { return node_id_; }
  const std::shared_ptr<NodeTransport>& socket() const { return socket_; }
  uint64_t capacity() const { return next_free_.size(); }
  uint64_t router_value() const { return router_value_; }
  NodeDuration window() const { return window_; }
  bool enabled() const { return enabled_; }
  LinkGraph& links() { return links_; }

  // Owned here, set by node start, cleared by shutdown.
  std::atomic<bool> dispatch_running{false};

 private:
  Router() = default;

  NodeId node_id_ = 0;
  std::shared_ptr<NodeTransport> socket_;
  std::vector<uint32_t> next_free_;  // each entry starts with its own index
  uint64_t router_value_ = 0;
  NodeDuration window_;
  bool enabled_ = true;
  LinkGraph links_;
};

}  // namespace zev
