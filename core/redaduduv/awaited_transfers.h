// The requester's table of awaited blob transfers, keyed by transfer stream
// id, and the reader that turns the reply packets of each into content:
// packets are put in stream order (held up to kTransferHoldWindow ahead),
// the header announces the length (capped at kTransferMaxLen), the slices
// are appended, and the whole is verified against the hash asked for.
//
// Only packets and resets that arrive on the session of the holder asked
// count; anything else on a transfer's stream id is dropped and counted,
// leaving the transfer untouched.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/redaduduv/blob_error.h"
#include "core/redaduduv/transfer_timings.h"
#include "platform/blake3.h"
#include "platform/bytes.h"
#include "platform/compact_codec.h"
#include "platform/oneshot.h"
#include "platform/result.h"
#include "platform/sharded_map.h"

namespace zev {

using TransferOutcome = Result<Bytes, BlobError>;
using TransferReplySender = OneshotSender<TransferOutcome>;

// One awaited transfer as listed, compact encoding in field order:
// stream_id (u64 varint), holder (u64 varint), expected_hash [32],
// bytes_received (u64 varint), total_bytes (option of u64 varint).
struct TransferStatus {
  uint64_t stream_id = 0;
  uint64_t holder = 0;
  ByteArray<32> expected_hash{};
  uint64_t bytes_received = 0;
  std::optional<uint64_t> total_bytes;

  // TransferStatus { stream_id: 1, holder: 2, expected_hash: [0, ...], ... }
  std::string debug() const;
  friend bool operator==(const TransferStatus&, const TransferStatus&) = default;
};
void encode(CompactWriter& w, const TransferStatus& s);
Status<CodecError> decode(CompactReader& r, TransferStatus& s);

struct AwaitedTransfer {
  uint64_t holder = 0;
  uint64_t holder_session = 0;  // the session the request went out on
  ByteArray<32> expected_hash{};
  std::optional<uint64_t> total_len;
  Bytes received;
  // The hash runs along as slices arrive, in steps of kTransferHashStep,
  // so completion hashes only the tail and the receive path never stalls
  // on a whole chunk; `hashed` bytes of `received` went into it.
  Blake3 hasher;
  uint64_t hashed = 0;
  uint64_t next_seq = 0;
  std::map<uint64_t, std::vector<Bytes>> held;  // packets ahead of next_seq
  TransferReplySender reply;
  bool ended = false;  // delivered; the entry is on its way out
  // Kept only while the table records timings.
  FetchTiming timing;
  std::optional<Instant> last_packet;  // when the last packet's work ended
};

// What became of one packet on a transfer stream id.
enum class TransferPacket : uint8_t {
  NotAwaited,     // no transfer under that id
  OtherSession,   // not from the holder's session: dropped, counted
  OutOfWindow,    // behind, duplicate, or too far ahead: dropped, counted
  Held,           // ahead of its turn
  Taken,          // processed, with any held packets it released
};

class AwaitedTransfers {
 public:
  // A second registration under one id replaces the first, which is
  // dropped (its waiter sees the reply sender gone). The reply is gathered
  // in `buffer` (its content dropped, its room kept): a caller that hands
  // back the last chunk's buffer spares a fresh, page-faulted one a chunk.
  void register_transfer(uint64_t stream_id, uint64_t holder, uint64_t holder_session,
                         const ByteArray<32>& expected_hash, TransferReplySender reply, Bytes buffer = {});
  TransferPacket on_packet(uint64_t stream_id, uint64_t session, uint64_t seq, std::span<const ByteSpan> events);
  // Whether a packet on `stream_id` from `session` is for a transfer still
  // waiting on that session; a refusal is counted (other session, or not
  // awaited at all).
  bool admits(uint64_t stream_id, uint64_t session);
  // A reset of the stream: fails the transfer only from the holder's session.
  bool on_reset(uint64_t stream_id, uint64_t session, BlobError why);
  // Ends the transfer with `why` delivered to its waiter; false when absent.
  bool fail(uint64_t stream_id, BlobError why);
  // Drops the entry without an outcome (the waiter gave up).
  bool remove(uint64_t stream_id);

  std::vector<TransferStatus> list() const;
  std::optional<TransferStatus> get(uint64_t stream_id) const;
  bool contains(uint64_t stream_id) const { return map_.contains(stream_id); }
  size_t size() const { return map_.size(); }

  // Records each completed transfer's time split there from now on; set at
  // most once, and `timings` must outlive the table.
  void record_timings(TransferTimings* timings) { timings_.store(timings, std::memory_order_release); }
  // The same, kept alive by every verification still to run.
  void record_timings(std::shared_ptr<TransferTimings> timings);

  // Runs a job on another thread.
  using OffLoop = std::function<void(std::function<void()>)>;
  // From now on a completed transfer is hashed and verified through `run`,
  // not on the receive path that completed it (nor along the way, as its
  // slices arrive): a chunk's hash no longer holds up every other
  // transfer's packets. Set before any packet arrives.
  void verify_with(OffLoop run) { verify_ = std::move(run); }

  uint64_t other_session_drops() const { return other_session_drops_.load(std::memory_order_relaxed); }
  uint64_t out_of_window_drops() const { return out_of_window_drops_.load(std::memory_order_relaxed); }
  uint64_t unawaited_drops() const { return unawaited_drops_.load(std::memory_order_relaxed); }

 private:
  void finish(uint64_t stream_id, std::optional<BlobError> failure);

  ShardedMap<uint64_t, AwaitedTransfer> map_;
  std::atomic<TransferTimings*> timings_{nullptr};
  std::mutex timings_owner_mu_;
  std::shared_ptr<TransferTimings> timings_owner_;
  OffLoop verify_;
  std::atomic<uint64_t> other_session_drops_{0};
  std::atomic<uint64_t> out_of_window_drops_{0};
  std::atomic<uint64_t> unawaited_drops_{0};
};

}  // namespace zev
