// Fixed-field binary records: little-endian integers, fixed arrays and
// length-prefixed byte strings, with big-endian integers for the published
// protocols that use network order.
//
// `le::` and `be::` load and store integers at a known offset of a buffer the
// caller has sized (the fixed headers of the hot paths). LeReader and LeWriter
// walk a record field by field: every read names its field so that a refusal says where the record broke:
// "truncated at field `seq`: need 4 bytes, have 2". Decoders finish with
// `finish()`, which refuses leftover input ("trailing bytes: 3").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/result.h"

namespace zev {

namespace le {

inline uint16_t load16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t load64(const uint8_t* p) {
  return static_cast<uint64_t>(load32(p)) | (static_cast<uint64_t>(load32(p + 4)) << 32);
}
inline void store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void store64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// The value as its eight little-endian bytes.
inline ByteArray<8> bytes64(uint64_t v) {
  ByteArray<8> b;
  store64(b.data(), v);
  return b;
}

}  // namespace le

namespace be {

inline uint16_t load16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t load32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline uint64_t load64(const uint8_t* p) {
  return (static_cast<uint64_t>(load32(p)) << 32) | load32(p + 4);
}
inline void store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void store64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

}  // namespace be

enum class LeErrorKind : uint8_t {
  Truncated,       // the input ends inside the field
  TrailingBytes,  // input left after the record
  BadUtf8,        // a text field that is not UTF-8
  TooLong,        // writer: a value longer than its length prefix can say
  Invalid,         // a record decoder's own check of a field's value
};

struct LeError {
  LeErrorKind kind = LeErrorKind::Invalid;
  std::string field;
  uint64_t need = 0;   // truncated: bytes the field needs; too_long: the length
  uint64_t have = 0;   // truncated: bytes left; trailing_bytes: bytes left; too_long: the limit
  std::string detail;  // invalid: what is wrong with the value

  std::string message() const;
};

class LeReader {
 public:
  explicit LeReader(ByteSpan input) : in_(input) {}
  // The reader keeps a view: a temporary buffer would vanish under it.
  explicit LeReader(Bytes&&) = delete;

  size_t position() const { return pos_; }
  size_t remaining() const { return in_.size() - pos_; }
  ByteSpan rest() const { return in_.subspan(pos_); }

  Result<uint8_t, LeError> read_u8(std::string_view field);
  Result<uint16_t, LeError> read_u16(std::string_view field);
  Result<uint32_t, LeError> read_u32(std::string_view field);
  Result<uint64_t, LeError> read_u64(std::string_view field);
  Result<int32_t, LeError> read_i32(std::string_view field);
  Result<int64_t, LeError> read_i64(std::string_view field);
  Result<uint16_t, LeError> read_u16_be(std::string_view field);
  Result<uint32_t, LeError> read_u32_be(std::string_view field);
  Result<uint64_t, LeError> read_u64_be(std::string_view field);

  // `n` raw bytes as a view into the input.
  Result<ByteSpan, LeError> read_bytes(size_t n, std::string_view field);
  Status<LeError> read_fixed(MutableByteSpan out, std::string_view field);
  template <size_t N>
  Result<ByteArray<N>, LeError> read_array(std::string_view field) {
    ByteArray<N> a{};
    ZEV_TRY(read_fixed(a, field));
    return a;
  }
  // Byte strings and UTF-8 texts behind a little-endian u16 / u32 length.
  Result<ByteSpan, LeError> read_bytes_u16(std::string_view field);
  Result<ByteSpan, LeError> read_bytes_u32(std::string_view field);
  Result<std::string, LeError> read_string_u16(std::string_view field);
  Result<std::string, LeError> read_string_u32(std::string_view field);
  // Everything left, as a view (for a trailing payload).
  ByteSpan read_rest();

  Status<LeError> finish() const;

  // A refusal of a field's value by the record's own rules.
  static LeError invalid(std::string_view field, std::string_view detail);

 private:
  Result<ByteSpan, LeError> take(size_t n, std::string_view field);
  Result<std::string, LeError> text(ByteSpan b, std::string_view field);

  ByteSpan in_;
  size_t pos_ = 0;
};

class LeWriter {
 public:
  // Appends to `out`, which must outlive the writer.
  explicit LeWriter(Bytes& out) : out_(&out) {}

  void write_u8(uint8_t v) { out_->push_back(v); }
  void write_u16(uint16_t v) { le::store16(grow(2), v); }
  void write_u32(uint32_t v) { le::store32(grow(4), v); }
  void write_u64(uint64_t v) { le::store64(grow(8), v); }
  void write_i32(int32_t v) { write_u32(static_cast<uint32_t>(v)); }
  void write_i64(int64_t v) { write_u64(static_cast<uint64_t>(v)); }
  void write_u16_be(uint16_t v) { be::store16(grow(2), v); }
  void write_u32_be(uint32_t v) { be::store32(grow(4), v); }
  void write_u64_be(uint64_t v) { be::store64(grow(8), v); }
  void write_fixed(ByteSpan b);

  // Refuse values their prefix cannot describe; nothing is written then.
  Status<LeError> write_bytes_u16(ByteSpan b, std::string_view field);
  Status<LeError> write_bytes_u32(ByteSpan b, std::string_view field);
  Status<LeError> write_string_u16(std::string_view s, std::string_view field) {
    return write_bytes_u16(as_bytes(s), field);
  }
  Status<LeError> write_string_u32(std::string_view s, std::string_view field) {
    return write_bytes_u32(as_bytes(s), field);
  }

  Bytes& buffer() { return *out_; }

 private:
  // Appends n bytes and returns where they start.
  uint8_t* grow(size_t n) {
    out_->resize(out_->size() + n);
    return out_->data() + out_->size() - n;
  }
  Bytes* out_;
};

}  // namespace zev
