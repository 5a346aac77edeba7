// The open segment files (`dat`, `idx`, `ts`) of a persistent Hulvo file:
// appends with per-file rollback, poisoning when a rollback fails, flush
// accounting and the full flush. Shared by the file and its flush task.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/hulvo/error.h"
#include "core/hulvo/index_entry.h"
#include "core/hulvo/wake_signal.h"
#include "platform/file_lock.h"
#include "platform/file_ops.h"
#include "platform/result.h"

namespace zev {

enum class SegmentFile : uint8_t { Dat = 0, Idx = 1, Ts = 2 };
std::string_view segment_file_name(SegmentFile f);

inline constexpr std::string_view kPoisonedText =
    "hulvo segment is poisoned (partial-write rollback could not restore on-disk state to match "
    "in-memory); close and re-open the channel to recover";

// "v" and the generation in ten zero-padded digits.
std::string generation_dir_name(uint32_t gen);

// One entry for append_entries_at: heap entries carry their payload, inline
// entries carry theirs in the record.
struct SegmentWrite {
  IndexEntry entry;
  ByteSpan payload;
};

class DiskSegment {
 public:
  // The three files of a generation, opened for reading and appending, and a
  // duplicate of each for flushing.
  struct Handles {
    std::array<UniqueFd, 3> write;  // by SegmentFile
    std::array<UniqueFd, 3> flush;
    std::array<uint64_t, 3> length{};
  };

  // Opens (creating when missing) dat, idx and ts of generation `gen`.
  static SysResult<Handles> open_handles(FileOps& ops, const std::string& gen_dir);

  // `lock` is the channel directory's lock, held for as long as the segment
  // lives or until release_lock.
  DiskSegment(FileOps& ops, std::string channel_dir, uint32_t gen, Handles handles,
              uint64_t every_n, uint64_t every_bytes, FileLock lock = {});
  DiskSegment(const DiskSegment&) = delete;
  DiskSegment& operator=(const DiskSegment&) = delete;

  // Writes one heap entry (dat, idx, ts in that order), rolling back on
  // failure, then applies the flush accounting. Caller holds the file's state
  // lock.
  Status<HulvoError> write_entry(ByteSpan payload, const IndexEntry& entry, uint64_t ts);
  // One write per file for the whole batch.
  Status<HulvoError> append_entries_at(std::span<const SegmentWrite> entries,
                                       std::span<const uint64_t> timestamps);
  // The same for heap entries whose payloads lie back to back in `dat` (as
  // the file's buffer holds them), all stamped `ts`: no copy of the payloads.
  Status<HulvoError> append_run(ByteSpan dat, std::span<const IndexEntry> entries, uint64_t ts);
  // Truncates one file back; poisons the segment when it cannot.
  void rollback_file(SegmentFile f, uint64_t len);
  // Flush accounting for `entries` entries of `bytes` accounted bytes.
  void account(uint64_t entries, uint64_t bytes);
  // dat, idx, ts pushed to stable storage under their flush locks. Once a
  // background flush has failed, every later full flush reports that failure:
  // Linux tells only the one fsync that met the error, so a later success
  // says nothing about the bytes that were lost.
  Status<HulvoError> full_flush();
  // The flush task's flush: a failure is latched into the segment, which
  // from then on refuses appends and compaction.
  Status<HulvoError> background_flush();
  // The number after the last entry written, and after the last entry a
  // successful full flush covered (each only rises). A flush covers what
  // was written when it started.
  uint64_t written_next() const { return written_next_.load(std::memory_order_acquire); }
  uint64_t durable_next() const { return durable_next_.load(std::memory_order_acquire); }
  // Everything below `next` is written and on stable storage (what open
  // recovered, what a compaction wrote and flushed).
  void mark_durable(uint64_t next);
  // The first background flush failure, if any.
  std::optional<HulvoError> latched_flush_error() const;
  // Latches a failure that makes written entries uncertain on disk, as a
  // failed background flush does (the first one is kept).
  void latch_flush_error(HulvoError e);

  // Compaction's switch: under all six locks runs `commit` (the manifest
  // write); on success puts `next` in place of the open handles.
  SysStatus switch_generation(uint32_t next_gen, Handles next, const std::function<SysStatus()>& commit);

  // Lets another store or process open the channel (the file is closed or
  // released; this segment no longer changes the directory).
  void release_lock();
  bool holds_lock() const;

  const std::string& channel_dir() const { return channel_dir_; }
  std::string generation_dir() const;
  std::string file_path(SegmentFile f) const;
  uint32_t generation() const { return generation_.load(std::memory_order_acquire); }
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  uint64_t length(SegmentFile f) const { return lengths_[idx(f)].load(std::memory_order_acquire); }
  uint64_t entry_counter() const { return entry_counter_.load(std::memory_order_acquire); }
  uint64_t byte_counter() const { return byte_counter_.load(std::memory_order_acquire); }
  uint64_t every_n() const { return every_n_; }
  uint64_t every_bytes() const { return every_bytes_; }
  WakeSignal& flush_signal() { return *flush_signal_; }
  const std::shared_ptr<WakeSignal>& flush_signal_ptr() const { return flush_signal_; }
  FileOps& ops() const { return ops_; }

 private:
  static size_t idx(SegmentFile f) { return static_cast<size_t>(f); }
  // Writes `data` to `f` under its write lock; on failure rolls `f` back to
  // its length before the write and returns the error. `before` receives
  // that length.
  Status<HulvoError> write_one(SegmentFile f, ByteSpan data, uint64_t& before);
  void poison();
  void note_written(uint64_t next);
  // Writes the three buffers of a batch (dat may be empty), rolling all back
  // on failure, then accounts for them.
  Status<HulvoError> write_batch(ByteSpan dat, ByteSpan idx, ByteSpan ts, uint64_t entries, uint64_t next);
  // Refusal of a write or compaction while poisoned or latched.
  std::optional<HulvoError> write_refusal() const;

  FileOps& ops_;
  const std::string channel_dir_;
  std::shared_ptr<WakeSignal> flush_signal_;
  std::array<UniqueFd, 3> write_fd_;
  std::array<std::mutex, 3> write_mu_;
  std::array<UniqueFd, 3> flush_fd_;
  std::array<std::mutex, 3> flush_mu_;
  std::array<std::atomic<uint64_t>, 3> lengths_;
  const uint64_t every_n_;
  const uint64_t every_bytes_;
  std::atomic<uint64_t> entry_counter_{0};
  std::atomic<uint64_t> byte_counter_{0};
  std::atomic<uint64_t> written_next_{0};
  std::atomic<uint64_t> durable_next_{0};
  std::atomic<uint32_t> generation_;
  std::atomic<bool> poisoned_{false};
  std::atomic<bool> latch_set_{false};  // lets appends skip latch_mu_
  mutable std::mutex latch_mu_;
  std::optional<HulvoError> latched_;
  mutable std::mutex lock_mu_;
  FileLock lock_;
};

}  // namespace zev
