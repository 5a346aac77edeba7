/*
 * Turns admission messages into fixed little-endian byte layouts and back, and builds, signs and
 * checks the body that proves who is asking. An outgoing leg is encoded from whichever alternative
 * its variant holds; decode rebuilds that alternative from the kind byte once lengths and ranges
 * have passed. A presentation nests a body with its own layout at offset 9, followed by the
 * encoded credential set. Signing has to come last when a body is filled in, because the signature
 * covers the other fields, the digest of the set among them.
 */
#include "core/subnet/admission_leg.h"

#include <cstring>

#include "core/zori/subnet_error.h"
#include "platform/blake2s.h"
#include "platform/le_codec.h"

namespace zev {

namespace {

using Leg = SubnetAdmissionLeg;

// Needs b to hold at least 9 bytes already: the kind goes to offset 0 and the id to offsets 1 to
// 8.
void put_header(Bytes& b, uint8_t kind, uint64_t request_id) {
  b[0] = kind;
  le::store64(&b[1], request_id);
}

}  // namespace

// The signature sits last, at 174, so signing_message can cover all other fields by taking a
// prefix. Moving a field changes the signed bytes as well as the wire form, and decode must
// follow.
ByteArray<kPresentationBodySize> SubnetPresentation::encode() const {
  ByteArray<kPresentationBodySize> b{};
  b[0] = version;
  std::memcpy(&b[1], subject.bytes.data(), 32);
  std::memcpy(&b[33], credential_digest.data(), 32);
  le::store64(&b[65], session);
  std::memcpy(&b[73], verifier.bytes.data(), 32);
  std::memcpy(&b[105], challenge.data(), 32);
  std::memcpy(&b[137], authority.bytes.data(), 32);
  le::store32(&b[169], subnet.value);
  b[173] = rights;
  std::memcpy(&b[174], signature.data(), kSignatureSize);
  return b;
}

// Puts the 26-byte label before the first 174 body bytes (238 - 64), which fills the 200-byte
// transcript exactly. A label of another length needs a new transcript size.
ByteArray<kPresentationTranscriptSize> SubnetPresentation::signing_message() const {
  ByteArray<kPresentationTranscriptSize> t{};
  auto body = encode();
  std::memcpy(t.data(), kPresentationLabel.data(), kPresentationLabel.size());
  std::memcpy(t.data() + kPresentationLabel.size(), body.data(),
              kPresentationBodySize - kSignatureSize);
  return t;
}

Status<SubnetError> SubnetPresentation::sign(const EntityKeypair& subject_key) {
  // The subject is part of the transcript, so it must be set before signing_message runs. If
  // signing fails, the subject stays changed and the signature keeps its former value.
  subject = subject_key.entity_id();
  auto sig = subject_key.try_sign(signing_message());
  if (!sig.ok()) return err(SubnetError::InvalidSignature);
  signature = *sig;
  return {};
}

// Rebuilds the transcript from the current fields, so a signed field changed after sign no longer
// verifies. The credential set itself is covered only through its digest.
bool SubnetPresentation::signature_verifies() const {
  return subject.verify(signing_message(), signature).ok();
}

ByteArray<32> credential_set_digest(const SubnetCredentialSet& set) {
  ByteSpan key(reinterpret_cast<const uint8_t*>(kCredentialDigestKey.data()),
               kCredentialDigestKey.size());
  return blake2s_256_keyed(key, set.encode());
}

uint64_t SubnetAdmissionLeg::request_id() const {
  return std::visit([](const auto& v) { return v.request_id; }, value);
}

Bytes SubnetAdmissionLeg::encode() const {
  Bytes b;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ChallengeRequest>) {
          b.resize(kAdmissionHeaderSize);
        } else if constexpr (std::is_same_v<T, AdmissionChallenge>) {
          b.resize(kAdmissionChallengeSize);
          std::memcpy(&b[9], v.verifier.bytes.data(), 32);
          le::store64(&b[41], v.session);
          std::memcpy(&b[49], v.challenge.data(), 32);
        } else if constexpr (std::is_same_v<T, Presentation>) {
          Bytes set = v.credentials.encode();
          b.resize(kPresentationBaseSize + set.size());
          auto body = v.body.encode();
          std::memcpy(&b[9], body.data(), body.size());
          le::store16(&b[247], static_cast<uint16_t>(set.size()));
          std::memcpy(&b[249], set.data(), set.size());
        } else if constexpr (std::is_same_v<T, AdmissionOutcome>) {
          b.resize(kAdmissionOutcomeSize);
          b[9] = v.code;
        } else if constexpr (std::is_same_v<T, AdmissionRelease>) {
          b.resize(kAdmissionReleaseSize);
          std::memcpy(&b[9], v.authority.bytes.data(), 32);
          le::store32(&b[41], v.subnet.value);
        } else {
          b.resize(kReleaseAckSize);
          b[9] = v.removed ? 1 : 0;
        }
        // Written after the branches because each of them first sizes the buffer. The kind is the
        // variant index plus one, so the order of the alternatives is part of the wire format:
        // ReleaseAck at index 5 is sent as 6.
        put_header(b, kind(), v.request_id);
      },
      value);
  return b;
}

