// The node's lease state and the one task that keeps its leases alive: a
// refresh re-authors a lease on its provider before the row lapses; a
// release removes one holder and retires or re-authors the provider's row;
// a refused change that already split the row is reinstated, or the lease
// is invalidated. Lock order: lease mutation, scheduler, registry (the last
// two never together), then the sensing state's own.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/sensing/lease_install.h"
#include "core/sensing/lease_registry.h"
#include "core/sensing/lease_scheduler.h"
#include "core/sensing/lease_state.h"
#include "platform/clock.h"
#include "platform/task.h"

namespace zev {

class SensingState;
class ShutdownSignal;

void schedule_refresh(SensingState& s, LeaseState& l, const LeaseKey& key, uint64_t token, WideDuration refresh_interval,
                      ScheduleMode mode, std::optional<Instant> expiry, Instant now);
// Removes the key's schedule when it belongs to an installation the registry
// no longer holds.
void cancel_stale_schedule(LeaseState& l, const LeaseKey& key, uint64_t token);

enum class RefreshOutcome : uint8_t { Renewed = 0, EvidenceUnavailable = 1, Refused = 2, Gone = 3, Superseded = 4 };
RefreshOutcome refresh_lease(SensingState& s, LeaseState& l, const LeaseKey& key, uint64_t token, Instant now);

struct ReleaseOutcome {
  std::optional<SensingLeaseError> refused;  // none: released
  bool released() const { return !refused; }
};
ReleaseOutcome release_lease(SensingState& s, LeaseState& l, const LeaseKey& key, uint64_t holder, Instant now);

// Re-authors the snapshot's cadence after a refused change split the row;
// when that is refused too, the installation is invalidated (record and
// schedule go) and there is no plan.
// Retained releases of the key are discharged with it.
std::optional<LeasePlan> restore_cadence(SensingState& s, LeaseState& l, const LeaseKey& key, const LeaseSnapshot& snapshot,
                                         Instant now, const LeaseOrgMaterial* org = nullptr, bool org_egress = false);

// How a refused release of an org-derived lease enters retention.
enum class RetentionAdmission : uint8_t { Fresh, Reinstated };
enum class RetentionOutcome : uint8_t { Retained = 0, HolderGone = 1, Closed = 2 };
std::string_view debug_name(RetentionAdmission a);
std::string_view debug_name(RetentionOutcome o);

// The retry of a retained release comes half a ttl later, at least 1 ms.
WideDuration retention_delay(WideDuration ttl);
// Keeps a refused release for the lease task to retry. A fresh one at the
// ceiling first prunes items of vanished or re-installed leases; above it,
// it warns and keeps the item all the same.
RetentionOutcome retain_refused_release(SensingState& s, LeaseState& l, const RetainedRelease& item,
                                        RetentionAdmission admission, Instant now);
// One retry: a success settles the item, a refusal retains it again.
void retry_retained_release(SensingState& s, LeaseState& l, const RetainedRelease& item, Instant now);

struct LeasePass {
  bool ended = false;              // the scheduler is closed
  std::optional<Instant> wake_at;  // the next deadline, if any
  std::vector<RetainedRelease> retained;  // taken out for a retry, first
};
// Runs every refresh due at `now` and reschedules it by its outcome; stops
// early with the retained list when its retry is due.
LeasePass run_lease_pass(SensingState& s, LeaseState& l, Instant now);

inline constexpr size_t kRetainedBatchSlice = 32;
// Retries a taken batch in order, yielding to the runtime after every 32nd
// item (`on_yield` runs just before).
asio::awaitable<void> retry_retained_batch(SensingState& s, LeaseState& l, std::vector<RetainedRelease> batch,
                                           Clock& clock, std::function<void()> on_yield);

// Passes until the scheduler closes or the node shuts down.
asio::awaitable<void> lease_task(std::shared_ptr<SensingState> s, std::shared_ptr<LeaseState> l,
                                 std::shared_ptr<ShutdownSignal> shutdown,
                                 Clock& clock);

// Final: closes the scheduler, drops its timers and wakes the task so that
// it ends; returns the task to wait for.
std::optional<JoinHandle<void>> close_lease_scheduler(LeaseState& l);

}  // namespace zev
