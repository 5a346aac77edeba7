/*
 * Reads and writes the fields of a binary record, with errors that name the field. The reader's
 * sized reads pass through take(), which checks the bound and advances pos_; integers are then
 * decoded from the returned span, and strings are checked as UTF-8 and copied. Length-prefixed
 * reads take the prefix first and the body second. After the last field, finish() turns leftover
 * bytes into an error. The writer appends to *out_ and refuses a length that its prefix cannot
 * hold.
 */
#include "platform/le_codec.h"

#include <cstring>

#include "platform/utf8.h"

namespace zev {

std::string LeError::message() const {
  switch (kind) {
    case LeErrorKind::Truncated:
      return "truncated at field `" + field + "`: need " + std::to_string(need) + " bytes, have " +
             std::to_string(have);
    case LeErrorKind::TrailingBytes:
      return "trailing bytes: " + std::to_string(have);
    case LeErrorKind::BadUtf8:
      return "invalid UTF-8 in field `" + field + "`";
    // Here `need` is the actual length and `have` the limit, as too_long() fills them.
    case LeErrorKind::TooLong:
      return "field `" + field + "` too long: " + std::to_string(need) + " bytes, limit " +
             std::to_string(have);
    case LeErrorKind::Invalid:
      return "invalid field `" + field + "`: " + detail;
  }
  return "invalid field `" + field + "`";
}

LeError LeReader::invalid(std::string_view field, std::string_view detail) {
  LeError e;
  e.kind = LeErrorKind::Invalid;
  e.field = std::string(field);
  e.detail = std::string(detail);
  return e;
}

Result<ByteSpan, LeError> LeReader::take(size_t n, std::string_view field) {
  // Comparing n with what is left avoids computing pos_ + n, which could wrap for a huge n. A
  // failure leaves pos_ where it was: with 3 bytes left, a 4-byte read reports need 4, have 3.
  if (n > remaining()) {
    LeError e;
    e.kind = LeErrorKind::Truncated;
    e.field = std::string(field);
    e.need = n;
    e.have = remaining();
    return err(std::move(e));
  }
  // A view into the input, not a copy, so the input must outlive the spans handed out.
  ByteSpan b = in_.subspan(pos_, n);
  pos_ += n;
  return b;
}

Result<std::string, LeError> LeReader::text(ByteSpan b, std::string_view field) {
  std::string_view s = as_chars(b);
  // The bytes were already taken, so after a BadUtf8 error the position stands behind them.
  if (!is_utf8(s)) {
    LeError e;
    e.kind = LeErrorKind::BadUtf8;
    e.field = std::string(field);
    return err(std::move(e));
  }
  return std::string(s);
}

Result<uint8_t, LeError> LeReader::read_u8(std::string_view field) {
  ZEV_TRY_ASSIGN(ByteSpan b, take(1, field));
  return b[0];
}

Result<uint16_t, LeError> LeReader::read_u16(std::string_view field) {
  ZEV_TRY_ASSIGN(ByteSpan b, take(2, field));
  return le::load16(b.data());
}

Result<uint32_t, LeError> LeReader::read_u32(std::string_view field) {
  ZEV_TRY_ASSIGN(ByteSpan b, take(4, field));
  return le::load32(b.data());
}

Result<uint64_t, LeError> LeReader::read_u64(std::string_view field) {
  ZEV_TRY_ASSIGN(ByteSpan b, take(8, field));
  return le::load64(b.data());
}

Result<int32_t, LeError> LeReader::read_i32(std::string_view field) {
  ZEV_TRY_ASSIGN(uint32_t v, read_u32(field));
  // Keeps the bit pattern as two's complement: 0xffffffff becomes -1.
  return static_cast<int32_t>(v);
}

Result<int64_t, LeError> LeReader::read_i64(std::string_view field) {
  ZEV_TRY_ASSIGN(uint64_t v, read_u64(field));
  return static_cast<int64_t>(v);
}

Result<uint16_t, LeError> LeReader::read_u16_be(std::string_view field) {
  ZEV_TRY_ASSIGN(ByteSpan b, take(2, field));
  return be::load16(b.data());
}

Result<uint32_t, LeError> LeReader::read_u32_be(std::string_view field) {
  ZEV_TRY_ASSIGN(ByteSpan b, take(4, field));
  return be::load32(b.data());
}

Result<uint64_t, LeError> LeReader::read_u64_be(std::string_view field) {
  ZEV_TRY_ASSIGN(ByteSpan b, take(8, field));
  return be::load64(b.data());
}

Result<ByteSpan, LeError> LeReader::read_bytes(size_t n, std::string_view field) {
  return take(n, field);
}

Status<LeError> LeReader::read_fixed(MutableByteSpan out, std::string_view field) {
  ZEV_TRY_ASSIGN(ByteSpan b, take(out.size(), field));
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!b.empty()) std::memcpy(out.data(), b.data(), b.size());
  return {};
}

