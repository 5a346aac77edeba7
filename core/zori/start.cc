/*
 * Brings a node up by spawning its background tasks and keeping their handles, which shutdown
 * later swaps out and joins. start_task records the node's reference to itself, runs start, and
 * then adds the one task that needs a shared pointer to the node. start first claims two flags,
 * the node's and the router's, so a refused start has spawned nothing. Handles gather in a local
 * list and reach the shared one in a single step at the end.
 */
#include "core/announce/reannounce_tasks.h"
#include "core/zori/announce_node.h"
#include "core/nat/direct_upgrade.h"
#include "core/nat/nat_traversal.h"
#include "core/nat/port_mapper_task.h"
#include "core/org/scoped_expiry_sweep.h"
#include "core/zori/dispatch_context.h"
#include "core/zori/egress/egress_tasks.h"
#include "core/zori/egress/pingwave_waves.h"
#include "core/zori/inbound/node_inbound.h"
#include "core/zori/inbound/receive_loops.h"
#include "core/zori/lifecycle.h"
#include "core/zori/maintenance.h"
#include "core/zori/node.h"
#include "core/zori/router.h"
#include "core/zori/sensing_leases.h"
#include "core/zori/sensing_wiring.h"
#include "core/zori/subscriber_eviction.h"
#include "platform/log.h"
#include "platform/log_targets.h"
#include "platform/runtime.h"
#include "platform/shutdown_signal.h"

