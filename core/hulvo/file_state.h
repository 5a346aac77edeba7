// The shared state behind HulvoFile handles (internal to the store).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/hulvo/config.h"
#include "core/hulvo/event.h"
#include "core/hulvo/file.h"
#include "core/hulvo/index_entry.h"
#include "core/hulvo/live_buffer.h"
#include "core/hulvo/manager.h"
#include "core/hulvo/page_pool.h"
#include "core/hulvo/segment.h"
#include "core/hulvo/tail.h"
#include "platform/runtime_fwd.h"

namespace zev::hulvo_detail {

struct Subscriber {
  TailSender sender;
  uint64_t from = 0;
};

struct FileState {
  FileState(HulvoFileConfig c, std::string n, WallClockFn clock)
      : config(std::move(c)), name(std::move(n)), wall_clock(std::move(clock)) {}
  ~FileState();

  const HulvoFileConfig config;
  const std::string name;
  std::atomic<uint64_t> next_seq{0};
  mutable std::mutex mu;  // the state lock

  // The live segment. Frozen while any reader holds a slice of it (the
  // pointer is shared), writable when this is the only reference.
  mutable std::shared_ptr<LiveBuffer> segment = std::make_shared<LiveBuffer>();
  uint64_t base_offset = 0;
  std::vector<IndexEntry, PoolAllocator<IndexEntry>> index;
  std::vector<uint64_t, PoolAllocator<uint64_t>> timestamps;
  std::vector<Subscriber> subscribers;

  // Runs once after the first append that takes next_seq past
  // `wake_past`, once armed (under `mu`); the replication leader's parked
  // requests wait on it.
  bool wake_armed = false;
  uint64_t wake_past = 0;
  std::function<void()> wake;
  // Under `mu`, after an append.
  void appended() {
    if (wake_armed && next_seq.load(std::memory_order_relaxed) > wake_past) {
      wake_armed = false;
      if (wake) wake();
    }
  }

  std::shared_ptr<DiskSegment> disk;
  std::shared_ptr<ShutdownSignal> stop;  // of the flush task, when there is one
  std::atomic<bool> closed{false};
  const WallClockFn wall_clock;

  uint64_t now_ns() const { return wall_clock(); }
  // Under `mu`: makes the segment writable with room for `more` bytes.
  void thaw(size_t more);
  // Under `mu`: the event of an entry, or nothing when its payload left
  // memory or fails its check.
  std::optional<HulvoEvent> materialize(const IndexEntry& e) const;
  // Under `mu`: offers a new event to every subscriber.
  void offer(const HulvoEvent& ev);
  // Under `mu`: index position of the first entry with seq >= s.
  size_t lower_bound(uint64_t s) const;
  // Under `mu`: the new base when the first k entries go.
  uint64_t new_base(size_t k) const;
  // Under `mu`: drops the first k entries (rebasing offsets for persistent
  // files after compaction).
  void trim_front(size_t k, uint64_t base, bool rebase);
  // Under `mu`: the disk half of a sweep.
  // `first_seq`: the number the new generation starts from (its first
  // entry's, or the next append's when it keeps none).
  Status<HulvoError> compact_to(size_t k, uint64_t base, uint64_t first_seq);
};

}  // namespace zev::hulvo_detail