Result<ByteSpan, LeError> LeReader::read_bytes_u16(std::string_view field) {
  ZEV_TRY_ASSIGN(uint16_t n, read_u16(field));
  // If the body is short, the prefix stays consumed and the error describes the body: a prefix of
  // 5 with 2 bytes left reports need 5, have 2.
  return take(n, field);
}

Result<ByteSpan, LeError> LeReader::read_bytes_u32(std::string_view field) {
  ZEV_TRY_ASSIGN(uint32_t n, read_u32(field));
  // The claimed length is checked against the input before anything is allocated, so a prefix near
  // 4 GiB on a short input costs only an error.
  return take(n, field);
}

Result<std::string, LeError> LeReader::read_string_u16(std::string_view field) {
  ZEV_TRY_ASSIGN(ByteSpan b, read_bytes_u16(field));
  return text(b, field);
}

Result<std::string, LeError> LeReader::read_string_u32(std::string_view field) {
  ZEV_TRY_ASSIGN(ByteSpan b, read_bytes_u32(field));
  return text(b, field);
}

ByteSpan LeReader::read_rest() {
  // Taken before pos_ moves to the end; finish() succeeds afterwards.
  ByteSpan b = rest();
  pos_ = in_.size();
  return b;
}

Status<LeError> LeReader::finish() const {
  if (remaining() != 0) {
    LeError e;
    e.kind = LeErrorKind::TrailingBytes;
    e.have = remaining();
    return err(std::move(e));
  }
  return {};
}

// `b` must not view *out_ itself, since growing may move those bytes during the copy.
void LeWriter::write_fixed(ByteSpan b) {
  // Appended as a range: resize would zero the bytes before they are copied,
  // and records of megabytes are written this way.
  out_->insert(out_->end(), b.begin(), b.end());
}

namespace {

LeError too_long(std::string_view field, size_t len, uint64_t limit) {
  LeError e;
  e.kind = LeErrorKind::TooLong;
  e.field = std::string(field);
  e.need = len;
  e.have = limit;
  return e;
}

}  // namespace

Status<LeError> LeWriter::write_bytes_u16(ByteSpan b, std::string_view field) {
  // Checked before the prefix is written, so an error leaves the output unchanged. 65535 bytes
  // still fit; 65536 would wrap to a prefix of 0.
  if (b.size() > UINT16_MAX) return err(too_long(field, b.size(), UINT16_MAX));
  write_u16(static_cast<uint16_t>(b.size()));
  write_fixed(b);
  return {};
}

Status<LeError> LeWriter::write_bytes_u32(ByteSpan b, std::string_view field) {
  if (b.size() > UINT32_MAX) return err(too_long(field, b.size(), UINT32_MAX));
  write_u32(static_cast<uint32_t>(b.size()));
  write_fixed(b);
  return {};
}

}  // namespace zev
