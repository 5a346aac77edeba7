/*
 * Turns an attestation into two byte forms: a fixed-width transcript that is hashed for signing,
 * and a compact form that travels. The receiver decodes the compact form and rebuilds the
 * transcript from the fields, so a field that changes in one form must change in the other, in the
 * writer and the reader alike.
 */
#include "core/sensing/attestation.h"

#include "platform/blake3.h"
#include "platform/compact_codec.h"
#include "platform/le_codec.h"

namespace zev {

Bytes SensingAttestation::signing_transcript() const {
  Bytes t;
  // The 141 bytes are 108 for the digest, root, integers and kind, and 33 for the two durations,
  // the optional one included.
  t.reserve(141 + capability.size());
  LeWriter w(t);
  w.write_fixed(interest_digest.bytes);
  w.write_u64(origin);
  w.write_u64(incarnation);
  // The length fixes where the capability ends, so its bytes cannot be read as part of the next
  // field.
  w.write_u64(capability.size());
  w.write_fixed(as_bytes(capability));
  w.write_u64(generation);
  w.write_u8(status);
  w.write_u8(static_cast<uint8_t>(kind.form));
  // Written as zero for other forms, which keeps the width fixed and matches what a decoder
  // rebuilds, since encode leaves the value out there.
  w.write_u16(kind.form == 1 ? kind.value : 0);
  append_optional_duration_nanos(t, cadence);
  w.write_u64(seq);
  append_duration_nanos(t, floor);
  w.write_fixed(root);
  return t;
}

Digest256 attestation_signing_digest(const SensingAttestation& a) {
  return Digest256{blake3_derive_key(kSensingAttestationContext, a.signing_transcript())};
}

Result<Bytes, FrameTooLarge> SensingAttestation::encode() const {
  Bytes out;
  CompactWriter w(out);
  put_sized(w, interest_digest.bytes);
  w.write_u64(origin);
  w.write_u64(incarnation);
  w.write_string(capability);
  w.write_u64(generation);
  w.write_variant(status);
  w.write_variant(kind.form);
  if (kind.form == 1) w.write_u16(kind.value);
  put_optional_duration(w, cadence);
  w.write_u64(seq);
  put_duration(w, floor);
  put_sized(w, root);
  put_sized(w, signature);
  return bounded_sensing_payload(std::move(out));
}

namespace {

Result<SensingAttestation, CodecError> read_sensing_attestation(CompactReader& r) {
  SensingAttestation a;
  ZEV_TRY_ASSIGN(a.interest_digest.bytes, get_sized<32>(r, "interest_digest"));
  ZEV_TRY_ASSIGN(a.origin, r.read_u64("origin"));
  ZEV_TRY_ASSIGN(a.incarnation, r.read_u64("incarnation"));
  ZEV_TRY_ASSIGN(a.capability, r.read_string("capability"));
  ZEV_TRY_ASSIGN(a.generation, r.read_u64("generation"));
  ZEV_TRY_ASSIGN(uint32_t status, r.read_variant("status"));
  // Tested before narrowing: 256 would otherwise turn into status 0.
  if (status > SensingAttestation::kMaxStatus) {
    return err(CompactReader::error(CodecErrorKind::Deserialize, "status"));
  }
  a.status = static_cast<uint8_t>(status);
  ZEV_TRY_ASSIGN(uint32_t kind, r.read_variant("kind"));
  // Same reason as for the status: 65536 would narrow to form 0.
  if (kind > AttestationKind::kMaxForm) {
    return err(CompactReader::error(CodecErrorKind::Deserialize, "kind"));
  }
  a.kind.form = static_cast<uint16_t>(kind);
  if (kind == 1) {
    ZEV_TRY_ASSIGN(a.kind.value, r.read_u16("kind"));
  }
  ZEV_TRY_ASSIGN(a.cadence, get_optional_duration(r, "cadence"));
  ZEV_TRY_ASSIGN(a.seq, r.read_u64("seq"));
  ZEV_TRY_ASSIGN(a.floor, get_duration(r, "floor"));
  ZEV_TRY_ASSIGN(a.root, get_sized<32>(r, "root"));
  ZEV_TRY_ASSIGN(a.signature, get_sized<64>(r, "signature"));
  ZEV_TRY(r.finish());
  return a;
}

}  // namespace

Result<SensingAttestation, SensingDecodeError> SensingAttestation::decode(ByteSpan payload) {
  // The size is checked before any field is parsed.
  ZEV_TRY(check_sensing_payload_size(payload));
  CompactReader r(payload);
  auto a = read_sensing_attestation(r);
  if (!a.ok()) return err(malformed_sensing_payload(payload.size(), std::move(a).error()));
  return std::move(a).value();
}

}  // namespace zev
