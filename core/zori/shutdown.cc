/*
 * Ends a node in two ways: an awaitable shutdown that waits for background tasks, and a
 * synchronous teardown, run by the destructor, that signals and aborts without waiting. Both set
 * the shutdown signal, drain the active calls and clear the router's dispatch flag, in that order.
 * Task handles are swapped out of the shared lifecycle state under its mutexes and then handled
 * with no lock held.
 */
#include "core/rpc/active_call_counters.h"
#include "core/zori/egress/egress_node.h"
#include "core/zori/egress/org_egress.h"
#include "core/zori/egress/peer_failure.h"
#include "core/zori/lifecycle.h"
#include "core/zori/node.h"
#include "core/zori/protected_calls.h"
#include "core/zori/router.h"
#include "core/sensing/lease_task.h"
#include "core/zori/sensing_leases.h"
#include "core/zori/session_tables.h"
#include "platform/log.h"
#include "platform/log_targets.h"
#include "platform/shutdown_signal.h"

namespace zev {

namespace {
// The handles are awaited one after another and each gets both bounds afresh, so they limit the
// wait per task and not the whole shutdown.
constexpr Duration kTaskGrace = std::chrono::seconds(2);
constexpr Duration kCancelGrace = std::chrono::seconds(2);
constexpr const char* kWedged =
    "shutdown: a background task did not exit and could not be cancelled; it is wedged in a "
    "non-cancellable section and shutdown is proceeding without it";
}  // namespace

asio::awaitable<Status<AdapterError>> ZoriNode::shutdown() {
  shutdown_->set();
  if (auto registry = find_protected_call_registry(instance_)) {
    registry->drain_active_calls(CallEndReason::NodeTeardown);
  }
  active_call_counters_for_node(instance_)->drain_active_calls(StreamEndReason::RegistrationRetired);
  // Stored before the wake-up: a loop woken first could still read true and go back to sleep.
  router_->dispatch_running.store(false, std::memory_order_release);
  // The router loop sleeps on its queues: wake it to see the flag.
  router_->notify().notify_waiters();

  // The org routing supervisor gets the same bounded wait as every task.
  std::optional<JoinHandle<void>> org;
  {
    // The swap leaves the slot empty, so a later teardown finds no handle to abort. The lock ends
    // with this block because a mutex must not stay held across the co_await below.
    std::lock_guard lock(life_->org_routing_mu);
    org.swap(life_->org_routing_handle);
  }
  if (org) {
    const TaskExit exit = co_await join_or_abort(std::move(*org), kTaskGrace, kCancelGrace, *clock_);
    if (exit == TaskExit::Wedged) {
      ZEV_LOG_WARN(kLogZoriShutdown, kWedged, log_field("node", log_hex(node_id_)));
    }
  }

  co_await drain_ordered_org_egress(*org_egress_, *clock_);

  auto leases = close_sensing_leases(*this);
  co_await std::move(leases);

  // The peers free what they keep for this node now, not once they have
  // given it up.
  if (egress_) (void)co_await send_session_ends(egress_);

  // Runs after the session ends are sent, while the sessions are still open. Retired is stored
  // before open, so a reader that acquires open as false also sees retired as true.
  sessions_->held->for_each([](const NodeId&, const HeldSession& h) {
    h.entry.session->retired.store(true, std::memory_order_release);
    h.entry.session->open.store(false, std::memory_order_release);
  });
  sessions_->peers->for_each([](const NodeId&, const PeerEntry& e) {
    e.session->retired.store(true, std::memory_order_release);
    e.session->open.store(false, std::memory_order_release);
  });

  std::vector<KeptTask> tasks;
  {
    // A second shutdown finds this list empty and waits for nothing here.
    std::lock_guard lock(life_->tasks_mu);
    tasks.swap(life_->task_handles);
  }
  for (auto& t : tasks) {
    const TaskExit exit =
        co_await join_or_abort(std::move(t.handle), kTaskGrace, kCancelGrace, *clock_);
    if (exit == TaskExit::Wedged) {
      ZEV_LOG_WARN(kLogZoriShutdown, kWedged, log_field("node", log_hex(node_id_)));
    }
  }
  co_return Status<AdapterError>();
}

ZoriNode::~ZoriNode() { teardown_signals(); }

// A destructor cannot co_await, so org routing is aborted and ordered egress dropped where
// shutdown() waits for both. The registries are removed here and not just looked up, so no entry
// for this instance outlives the node. After a completed shutdown() the steps simply repeat.
void ZoriNode::teardown_signals() {
  if (shutdown_) shutdown_->set();
  if (auto registry = remove_protected_call_registry(instance_)) {
    registry->drain_active_calls(CallEndReason::NodeTeardown);
  }
  if (auto counters = remove_active_call_counters(instance_)) {
    counters->drain_active_calls(StreamEndReason::RegistrationRetired);
  }
  if (router_) {
    router_->dispatch_running.store(false, std::memory_order_release);
    router_->notify().notify_waiters();
  }
  if (org_routing_cell_) org_routing_cell_->store(OrgRoutingStatus::fenced());
  if (life_) {
    std::optional<JoinHandle<void>> org;
    {
      std::lock_guard lock(life_->org_routing_mu);
      org.swap(life_->org_routing_handle);
    }
    if (org) org->abort();
  }
  if (org_egress_) drop_ordered_org_egress(*org_egress_);
  if (auto leases = remove_lease_state(instance_)) close_lease_scheduler(*leases);
}

}  // namespace zev
