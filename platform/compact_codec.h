// Compact binary encoding used for RPC bodies, events, signed records and
// snapshots.
//
// Layout: u8/i8 and bool are one raw byte (bool 0 or 1); u16/u32/u64/usize are
// LEB128 varints; i16/i32/i64 are zigzag varints; f32/f64 are little-endian
// IEEE; byte strings, strings and sequences carry a varint length first;
// optionals a 0/1 tag byte then the value; enum variants a u32 varint index;
// records their fields in order; fixed-size arrays their elements with no
// length.
//
// Records opt in with two free functions found by argument-dependent lookup:
//
//   void encode(CompactWriter& w, const Peer& p) { w.put(p.id); w.put(p.name); }
//   Status<CodecError> decode(CompactReader& r, Peer& p) {
//     ZEV_TRY(r.get(p.id, "id"));
//     ZEV_TRY(r.get(p.name, "name"));
//     return {};
//   }
//
// Errors: `CodecError::message()` is the decoder's fixed text (what callers
// embed in their own messages, e.g. "bad header: {}"); `debug()` adds the
// path of the failing field, built from the names the callers pass down, as
// in "Hit the end of buffer, expected more data (field `peers[2].name`)".
// The path is only assembled when a read fails.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/bytes.h"
#include "platform/result.h"

namespace zev {

enum class CodecErrorKind : uint8_t {
  EndOfBuffer,    // input ended inside a value
  BadVarint,      // varint longer than its type allows, or overflowing it
  BadBool,        // bool byte other than 0 or 1
  BadOption,      // option tag other than 0 or 1
  BadUtf8,        // text that is not UTF-8
  Deserialize,    // unknown variant index, value out of range for the target
  TrailingBytes,  // input left after a value that must fill it
};

// The fixed text of each kind (TrailingBytes without its count).
std::string_view message(CodecErrorKind kind);

struct CodecError {
  CodecErrorKind kind = CodecErrorKind::Deserialize;
  std::string field;      // "outer.inner[3].leaf"; empty when the caller named none
  uint64_t trailing = 0;  // bytes left over, for TrailingBytes

  // The decoder's text: "Hit the end of buffer, expected more data", ...;
  // for trailing bytes "trailing bytes: <count>".
  std::string message() const;
  // message() plus " (field `<path>`)" when a field is known: the form for
  // logs and test failures.
  std::string debug() const;

  // Puts `outer` in front of the path: "outer", "outer.inner", "outer[2]".
  void add_outer_field(std::string_view outer);
};

class CompactWriter;
class CompactReader;

namespace compact_detail {
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsArray : std::false_type {};
template <class T, size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};

// A false count must not force a large allocation: reserve at most ~1 MiB
// worth of elements, and none when the count exceeds the input left.
inline constexpr size_t kMaxReserveBytes = size_t{1} << 20;
}  // namespace compact_detail

class CompactWriter {
 public:
  // Appends to `out`, which must outlive the writer.
  explicit CompactWriter(Bytes& out) : out_(&out) {}

  void write_u8(uint8_t v) { out_->push_back(v); }
  void write_i8(int8_t v) { out_->push_back(static_cast<uint8_t>(v)); }
  void write_bool(bool v) { out_->push_back(v ? 1 : 0); }
  void write_u16(uint16_t v) { write_varint(v); }
  void write_u32(uint32_t v) { write_varint(v); }
  void write_u64(uint64_t v) { write_varint(v); }
  void write_usize(size_t v) { write_varint(static_cast<uint64_t>(v)); }
  void write_i16(int16_t v);
  void write_i32(int32_t v);
  void write_i64(int64_t v);
  void write_f32(float v);
  void write_f64(double v);
  void write_variant(uint32_t index) { write_varint(index); }
  void write_option_tag(bool present) { out_->push_back(present ? 1 : 0); }
  void write_length(size_t n) { write_usize(n); }
  // Length-prefixed byte string / text.
  void write_bytes(ByteSpan b);
  void write_string(std::string_view s) { write_bytes(as_bytes(s)); }
  // Raw bytes with no length (fixed-size arrays).
  void write_fixed(ByteSpan b);

  // Writes any supported value: the primitives above, std::string, Bytes,
  // std::vector, std::optional, std::array, or a type with an
  // `encode(CompactWriter&, const T&)` overload.
  template <class T>
  void put(const T& v);

