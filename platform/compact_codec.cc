/*
 * Writes and reads values as compact bytes and describes what went wrong when a read fails.
 * Integers wider than a byte pass through one varint writer and one varint reader, signed ones
 * being folded to unsigned first; floats go through the fixed-size pair as raw bits. The reader
 * keeps a view of the input and a position that only moves forward, so reads must come in the
 * order the values were written. A failure does not rewind it.
 */
#include "platform/compact_codec.h"

#include <bit>
#include <cstring>

#include "platform/le_codec.h"
#include "platform/utf8.h"

namespace zev {

std::string_view message(CodecErrorKind kind) {
  switch (kind) {
    case CodecErrorKind::EndOfBuffer:
      return "Hit the end of buffer, expected more data";
    case CodecErrorKind::BadVarint:
      return "Found a varint that didn't terminate. Is the usize too big for this platform?";
    case CodecErrorKind::BadBool:
      return "Found a bool that wasn't 0 or 1";
    case CodecErrorKind::BadOption:
      return "Found an Option discriminant that wasn't 0 or 1";
    case CodecErrorKind::BadUtf8:
      return "Tried to parse invalid utf-8";
    case CodecErrorKind::Deserialize:
      return "Serde Deserialization Error";
    case CodecErrorKind::TrailingBytes:
      return "trailing bytes";
  }
  // Reached only by a value that is none of the enumerators.
  return "Serde Deserialization Error";
}

std::string CodecError::message() const {
  std::string text(zev::message(kind));
  if (kind == CodecErrorKind::TrailingBytes) {
    text += ": ";
    text += std::to_string(trailing);
  }
  return text;
}

std::string CodecError::debug() const {
  std::string text = message();
  if (!field.empty()) {
    text += " (field `";
    text += field;
    text += "`)";
  }
  return text;
}

// Builds the path from the inside out, so callers add the nearest name first. From `name`, adding
// `[2]` gives `[2].name`, and adding `peers` then gives `peers[2].name`: an index attaches without
// a dot.
void CodecError::add_outer_field(std::string_view outer) {
  if (outer.empty()) return;
  if (field.empty()) {
    field = std::string(outer);
  } else if (field.front() == '[') {
    field.insert(0, outer);
  } else {
    field.insert(0, ".");
    field.insert(0, outer);
  }
}

// ---- writer ----

void CompactWriter::write_varint(uint64_t v) {
  uint8_t buf[10];
  size_t n = 0;
  // Lowest 7 bits first, the high bit marking that more follow: 300 becomes 0xAC 0x02.
  while (v >= 0x80) {
    buf[n++] = static_cast<uint8_t>(v) | 0x80;
    v >>= 7;
  }
  buf[n++] = static_cast<uint8_t>(v);
  out_->insert(out_->end(), buf, buf + n);
}

void CompactWriter::write_i16(int16_t v) {
  uint16_t u = static_cast<uint16_t>(v);
  // Zigzag keeps small negative numbers short: shifting `v` right gives all ones when it is
  // negative, so -3 becomes 5 while 3 becomes 6. The outer cast drops the bit that promotion to
  // int lets past 16.
  write_varint(static_cast<uint16_t>((u << 1) ^ static_cast<uint16_t>(v >> 15)));
}

void CompactWriter::write_i32(int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  write_varint((u << 1) ^ static_cast<uint32_t>(v >> 31));
}

void CompactWriter::write_i64(int64_t v) {
  uint64_t u = static_cast<uint64_t>(v);
  write_varint((u << 1) ^ static_cast<uint64_t>(v >> 63));
}

void CompactWriter::write_f32(float v) {
  ByteArray<4> b;
  // The bit pattern is stored, not a converted number, so negative zero and infinities survive.
  le::store32(b.data(), std::bit_cast<uint32_t>(v));
  write_fixed(b);
}

void CompactWriter::write_f64(double v) {
  write_fixed(le::bytes64(std::bit_cast<uint64_t>(v)));
}

void CompactWriter::write_fixed(ByteSpan b) {
  // One copy: growing by resize would first zero what the copy overwrites.
  out_->insert(out_->end(), b.begin(), b.end());
}

void CompactWriter::write_bytes(ByteSpan b) {
  write_usize(b.size());
  write_fixed(b);
}

// ---- reader ----

CodecError CompactReader::error(CodecErrorKind kind, std::string_view field) {
  return CodecError{kind, std::string(field), 0};
}

template <class U>
Result<U, CodecError> CompactReader::read_varint(std::string_view field) {
  constexpr int kBits = sizeof(U) * 8;
  // Rounded up: 3 bytes for 16 bits, 5 for 32, 10 for 64.
  constexpr int kMaxBytes = (kBits + 6) / 7;
  // The last permitted byte may only carry the type's remaining bits.
  constexpr uint8_t kLastMax = static_cast<uint8_t>((1u << (kBits - 7 * (kMaxBytes - 1))) - 1);
  uint64_t out = 0;
  for (int i = 0; i < kMaxBytes; ++i) {
    if (pos_ >= in_.size()) return err(error(CodecErrorKind::EndOfBuffer, field));
    uint8_t b = in_[pos_++];
    out |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      // For uint16_t the third byte has 2 bits left, so FF FF 03 reads as 65535 and FF FF 04 is
      // refused rather than truncated.
      if (i == kMaxBytes - 1 && b > kLastMax) return err(error(CodecErrorKind::BadVarint, field));
      return static_cast<U>(out);
    }
  }
  return err(error(CodecErrorKind::BadVarint, field));
}

