/*
 * Turns the scoped store's change log into reconcile quanta of the discovery source and publishes
 * how far routing reads can rely on the result. run() claims the log, forces a resync, numbers an
 * incarnation and hands it to run_actor(), which takes a drain, reconciles it, paces itself and,
 * with nothing pending, waits on four events at once. When the actor ends, run() fences the
 * status, ends the incarnation and returns the claim. A fault then goes through after_fault(),
 * which waits out a backoff or ends the task; the other ends are final.
 */
#include "core/org/org_routing_supervisor.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <vector>

#include "platform/duration.h"
#include "platform/log.h"
#include "platform/log_targets.h"
#include "platform/notify.h"
#include "platform/shutdown_signal.h"

namespace zev {

namespace {
// Moved quanta in a row after which the status drops to Cold, even when no resync was asked for.
constexpr uint32_t kColdStreak = 8;
constexpr size_t kCrashLoopFaults = 5;  // the sixth within the window fences
constexpr Duration kCrashLoopWindow = std::chrono::seconds(300);
constexpr Duration kFirstBackoff = std::chrono::milliseconds(100);
// Longer sleeps than this are cut short; the idle wait then asks again.
constexpr uint64_t kLongestSleepSecs = 86'400;

constexpr const char* kDrainUnavailable =
    "org routing: the global private-discovery drain is unavailable; routing stays fenced and no "
    "actor is started";
constexpr const char* kIncarnationsExhausted =
    "org routing: incarnation counter exhausted; routing stays fenced rather than reusing an "
    "identifier";
constexpr const char* kNotConverging =
    "org routing: reconciliation is not converging; the source is moving faster than a quantum "
    "can close. Routing reads are cold until it settles.";
constexpr const char* kFaulted = "org routing: actor incarnation faulted; restarting after backoff";
constexpr const char* kCrashLoop =
    "org routing: actor crash-loop budget exhausted; routing stays fenced until the node is "
    "restarted";
constexpr const char* kSourceClosed =
    "org routing: the private-discovery change source closed with no shutdown in progress; "
    "invalidations have stopped while discovery can still change. Routing stays fenced.";
constexpr const char* kDeadlineReached = "org routing: artifact deadline reached";

// Why run_actor() returned. Shutdown and SourceClosed end the supervisor, while Faulted may lead
// to another incarnation; reason is filled for Faulted and empty otherwise.
struct IncarnationEnd {
  enum class Kind : uint8_t { Shutdown, SourceClosed, Faulted };
  Kind kind;
  std::string reason;
};

// The values are the positions of the waits in first_of(), which casts the winner's index to this
// type, so both must keep the same order.
enum class IdleWake : uint8_t { Timer = 0, Invalidated = 1, Changed = 2, Shutdown = 3 };

// Never completes; stands in for the timer of an idle wait without a
// deadline, so that no sleep is armed on the clock.
asio::awaitable<void> forever(std::shared_ptr<Notify> never) { co_await never->wait(); }

// Drops the result so that this wait has the awaitable<void> type first_of() takes. The shared_ptr
// parameter keeps the cell alive in the coroutine frame while the wait lasts.
asio::awaitable<void> discard_change(std::shared_ptr<const WatchCell<uint64_t>> changes,
                                     uint64_t seen) {
  auto changed = changes->changed(seen);
  (void)co_await std::move(changed);
}

// The first of four waits to end; the others are cancelled.
asio::awaitable<IdleWake> first_of(asio::awaitable<void> timer, asio::awaitable<void> invalidated,
                                   asio::awaitable<void> changed, asio::awaitable<void> shutdown) {
  auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, std::move(timer), asio::experimental::deferred),
      asio::co_spawn(ex, std::move(invalidated), asio::experimental::deferred),
      asio::co_spawn(ex, std::move(changed), asio::experimental::deferred),
      asio::co_spawn(ex, std::move(shutdown), asio::experimental::deferred));
  // order lists the waits by completion, so order[0] is the winner. The group completes once the
  // cancelled waits have ended too; their errors are ignored and only the winner's is rethrown.
  auto [order, e0, e1, e2, e3] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const std::exception_ptr errors[] = {e0, e1, e2, e3};
  const size_t first = order[0];
  if (errors[first]) std::rethrow_exception(errors[first]);
  co_return static_cast<IdleWake>(first);
}

