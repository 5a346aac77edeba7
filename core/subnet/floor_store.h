// The subnet floor store: the framed floor facts that raised one of the
// node's floors, in acceptance order, kept across restarts in a locked
// snapshot directory ("enrollment.lock", "enrollment.snapshot"). Every
// append rewrites the whole file; floors are rare.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/identity/enrollment_store.h"
#include "core/subnet/floor_tables.h"
#include "core/zori/config.h"
#include "core/zori/subnet_error.h"
#include "platform/blocking_pool.h"
#include "platform/bytes.h"
#include "platform/file_ops.h"
#include "platform/result.h"

namespace zev {

inline constexpr size_t kFloorStoreMaxRecords = 65536;
inline constexpr size_t kFloorStoreMaxRecordSize = 191;
inline constexpr size_t kFloorStoreEmptySize = 42;
inline constexpr std::string_view kFloorStoreDigestContext = "ccs-kzdi byqdmg uggam fzxvx u5";

struct SubnetFloorStoreError {
  enum class Kind { Corrupt, Io };
  Kind kind = Kind::Io;
  std::string detail;  // Io: the storage error's text

  // "subnet floor store is corrupt" / "subnet floor store: {detail}"
  std::string message() const;
};

// Snapshot file (little-endian):
// offset size field
//      0    4 magic "RMSF"
//      4    2 version u16 = 1
//      6    4 count u32 (<= 65,536)
//     10    . count records: u16 length (1..191), then one framed control fact
// end-32   32 BLAKE3 derive-key digest of every byte before it
Bytes encode_floor_store(const std::vector<Bytes>& records);
// Corrupt on any failed check; never repairs.
Result<std::vector<Bytes>, SubnetFloorStoreError> decode_floor_store(ByteSpan file);

// Made only by open(), so a store is always shared: its queued appends keep
// it alive until they have drained, whoever lets go of it meanwhile.
class SubnetFloorStore : public std::enable_shared_from_this<SubnetFloorStore> {
 public:
  // Creates the directory with an empty store when nothing is at `dir`;
  // otherwise takes the lock, republishes the snapshot and reads it back.
  static Result<std::shared_ptr<SubnetFloorStore>, SubnetFloorStoreError> open(
      const std::string& dir, FileOps& ops = default_file_ops());

  // The records as read at open, then as appended.
  std::vector<Bytes> records() const;
  size_t record_count() const;
  // Rewrites the file with the fact added; state_not_persisted (nothing
  // kept in memory) when full, too long, or the replacement failed. After
  // an uncertain replacement every later append is refused.
  Status<SubnetError> append(ByteSpan fact);
  bool uncertain() const;

  // Appends on `pool` one at a time in submission order, so the receive
  // path never waits for the disk; `done` runs on the pool thread.
  void append_later(Bytes fact, BlockingPool& pool,
                    std::function<void(Status<SubnetError>)> done = {});

 private:
  explicit SubnetFloorStore(EnrollmentStore dir, std::vector<Bytes> records)
      : dir_(std::move(dir)), records_(std::move(records)) {}
  void drain();

  mutable std::mutex mu_;  // the store lock: taken by every append
  EnrollmentStore dir_;
  std::vector<Bytes> records_;
  bool uncertain_ = false;

  struct Pending {
    Bytes fact;
    std::function<void(Status<SubnetError>)> done;
  };
  std::mutex queue_mu_;
  std::deque<Pending> queue_;
  bool draining_ = false;
};

enum class FloorReplay : uint8_t { Applied, Skipped };

// One record at build: decode, find its authority (none: warn and skip),
// apply the floor; any other kind is invalid_format.
Result<FloorReplay, SubnetError> replay_floor_record(
    ByteSpan record, const std::vector<SubnetAuthorityConfig>& authorities,
    SubnetFloorState& floors);

// Opens the store at `dir` and replays every record in order; the first
// refused record fails with "subnet floor store replay refused: {code}".
Result<std::shared_ptr<SubnetFloorStore>, std::string> open_and_replay_floor_store(
    const std::string& dir, const std::vector<SubnetAuthorityConfig>& authorities,
    SubnetFloorState& floors, FileOps& ops = default_file_ops());

}  // namespace zev
