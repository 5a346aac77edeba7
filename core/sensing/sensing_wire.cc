/*
 * Applies one size cap to sensing payloads in both directions and carries durations over the
 * compact codec. A reader checks the raw payload before decoding and wraps a codec failure as
 * Malformed; a writer passes its finished bytes through the bound before sending.
 */
#include "core/sensing/sensing_wire.h"

namespace zev {

std::string FrameTooLarge::message() const {
  return "sensing payload of " + std::to_string(len) + " B exceeds the " +
         std::to_string(kMaxSensingPayload) + " B cap";
}

std::string SensingDecodeError::message() const {
  switch (kind) {
    case Kind::Empty:
      return "empty sensing payload";
    case Kind::TooLarge:
      return "sensing payload of " + std::to_string(len) + " B exceeds the " +
             std::to_string(kMaxSensingPayload) + " B cap";
    case Kind::Malformed:
      return "malformed sensing payload: " + codec.debug();
  }
  return "malformed sensing payload";
}

Status<SensingDecodeError> check_sensing_payload_size(ByteSpan payload) {
  if (payload.empty()) return err(SensingDecodeError{SensingDecodeError::Kind::Empty, 0, {}});
  if (payload.size() > kMaxSensingPayload) {
    return err(SensingDecodeError{SensingDecodeError::Kind::TooLarge, payload.size(), {}});
  }
  return {};
}

Result<Bytes, FrameTooLarge> bounded_sensing_payload(Bytes encoded) {
  // The cap is inclusive: 4096 bytes pass, 4097 are refused with that length.
  if (encoded.size() > kMaxSensingPayload) return err(FrameTooLarge{encoded.size()});
  return encoded;
}

// The length is kept for the caller; message() prints only the codec error for this kind.
SensingDecodeError malformed_sensing_payload(size_t len, CodecError e) {
  return SensingDecodeError{SensingDecodeError::Kind::Malformed, len, std::move(e)};
}

void put_duration(CompactWriter& w, WideDuration d) {
  w.write_u64(d.secs);
  w.write_u32(d.nanos);
}

Result<WideDuration, CodecError> get_duration(CompactReader& r, std::string_view field) {
  ZEV_TRY_ASSIGN(uint64_t secs, r.read_u64(field));
  ZEV_TRY_ASSIGN(uint32_t nanos, r.read_u32(field));
  // For 5 s and 2,500,000,000 ns the carry is 2, giving 7 s and 500,000,000 ns. The test below
  // subtracts the carry from the maximum because secs + carry could itself wrap.
  const uint64_t carry = nanos / WideDuration::kNanosPerSec;
  if (secs > UINT64_MAX - carry) return err(CompactReader::error(CodecErrorKind::Deserialize, field));
  return WideDuration{secs + carry, static_cast<uint32_t>(nanos % WideDuration::kNanosPerSec)};
}

void put_optional_duration(CompactWriter& w, const std::optional<WideDuration>& d) {
  w.write_option_tag(d.has_value());
  if (d) put_duration(w, *d);
}

Result<std::optional<WideDuration>, CodecError> get_optional_duration(CompactReader& r,
                                                                      std::string_view field) {
  ZEV_TRY_ASSIGN(bool present, r.read_option_tag(field));
  // An absent duration is the tag alone, unlike the digest form, which pads with zeros.
  if (!present) return std::optional<WideDuration>{};
  ZEV_TRY_ASSIGN(WideDuration d, get_duration(r, field));
  return std::optional<WideDuration>{d};
}

}  // namespace zev