std::optional<uint64_t> wall_secs(Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  // Tested before the cast, which truncates toward zero: half a second before the epoch would
  // otherwise read as 0 instead of as no usable time.
  if (since.count() < 0) return std::nullopt;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

class Supervisor {
 public:
  explicit Supervisor(OrgRoutingInputs in) : in_(std::move(in)) {}

  asio::awaitable<void> run() {
    for (;;) {
      if (in_.shutdown->is_set()) break;
      bool expected = false;
      // The loser leaves without touching the feed, since take() empties the log and two consumers
      // would each see part of the changes. expected is declared inside the loop because a failed
      // exchange overwrites it.
      if (!in_.drain_claim->compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
        publish(OrgRoutingStatus::fenced());
        ZEV_LOG_ERROR(kLogZoriBehaviorOrgRouting, kDrainUnavailable);
        co_return;
      }
      // Every incarnation starts from a full rebuild.
      in_.feed->force_resync();
      const std::optional<uint64_t> incarnation = issue_incarnation();
      if (!incarnation) {
        release_claim();
        publish(OrgRoutingStatus::fenced());
        ZEV_LOG_ERROR(kLogZoriBehaviorOrgRouting, kIncarnationsExhausted);
        co_return;
      }
      // Checked again so that a shutdown raised since the top of the loop opens no incarnation in
      // the source. The claim is returned here because this exit skips the release further down.
      if (in_.shutdown->is_set()) {
        release_claim();
        break;
      }
      in_.source->begin_incarnation(*incarnation);
      IncarnationEnd end = co_await run_actor(*incarnation);

      // The order matters: readers see Fenced before the source ends the incarnation they relied
      // on, and the claim is freed last, so no other consumer starts draining while this one is
      // still closing.
      publish(OrgRoutingStatus::fenced());
      in_.source->end_incarnation(*incarnation);
      release_claim();
      if (end.kind == IncarnationEnd::Kind::Shutdown) break;
      if (end.kind == IncarnationEnd::Kind::SourceClosed) {
        in_.stats->source_closed.fetch_add(1, std::memory_order_relaxed);
        publish(OrgRoutingStatus::fenced());
        ZEV_LOG_ERROR(kLogZoriBehaviorOrgRouting, kSourceClosed, log_field("incarnation", *incarnation));
        co_return;
      }
      // The claim is already free during the backoff. If another consumer takes it meanwhile, the
      // next turn fails its exchange, fences and ends.
      const bool restart = co_await after_fault(*incarnation, end.reason);
      if (!restart) break;
    }
    publish(OrgRoutingStatus::fenced());
  }

 private:
  void publish(OrgRoutingStatus s) { in_.status->store(s); }
  void release_claim() { in_.drain_claim->store(false, std::memory_order_release); }

  // Counts up from the shared counter, so a counter at 0 issues 1 first and 0 stays the mark of
  // Fenced. A failed exchange reloads v and tries again, which keeps numbers unique across
  // supervisors sharing the stats. UINT64_MAX can still be issued; after that the result is empty
  // rather than a wrap to 0.
  std::optional<uint64_t> issue_incarnation() {
    uint64_t v = in_.stats->incarnation.load(std::memory_order_acquire);
    while (v != UINT64_MAX) {
      if (in_.stats->incarnation.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel)) {
        return v + 1;
      }
    }
    return std::nullopt;
  }

  // Crash-loop accounting and the backoff; false when the supervisor ends.
  asio::awaitable<bool> after_fault(uint64_t incarnation, const std::string& reason) {
    const Instant now = in_.clock->now();
    // A fault exactly 300 seconds old is already out of the window. An instant later than now is
    // kept and still counts, without being subtracted.
    std::erase_if(faults_, [&](Instant t) { return t <= now && now - t >= kCrashLoopWindow; });
    const size_t k = faults_.size();
    faults_.push_back(now);
    // k counts the earlier faults still in the window, so the sixth arrives with k = 5 and ends
    // the supervisor.
    if (k >= kCrashLoopFaults) {
      publish(OrgRoutingStatus::fenced());
      ZEV_LOG_ERROR(kLogZoriBehaviorOrgRouting, kCrashLoop, log_field("faults", faults_.size()),
                    log_field("reason", reason));
      co_return false;
    }
    // k is at most 4 here, so the backoffs run 100, 200, 400, 800 and 1600 ms. As old faults leave
    // the window, k and the backoff shrink again.
    const Duration backoff = kFirstBackoff * (uint64_t{1} << k);
    ZEV_LOG_WARN(kLogZoriBehaviorOrgRouting, kFaulted, log_field("incarnation", incarnation),
                 log_field("backoff", format_duration(backoff)), log_field("reason", reason));
    if (in_.shutdown->is_set()) co_return false;
    auto sleep = in_.shutdown->until(in_.clock->sleep(backoff));
    auto slept = co_await std::move(sleep);
    if (!slept.ok()) co_return false;
    // Shutdown may have been raised just as the sleep ran out, so a completed sleep alone does not
    // allow a restart.
    co_return !in_.shutdown->is_set();
  }

  asio::awaitable<IncarnationEnd> run_actor(uint64_t incarnation) {
    uint32_t streak = 0;
    // Set while a full rebuild is still owed; cleared only by a resync quantum that closes.
    bool cold = false;
    for (;;) {
      // Armed before the checks, so that nothing raised in between is lost.
      if (in_.shutdown->is_set()) co_return IncarnationEnd{IncarnationEnd::Kind::Shutdown, {}};
      // Read before the dirty flag is cleared: a raise that comes after the exchange is then newer
      // than this epoch, and the idle wait returns at once instead of sleeping through it.
      const uint64_t wake_epoch = in_.invalidation->wake.epoch();
      const bool invalidated = in_.invalidation->dirty.exchange(false, std::memory_order_acq_rel);
      // Likewise read before take(), so a publication that lands after the drain was taken differs
      // from seen and ends the idle wait.
      const uint64_t seen = in_.changes->version();
      auto taken = in_.feed->take();
      PrivateDiscoveryDrain drain = std::move(taken.first);
      const uint64_t generation = taken.second;
      // take() has already emptied the log, so what an unfinished rebuild missed can't be read
      // from it again. Replacing the drain with Resync repeats the whole rebuild, and also keeps a
      // cold turn from counting as idle.
      if (cold) drain = PrivateDiscoveryDrain{PrivateDiscoveryDrain::Kind::Resync, {}};

      const bool idle = drain.kind == PrivateDiscoveryDrain::Kind::Empty && !invalidated;
      if (!idle) {
        const bool resync = drain.kind == PrivateDiscoveryDrain::Kind::Resync;
        // Published before the rebuild begins, so that no reader relies on an earlier Warm while
        // it runs.
        if (resync) publish(OrgRoutingStatus::cold(incarnation));
        QuantumOutcome out = in_.source->reconcile(incarnation, drain, generation, invalidated);
        switch (out.kind) {
          case QuantumOutcome::Kind::Closed:
            // A quantum that closes while shutdown is set must not announce Warm just before the
            // fence.
            if (in_.shutdown->is_set()) {
              co_return IncarnationEnd{IncarnationEnd::Kind::Shutdown, {}};
            }
            // Only a full rebuild earns Warm. An incremental quantum that closes leaves the status
            // alone, since it runs only when no rebuild is owed.
            if (resync) {
              publish(OrgRoutingStatus::warm(incarnation));
              cold = false;
            }
            streak = 0;
            in_.stats->streak.store(0, std::memory_order_relaxed);
            break;
          case QuantumOutcome::Kind::Unsettled:
            if (resync) cold = true;
            streak = 0;
            in_.stats->streak.store(0, std::memory_order_relaxed);
            break;
          case QuantumOutcome::Kind::Moved:
            if (resync) cold = true;
            // Saturates, because a wrap to 0 would drop the pacing and let the count pass
            // kColdStreak a second time.
            if (streak != UINT32_MAX) ++streak;
            note_streak(streak);
            // Equality, not >=, so a long streak is logged and counted as one episode, at its
            // eighth Moved quantum. The next turn is then a full resync even if the log holds only
            // single changes.
            if (streak == kColdStreak) {
              cold = true;
              publish(OrgRoutingStatus::cold(incarnation));
              in_.stats->cold_episodes.fetch_add(1, std::memory_order_relaxed);
              ZEV_LOG_WARN(kLogZoriBehaviorOrgRouting, kNotConverging, log_field("incarnation", incarnation),
                           log_field("streak", streak));
            }
            break;
          case QuantumOutcome::Kind::Fault:
            co_return IncarnationEnd{IncarnationEnd::Kind::Faulted, std::move(out.reason)};
        }
      }

      const Duration pause = org_routing_pacing(streak);
      if (pause > Duration::zero()) {
        // until() lets shutdown cut the pause short; a result that is not ok means it did.
        auto sleep = in_.shutdown->until(in_.clock->sleep(pause));
        auto paced = co_await std::move(sleep);
        if (!paced.ok()) co_return IncarnationEnd{IncarnationEnd::Kind::Shutdown, {}};
      }
      if (!idle) {
        // The pause is often zero and reconcile() runs without suspending, so this post gives
        // other work on the executor a turn between quanta.
        auto ex = co_await asio::this_coro::executor;
        co_await asio::post(ex, asio::use_awaitable);
        continue;
      }

      // Idle: wait for the earliest artifact deadline or anything new.
      std::optional<uint64_t> remaining;
      if (const std::optional<uint64_t> deadline = in_.source->next_deadline()) {
        const std::optional<uint64_t> now = wall_secs(*in_.clock);
        // With the deadline at 1000 and the clock at 940 the wait is 60 seconds; at 1000 or later
        // it is 0. A clock before the epoch counts as time 0, so the whole deadline value becomes
        // the wait.
        remaining = !now ? *deadline : (*deadline > *now ? *deadline - *now : 0);
        if (*remaining == 0) {
          const uint64_t retired = in_.source->retire_expired(now.value_or(0));
          if (retired > 0) {
            // Retiring artifacts changes what the source offers, so it is raised as an
            // invalidation and the loop goes round to reconcile it instead of going to sleep.
            in_.invalidation->raise();
            ZEV_LOG_DEBUG(kLogZoriBehaviorOrgRouting, kDeadlineReached, log_field("retired", retired));
            continue;
          }
          // A deadline that retires nothing is asked again a second later
          // rather than in a busy loop.
          remaining = 1;
        }
      }
      auto waiting = idle_wait(remaining, wake_epoch, seen);
      const IdleWake wake = co_await std::move(waiting);
      switch (wake) {
        case IdleWake::Timer:
        case IdleWake::Invalidated:
          continue;
        case IdleWake::Changed:
          // The wait on the channel also ends when it closes. An open channel just means new
          // changes to take.
          if (!in_.changes->is_closed()) continue;
          // Publishers going away during a shutdown also close the channel; that must end as
          // Shutdown, not be counted and logged as a lost source.
          if (in_.shutdown->is_set()) co_return IncarnationEnd{IncarnationEnd::Kind::Shutdown, {}};
          co_return IncarnationEnd{IncarnationEnd::Kind::SourceClosed, {}};
        case IdleWake::Shutdown:
          co_return IncarnationEnd{IncarnationEnd::Kind::Shutdown, {}};
      }
    }
  }

  // Raises the maximum without ever lowering it: a failed exchange reloads seen, and the loop
  // stops once the stored value is at least streak.
  void note_streak(uint32_t streak) {
    in_.stats->streak.store(streak, std::memory_order_relaxed);
    uint64_t seen = in_.stats->max_streak.load(std::memory_order_relaxed);
    while (seen < streak &&
           !in_.stats->max_streak.compare_exchange_weak(seen, streak, std::memory_order_relaxed)) {
    }
  }

  asio::awaitable<IdleWake> idle_wait(std::optional<uint64_t> remaining_secs, uint64_t wake_epoch,
                                      uint64_t seen) {
    // A deadline 200,000 seconds away sleeps 86,400 first; the Timer wake then sends the loop
    // round to compute what is left. Without a deadline the slot is still filled, because
    // first_of() needs all four waits.
    asio::awaitable<void> timer = remaining_secs
                                      ? in_.clock->sleep(std::chrono::seconds(std::min(
                                            *remaining_secs, kLongestSleepSecs)))
                                      : forever(never_);
    asio::awaitable<void> invalidated = in_.invalidation->wake.wait_since(wake_epoch);
    asio::awaitable<void> changed = discard_change(in_.changes, seen);
    asio::awaitable<void> stop = in_.shutdown->wait();
    auto first = first_of(std::move(timer), std::move(invalidated), std::move(changed),
                          std::move(stop));
    const IdleWake wake = co_await std::move(first);
    co_return wake;
  }

  OrgRoutingInputs in_;
  std::vector<Instant> faults_;
  std::shared_ptr<Notify> never_ = std::make_shared<Notify>();
};

}  // namespace