  // Enum variants given by their index.
  template <class E>
  void put_enum(E v) {
    write_variant(static_cast<uint32_t>(v));
  }

  Bytes& buffer() { return *out_; }

 private:
  void write_varint(uint64_t v);
  Bytes* out_;
};

class CompactReader {
 public:
  explicit CompactReader(ByteSpan input) : in_(input) {}
  // The reader keeps a view: a temporary buffer would vanish under it.
  explicit CompactReader(Bytes&&) = delete;

  size_t position() const { return pos_; }
  size_t remaining() const { return in_.size() - pos_; }
  ByteSpan rest() const { return in_.subspan(pos_); }

  Result<uint8_t, CodecError> read_u8(std::string_view field = {});
  Result<int8_t, CodecError> read_i8(std::string_view field = {});
  Result<bool, CodecError> read_bool(std::string_view field = {});
  Result<uint16_t, CodecError> read_u16(std::string_view field = {});
  Result<uint32_t, CodecError> read_u32(std::string_view field = {});
  Result<uint64_t, CodecError> read_u64(std::string_view field = {});
  Result<size_t, CodecError> read_usize(std::string_view field = {});
  Result<int16_t, CodecError> read_i16(std::string_view field = {});
  Result<int32_t, CodecError> read_i32(std::string_view field = {});
  Result<int64_t, CodecError> read_i64(std::string_view field = {});
  Result<float, CodecError> read_f32(std::string_view field = {});
  Result<double, CodecError> read_f64(std::string_view field = {});
  Result<uint32_t, CodecError> read_variant(std::string_view field = {});
  // True when the value follows.
  Result<bool, CodecError> read_option_tag(std::string_view field = {});
  // Sequence length; not checked against the input (elements may be empty).
  Result<size_t, CodecError> read_length(std::string_view field = {});
  // Length-prefixed byte string as a view into the input.
  Result<ByteSpan, CodecError> read_byte_view(std::string_view field = {});
  Result<Bytes, CodecError> read_bytes(std::string_view field = {});
  Result<std::string_view, CodecError> read_str_view(std::string_view field = {});
  Result<std::string, CodecError> read_string(std::string_view field = {});
  // Exactly out.size() raw bytes (fixed-size arrays).
  Status<CodecError> read_fixed(MutableByteSpan out, std::string_view field = {});
  template <size_t N>
  Result<ByteArray<N>, CodecError> read_array(std::string_view field = {}) {
    ByteArray<N> a{};
    ZEV_TRY(read_fixed(a, field));
    return a;
  }

  // Refuses input left over after the value.
  Status<CodecError> finish() const;

  // Reads any type `put` writes, naming the field for error reports. On
  // failure `out` may hold a part of the value and must be discarded.
  template <class T>
  Status<CodecError> get(T& out, std::string_view field = {});

  // Enum variant whose index must be below `variant_count`.
  template <class E>
  Status<CodecError> get_enum(E& out, uint32_t variant_count, std::string_view field = {}) {
    ZEV_TRY_ASSIGN(uint32_t idx, read_variant(field));
    if (idx >= variant_count) return err(error(CodecErrorKind::Deserialize, field));
    out = static_cast<E>(idx);
    return {};
  }

  // A failure of `kind` at `field`, for record decoders' own checks.
  static CodecError error(CodecErrorKind kind, std::string_view field);

 private:
  template <class U>
  Result<U, CodecError> read_varint(std::string_view field);

  ByteSpan in_;
  size_t pos_ = 0;
};

