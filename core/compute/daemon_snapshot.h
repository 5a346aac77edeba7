// A migrating daemon as one byte string ("CDS1"), split into SnapshotReady
// chunks of at most 7000 bytes, checked at a forwarding orchestrator by its
// first chunk, and put back together on the target under fixed limits.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/compute/migration_message.h"
#include "core/identity/entity.h"
#include "core/identity/identity_envelope.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/result.h"

namespace zev {

inline constexpr uint8_t kSnapshotVersion = 2;
// Version 2 followed by a u32 length and the head event's payload.
inline constexpr uint8_t kSnapshotVersionWithHead = 3;
inline constexpr size_t kSnapshotPendingCap = size_t{64} << 20;
inline constexpr Duration kReassemblyIdle = std::chrono::seconds(300);

struct SnapshotBytes;

// offset size field (little-endian)
//      0    4 magic "CDS1"
//      4    1 version: 2, or 3 when the head payload follows the envelope
//      5   32 entity_id
//     37    8 through_seq
//     45   32 head (CausalLink; its sequence equals through_seq)
//     77    8 created_at_ns
//     85    4 state length S
//     89    S state
//   89+S    4 bindings length B
//   93+S    B bindings_bytes
// 93+S+B    1 envelope present (0 or 1)
// 94+S+B  209 identity envelope (present only)
//   then, version 3 only: u32 length H and H bytes of head payload
struct DaemonSnapshot {
  EntityId entity_id;
  uint64_t through_seq = 0;
  CausalLink head;
  uint64_t created_at_ns = 0;
  Bytes state;
  Bytes bindings_bytes;
  std::optional<IdentityEnvelope> identity_envelope;
  std::optional<Bytes> head_payload;

  // "snapshot exceeds wire-format cap (state_len={}, bindings_len={}, max=u32::MAX)".
  Result<Bytes, std::string> to_bytes() const;
  // The encoding without the state: what comes before it (through the state
  // length) and after it. A large state is then chunked where it lies.
  struct Frame {
    Bytes before;
    Bytes after;
  };
  Result<Frame, std::string> frame() const;
  // The same around a state of `state_size` bytes held elsewhere (`state`
  // is then not read).
  Result<Frame, std::string> frame(uint64_t state_size) const;
  // Nothing for anything but a well-formed snapshot whose head names its
  // entity and covers through_seq.
  static std::optional<DaemonSnapshot> from_bytes(ByteSpan bytes);
  // The same, the state taken out of `bytes` in place rather than copied.
  static std::optional<DaemonSnapshot> from_bytes(Bytes&& bytes);
  // The same from an encoding held in two buffers (`SnapshotBytes`).
  static std::optional<DaemonSnapshot> from_bytes(SnapshotBytes&& bytes);
};

// An encoded snapshot as `head` then `body`. When `head` holds exactly the
// bytes through the state length, the state starts `body`'s buffer and is
// taken with it, neither copied nor moved.
struct SnapshotBytes {
  Bytes head;
  Bytes body;

  size_t size() const { return head.size() + body.size(); }
  Bytes joined() const;
};

struct SnapshotTooLarge {
  uint64_t size = 0;
  uint64_t max = 0;
};

// The encoded snapshot as SnapshotReady messages for one daemon.
Result<std::vector<MigrationMessage>, SnapshotTooLarge> snapshot_chunks(OriginHash daemon_origin,
                                                                        uint64_t seq_through, ByteSpan snapshot);
// How many chunks an encoded snapshot of `size` bytes travels in.
Result<uint32_t, SnapshotTooLarge> snapshot_chunk_count(uint64_t size);
// Chunk `index` of the snapshot whose encoding is `parts` one after another,
// copied into `out` (its buffer reused).
void fill_snapshot_chunk(std::span<const ByteSpan> parts, uint32_t index, Bytes& out);
// The length of that chunk of an encoding of `size` bytes (0 past its end).
size_t snapshot_chunk_size(uint64_t size, uint32_t index);
// The same chunk copied to `out`, which has room for its length; returns the
// length.
size_t copy_snapshot_chunk(std::span<const ByteSpan> parts, uint32_t index, uint8_t* out);

// A forwarding orchestrator's look at chunk 0 (any other chunk passes): the
// decoded snapshot when the chunk is the whole of it, or the StateFailed
// text.
Result<std::optional<DaemonSnapshot>, std::string> check_first_chunk(OriginHash daemon_origin,
                                                                     const MigrationChunkView& chunk);
Result<std::optional<DaemonSnapshot>, std::string> check_first_chunk(OriginHash daemon_origin,
                                                                     const MigrationMessage::SnapshotReady& chunk);

struct ReassemblyError {
  enum class Kind : uint8_t {
    ZeroTotalChunks,
    ChunkIndexOutOfRange,
    TotalChunksTooLarge,
    ChunkTooLarge,
    TotalChunksMismatch,
    StaleSeqThrough,
    TooManyPendingBytes,
  };
  Kind kind = Kind::ZeroTotalChunks;
  uint64_t a = 0;  // chunk_index, total_chunks, len, expected, got, buffered
  uint64_t b = 0;  // total_chunks, got, latest, incoming
  uint64_t c = 0;  // cap

