// A read-only look at a persistent channel's live segment: the entries the
// next open would keep, found by the open's recovery rules, with their
// payloads read from `dat` through one reused buffer. Nothing on disk is
// written or repaired: that is left to the next open by a writer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/hulvo/error.h"
#include "core/hulvo/index_entry.h"
#include "platform/bytes.h"
#include "platform/file_lock.h"
#include "platform/file_ops.h"
#include "platform/result.h"

namespace zev {

class SegmentScan {
 public:
  // Takes the channel's lock (a channel open elsewhere is refused as the
  // open refuses it) and reads idx and the base record of the generation the
  // open would take. A channel without a directory scans as empty.
  static Result<SegmentScan, HulvoError> open(FileOps& ops, std::string_view persistent_dir,
                                              std::string_view channel_name);

  // Called for each entry the open keeps, in order, with its payload (valid
  // only during the call). An error from the visitor stops the visit.
  using Visitor = std::function<Status<HulvoError>(const IndexEntry&, ByteSpan payload)>;

  // Applies the open's rules in its order: the check word of every entry,
  // then increasing sequence numbers with room for a next one; the same
  // lines are logged. Answers the number the next append would take.
  Result<uint64_t, HulvoError> visit(const Visitor& visit);

  // Reads `out.size()` bytes of `dat` at `at`; a file that ends first fails
  // with EIO.
  SysStatus read_dat(uint64_t at, MutableByteSpan out) const;

  // The idx records after the torn-record and past-the-end cuts, before the
  // check words are looked at.
  const std::vector<IndexEntry>& records() const { return records_; }

 private:
  SegmentScan(FileOps& ops) : ops_(&ops) {}
  // The payload of `e` in `buf_`, or an empty optional when it lies past the
  // end of `dat`.
  Result<std::optional<ByteSpan>, HulvoError> payload(const IndexEntry& e);

  FileOps* ops_;
  FileLock lock_;
  UniqueFd dat_;
  uint64_t dat_size_ = 0;
  std::vector<IndexEntry> records_;
  std::optional<uint64_t> base_seq_;
  // The window of `dat` held in `buf_`.
  Bytes buf_;
  uint64_t window_at_ = 0;
  uint64_t window_len_ = 0;
};

}  // namespace zev