template <class T>
void CompactWriter::put(const T& v) {
  using namespace compact_detail;
  if constexpr (std::is_same_v<T, bool>) {
    write_bool(v);
  } else if constexpr (std::is_same_v<T, uint8_t>) {
    write_u8(v);
  } else if constexpr (std::is_same_v<T, int8_t>) {
    write_i8(v);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    static_assert(sizeof(T) >= 2 && sizeof(T) <= 8);
    write_varint(static_cast<uint64_t>(v));
  } else if constexpr (std::is_same_v<T, int16_t>) {
    write_i16(v);
  } else if constexpr (std::is_same_v<T, int32_t>) {
    write_i32(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    static_assert(sizeof(T) == 8);
    write_i64(v);
  } else if constexpr (std::is_same_v<T, float>) {
    write_f32(v);
  } else if constexpr (std::is_same_v<T, double>) {
    write_f64(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    write_string(v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    write_bytes(v);
  } else if constexpr (IsVector<T>::value) {
    write_length(v.size());
    for (const auto& e : v) put(e);
  } else if constexpr (IsOptional<T>::value) {
    write_option_tag(v.has_value());
    if (v) put(*v);
  } else if constexpr (IsArray<T>::value) {
    if constexpr (std::is_same_v<typename T::value_type, uint8_t>) {
      write_fixed(v);
    } else {
      for (const auto& e : v) put(e);
    }
  } else {
    encode(*this, v);
  }
}

template <class T>
Status<CodecError> CompactReader::get(T& out, std::string_view field) {
  using namespace compact_detail;
  if constexpr (std::is_same_v<T, bool>) {
    ZEV_TRY_ASSIGN(out, read_bool(field));
  } else if constexpr (std::is_same_v<T, uint8_t>) {
    ZEV_TRY_ASSIGN(out, read_u8(field));
  } else if constexpr (std::is_same_v<T, int8_t>) {
    ZEV_TRY_ASSIGN(out, read_i8(field));
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    ZEV_TRY_ASSIGN(out, read_u16(field));
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    ZEV_TRY_ASSIGN(out, read_u32(field));
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    static_assert(sizeof(T) == 8);
    ZEV_TRY_ASSIGN(out, read_u64(field));
  } else if constexpr (std::is_same_v<T, int16_t>) {
    ZEV_TRY_ASSIGN(out, read_i16(field));
  } else if constexpr (std::is_same_v<T, int32_t>) {
    ZEV_TRY_ASSIGN(out, read_i32(field));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    static_assert(sizeof(T) == 8);
    ZEV_TRY_ASSIGN(out, read_i64(field));
  } else if constexpr (std::is_same_v<T, float>) {
    ZEV_TRY_ASSIGN(out, read_f32(field));
  } else if constexpr (std::is_same_v<T, double>) {
    ZEV_TRY_ASSIGN(out, read_f64(field));
  } else if constexpr (std::is_same_v<T, std::string>) {
    ZEV_TRY_ASSIGN(out, read_string(field));
  } else if constexpr (std::is_same_v<T, Bytes>) {
    ZEV_TRY_ASSIGN(out, read_bytes(field));
  } else if constexpr (IsVector<T>::value) {
    using E = typename T::value_type;
    ZEV_TRY_ASSIGN(size_t n, read_length(field));
    out.clear();
    if (n <= remaining()) out.reserve(std::min(n, std::max<size_t>(1, kMaxReserveBytes / sizeof(E))));
    for (size_t i = 0; i < n; ++i) {
      E e{};
      auto st = get(e, {});
      if (!st.ok()) {
        CodecError ce = std::move(st).error();
        ce.add_outer_field("[" + std::to_string(i) + "]");
        ce.add_outer_field(field);
        return err(std::move(ce));
      }
      out.push_back(std::move(e));
    }
  } else if constexpr (IsOptional<T>::value) {
    ZEV_TRY_ASSIGN(bool present, read_option_tag(field));
    if (!present) {
      out.reset();
      return {};
    }
    out.emplace();
    ZEV_TRY(get(*out, field));
  } else if constexpr (IsArray<T>::value) {
    if constexpr (std::is_same_v<typename T::value_type, uint8_t>) {
      ZEV_TRY(read_fixed(out, field));
    } else {
      for (size_t i = 0; i < out.size(); ++i) {
        auto st = get(out[i], {});
        if (!st.ok()) {
          CodecError ce = std::move(st).error();
          ce.add_outer_field("[" + std::to_string(i) + "]");
          ce.add_outer_field(field);
          return err(std::move(ce));
        }
      }
    }
  } else {
    auto st = decode(*this, out);
    if (!st.ok()) {
      CodecError ce = std::move(st).error();
      ce.add_outer_field(field);
      return err(std::move(ce));
    }
  }
  return {};
}

// Whole-buffer helpers.
template <class T>
Bytes compact_encode(const T& v) {
  Bytes out;
  CompactWriter w(out);
  w.put(v);
  return out;
}

// Decodes one value that must fill `in` exactly.
template <class T>
Result<T, CodecError> compact_decode(ByteSpan in) {
  CompactReader r(in);
  T v{};
  ZEV_TRY(r.get(v));
  ZEV_TRY(r.finish());
  return v;
}

}  // namespace zev
