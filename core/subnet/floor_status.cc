/*
 * Builds, encodes and checks the two signed messages of the floor-status exchange. A request is
 * issued with a fresh nonce and signed; the attestation carries the digest of that signed request,
 * and verify ties the two together again. Encoders and decoders share fixed byte offsets, so a
 * layout change must touch both sides and the size constants together. Decoding checks form only:
 * signatures are checked by signature_verifies and verify, which the caller has to run.
 */
#include "core/subnet/floor_status.h"

#include <cstring>

#include "platform/blake3.h"
#include "platform/le_codec.h"
#include "platform/random.h"

namespace zev {

Result<FloorStatusRequest, SubnetError> FloorStatusRequest::issue(
    const EntityKeypair& root, const EntityId& authority, SubnetId scope, uint32_t topology_epoch,
    const EntityId& subject, const EntityId& verifier, Bytes fact, uint64_t issued_at) {
  // 191 bytes pass and 192 do not, the same bound decode_signed applies, so an oversized fact
  // fails here and not at the receiver.
  if (fact.size() >= kFloorStatusFactLimit) return err(SubnetError::InvalidFormat);
  if (root.is_read_only()) return err(SubnetError::InvalidSignature);
  FloorStatusRequest r;
  r.authority = authority;
  r.scope = scope;
  r.topology_epoch = topology_epoch;
  r.subject = subject;
  r.verifier = verifier;
  // The nonce makes two otherwise equal requests differ in digest, so an answer to one does not
  // fit the other. Failure to get random bytes ends the process.
  random_bytes(r.nonce,
               "FATAL: floor-status request nonce getrandom failure ({}); aborting to avoid a "
               "predictable nonce");
  r.issued_at = issued_at;
  // Taken from the signing key, since signature_verifies checks against this field. It must be
  // set, like all other body fields, before the message is signed.
  r.requester = root.entity_id();
  r.fact = std::move(fact);
  auto sig = root.try_sign(r.signing_message());
  if (!sig.ok()) return err(SubnetError::InvalidSignature);
  r.signature = *sig;
  return r;
}

Bytes FloorStatusRequest::encode() const {
  Bytes b(kFloorStatusRequestBaseSize + fact.size());
  b[0] = version;
  std::memcpy(&b[1], authority.bytes.data(), 32);
  le::store32(&b[33], scope.value);
  le::store32(&b[37], topology_epoch);
  std::memcpy(&b[41], subject.bytes.data(), 32);
  std::memcpy(&b[73], verifier.bytes.data(), 32);
  std::memcpy(&b[105], nonce.data(), 16);
  le::store64(&b[121], issued_at);
  std::memcpy(&b[129], requester.bytes.data(), 32);
  // The narrowing relies on the fact limit, which issue and decode_signed enforce; a fact set
  // directly on the struct is not checked here.
  le::store16(&b[161], static_cast<uint16_t>(fact.size()));
  // With no fact the buffer ends at byte 163, so indexing it there would be out of bounds.
  if (!fact.empty()) std::memcpy(&b[163], fact.data(), fact.size());
  return b;
}

Bytes FloorStatusRequest::encode_signed() const {
  Bytes b = encode();
  b.insert(b.end(), signature.begin(), signature.end());
  return b;
}

// The label in front keeps a signature made for this message from counting for the same bytes
// under another label.
Bytes FloorStatusRequest::signing_message() const {
  Bytes m(kFloorStatusRequestLabel.begin(), kFloorStatusRequestLabel.end());
  Bytes body = encode();
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

Result<FloorStatusRequest, SubnetError> FloorStatusRequest::decode_signed(ByteSpan bytes) {
  // The size test comes first, so the version byte and the length field at 161 are read only when
  // present.
  if (bytes.size() < kSignedFloorStatusRequestBaseSize || bytes[0] != 1) {
    return err(SubnetError::InvalidFormat);
  }
  const uint8_t* p = bytes.data();
  size_t n = le::load16(p + 161);
  // The length must match exactly: n = 10 needs 237 bytes, and 236 or 238 are refused. No trailing
  // bytes can slip past the signature unnoticed.
  if (n >= kFloorStatusFactLimit || bytes.size() != kSignedFloorStatusRequestBaseSize + n) {
    return err(SubnetError::InvalidFormat);
  }
  FloorStatusRequest r;
  r.version = p[0];
  std::memcpy(r.authority.bytes.data(), p + 1, 32);
  r.scope = SubnetId{le::load32(p + 33)};
  r.topology_epoch = le::load32(p + 37);
  std::memcpy(r.subject.bytes.data(), p + 41, 32);
  std::memcpy(r.verifier.bytes.data(), p + 73, 32);
  std::memcpy(r.nonce.data(), p + 105, 16);
  r.issued_at = le::load64(p + 121);
  std::memcpy(r.requester.bytes.data(), p + 129, 32);
  r.fact.assign(p + 163, p + 163 + n);
  std::memcpy(r.signature.data(), p + 163 + n, kSignatureSize);
  return r;
}

// Proves only that the named requester signed; whether that key may speak for the authority is a
// separate question for the caller.
bool FloorStatusRequest::signature_verifies() const {
  return requester.verify(signing_message(), signature).ok();
}

// The digest covers the signature as well as the body. Asker and verifier get the same value
// because decode_signed accepts just the one version and exact length that encode_signed writes
// back.
ByteArray<32> FloorStatusRequest::digest() const {
  return blake3_derive_key(kFloorStatusDigestContext, encode_signed());
}

Result<std::optional<SubnetControlFact::SubjectFloor>, SubnetError> check_floor_status_fact(
    const FloorStatusRequest& request) {
  using Out = std::optional<SubnetControlFact::SubjectFloor>;
  // An empty optional is a success: the request only asks and has no floor to apply.
  if (request.fact.empty()) return Out{};
  auto fact = SubnetControlFact::decode(request.fact);
  if (!fact.ok()) return err(fact.error());
  const auto* s = std::get_if<SubnetControlFact::SubjectFloor>(&fact->value);
  // The carried floor must name the same authority, scope, epoch and subject as the request, or a
  // question about one subject could change another. The null test for a different fact kind has
  // to come first.
  if (s == nullptr || s->header.authority != request.authority ||
      s->header.scope != request.scope || s->header.topology_epoch != request.topology_epoch ||
      s->subject != request.subject) {
    return err(SubnetError::InvalidFormat);
  }
  return Out{*s};
}

Result<FloorStatusAttestation, SubnetError> FloorStatusAttestation::sign(
    const EntityKeypair& verifier_key, const ByteArray<32>& request_digest,
    FloorStatusOutcome outcome, uint64_t revision, uint32_t attach_floor, uint32_t route_floor,
    uint32_t export_floor, bool persisted) {
  FloorStatusAttestation a;
  a.request_digest = request_digest;
  // The answer names the key that signs it; if that is not the verifier the request asked for,
  // verify reports WrongVerifier.
  a.verifier = verifier_key.entity_id();
  a.outcome = outcome;
  a.revision = revision;
  a.attach_floor = attach_floor;
  a.route_floor = route_floor;
  a.export_floor = export_floor;
  a.persisted = persisted;
  auto sig = verifier_key.try_sign(a.signing_message());
  if (!sig.ok()) return err(SubnetError::InvalidSignature);
  a.signature = *sig;
  return a;
}

ByteArray<kFloorStatusAttestationSize> FloorStatusAttestation::encode() const {
  ByteArray<kFloorStatusAttestationSize> b{};
  b[0] = version;
  std::memcpy(&b[1], request_digest.data(), 32);
  std::memcpy(&b[33], verifier.bytes.data(), 32);
  b[65] = static_cast<uint8_t>(outcome.status);
  // When not refused, the received byte is written back. An Observed answer that arrived with
  // reason 7 encodes 7 again, and its signature still matches; writing 255 would break it.
  b[66] = outcome.status == FloorStatus::Refused ? outcome.reason_code() : unread_reason;
  le::store64(&b[67], revision);
  le::store32(&b[75], attach_floor);
  le::store32(&b[79], route_floor);
  le::store32(&b[83], export_floor);
  b[87] = persisted ? 1 : 0;
  std::memcpy(&b[88], signature.data(), kSignatureSize);
  return b;
}

ByteArray<kFloorStatusAttestationTranscriptSize> FloorStatusAttestation::signing_message() const {
  ByteArray<kFloorStatusAttestationTranscriptSize> m{};
  auto b = encode();
  // The 38-byte label and the first 88 encoded bytes fill the 126-byte transcript. The signature
  // field lies beyond them, so sign can call this before it is set.
  std::memcpy(m.data(), kFloorStatusAttestationLabel.data(), kFloorStatusAttestationLabel.size());
  std::memcpy(m.data() + kFloorStatusAttestationLabel.size(), b.data(),
              kFloorStatusAttestationBodySize);
  return m;
}

Result<FloorStatusAttestation, SubnetError> FloorStatusAttestation::decode(ByteSpan bytes) {
  // Status and persisted bytes outside their ranges are refused. A persisted byte of 2 read as a
  // bool would encode back as a different byte than the one signed.
  if (bytes.size() != kFloorStatusAttestationSize || bytes[0] != 1 || bytes[65] > 3 ||
      bytes[87] > 1) {
    return err(SubnetError::InvalidFormat);
  }
  const uint8_t* p = bytes.data();
  FloorStatusAttestation a;
  a.outcome.status = static_cast<FloorStatus>(p[65]);
  if (a.outcome.status == FloorStatus::Refused) {
    auto reason = subnet_error_from_code(p[66]);
    // A refusal must carry a known error code no higher than StateNotPersisted; other values are
    // refused, not mapped to a default.
    if (!reason || p[66] > static_cast<uint8_t>(SubnetError::StateNotPersisted)) {
      return err(SubnetError::InvalidFormat);
    }
    a.outcome.reason = *reason;
  } else {
    a.unread_reason = p[66];
  }
  a.version = p[0];
  std::memcpy(a.request_digest.data(), p + 1, 32);
  std::memcpy(a.verifier.bytes.data(), p + 33, 32);
  a.revision = le::load64(p + 67);
  a.attach_floor = le::load32(p + 75);
  a.route_floor = le::load32(p + 79);
  a.export_floor = le::load32(p + 83);
  a.persisted = p[87] == 1;
  std::memcpy(a.signature.data(), p + 88, kSignatureSize);
  return a;
}

// The two comparisons run before the signature check. Once the first passes, the key used below is
// the one the asker named, not merely one the answer claims.
Status<SubnetError> FloorStatusAttestation::verify(const FloorStatusRequest& signed_request) const {
  if (verifier != signed_request.verifier) return err(SubnetError::WrongVerifier);
  // Recomputed from the asker's own request, nonce included, so an answer to an earlier request
  // fails here.
  if (signed_request.digest() != request_digest) return err(SubnetError::WrongChallenge);
  if (!verifier.verify(signing_message(), signature).ok()) {
    return err(SubnetError::InvalidSignature);
  }
  return {};
}

}  // namespace zev
