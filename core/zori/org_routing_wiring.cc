// Org routing on the node: the private discovery source resolves through
// the node's org state and reads routes from the session layer's routing
// snapshots, session events drop stale routes, and start runs the
// supervisor that keeps the source in step with scoped discovery.
#include "core/org/node_org_state.h"
#include "core/org/org_routing_supervisor.h"
#include "core/org/private_discovery_resolver.h"
#include "core/zori/lifecycle.h"
#include "core/zori/node.h"
#include "core/zori/session_tables.h"
#include "platform/log.h"
#include "platform/log_targets.h"
#include "platform/runtime.h"
#include "platform/shutdown_signal.h"

namespace zev {

namespace {
constexpr const char* kDuplicateStart =
    "org routing: the supervisor is already running; ignoring the duplicate start. The global "
    "private-discovery drain is minted exactly once per node.";
}  // namespace

void ZoriNode::wire_org_routing() {
  org_->discovery->set_resolver(std::make_shared<PrivateDiscoveryResolver>(org_, *clock_));
  // Routes to private providers are read from the routing snapshots the
  // session layer publishes; a session event drops the routes read before it.
  {
    std::lock_guard lock(sessions_->install_lock);
    sessions_->org_routing.set_route_lookup(org_->route_lookup);
  }
  sessions_->org_notifier->set_discovery(org_->discovery);
}

void ZoriNode::spawn_org_routing(Runtime& rt) {
  if (org_->routing_supervisor_started.exchange(true, std::memory_order_acq_rel)) {
    ZEV_LOG_WARN(kLogZoriNode, kDuplicateStart);
    return;
  }
  std::lock_guard lock(life_->org_routing_mu);
  if (shutdown_->is_set()) return;
  OrgRoutingInputs in;
  in.feed = std::make_shared<ScopedDiscoveryChangeFeed>(org_->scoped);
  in.drain_claim = org_->scoped->drain_claim();
  // The channel lives in the org state; the supervisor keeps that alive.
  in.changes = std::shared_ptr<const WatchCell<uint64_t>>(org_, &org_->discovery_changes);
  in.source = org_->discovery;
  in.invalidation = org_->discovery->signal();
  in.shutdown = shutdown_;
  in.status = org_routing_cell_;
  in.stats = org_routing_stats_;
  in.clock = clock_;
  life_->org_routing_handle = spawn(rt, org_routing_supervisor(std::move(in)));
}

}  // namespace zev
