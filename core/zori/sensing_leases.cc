/*
 * Keeps one lease state per node instance in a process-wide map and joins it to the node's sensing
 * state, clock and shutdown signal. Holding a lease and arming the task both look the state up,
 * creating it when absent, so they may come in either order. Closing takes the state out of the
 * map before it closes the scheduler and joins the task, so a hold taken afterwards would start
 * from a fresh state.
 */
#include "core/zori/sensing_leases.h"

#include <chrono>
#include <mutex>

#include "core/sensing/lease_task.h"
#include "core/sensing/sensing_state.h"
#include "core/zori/node.h"
#include "platform/runtime.h"
#include "platform/sharded_map.h"
#include "platform/shutdown_signal.h"

namespace zev {

namespace {
ShardedMap<uint64_t, std::shared_ptr<LeaseState>>& lease_registry_by_node() {
  // Allocated once and never freed, so the map can still be used while other statics are destroyed
  // at process exit.
  static auto* m = new ShardedMap<uint64_t, std::shared_ptr<LeaseState>>();
  return *m;
}
}  // namespace

std::shared_ptr<LeaseState> lease_state_for_node(uint64_t node_instance) {
  return lease_registry_by_node().get_or_insert_with(
      node_instance, [] { return std::make_shared<LeaseState>(); },
      [](const std::shared_ptr<LeaseState>& l, bool) { return l; });
}

std::shared_ptr<LeaseState> remove_lease_state(uint64_t node_instance) {
  return lease_registry_by_node().remove(node_instance).value_or(nullptr);
}

void arm_sensing_leases(Runtime& rt, ZoriNode& node) {
  const std::shared_ptr<SensingState>& sensing = node.sensing();
  if (!sensing) return;
  std::shared_ptr<LeaseState> leases = lease_state_for_node(node.instance());
  // Both handles are weak because the closure is stored in the lease state itself: a strong handle
  // to that state would form a cycle and keep it alive for good.
  std::weak_ptr<SensingState> weak_sensing = sensing;
  std::weak_ptr<LeaseState> weak_leases = leases;
  std::shared_ptr<ShutdownSignal> shutdown = node.shutdown_signal();
  Clock* clock = &node.clock();
  Runtime* runtime = &rt;
  std::lock_guard lock(leases->scheduler_mu);
  // Called under the scheduler lock of a live lease state.
  leases->start_task = [weak_sensing, weak_leases, shutdown, clock, runtime]() -> JoinHandle<void> {
    return spawn(*runtime, lease_task(weak_sensing.lock(), weak_leases.lock(), shutdown, *clock));
  };
  // Runs with `scheduler_mu` still held, as `start_task` expects of its caller.
  if (leases->scheduler.size() > 0) ensure_lease_task(*leases);
}

asio::awaitable<void> close_sensing_leases(ZoriNode& node) {
  std::shared_ptr<LeaseState> leases = remove_lease_state(node.instance());
  if (!leases) co_return;
  std::optional<JoinHandle<void>> task = close_lease_scheduler(*leases);
  if (!task) co_return;
  constexpr Duration kGrace = std::chrono::seconds(1);
  auto joined = join_or_abort(std::move(*task), kGrace, kGrace, node.clock());
  const TaskExit exit = co_await std::move(joined);
  (void)exit;
}

Result<SensingLeaseHold, SensingLeaseError> hold_sensing_lease(ZoriNode& node, const SensingInterest& interest,
                                                               NodeId provider, WideDuration interval) {
  const std::shared_ptr<SensingState>& s = node.sensing();
  if (!s) return err(SensingLeaseError::of(SensingLeaseError::Kind::CoalescingDisabled));
  return acquire_sensing_lease(s, lease_state_for_node(node.instance()), node.clock(), interest, provider, interval);
}

Status<SensingLeaseError> hold_demand_sensing_lease(ZoriNode& node, OrgSensingDemand& demand,
                                                    const SensingInterest& interest, NodeId provider,
                                                    WideDuration interval) {
  const std::shared_ptr<SensingState>& s = node.sensing();
  if (!s) return err(SensingLeaseError::of(SensingLeaseError::Kind::CoalescingDisabled));
  std::shared_ptr<LeaseState> leases = lease_state_for_node(node.instance());
  auto hold = acquire_sensing_lease(s, leases, node.clock(), interest, provider, interval);
  if (!hold.ok()) return err(hold.error());
  const std::optional<LeaseSnapshot> record = leases->registry.lookup(hold->key());
  // Token 0 is recorded when the registry has no record under the key.
  const uint64_t token = record ? record->token : 0;
  const LeaseKey key = hold->key();
  // Detaching gives the holder over to the demand: `hold` is dropped when this function returns
  // and would otherwise release the lease just acquired.
  const uint64_t holder = hold->detach();
  demand.add(key.interest_digest, DemandLease{key, holder, provider, token}, s, leases, node.clock());
  return {};
}

}  // namespace zev
