/*
 * Sweeps lapsed records out of the scoped discovery store in a loop that runs until shutdown. Each
 * turn takes the change version, then the earliest deadline under the store's lock, then the wall
 * clock. A due deadline leads to a pass through write_scoped; otherwise the loop waits for a
 * change, the deadline or shutdown. The version must be read before the deadline, so that a change
 * landing between the two ends the wait instead of being slept through.
 */
#include "core/org/scoped_expiry_sweep.h"

#include <chrono>
#include <optional>

#include "core/org/node_org_state.h"
#include "platform/log.h"
#include "platform/log_targets.h"
#include "platform/race.h"
#include "platform/shutdown_signal.h"

namespace zev {

namespace {

struct DeadlineReached {};

uint64_t unix_nanos_of(WallTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // A negative count would wrap to a huge unsigned value and make pending deadlines look due, so
  // it becomes 0.
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

}  // namespace

uint64_t scoped_unix_secs(WallTime t) { return unix_nanos_of(t) / 1'000'000'000; }

uint64_t run_scoped_expiry_pass(NodeOrgState& org, uint64_t now) {
  return org.write_scoped(
      [now](ScopedDiscoveryStore& store) { return store.scoped_expiry_sweep_step(now); });
}

asio::awaitable<void> scoped_expiry_sweep_task(std::shared_ptr<NodeOrgState> org,
                                               std::shared_ptr<ShutdownSignal> shutdown,
                                               Clock& clock) {
  for (;;) {
    if (shutdown->is_set()) co_return;
    // Only a publication after this point wakes the wait below.
    const uint64_t seen = org->discovery_changes.version();
    std::optional<uint64_t> deadline;
    {
      auto lock = org->scoped->lock();
      deadline = org->scoped->earliest_deadline();
    }
    const uint64_t wall_ns = unix_nanos_of(clock.wall_now());
    // Rounded down: at 99.9 s `now` is 99, so a deadline of 100 is not yet due and the wait below
    // covers the last 0.1 s.
    const uint64_t now = wall_ns / 1'000'000'000;
    if (deadline && *deadline <= now) {
      const uint64_t forgotten = run_scoped_expiry_pass(*org, now);
      if (forgotten > 0) {
        ZEV_LOG_DEBUG(kLogZoriShort, "scoped discovery: exact-expiry swept",
                      log_field("forgotten", forgotten));
      }
      // Back to the top without waiting: the next deadline may be due as well, and shutdown is
      // checked between passes.
      continue;
    }
    if (!deadline) {
      auto woke = shutdown->until(org->discovery_changes.changed(seen));
      auto r = co_await std::move(woke);
      if (!r.ok()) co_return;
      continue;
    }
    // The timer fires at the exact wall-clock second of the deadline.
    const uint64_t deadline_ns =
        *deadline > UINT64_MAX / 1'000'000'000 ? UINT64_MAX : *deadline * 1'000'000'000;
    // The subtraction cannot wrap, because a deadline above `now` lies past wall_ns. The cap keeps
    // the signed cast from going negative; a wait it cuts short just leads to another turn.
    const Duration wait(static_cast<int64_t>(
        std::min<uint64_t>(deadline_ns - wall_ns, static_cast<uint64_t>(INT64_MAX))));
    auto raced = detail::race<Versioned<uint64_t>, DeadlineReached>(
        org->discovery_changes.changed(seen), clock.sleep(wait), DeadlineReached{});
    auto woke = shutdown->until(std::move(raced));
    auto r = co_await std::move(woke);
    if (!r.ok()) co_return;
  }
}

}  // namespace zev
