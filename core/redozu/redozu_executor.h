// The supervisor's executor: takes actions from the bounded action queue and
// applies them one at a time through a dispatcher. Per-kind gates (daemon
// backoff, per-chain cooldown, pull spacing, a one-second window for blob
// migrations) defer or refuse an action; one attempt budget covers deferrals
// and retries together; a saturation flag follows the backlog between two
// watermarks. Every outcome but a deferral goes to the executor chain; final
// failures and gatings also go to the failure ring.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <vector>

#include "core/redozu/audit_chain.h"
#include "core/redozu/executor_action.h"
#include "core/redozu/redozu_handle.h"
#include "platform/channel.h"
#include "platform/clock.h"
#include "platform/result.h"

namespace zev {

// Between two executor ticks.
inline constexpr Duration kExecutorTickInterval = std::chrono::milliseconds(100);
// How long a migrate_blob waits when its window is full.
inline constexpr Duration kBlobWindowRetry = std::chrono::milliseconds(100);

struct DispatchError {
  std::string message;
  std::optional<Duration> retry_after;  // absent: the failure is final
};

class ActionDispatcher {
 public:
  virtual ~ActionDispatcher() = default;
  virtual asio::awaitable<Result<void, DispatchError>> dispatch(ExecutorAction action) = 0;
};

// The in-process dispatcher's last step: keeps what it was given, or hands
// back one primed failure instead.
class RecordingDispatcher final : public ActionDispatcher {
 public:
  asio::awaitable<Result<void, DispatchError>> dispatch(ExecutorAction action) override;
  // The next dispatch returns `e` and drops its action.
  void prime(DispatchError e);
  std::vector<ExecutorAction> emitted() const;

 private:
  mutable std::mutex emitted_mu_;
  std::vector<ExecutorAction> emitted_;
  std::mutex primed_mu_;
  std::optional<DispatchError> primed_;
};

struct ExecutorCounters {
  std::atomic<uint64_t> dispatched{0};
  std::atomic<uint64_t> failed{0};  // "failed", "failed_defer_budget", "failed_retry_budget"
  std::atomic<uint64_t> deferred{0};
  std::atomic<uint64_t> gated{0};
  std::atomic<uint64_t> retried{0};
  std::atomic<uint64_t> saturation_entered{0};
  std::atomic<uint64_t> saturation_cleared{0};
  std::atomic<uint64_t> chain_append_failures{0};
};

enum class ExecutorOutcomeKind : uint8_t { Dispatched, Failed, Gated };

struct ExecutorOutcome {
  ExecutorOutcomeKind kind = ExecutorOutcomeKind::Dispatched;
  std::string text;              // Failed: the message; Gated: the reason
  std::optional<uint64_t> ms;    // Failed: retry_in_ms; Gated: for_ms
  bool operator==(const ExecutorOutcome&) const = default;
};

struct ExecutorChainRecord {
  ExecutorOutcome outcome;
  std::string action_kind;
  uint64_t action_id = 0;
  uint64_t recorded_at_ms = 0;
};

class ExecutorChain {
 public:
  virtual ~ExecutorChain() = default;
  // An error is the sink's own words.
  virtual Status<std::string> append(const ExecutorChainRecord& record) = 0;
};

// The command line's sink: keeps nothing, a temporary supervisor writes
// nothing to disk.
class AcceptingExecutorChain final : public ExecutorChain {
 public:
  Status<std::string> append(const ExecutorChainRecord&) override { return {}; }
};

// What the executor is built with besides its settings and queue.
struct ExecutorParts {
  std::shared_ptr<ActionDispatcher> dispatcher = std::make_shared<RecordingDispatcher>();
  std::shared_ptr<FailureRing> failure_ring = std::make_shared<FailureRing>();
  std::shared_ptr<FailureChain> failure_chain;  // absent: failures stay in the ring
  std::shared_ptr<ExecutorCounters> counters = std::make_shared<ExecutorCounters>();
  std::shared_ptr<ExecutorChain> chain = std::make_shared<AcceptingExecutorChain>();
};

class RedoZuExecutor {
 public:
  RedoZuExecutor(RedoZuConfig config, BoundedReceiver<QueuedAction> actions, ExecutorParts parts, Clock& clock);

  // The task body: ends when the queue is closed and drained; deferred
  // actions still waiting are dropped without records.
  asio::awaitable<void> run();
  // One action with its attempts so far.
  asio::awaitable<void> handle(QueuedAction queued, uint32_t attempts);
  // Takes the earliest deferred action once it is due at `now`, with its
  // attempts so far.
  std::optional<std::pair<QueuedAction, uint32_t>> take_due(Instant now);
  // The interval tick's step: backlog from the queue and the heap.
  void sample_backlog();

  // Holds a daemon's start, stop and backoff actions until `until`. Nothing
  // in the supervisor itself holds daemons.
  void hold_daemon(const DaemonRef& daemon, Instant until) { daemon_backoff_[daemon] = until; }

  bool saturated() const { return saturated_; }
  uint64_t backlog() const { return backlog_; }
  size_t deferred_count() const { return deferred_.size(); }
  std::optional<Instant> next_due() const;
  const ExecutorCounters& counters() const { return *parts_.counters; }

 private:
  struct Deferred {
    QueuedAction queued;
    Instant due{};
    uint32_t attempts = 0;
  };
  struct LaterDue {
    bool operator()(const Deferred& a, const Deferred& b) const { return a.due > b.due; }
  };

  void set_backlog(uint64_t backlog);
  void report(const ExecutorChainRecord& record, const char* label);
  void fail(const QueuedAction& q, std::string reason, const char* label);
  void defer(QueuedAction q, uint32_t attempts, Duration by, Instant now);
  // The gate of `q`'s kind: Pass lets it through with its bookkeeping done,
  // Defer sets `defer_by`, Refused (a held daemon) is recorded here.
  enum class Gate : uint8_t { Pass, Defer, Refused };
  Gate gate(const QueuedAction& q, Instant now, Duration& defer_by);
  void undo_gate(const QueuedAction& q);
  ExecutorChainRecord record(ExecutorOutcome outcome, const QueuedAction& q) const;

  RedoZuConfig config_;
  BoundedReceiver<QueuedAction> actions_;
  ExecutorParts parts_;
  Clock& clock_;
  std::map<DaemonRef, Instant> daemon_backoff_;
  std::map<uint64_t, Instant> replica_cooldown_;
  std::optional<std::pair<Instant, uint64_t>> last_pull_;
  std::vector<std::pair<uint64_t, Instant>> blob_window_;
  std::priority_queue<Deferred, std::vector<Deferred>, LaterDue> deferred_;
  uint64_t backlog_ = 0;
  bool saturated_ = false;
};

}  // namespace zev