  // "ChunkIndexOutOfRange { chunk_index: 3, total_chunks: 2 }", ...
  std::string debug() const;
};

// The target's partial snapshots per daemon. Time is the node's clock.
class SnapshotReassembler {
 public:
  explicit SnapshotReassembler(Clock& clock) : clock_(clock) {}

  // The whole snapshot once its last chunk is in (the daemon's entry is then
  // gone), nothing while chunks are missing. A chunk in order is copied
  // once, to where the whole lies; the bytes through the state length are
  // kept apart so that the state starts its own buffer.
  // `from`, the node the chunks come from, is only recorded for arrivals().
  Result<std::optional<SnapshotBytes>, ReassemblyError> accept_chunk(OriginHash daemon_origin, uint64_t seq_through,
                                                                     uint32_t chunk_index, uint32_t total_chunks,
                                                                     ByteSpan chunk, NodeId from = 0);
  // The same, keeping `chunk`'s buffer where it is held rather than a copy.
  Result<std::optional<SnapshotBytes>, ReassemblyError> accept_chunk(OriginHash daemon_origin, uint64_t seq_through,
                                                                     uint32_t chunk_index, uint32_t total_chunks,
                                                                     Bytes&& chunk, NodeId from = 0);
  void drop(OriginHash daemon_origin);
  // Drops every snapshot whose chunks come from `from` (a peer given up).
  void drop_from(NodeId from);
  bool holds(OriginHash daemon_origin) const;
  // A snapshot still being put back together (its latest seq_through).
  struct Arrival {
    OriginHash daemon_origin = 0;
    NodeId from = 0;  // the sender of its first chunk
    Instant started{};  // its first chunk
    uint32_t chunks = 0;  // held, in order or past a gap
    uint32_t total_chunks = 0;
    uint64_t bytes = 0;  // chunk bytes held
  };
  // Every one not idle past kReassemblyIdle, by daemon origin.
  std::vector<Arrival> arrivals() const;
  // When the first chunk of that snapshot came; nothing before it.
  std::optional<Instant> started(OriginHash daemon_origin, uint64_t seq_through) const;
  // Chunk bytes held over all daemons.
  size_t pending_bytes() const;
  // Where the room of a large snapshot is faulted in a little ahead of its
  // chunks (a blocking thread), so the chunks' writes find their pages
  // ready. Without one the writes fault them in.
  void set_prefault(std::function<void(std::function<void()>)> run_elsewhere);

 private:
  struct Partial {
    uint32_t expected_total = 0;
    // Chunks 0.. in order, already where the whole snapshot will lie (no
    // second copy at the end): the bytes through the state length in
    // `head`, the rest in `joined`; `ends` holds where each chunk ends.
    Bytes head;
    Bytes joined;
    std::vector<size_t> ends;
    size_t prefaulted = 0;  // room asked to be faulted in, from the start
    // Chunks past a gap, until it fills.
    std::map<uint32_t, Bytes> chunks;
    size_t pending = 0;
    Instant updated;
    Instant started;
    NodeId from = 0;
  };
  struct Entry {
    std::map<uint64_t, Partial> partials;  // by seq_through
    std::optional<uint64_t> latest;
  };

  Result<std::optional<SnapshotBytes>, ReassemblyError> accept(OriginHash daemon_origin, uint64_t seq_through,
                                                               uint32_t chunk_index, uint32_t total_chunks,
                                                               ByteSpan chunk, Bytes* owned, NodeId from);

  Clock& clock_;
  mutable std::mutex lock_;
  std::unordered_map<OriginHash, Entry> entries_;
  std::function<void(std::function<void()>)> prefault_;
};

}  // namespace zev