std::optional<SubnetAdmissionLeg> SubnetAdmissionLeg::decode(ByteSpan e) {
  // The size is tested first, so that e[0] and the eight id bytes exist when they are read.
  if (e.size() < kAdmissionHeaderSize || e[0] < 1 || e[0] > 6) return std::nullopt;
  const uint8_t* p = e.data();
  const uint64_t id = le::load64(p + 1);
  switch (e[0]) {
    case 1:
      if (e.size() != kAdmissionHeaderSize) return std::nullopt;
      return Leg{ChallengeRequest{id}};
    case 2: {
      if (e.size() != kAdmissionChallengeSize) return std::nullopt;
      AdmissionChallenge c{id};
      std::memcpy(c.verifier.bytes.data(), p + 9, 32);
      c.session = le::load64(p + 41);
      std::memcpy(c.challenge.data(), p + 49, 32);
      return Leg{c};
    }
    case 3: {
      // The short-circuit keeps bytes 9 and 182 unread in a short event. Byte 182 is the rights
      // field, 9 + 173.
      if (e.size() < kPresentationBaseSize || p[9] != 1 || !subnet_rights_valid(p[182])) {
        return std::nullopt;
      }
      size_t n = le::load16(p + 247);
      // The length must match exactly: with n = 100 the event has to be 349 bytes, so a cut set
      // and trailing bytes are both refused.
      if (n > kMaxPresentedCredentialSize || e.size() != kPresentationBaseSize + n) {
        return std::nullopt;
      }
      auto set = SubnetCredentialSet::decode(e.subspan(kPresentationBaseSize, n));
      if (!set.ok()) return std::nullopt;
      // From q the offsets equal those in SubnetPresentation::encode. Digest and signature are
      // only copied here; checking them is left to the receiver.
      const uint8_t* q = p + 9;
      SubnetPresentation s;
      s.version = q[0];
      std::memcpy(s.subject.bytes.data(), q + 1, 32);
      std::memcpy(s.credential_digest.data(), q + 33, 32);
      s.session = le::load64(q + 65);
      std::memcpy(s.verifier.bytes.data(), q + 73, 32);
      std::memcpy(s.challenge.data(), q + 105, 32);
      std::memcpy(s.authority.bytes.data(), q + 137, 32);
      s.subnet = SubnetId{le::load32(q + 169)};
      s.rights = q[173];
      std::memcpy(s.signature.data(), q + 174, kSignatureSize);
      return Leg{Presentation{id, s, std::move(*set)}};
    }
    case 4:
      if (e.size() != kAdmissionOutcomeSize ||
          (p[9] != kAdmitted && p[9] > static_cast<uint8_t>(SubnetError::StateNotPersisted))) {
        return std::nullopt;
      }
      return Leg{AdmissionOutcome{id, p[9]}};
    case 5: {
      if (e.size() != kAdmissionReleaseSize) return std::nullopt;
      AdmissionRelease r{id};
      std::memcpy(r.authority.bytes.data(), p + 9, 32);
      r.subnet = SubnetId{le::load32(p + 41)};
      return Leg{r};
    }
    // Kind 6 is all that is left, since the opening test limits e[0] to 1..6. A flag above 1 is
    // refused, which gives each ack a single encoding.
    default:
      if (e.size() != kReleaseAckSize || p[9] > 1) return std::nullopt;
      return Leg{ReleaseAck{id, p[9] == 1}};
  }
}

}  // namespace zev
