// One entry of a Hulvo file's index, as held in memory and as the 20-byte
// record of the `idx` file, and the check word that guards its payload.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>

#include "platform/bytes.h"

namespace zev {

inline constexpr uint32_t kInlineFlag = 0x8000'0000u;
inline constexpr uint32_t kCheckMask = 0x0FFF'FFFFu;
inline constexpr size_t kIdxRecordSize = 20;
inline constexpr size_t kTsRecordSize = 8;
// The last sequence number an entry can take: the next number after it must
// not wrap, and a range read (end exclusive) must be able to reach it.
inline constexpr uint64_t kMaxSeq = UINT64_MAX - 1;

// The low 28 bits of XXH3-64 (seed 0) of the payload.
uint32_t check_word(ByteSpan payload);

// The idx record, integers little-endian:
//   offset  size  field
//   0       8     seq
//   8       4     offset in dat (inline entry: payload bytes 0-3)
//   12      4     length (inline entry: payload bytes 4-7)
//   16      4     check: bits 0-27 check word, bit 31 inline flag
// The ts file holds one u64 little-endian timestamp per entry, in the same order.
struct IndexEntry {
  uint64_t seq = 0;
  uint32_t offset = 0;
  uint32_t len = 0;
  uint32_t check = 0;  // bits 0-27 check, bit 31 inline flag

  bool is_inline() const { return (check & kInlineFlag) != 0; }
  // The 8 payload bytes an inline entry keeps in its offset and length.
  ByteArray<8> inline_bytes() const;
  static IndexEntry make_inline(uint64_t seq, const ByteArray<8>& payload);
  // Payload end in `dat` (heap entries).
  uint64_t end() const { return uint64_t{offset} + len; }

  friend bool operator==(const IndexEntry&, const IndexEntry&) = default;
};

// Writes the 20-byte record at `out`.
void encode_idx_record(const IndexEntry& e, uint8_t* out);
IndexEntry decode_idx_record(const uint8_t* in);
// Appends the record to `out`.
void append_idx_record(Bytes& out, const IndexEntry& e);
void append_ts_record(Bytes& out, uint64_t ts);

}  // namespace zev
