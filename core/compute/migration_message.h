// The ten daemon migration messages of subprotocol 0x0500, one per event:
// their byte layouts, the decoder's checks (in order, with their texts), the
// failure reasons and the phase names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/redozu/migration_phase.h"
#include "platform/bytes.h"
#include "platform/result.h"
#include "wire/shared_bytes.h"

namespace zev {

inline constexpr uint16_t kMigrationSubprotocol = 0x0500;
inline constexpr size_t kMaxSnapshotChunkSize = 7000;
inline constexpr uint32_t kMaxTotalChunks = 700000;
inline constexpr size_t kMaxBufferedEventPayload = 7000;
inline constexpr uint32_t kMaxBufferedEvents = 1000000;
inline constexpr size_t kMinBufferedEventSize = 44;

// offset size field (little-endian)
//      0    8 origin_hash
//      8    8 horizon_encoded
//     16    8 sequence
//     24    8 parent_hash
struct CausalLink {
  uint64_t origin_hash = 0;
  uint64_t horizon_encoded = 0;
  uint64_t sequence = 0;
  uint64_t parent_hash = 0;
  friend bool operator==(const CausalLink&, const CausalLink&) = default;
};

// offset size field (little-endian)
//      0   32 link (CausalLink)
//     32    4 payload length (at most 7000)
//     36    n payload
//   36+n    8 timestamp_ns
struct BufferedEvent {
  CausalLink link;
  SharedBytes payload;
  uint64_t timestamp_ns = 0;
  bool operator==(const BufferedEvent& o) const;
};

// Code u16 after the origin; codes 3 and 5 carry a u16-prefixed message,
// code 6 one `attempts` byte.
struct MigrationFailureReason {
  enum class Kind : uint16_t {
    NotReady,
    NoFactory,
    NoComputeRuntime,
    StateFailed,
    AlreadyMigrating,
    IdentityTransportFailed,
    NotReadyTimeout,
  };
  Kind kind = Kind::NotReady;
  std::string message;   // StateFailed, IdentityTransportFailed
  uint8_t attempts = 0;  // NotReadyTimeout

  // "target runtime not ready yet", "state failed: {}", ...
  std::string display() const;
  friend bool operator==(const MigrationFailureReason&, const MigrationFailureReason&) = default;
};

// Byte 0 the tag, bytes 1..9 the daemon's origin (little-endian u64); the
// fields after that per kind:
//   0 TakeSnapshot     9: target u64
//   1 SnapshotReady    9: seq_through u64, 17: chunk_index u32, 21: total_chunks u32,
//                      25: chunk length u32, 29: chunk bytes
//   2 RestoreComplete  9: seq_through u64
//   3 ReplayComplete   9: replayed_seq u64, 17: target_head CausalLink
//   4 CutoverNotify    9: target u64
//   5 CleanupComplete  -
//   6 MigrationFailed  9: reason code u16, 11: reason body
//   7 BufferedEvents   9: count u32, 13: events (BufferedEvent each)
//   8 ActivateTarget   -
//   9 ActivateAck      9: replayed_seq u64
// The first kind, outside the message so that the message's variant is
// default-constructible.
struct MigrationTakeSnapshot {
  uint64_t target = 0;
  friend bool operator==(const MigrationTakeSnapshot&, const MigrationTakeSnapshot&) = default;
};

// A SnapshotReady's bytes before its chunk (offsets 0 to 29 above).
inline constexpr size_t kSnapshotReadyHeaderSize = 29;
// Writes those bytes at `at` for a chunk of `chunk_len` bytes, which the
// caller puts right after them: a message made where it will be sent from.
void put_snapshot_ready_header(uint8_t* at, uint64_t daemon_origin, uint64_t seq_through, uint32_t chunk_index,
                               uint32_t total_chunks, uint32_t chunk_len);

// A SnapshotReady read where it lies: `chunk` points into the message it
// came in, so a target copies the chunk once, straight to where the whole
// snapshot is put back together.
struct MigrationChunkView {
  uint64_t daemon_origin = 0;
  uint64_t seq_through = 0;
  uint32_t chunk_index = 0;
  uint32_t total_chunks = 0;
  ByteSpan chunk;

  // The SnapshotReady message it views.
  Result<Bytes, std::string> encode() const;
};

struct MigrationMessage {
  using TakeSnapshot = MigrationTakeSnapshot;
  struct SnapshotReady {
    uint64_t seq_through = 0;
    uint32_t chunk_index = 0;
    uint32_t total_chunks = 0;
    Bytes chunk;
    friend bool operator==(const SnapshotReady&, const SnapshotReady&) = default;
  };
  struct RestoreComplete {
    uint64_t seq_through = 0;
    friend bool operator==(const RestoreComplete&, const RestoreComplete&) = default;
  };
  struct ReplayComplete {
    uint64_t replayed_seq = 0;
    CausalLink target_head;
    friend bool operator==(const ReplayComplete&, const ReplayComplete&) = default;
  };
  struct CutoverNotify {
    uint64_t target = 0;
    friend bool operator==(const CutoverNotify&, const CutoverNotify&) = default;
  };
  struct CleanupComplete {
    friend bool operator==(const CleanupComplete&, const CleanupComplete&) = default;
  };
  struct MigrationFailed {
    MigrationFailureReason reason;
    friend bool operator==(const MigrationFailed&, const MigrationFailed&) = default;
  };
  struct BufferedEvents {
    std::vector<BufferedEvent> events;
    friend bool operator==(const BufferedEvents&, const BufferedEvents&) = default;
  };
  struct ActivateTarget {
    friend bool operator==(const ActivateTarget&, const ActivateTarget&) = default;
  };
  struct ActivateAck {
    uint64_t replayed_seq = 0;
    friend bool operator==(const ActivateAck&, const ActivateAck&) = default;
  };
  using Body = std::variant<TakeSnapshot, SnapshotReady, RestoreComplete, ReplayComplete, CutoverNotify,
                            CleanupComplete, MigrationFailed, BufferedEvents, ActivateTarget, ActivateAck>;

  uint64_t daemon_origin = 0;
  Body body;

  // The refusals are texts ("failure reason message length {} exceeds
  // u16::MAX", ...); the decoder's bounds are the producers' to keep.
  Result<Bytes, std::string> encode() const;
  // Checks in order: empty, tag, minimum length, then each kind's own.
  static Result<MigrationMessage, std::string> decode(ByteSpan event);
  // A SnapshotReady's fields with the same checks and texts as `decode`,
  // the chunk left in `event`; nothing for any other kind of message.
  static Result<std::optional<MigrationChunkView>, std::string> view_chunk(ByteSpan event);

  friend bool operator==(const MigrationMessage&, const MigrationMessage&) = default;
};

}  // namespace zev
