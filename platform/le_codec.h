// Fixed-field binary records: little-endian integers, fixed arrays and
// length-prefixed byte strings, with big-endian integers for the published
// protocols that use network order.
//
// Every read names its field so that a refusal says where the record broke:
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

enum class LeErrorKind : uint8_t {
  truncated,       // the input ends inside the field
  trailing_bytes,  // input left after the record
  bad_utf8,        // a text field that is not UTF-8
  too_long,        // writer: a value longer than its length prefix can say
  invalid,         // a record decoder's own check of a field's value
};

struct LeError {
  LeErrorKind kind = LeErrorKind::invalid;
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
  void write_u16(uint16_t v) { put_le(v, 2); }
  void write_u32(uint32_t v) { put_le(v, 4); }
  void write_u64(uint64_t v) { put_le(v, 8); }
  void write_i32(int32_t v) { put_le(static_cast<uint32_t>(v), 4); }
  void write_i64(int64_t v) { put_le(static_cast<uint64_t>(v), 8); }
  void write_u16_be(uint16_t v) { put_be(v, 2); }
  void write_u32_be(uint32_t v) { put_be(v, 4); }
  void write_u64_be(uint64_t v) { put_be(v, 8); }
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
  void put_le(uint64_t v, int n);
  void put_be(uint64_t v, int n);
  Bytes* out_;
};

}  // namespace zev
