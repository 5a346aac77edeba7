// A fold: entries keyed by FoldKey, one wheel node per entry, the keys of
// each publisher, statistics, observer and change notifier. Every writer
// takes the core lock and then the companion lock, both exclusively; the
// expiry peek takes the core lock shared only. Nothing suspends under them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>

#include "core/capabilities/fold_wheel.h"
#include "platform/clock.h"
#include "platform/runtime_fwd.h"
#include "platform/shutdown_signal.h"
#include "platform/task.h"
#include "platform/watch_cell.h"

namespace zev {

// What one publisher may hold in any fold; a peer cannot make this node
// spend more.
inline constexpr uint64_t kMaxKeysPerPublisher = 64;

template <class Entry>
struct FoldState {
  FoldState(Instant epoch, uint64_t limit) : wheel(epoch), entry_limit(limit) {}
  FoldState(const FoldState&) = delete;
  FoldState& operator=(const FoldState&) = delete;

  std::unordered_map<FoldKey, Entry, FoldKeyHash> entries;
  FoldWheel wheel;
  uint64_t entry_limit;
  uint64_t change_counter = 0;
  PublisherIndex publishers{change_counter};
};

// What an expiry pass did.
struct ExpiryPass {
  uint64_t removed = 0;
  uint64_t visited = 0;
  uint64_t batches = 0;
};

class Fold {
 public:
  Fold(Clock& clock, uint16_t kind, std::string_view label);
  virtual ~Fold();
  Fold(const Fold&) = delete;
  Fold& operator=(const Fold&) = delete;

  uint16_t kind() const { return kind_; }
  std::string_view label() const { return label_; }
  uint64_t id() const { return id_; }
  Clock& clock() const { return *clock_; }
  FoldStats& stats() const { return stats_; }
  FoldObserverSlot& observer() const { return observer_; }
  // Raised by one on every change; waiters wake.
  WatchCell<uint64_t>& changes() const { return changes_; }
  void send_change() const {
    changes_.modify([](uint64_t& v) { ++v; });
  }

  // One expiry pass at `now` (peek shared, then batches of at most 1024).
  virtual ExpiryPass expire(Instant now) = 0;

  // The fold's expiry task, cancelled when the fold goes.
  void set_expiry_task(JoinHandle<void> task) { expiry_ = std::move(task); }

 protected:
  mutable std::shared_mutex core_mu_;
  mutable std::shared_mutex companion_mu_;

  // The pass shared by every fold: `remove` finishes one expired entry
  // (index, interner) and `after_batch` runs before the locks are released.
  template <class Entry, class Remove, class AfterBatch>
  ExpiryPass expire_pass(FoldState<Entry>& st, Instant now, Remove&& remove, AfterBatch&& after_batch);

 private:
  Clock* clock_;
  uint16_t kind_;
  std::string_view label_;
  uint64_t id_;
  mutable FoldStats stats_;
  mutable FoldObserverSlot observer_;
  mutable WatchCell<uint64_t> changes_{0};
  JoinHandle<void> expiry_;
};

template <class Entry, class Remove, class AfterBatch>
ExpiryPass Fold::expire_pass(FoldState<Entry>& st, Instant now, Remove&& remove,
                             AfterBatch&& after_batch) {
  ExpiryPass pass;
  {
    std::shared_lock peek(core_mu_);
    FoldWheel::Peek p = st.wheel.has_due(now);
    pass.visited = p.visited;
    if (!p.due) {
      stats_.expiry_passes.fetch_add(1, std::memory_order_relaxed);
      stats_.entries_visited.fetch_add(pass.visited, std::memory_order_relaxed);
      return pass;
    }
  }
  for (;;) {
    std::unique_lock core(core_mu_);
    std::unique_lock companion(companion_mu_);
    FoldWheel::Batch batch = st.wheel.collect_due(now);
    pass.visited += batch.visited;
    ++pass.batches;
    for (const FoldKey& key : batch.keys) {
      auto it = st.entries.find(key);
      if (it == st.entries.end()) continue;
      st.publishers.forget(it->second.publisher, key);
      remove(key, it->second);
      st.entries.erase(it);
      stats_.expired.fetch_add(1, std::memory_order_relaxed);
      stats_.live.fetch_sub(1, std::memory_order_relaxed);
      ++pass.removed;
    }
    after_batch();
    if (batch.complete) break;
  }
  stats_.expiry_passes.fetch_add(1, std::memory_order_relaxed);
  stats_.entries_visited.fetch_add(pass.visited, std::memory_order_relaxed);
  if (pass.removed > 0) send_change();
  return pass;
}

// The fold's expiry task: a pass every `period` of `timer`, the first at
// once, each at the fold's own clock's now; it ends when the fold is gone
// or `stop` (when given) is signalled.
asio::awaitable<void> run_fold_expiry(std::weak_ptr<Fold> fold, Clock& timer, Duration period,
                                      std::shared_ptr<ShutdownSignal> stop);
inline constexpr Duration kFoldExpiryPeriod = std::chrono::milliseconds(500);
// Spawns the task on `rt` and hands its handle to the fold.
void start_fold_expiry(const std::shared_ptr<Fold>& fold, Runtime& rt, Clock& timer,
                       std::shared_ptr<ShutdownSignal> stop);

}  // namespace zev
