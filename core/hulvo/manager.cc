/*
 * Keeps the table of files by name, with the store's settings, in one state object that copies of
 * a Hulvo share. The setters write that state without a lock, so they must not race with its use;
 * the replication wiring is swapped under its own mutex. Releasing a file flushes it first, then
 * closes and removes it under the table's lock.
 */
#include "core/hulvo/manager.h"

#include <atomic>

#include "core/hulvo/segment.h"
#include "platform/coarse_clock.h"
#include "platform/random.h"

namespace zev {

namespace hulvo_detail {
// Calling an empty std::function would throw, hence the fallback.
uint64_t StoreState::now_ns() const { return wall_clock ? wall_clock() : wall_now_ns(); }
}  // namespace hulvo_detail

Hulvo::Hulvo() : state_(std::make_shared<hulvo_detail::StoreState>()) {
  constexpr const char* kFatal = "FATAL: hulvo: random source failed ({}); refusing predictable store identity";
  state_->id1 = random_u64(kFatal);
  state_->id2 = random_u64(kFatal);
  state_->ops = &default_file_ops();
  state_->wall_clock = [] { return wall_now_ns(); };
}

Hulvo& Hulvo::with_persistent_dir(std::string path) {
  state_->persistent_dir = std::move(path);
  return *this;
}

Hulvo& Hulvo::with_identity(uint64_t word1, uint64_t word2) {
  state_->id1 = word1;
  state_->id2 = word2;
  return *this;
}

Hulvo& Hulvo::with_authorization(std::shared_ptr<const ChannelAuthSet> set) {
  state_->authorization = std::move(set);
  return *this;
}

Hulvo& Hulvo::with_file_ops(FileOps& ops) {
  state_->ops = &ops;
  return *this;
}

Hulvo& Hulvo::with_wall_clock(WallClockFn clock) {
  state_->wall_clock = std::move(clock);
  return *this;
}

Hulvo& Hulvo::with_runtime(Runtime& runtime) {
  state_->runtime = &runtime;
  return *this;
}

Hulvo& Hulvo::with_clock(Clock& clock) {
  state_->clock = &clock;
  return *this;
}

void Hulvo::enable_replication(std::shared_ptr<ReplicationWiring> wiring) {
  // Outlives the lock below, so if this was the last reference, the old wiring is destroyed with
  // wiring_mu already released.
  std::shared_ptr<ReplicationWiring> old;
  {
    std::lock_guard lock(state_->wiring_mu);
    old = std::exchange(state_->wiring, std::move(wiring));
  }
}

std::shared_ptr<ReplicationWiring> Hulvo::replication_wiring() const { return state_->current_wiring(); }

const std::optional<std::string>& Hulvo::persistent_dir() const { return state_->persistent_dir; }

std::pair<uint64_t, uint64_t> Hulvo::identity() const { return {state_->id1, state_->id2}; }

std::vector<HulvoFile> Hulvo::all_files() const {
  std::vector<HulvoFile> out;
  state_->files.for_each([&](const std::string&, const std::optional<HulvoFile>& f) {
    if (f) out.push_back(*f);
  });
  return out;
}

std::optional<HulvoFile> Hulvo::find(std::string_view name) const {
  auto slot = state_->files.get(std::string(name));
  if (!slot || !*slot) return std::nullopt;
  return **slot;
}

Result<bool, HulvoError> Hulvo::release(const HulvoFile& file) {
  const std::shared_ptr<DiskSegment> disk = file.disk();
  if (!disk) {
    return err(HulvoError::channel("release of '" + file.name() + "': a memory-only file's content is the table's"));
  }
  const auto latched = [&](HulvoError e) {
    disk->latch_flush_error(e);
    return e;
  };
  // The flush that costs runs outside the table's lock; close's own flush
  // then finds nothing new.
  if (!file.is_closed()) {
    if (auto f = disk->full_flush(); !f.ok()) return err(latched(std::move(f).error()));
  }
  // Both keep these values when no slot matches, which makes a file already gone return true. A
  // third handle gives a count of 3, sets busy and returns false.
  bool busy = false;
  Status<HulvoError> closed;
  state_->files.remove_if(file.name(), [&](std::optional<HulvoFile>& slot) {
    // The name may by now belong to a different file, which must stay.
    if (!slot || !slot->same_file(file)) return false;
    // The table's handle and the caller's: while the lock is held nobody can
    // take another, so nobody is appending to it or reading it.
    if (file.handle_count() > 2) {
      busy = true;
      return false;
    }
    // Makes what other threads wrote before dropping their handles visible to the close.
    std::atomic_thread_fence(std::memory_order_acquire);
    closed = slot->close();
    // A failed close keeps the slot; its error is latched below, after the table's lock is
    // released.
    return closed.ok();
  });
  if (!closed.ok()) return err(latched(std::move(closed).error()));
  return !busy;
}

}  // namespace zev
