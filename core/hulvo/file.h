// One channel's append-only log on this node: dense sequence numbers, all
// retained payloads in one in-memory buffer, and, when persistent, the
// segment files of its live generation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/hulvo/channel_id.h"
#include "core/hulvo/config.h"
#include "core/hulvo/error.h"
#include "core/hulvo/event.h"
#include "core/hulvo/segment.h"
#include "core/hulvo/sync_chunk.h"
#include "core/hulvo/tail.h"
#include "platform/result.h"

namespace zev {

class Hulvo;

inline constexpr uint64_t kLiveSegmentCap = 0xC000'0000ull;

namespace hulvo_detail {
struct FileState;
}

class HulvoFile {
 public:
  // Opens (or returns the already open) file of `name` in `store`. Blocks on
  // disk recovery for a persistent configuration.
  static Result<HulvoFile, HulvoError> open(const Hulvo& store, std::string_view name,
                                            HulvoFileConfig config);

  // The sequence number the next entry receives.
  uint64_t state_u64() const;
  // The number of retained index entries.
  uint64_t len() const;
  // The first retained sequence number (0 when nothing is retained).
  uint64_t first_retained_seq() const;

  Result<uint64_t, HulvoError> append(ByteSpan payload);
  // Appends every payload or none, only while `expected` is the next number;
  // returns the first number given, or nullopt for an empty list.
  Result<std::optional<uint64_t>, HulvoError> append_batch(uint64_t expected,
                                                           std::span<const HulvoBytes> payloads);
  // Checks a chunk from the leader and appends it; returns the new next
  // number. A failed flush after the append is latched into the segment,
  // not reported here. With ChunkFlush::Later nothing is flushed beyond the
  // file's policy: the caller runs flush_applied and reports no more than
  // held_tail.
  Result<uint64_t, CatchupError> apply_sync_chunk(const ChannelId& expected, const CatchupChunk& chunk,
                                                  ChunkFlush flush = ChunkFlush::Now);
  // The flush behind applied chunks, as the file's policy has it: a policy
  // with a flush task leaves them to it, as it does local appends (this
  // only reports a latched failure); without one (`Never`) they are flushed
  // here, once. A failure is latched into the segment (the entries stay, the
  // next apply is refused) and returned.
  Status<HulvoError> flush_applied();
  // The next number past the entries this node may report as held: every
  // written one for a memory-only file and under a policy without flushes
  // (a replica flushes those with flush_applied before it reports them);
  // under a policy with flushes only those a successful full flush covered
  // (or open found); after a failed flush never one written since.
  uint64_t held_tail() const;

  // The replication leader's wake for requests it holds until entries
  // arrive: `wake` runs once per arming, on the appending thread under the
  // file's lock (so it must not use the file), after the first append that
  // takes the next number past `past`. Arming fails when the file is already
  // past it.
  void set_append_wake(std::function<void()> wake);
  bool arm_append_wake(uint64_t past);

  // The retained entries with start <= seq < end, in order.
  std::vector<HulvoEvent> read_range(uint64_t start, uint64_t end) const;
  // Retained entries from `from` on, then every new one.
  TailReceiver tail(uint64_t from) const;
  // The leader's read for a replica's catch-up request.
  ChunkReply sync_chunk(const ChunkRequest& request, const ChannelId& served) const;

  // Refuses further appends and tails, ends the tails, stops the flush task
  // and makes everything written durable. Idempotent.
  Status<HulvoError> close();
  // Pushes the segment files to stable storage now (nothing for memory-only).
  Status<HulvoError> full_flush() const;

  // Applies the retention settings now; never fails towards the caller.
  void sweep_retention();
  // Moves the file forward to `target`, dropping every entry below it (a
  // persistent file through a new generation).
  Status<HulvoError> skip_to(uint64_t target);

  const std::string& name() const;
  const HulvoFileConfig& config() const;
  bool is_closed() const;
  // The segment of a persistent file (null for memory-only).
  std::shared_ptr<DiskSegment> disk() const;
  // Bytes held in the live segment, and its reserved capacity.
  uint64_t live_bytes() const;
  uint64_t live_capacity() const;
  // Timestamps of the retained entries, in index order.
  std::vector<uint64_t> timestamps() const;
  bool same_file(const HulvoFile& other) const { return state_ == other.state_; }
  // Handles to this file, the store table's included. Exact only while no
  // other thread can copy one (under the table's lock, say).
  long handle_count() const { return state_.use_count(); }

  explicit HulvoFile(std::shared_ptr<hulvo_detail::FileState> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<hulvo_detail::FileState> state_;
};

}  // namespace zev
