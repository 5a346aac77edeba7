#include "core/hulvo/index_entry.h"

#include "platform/xxh3.h"

namespace zev {

uint32_t check_word(ByteSpan payload) {
  return static_cast<uint32_t>(xxh3_64(payload, 0)) & kCheckMask;
}

ByteArray<8> IndexEntry::inline_bytes() const {
  ByteArray<8> b{};
  put_le32(b.data(), offset);
  put_le32(b.data() + 4, len);
  return b;
}

IndexEntry IndexEntry::make_inline(uint64_t seq, const ByteArray<8>& payload) {
  IndexEntry e;
  e.seq = seq;
  e.offset = get_le32(payload.data());
  e.len = get_le32(payload.data() + 4);
  e.check = check_word(payload) | kInlineFlag;
  return e;
}

void encode_idx_record(const IndexEntry& e, uint8_t* out) {
  put_le64(out, e.seq);
  put_le32(out + 8, e.offset);
  put_le32(out + 12, e.len);
  put_le32(out + 16, e.check);
}

IndexEntry decode_idx_record(const uint8_t* in) {
  return IndexEntry{get_le64(in), get_le32(in + 8), get_le32(in + 12), get_le32(in + 16)};
}

void append_idx_record(Bytes& out, const IndexEntry& e) {
  size_t at = out.size();
  out.resize(at + kIdxRecordSize);
  encode_idx_record(e, out.data() + at);
}

void append_ts_record(Bytes& out, uint64_t ts) {
  size_t at = out.size();
  out.resize(at + kTsRecordSize);
  put_le64(out.data() + at, ts);
}

}  // namespace zev
