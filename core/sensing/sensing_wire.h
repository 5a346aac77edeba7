// Field forms and refusals shared by the two sensing wire formats (0x0C02
// frames and 0x0C03 attestations), on the compact codec.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/bytes.h"
#include "platform/compact_codec.h"
#include "platform/duration.h"
#include "platform/result.h"

namespace zev {

inline constexpr size_t kMaxSensingPayload = 4096;

struct FrameTooLarge {
  size_t len = 0;

  std::string message() const;

  friend bool operator==(const FrameTooLarge&, const FrameTooLarge&) = default;
};

struct SensingDecodeError {
  enum class Kind : uint8_t { Empty, TooLarge, Malformed };
  Kind kind = Kind::Malformed;
  size_t len = 0;     // the payload length
  CodecError codec;   // Malformed

  std::string message() const;
};

// The bounds every reader applies before decoding.
Status<SensingDecodeError> check_sensing_payload_size(ByteSpan payload);
Result<Bytes, FrameTooLarge> bounded_sensing_payload(Bytes encoded);
SensingDecodeError malformed_sensing_payload(size_t len, CodecError e);

// A fixed-length value behind its varint length, which must equal N.
template <size_t N>
void put_sized(CompactWriter& w, const ByteArray<N>& v) {
  w.write_length(N);
  w.write_fixed(v);
}
template <size_t N>
Result<ByteArray<N>, CodecError> get_sized(CompactReader& r, std::string_view field) {
  ZEV_TRY_ASSIGN(size_t n, r.read_length(field));
  if (n != N) return err(CompactReader::error(CodecErrorKind::Deserialize, field));
  return r.read_array<N>(field);
}

// Duration: varint u64 seconds, varint u32 nanoseconds. Nanoseconds of a
// second or more carry into the seconds; a carry past u64 is refused.
void put_duration(CompactWriter& w, WideDuration d);
Result<WideDuration, CodecError> get_duration(CompactReader& r, std::string_view field);
void put_optional_duration(CompactWriter& w, const std::optional<WideDuration>& d);
Result<std::optional<WideDuration>, CodecError> get_optional_duration(CompactReader& r,
                                                                      std::string_view field);

}  // namespace zev