std::string OrgRoutingStatus::debug() const {
  switch (kind) {
    case Kind::Warm: return "Warm(" + std::to_string(incarnation) + ")";
    case Kind::Cold: return "Cold(" + std::to_string(incarnation) + ")";
    case Kind::Fenced: return "Fenced";
  }
  return "?";
}

void ScopedDiscoveryChangeFeed::force_resync() {
  auto lock = store_->lock();
  store_->force_resync(ScopedChangeLog::AllAudiences);
}

std::pair<PrivateDiscoveryDrain, uint64_t> ScopedDiscoveryChangeFeed::take() {
  auto lock = store_->lock();
  // The drain and the generation are read under one lock. Otherwise a change arriving between the
  // two reads would be covered by the generation but absent from the drain.
  PrivateDiscoveryDrain drain = store_->take_changes(ScopedChangeLog::AllAudiences);
  return {std::move(drain), store_->change_generation()};
}

Duration org_routing_pacing(uint32_t streak) {
  if (streak <= 3) return Duration::zero();
  // Streaks up to 3 have returned, so the subtraction can't wrap. Streak 4 gives 2 ms, 7 gives 16
  // ms, 10 gives 128 ms, and 11 would give 256 ms and is cut to 250. Capping the shift at 16 keeps
  // the product small for very long streaks.
  const uint32_t shift = std::min<uint32_t>(streak - 4, 16);
  const Duration d = std::chrono::milliseconds(2) * (uint64_t{1} << shift);
  return std::min<Duration>(d, std::chrono::milliseconds(250));
}

asio::awaitable<void> org_routing_supervisor(OrgRoutingInputs in) {
  // run() is a member coroutine that uses the object through this, so the pointer is held in this
  // frame until run() has finished.
  auto supervisor = std::make_shared<Supervisor>(std::move(in));
  auto running = supervisor->run();
  co_await std::move(running);
}

}  // namespace zev