namespace zev {

namespace {
constexpr const char* kRouterAlreadyRunning =
    "ZoriNode::start called while the router dispatch loop was already running; ignoring the "
    "duplicate start. This usually indicates start() was invoked twice.";
}  // namespace

// True from the moment start() claims the flag, which is before its tasks are spawned.
bool ZoriNode::started() const { return life_->started.load(std::memory_order_acquire); }

// A repeated call on a started node succeeds without doing anything: start() yields false, and the
// upgrade task is not spawned a second time.
Status<AdapterError> ZoriNode::start_task(const std::shared_ptr<ZoriNode>& node) {
  {
    std::lock_guard lock(node->life_->self_mu);
    // Only the first call stores the reference. It is set before start(), so it is already in
    // place when the new tasks begin to run.
    if (!node->life_->self_set) {
      node->life_->self_ref = node;
      node->life_->self_set = true;
    }
  }
  auto started = node->start();
  if (!started.ok()) return err(std::move(started).error());
  if (*started && node->config_.direct_upgrade_enabled) {
    // Waited for at shutdown like the tasks start keeps.
    auto task = spawn(*Runtime::current(),
                      direct_upgrade_task(node, node->nat()->upgrade_states, node->shutdown_,
                                          *node->clock_));
    // Taken only now, since start() locks the same mutex to store its own handles and has released
    // it by this point.
    std::lock_guard lock(node->life_->tasks_mu);
    node->life_->task_handles.push_back({NodeTask::DirectUpgrade, std::move(task)});
  }
  return {};
}

// Gives true when this call started the node, false when it was already claimed, and an error when
// there is no runtime or the router loop is already running.
Result<bool, AdapterError> ZoriNode::start() {
  Runtime* rt = Runtime::current();
  // Checked before anything changes, so a start from the wrong thread leaves
  // the node startable.
  if (rt == nullptr) {
    return err(AdapterError::fatal("ZoriNode::start must be called on the async runtime"));
  }
  // The exchange lets exactly one of several concurrent callers through. The others get false at
  // once, perhaps while the winner is still spawning, so false does not mean that the tasks are
  // up.
  if (life_->started.exchange(true, std::memory_order_acq_rel)) return false;

  // Every check comes before the first spawn: a start that fails leaves
  // nothing running.
  std::vector<KeptTask> kept;

  bool expected = false;
  if (!router_->dispatch_running.compare_exchange_strong(expected, true,
                                                         std::memory_order_acq_rel)) {
    ZEV_LOG_WARN(kLogZoriNode, kRouterAlreadyRunning);
    // Gives the claim back so that a later start() can try again. The router flag stays true,
    // because it belongs to whoever set it.
    life_->started.store(false, std::memory_order_release);
    return err(AdapterError::fatal("router dispatch loop already running"));
  }

  std::optional<BoundedReceiver<InboundDatagram>> queue;
  {
    std::lock_guard lock(life_->queue_mu);
    // The receiver has a single owner, so it is moved out of its slot and into the relay loop.
    // This happens after the checks, so a refused start leaves it in place. With an empty slot no
    // relay loop is spawned.
    queue.swap(life_->datagram_queue_slot);
  }
  kept.push_back({NodeTask::ZoriReceive, spawn_zori_receive_loop(*this, dispatch_context())});
  if (queue) {
    kept.push_back({NodeTask::RelayReceive,
                    spawn(*rt, relay_receive_loop(dispatch_context(), std::move(*queue), shutdown_))});
  }
  for (auto& t : spawn_egress_tasks(*rt, egress_, shutdown_)) {
    kept.push_back({t.task, std::move(t.handle)});
  }

  kept.push_back({NodeTask::MaintenanceSweep,
                  spawn(*rt, maintenance_sweep_task(config_.maintenance_interval, shutdown_,
                                                    *clock_, maintenance_sweeps_))});

  kept.push_back({NodeTask::ScopedExpirySweep,
                  spawn(*rt, scoped_expiry_sweep_task(org_, shutdown_, *clock_))});
  // This task is not added to the kept list; shutdown takes its handle from org_routing_handle.
  spawn_org_routing(*rt);

  spawn_nat_tasks(*rt, kept);

  ChangeAnnounceSettings change;
  change.debounce = config_.change_announce_interval;
  change.refresh_interval = config_.reannounce_interval;
  change.min_interval = config_.announce_spacing;
  // The callback lives as long as the announce task holds it. A weak pointer keeps it from
  // prolonging the egress node's life, and once that node is gone a burst does nothing.
  std::weak_ptr<EgressNode> weak_egress = egress_;
  std::function<void()> burst = [weak_egress] {
    if (auto egress = weak_egress.lock()) request_pingwave_burst(egress, 0);
  };
  kept.push_back({NodeTask::CapabilityChangeAnnounce,
                  spawn(*rt, change_driven_announce_task(announcements_->announcer, change,
                                                         std::move(burst)))});

  // May yield no task, in which case there is nothing to keep.
  if (auto delivery = spawn_sensing_delivery(*rt, *this, sensing_)) {
    kept.push_back({NodeTask::SensingDelivery, std::move(*delivery)});
  }
  arm_sensing_leases(*rt, *this);

  kept.push_back({NodeTask::SubscriberEviction,
                  spawn(*rt, subscriber_eviction_task(config_.subscriber_eviction_interval,
                                                      shutdown_, *clock_, channels_, sessions_))});

  if (config_.port_mapping) {
    PortMapperTaskInputs in;
    in.renew_cap = nat_.port_mapping_renew_max;
    in.internal_port = local_addr().port;  // the bound port, also for an ephemeral bind
    in.status = nat_traversal_->port_map_status;
    in.nat = nat_traversal_;
    in.configured_reflex = config_.reflex_override_addr;
    in.shutdown = shutdown_;
    in.clock = clock_;
    kept.push_back({NodeTask::PortMapper, spawn(*rt, port_mapper_task(std::move(in)))});
  }

  // Locked only after all the spawning, so no spawn runs under the mutex. Handles are appended,
  // which keeps any that are already in the list.
  std::lock_guard lock(life_->tasks_mu);
  for (auto& k : kept) life_->task_handles.push_back(std::move(k));
  return true;
}

// Empty until start() has stored its handles, and again once shutdown() has swapped them out. Org
// routing does not appear, as its handle is kept elsewhere.
std::vector<NodeTask> ZoriNode::kept_tasks() const {
  std::lock_guard lock(life_->tasks_mu);
  std::vector<NodeTask> out;
  for (const auto& k : life_->task_handles) out.push_back(k.task);
  return out;
}

// Returns a copy, so each receive loop owns its context, while whatever the context holds by
// shared pointer stays common to all copies.
DispatchContext ZoriNode::dispatch_context() const { return *dispatch_; }

}  // namespace zev