Result<uint8_t, CodecError> CompactReader::read_u8(std::string_view field) {
  if (pos_ >= in_.size()) return err(error(CodecErrorKind::EndOfBuffer, field));
  return in_[pos_++];
}

Result<int8_t, CodecError> CompactReader::read_i8(std::string_view field) {
  ZEV_TRY_ASSIGN(uint8_t b, read_u8(field));
  return static_cast<int8_t>(b);
}

Result<bool, CodecError> CompactReader::read_bool(std::string_view field) {
  ZEV_TRY_ASSIGN(uint8_t b, read_u8(field));
  if (b > 1) return err(error(CodecErrorKind::BadBool, field));
  return b == 1;
}

Result<uint16_t, CodecError> CompactReader::read_u16(std::string_view field) {
  return read_varint<uint16_t>(field);
}

Result<uint32_t, CodecError> CompactReader::read_u32(std::string_view field) {
  return read_varint<uint32_t>(field);
}

Result<uint64_t, CodecError> CompactReader::read_u64(std::string_view field) {
  return read_varint<uint64_t>(field);
}

// The writer widens sizes to 64 bits; where size_t has 32, a larger count fails here as BadVarint.
Result<size_t, CodecError> CompactReader::read_usize(std::string_view field) {
  return read_varint<size_t>(field);
}

Result<int16_t, CodecError> CompactReader::read_i16(std::string_view field) {
  ZEV_TRY_ASSIGN(uint16_t u, read_varint<uint16_t>(field));
  // Undoes the zigzag: the right-hand side is all ones for an odd `u` and zero for an even one, so
  // 5 gives 2 with its bits flipped, which is -3.
  return static_cast<int16_t>((u >> 1) ^ (~(u & 1) + 1));
}

Result<int32_t, CodecError> CompactReader::read_i32(std::string_view field) {
  ZEV_TRY_ASSIGN(uint32_t u, read_varint<uint32_t>(field));
  return static_cast<int32_t>((u >> 1) ^ (~(u & 1) + 1));
}

Result<int64_t, CodecError> CompactReader::read_i64(std::string_view field) {
  ZEV_TRY_ASSIGN(uint64_t u, read_varint<uint64_t>(field));
  return static_cast<int64_t>((u >> 1) ^ (~(u & 1) + 1));
}

Result<float, CodecError> CompactReader::read_f32(std::string_view field) {
  ByteArray<4> b{};
  ZEV_TRY(read_fixed(b, field));
  return std::bit_cast<float>(le::load32(b.data()));
}

Result<double, CodecError> CompactReader::read_f64(std::string_view field) {
  ByteArray<8> b{};
  ZEV_TRY(read_fixed(b, field));
  return std::bit_cast<double>(le::load64(b.data()));
}

// Any 32-bit index passes here; get_enum() checks the range, and a caller using this directly must
// check its own.
Result<uint32_t, CodecError> CompactReader::read_variant(std::string_view field) {
  return read_varint<uint32_t>(field);
}

Result<bool, CodecError> CompactReader::read_option_tag(std::string_view field) {
  ZEV_TRY_ASSIGN(uint8_t b, read_u8(field));
  if (b > 1) return err(error(CodecErrorKind::BadOption, field));
  return b == 1;
}

Result<size_t, CodecError> CompactReader::read_length(std::string_view field) {
  return read_varint<size_t>(field);
}

Result<ByteSpan, CodecError> CompactReader::read_byte_view(std::string_view field) {
  ZEV_TRY_ASSIGN(size_t n, read_length(field));
  // Checked before anything is taken, so a false length costs nothing.
  if (n > remaining()) return err(error(CodecErrorKind::EndOfBuffer, field));
  // Points into the input, so it is valid only as long as that buffer stays alive and in place.
  ByteSpan view = in_.subspan(pos_, n);
  pos_ += n;
  return view;
}

Result<Bytes, CodecError> CompactReader::read_bytes(std::string_view field) {
  ZEV_TRY_ASSIGN(ByteSpan view, read_byte_view(field));
  return Bytes(view.begin(), view.end());
}

Result<std::string_view, CodecError> CompactReader::read_str_view(std::string_view field) {
  ZEV_TRY_ASSIGN(ByteSpan view, read_byte_view(field));
  std::string_view s = as_chars(view);
  if (!is_utf8(s)) return err(error(CodecErrorKind::BadUtf8, field));
  return s;
}

Result<std::string, CodecError> CompactReader::read_string(std::string_view field) {
  ZEV_TRY_ASSIGN(std::string_view s, read_str_view(field));
  return std::string(s);
}

Status<CodecError> CompactReader::read_fixed(MutableByteSpan out, std::string_view field) {
  // Tested before copying, so a short input leaves both `out` and the position untouched.
  if (out.size() > remaining()) return err(error(CodecErrorKind::EndOfBuffer, field));
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!out.empty()) std::memcpy(out.data(), in_.data() + pos_, out.size());
  pos_ += out.size();
  return {};
}

// compact_decode() calls this after the value; code that drives a reader by hand has to call it
// itself to notice leftovers. The error carries their count, which message() prints.
Status<CodecError> CompactReader::finish() const {
  if (remaining() != 0) {
    return err(CodecError{CodecErrorKind::TrailingBytes, {}, remaining()});
  }
  return {};
}

}  // namespace zev
