/*
 * Runs queued actions one after another: run() waits for the queue or the next wake time, handle()
 * passes an action through gate() and awaits the dispatcher, and each result ends in a chain
 * record, a place in the deferred heap, or both. Gates book their cooldown before the dispatch, so
 * a failed dispatch must go through undo_gate(). The maps, window, heap and backlog carry no lock
 * and rely on handle() calls not overlapping. RecordingDispatcher, by contrast, guards its state
 * with two mutexes.
 */
#include "core/redozu/redozu_executor.h"

#include <algorithm>
#include <limits>

#include "platform/log.h"
#include "platform/timeout.h"

namespace zev {
namespace {

constexpr const char* kLogRedozuExecutor = "redozu";

// Truncates to whole milliseconds, so 1999 µs gives 1. Negative input becomes 0, since the
// unsigned cast would otherwise wrap to a huge number.
uint64_t whole_ms(Duration d) {
  if (d <= Duration::zero()) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// `t + d`, or `t` itself when the sum would overflow: a due time that cannot
// be represented comes due at once rather than never.
Instant add_or_now(Instant t, Duration d) {
  const Instant sum = saturating_add(t, d);
  return sum == Instant::max() && d > Duration::zero() ? t : sum;
}

// Sticks at the maximum: wrapping to 0 would hand the action a fresh budget.
uint32_t next_attempt(uint32_t attempts) {
  return attempts == std::numeric_limits<uint32_t>::max() ? attempts : attempts + 1;
}

// Points into `a`, so the result is good only while `a` lives. Null means the action is of another
// kind and the backoff gate does not apply.
const DaemonRef* daemon_of(const ExecutorAction& a) {
  if (const auto* s = std::get_if<StartDaemon>(&a)) return &s->daemon;
  if (const auto* s = std::get_if<StopDaemon>(&a)) return &s->daemon;
  if (const auto* s = std::get_if<ApplyBackoff>(&a)) return &s->daemon;
  return nullptr;
}

std::string action_source(uint64_t id) { return "action-id:" + std::to_string(id); }

}  // namespace

asio::awaitable<Result<void, DispatchError>> RecordingDispatcher::dispatch(ExecutorAction action) {
  std::optional<DispatchError> primed;
  {
    std::lock_guard lock(primed_mu_);
    // Swapping with an empty optional takes the failure out, so one prime() affects one dispatch.
    primed.swap(primed_);
  }
  if (primed) co_return err(std::move(*primed));
  {
    std::lock_guard lock(emitted_mu_);
    emitted_.push_back(std::move(action));
  }
  co_return Result<void, DispatchError>();
}

void RecordingDispatcher::prime(DispatchError e) {
  std::lock_guard lock(primed_mu_);
  primed_ = std::move(e);
}

std::vector<ExecutorAction> RecordingDispatcher::emitted() const {
  std::lock_guard lock(emitted_mu_);
  return emitted_;
}

RedoZuExecutor::RedoZuExecutor(RedoZuConfig config, BoundedReceiver<QueuedAction> actions, ExecutorParts parts,
                               Clock& clock)
    : config_(config), actions_(std::move(actions)), parts_(std::move(parts)), clock_(clock) {
  if (!parts_.dispatcher || !parts_.failure_ring || !parts_.counters || !parts_.chain) {
    bug("RedoZuExecutor: dispatcher, failure ring, counters and chain are required");
  }
}

std::optional<Instant> RedoZuExecutor::next_due() const {
  if (deferred_.empty()) return std::nullopt;
  return deferred_.top().due;
}

std::optional<std::pair<QueuedAction, uint32_t>> RedoZuExecutor::take_due(Instant now) {
  if (deferred_.empty() || deferred_.top().due > now) return std::nullopt;
  // top() gives only const access, so the entry is copied out before pop() destroys it.
  Deferred due = deferred_.top();
  deferred_.pop();
  return std::pair<QueuedAction, uint32_t>(std::move(due.queued), due.attempts);
}

// Hysteresis: with the default marks, 1000 sets the flag, 600 then leaves it set, and 200 clears
// it. The counters therefore count changes of the flag, not samples.
void RedoZuExecutor::set_backlog(uint64_t backlog) {
  backlog_ = backlog;
  if (saturated_ && backlog_ <= config_.saturation_low_watermark) {
    saturated_ = false;
    parts_.counters->saturation_cleared.fetch_add(1);
  } else if (!saturated_ && backlog_ >= config_.saturation_high_watermark) {
    saturated_ = true;
    parts_.counters->saturation_entered.fetch_add(1);
  }
}

void RedoZuExecutor::sample_backlog() { set_backlog(actions_.size() + deferred_.size()); }

ExecutorChainRecord RedoZuExecutor::record(ExecutorOutcome outcome, const QueuedAction& q) const {
  return {std::move(outcome), std::string(action_kind_name(q.action)), q.action_id, wall_clock_ms(clock_)};
}

void RedoZuExecutor::report(const ExecutorChainRecord& rec, const char* label) {
  if (auto appended = parts_.chain->append(rec); !appended) {
    parts_.counters->chain_append_failures.fetch_add(1);
    ZEV_LOG_WARN(kLogRedozuExecutor,
                 "executor chain append failed; in-memory state stayed consistent but the action's chain record is "
                 "missing",
                 log_field("action_id", rec.action_id), log_field("kind", label),
                 log_field("error", appended.error()));
  }
}

void RedoZuExecutor::fail(const QueuedAction& q, std::string reason, const char* label) {
  parts_.counters->failed.fetch_add(1);
  // The ring gets `reason` first because the next line moves it away.
  record_failure(*parts_.failure_ring, parts_.failure_chain.get(), clock_, action_source(q.action_id), reason);
  report(record({ExecutorOutcomeKind::Failed, std::move(reason), std::nullopt}, q), label);
}

void RedoZuExecutor::defer(QueuedAction q, uint32_t attempts, Duration by, Instant now) {
  // `n` includes this deferral. With max_defer_count 1, the first gives n = 1 and waits; a second
  // gives n = 2 and fails for good.
  const uint32_t n = next_attempt(attempts);
  if (n > config_.max_defer_count) {
    fail(q,
         "deferred " + std::to_string(n) + " times — exceeds max_defer_count " +
             std::to_string(config_.max_defer_count),
         "failed_defer_budget");
    return;
  }
  parts_.counters->deferred.fetch_add(1);
  deferred_.push(Deferred{std::move(q), add_or_now(now, by), n});
}

// Checks the limits of a kind before booking anything, so a deferred action uses up no spacing,
// cooldown or window slot.
RedoZuExecutor::Gate RedoZuExecutor::gate(const QueuedAction& q, Instant now, Duration& defer_by) {
  if (const DaemonRef* daemon = daemon_of(q.action)) {
    auto held = daemon_backoff_.find(*daemon);
    if (held == daemon_backoff_.end() || held->second <= now) return Gate::Pass;
    const uint64_t for_ms = whole_ms(held->second - now);
    parts_.counters->gated.fetch_add(1);
    record_failure(*parts_.failure_ring, parts_.failure_chain.get(), clock_, action_source(q.action_id),
                   "gated (daemon-backoff) for " + std::to_string(for_ms) + " ms");
    report(record({ExecutorOutcomeKind::Gated, "daemon-backoff", for_ms}, q), "gated");
    return Gate::Refused;
  }
  if (const auto* pull = std::get_if<PullReplica>(&q.action)) {
    if (auto cool = replica_cooldown_.find(pull->chain); cool != replica_cooldown_.end() && cool->second > now) {
      defer_by = cool->second - now;
      return Gate::Defer;
    }
    if (last_pull_) {
      // Spacing counts across all chains, while the cooldown is per chain. With 250 ms spacing, a
      // pull 100 ms after the last one waits another 150 ms.
      const Instant spaced = saturating_add(last_pull_->first, config_.replica_pull_spacing);
      if (now < spaced) {
        defer_by = spaced - now;
        return Gate::Defer;
      }
    }
    last_pull_ = {now, q.action_id};
    replica_cooldown_[pull->chain] = saturating_add(now, config_.replica_cooldown);
    return Gate::Pass;
  }
  if (const auto* drop = std::get_if<DropReplica>(&q.action)) {
    if (auto cool = replica_cooldown_.find(drop->chain); cool != replica_cooldown_.end() && cool->second > now) {
      defer_by = cool->second - now;
      return Gate::Defer;
    }
    // Pulls and drops share this map, so either one makes the other wait on the same chain.
    replica_cooldown_[drop->chain] = saturating_add(now, config_.replica_cooldown);
    return Gate::Pass;
  }
  if (std::holds_alternative<MigrateBlob>(q.action)) {
    // A sliding window: an entry from t = 0 frees its slot at t = 1 s. With a limit of 10, an
    // eleventh migration inside that second has to wait.
    std::erase_if(blob_window_, [&](const auto& e) { return e.second + std::chrono::seconds(1) <= now; });
    if (blob_window_.size() < config_.blob_migrations_per_second) {
      blob_window_.emplace_back(q.action_id, now);
      return Gate::Pass;
    }
    defer_by = kBlobWindowRetry;
    return Gate::Defer;
  }
  return Gate::Pass;
}

// Gives back what gate() booked. Erasing the cooldown loses nothing older, since gate() passes
// only when no live cooldown stands in the way; the id checks keep another action's pull time or
// window slot in place.
void RedoZuExecutor::undo_gate(const QueuedAction& q) {
  if (const auto* pull = std::get_if<PullReplica>(&q.action)) {
    if (last_pull_ && last_pull_->second == q.action_id) last_pull_.reset();
    replica_cooldown_.erase(pull->chain);
  } else if (const auto* drop = std::get_if<DropReplica>(&q.action)) {
    replica_cooldown_.erase(drop->chain);
  } else if (std::holds_alternative<MigrateBlob>(q.action)) {
    std::erase_if(blob_window_, [&](const auto& e) { return e.first == q.action_id; });
  }
}

asio::awaitable<void> RedoZuExecutor::handle(QueuedAction queued, uint32_t attempts) {
  const Instant now = clock_.now();
  std::erase_if(daemon_backoff_, [&](const auto& e) { return e.second <= now; });
  std::erase_if(replica_cooldown_, [&](const auto& e) { return e.second <= now; });
  std::erase_if(blob_window_, [&](const auto& e) { return e.second + std::chrono::seconds(1) <= now; });
  // The 1 is the action in hand, which is in neither the queue nor the heap.
  set_backlog(actions_.size() + 1 + deferred_.size());

  Duration defer_by{};
  const Gate g = gate(queued, now, defer_by);
  if (g == Gate::Refused) co_return;
  if (g == Gate::Defer) {
    defer(std::move(queued), attempts, defer_by, now);
    co_return;
  }

  std::shared_ptr<ActionDispatcher> dispatcher = parts_.dispatcher;
  // The dispatcher takes its argument over, and `queued` is still needed for the record, the undo
  // and a retry.
  ExecutorAction copy = queued.action;
  asio::awaitable<Result<void, DispatchError>> dispatching = dispatcher->dispatch(std::move(copy));
  Result<void, DispatchError> dispatched = co_await std::move(dispatching);
  if (dispatched.ok()) {
    parts_.counters->dispatched.fetch_add(1);
    report(record({ExecutorOutcomeKind::Dispatched, {}, std::nullopt}, queued), "dispatched");
    co_return;
  }
  DispatchError e = std::move(dispatched).error();
  // Without this, a retry after 1 s would meet the 60 s cooldown its own first try had set, be
  // deferred, and spend another attempt.
  undo_gate(queued);
  sample_backlog();
  if (!e.retry_after) {
    fail(queued, std::move(e.message), "failed");
    co_return;
  }
  const uint32_t n = next_attempt(attempts);
  if (n > config_.max_defer_count) {
    fail(queued, "dispatch retry budget exhausted after " + std::to_string(n) + " attempts", "failed_retry_budget");
    co_return;
  }
  parts_.counters->retried.fetch_add(1);
  // Recorded as Failed with a delay in `ms`, which tells it from a final failure. It must run
  // before `queued` is moved into the heap.
  report(record({ExecutorOutcomeKind::Failed, e.message, whole_ms(*e.retry_after)}, queued), "failed_retry");
  // Read again because the dispatch may have taken time; the delay counts from its end.
  const Instant t = clock_.now();
  deferred_.push(Deferred{std::move(queued), add_or_now(t, *e.retry_after), n});
}

asio::awaitable<void> RedoZuExecutor::run() {
  // The first tick fires at once; a late tick shifts the schedule.
  Instant next_tick = clock_.now();
  for (;;) {
    Instant wake = next_tick;
    if (!deferred_.empty()) wake = std::min(wake, deferred_.top().due);
    asio::awaitable<std::optional<QueuedAction>> next_action = actions_.recv();
    // Two layers: an empty `got` means the wake time came first, while a `got` holding nullopt
    // means the queue has closed.
    auto got = co_await with_deadline(clock_, std::optional<Instant>(wake), std::move(next_action));
    if (got) {
      std::optional<QueuedAction> action = std::move(*got);
      if (!action) co_return;  // closed and drained; deferred actions are dropped
      asio::awaitable<void> handling = handle(std::move(*action), 0);
      co_await std::move(handling);
      continue;
    }
    const Instant now = clock_.now();
    // Due actions go before the tick, which stays overdue and is picked up on a later pass.
    if (auto due = take_due(now)) {
      asio::awaitable<void> handling = handle(std::move(due->first), due->second);
      co_await std::move(handling);
      continue;
    }
    if (next_tick <= now) {
      sample_backlog();
      next_tick = saturating_add(next_tick, kExecutorTickInterval);
      // With 100 ms ticks, one due at 100 but run at 350 would next be due at 200, already past,
      // so it moves to 450.
      if (next_tick <= now) next_tick = saturating_add(now, kExecutorTickInterval);
    }
  }
}

}  // namespace zev
