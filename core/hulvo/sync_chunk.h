// The records a leader's chunk read produces and a replica's chunk apply
// consumes: the file-level half of catch-up.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/hulvo/channel_id.h"
#include "core/hulvo/event.h"

namespace zev {

enum class SyncClass : uint8_t { Normal = 0, Background = 1, Overdraft = 2 };
enum class NackReason : uint8_t { NotLeader = 1, BadRange = 2, Backpressure = 3, ChannelClosed = 4 };

inline constexpr uint64_t kChunkHardCeiling = 64ull << 20;
inline constexpr uint64_t kBackgroundChunkBudget = 4ull << 20;
inline constexpr uint64_t kChunkEntryOverhead = 12;

struct ChunkRequest {
  ChannelId channel;
  uint64_t since_seq = 0;
  uint64_t request_id = 0;
  uint32_t max_bytes = 0;
  SyncClass sync_class = SyncClass::Normal;
};

struct ChunkEntry {
  uint64_t seq = 0;
  HulvoBytes payload;
};

struct ChunkAnswer {
  std::vector<ChunkEntry> entries;
  ChannelId channel;
  uint64_t first_seq = 0;
  uint64_t leader_first_retained_seq = 0;
  uint64_t request_id = 0;
};

struct ChunkRefusal {
  std::string detail;
  NackReason reason = NackReason::BadRange;
  uint64_t leader_first_retained_seq = 0;
};

using ChunkReply = std::variant<ChunkAnswer, ChunkRefusal>;

// When a chunk apply pushes a persistent file to stable storage: after each
// chunk, or once for a run of chunks (the caller flushes before it reports
// the entries as held).
enum class ChunkFlush : uint8_t { Now, Later };

struct CatchupChunk {
  ChannelId channel;
  uint64_t first_seq = 0;
  uint64_t leader_first_retained_seq = 0;
  std::vector<ChunkEntry> entries;
};

struct CatchupError {
  enum class Kind : uint8_t {
    ChannelMismatch,
    NonMonotonic,
    FirstSeqMismatch,
    StaleChunk,
    GapBeforeChunk,
    AppendFailed,
  };
  Kind kind = Kind::AppendFailed;
  ChannelId got, expected;         // ChannelMismatch
  uint64_t a = 0, b = 0;           // index | declared,observed | first_seq,local_next
  bool divergence_suspected = false;
  std::string text;                // AppendFailed

  static CatchupError channel_mismatch(ChannelId got, ChannelId expected);
  static CatchupError non_monotonic(uint64_t index);
  static CatchupError first_seq_mismatch(uint64_t declared, uint64_t observed);
  static CatchupError stale_chunk(uint64_t first_seq, uint64_t local_next);
  static CatchupError gap_before_chunk(uint64_t first_seq, uint64_t local_next, bool divergence);
  static CatchupError append_failed(std::string text);

  // "StaleChunk { first_seq: 3, local_next: 5 }", `AppendFailed("...")`.
  std::string debug() const;
};

}  // namespace zev
