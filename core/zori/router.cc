#include "core/zori/router.h"

#include "core/zori/transport.h"

namespace zev {

Result<std::shared_ptr<Router>, std::string> Router::create(std::shared_ptr<NodeTransport> socket,
                                                            NodeId node_id, uint64_t capacity,
                                                            uint64_t router_value,
                                                            NodeDuration window, bool enabled) {
  if (capacity == 0) return err(std::string("capacity must be non-zero"));
  std::shared_ptr<Router> r(new Router());
  r->node_id_ = node_id;
  r->socket_ = std::move(socket);
  r->next_free_.resize(capacity);
  for (uint64_t i = 0; i < capacity; ++i) r->next_free_[i] = static_cast<uint32_t>(i);
  r->router_value_ = router_value;
  r->window_ = window;
  r->enabled_ = enabled;
  r->links_.local = node_key(node_id);
  return r;
}

}  // namespace zev
