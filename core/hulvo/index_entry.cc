/*
 * Packs index entries and timestamps into little-endian records and back, with an inline payload's
 * eight bytes carried in the offset and length fields, so both kinds of entry share one layout.
 */
#include "core/hulvo/index_entry.h"

#include "platform/le_codec.h"
#include "platform/xxh3.h"

namespace zev {

uint32_t check_word(ByteSpan payload) {
  return static_cast<uint32_t>(xxh3_64(payload, 0)) & kCheckMask;
}

ByteArray<8> IndexEntry::inline_bytes() const {
  ByteArray<8> b{};
  le::store32(b.data(), offset);
  le::store32(b.data() + 4, len);
  return b;
}

IndexEntry IndexEntry::make_inline(uint64_t seq, const ByteArray<8>& payload) {
  IndexEntry e;
  e.seq = seq;
  e.offset = le::load32(payload.data());
  e.len = le::load32(payload.data() + 4);
  // The check word is masked to 28 bits, so setting bit 31 overwrites none of it.
  e.check = check_word(payload) | kInlineFlag;
  return e;
}

void encode_idx_record(const IndexEntry& e, uint8_t* out) {
  le::store64(out, e.seq);
  le::store32(out + 8, e.offset);
  le::store32(out + 12, e.len);
  le::store32(out + 16, e.check);
}

IndexEntry decode_idx_record(const uint8_t* in) {
  return IndexEntry{le::load64(in), le::load32(in + 8), le::load32(in + 12), le::load32(in + 16)};
}

void append_idx_record(Bytes& out, const IndexEntry& e) {
  // Kept as an offset, since the resize may move the buffer.
  size_t at = out.size();
  out.resize(at + kIdxRecordSize);
  encode_idx_record(e, out.data() + at);
}

void append_ts_record(Bytes& out, uint64_t ts) {
  size_t at = out.size();
  out.resize(at + kTsRecordSize);
  le::store64(out.data() + at, ts);
}

}  // namespace zev
