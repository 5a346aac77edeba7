/*
 * Turns the four identity-proof messages into bytes and back, and builds the byte string that is
 * signed. Encoder and decoder share one fixed layout with no length fields, so a message's type
 * byte settles its exact size and the decoder refuses any other length. Decoding checks sizes
 * before it copies fields, and reports a failure as an IdentityProofError value. The transcript is
 * not sent: prover and verifier each build it, and both must arrive at the same bytes for the
 * signature to hold.
 */
#include "core/identity/identity_proof_codec.h"

#include <algorithm>

#include "platform/le_codec.h"

namespace zev {
namespace {

// Copies N bytes without a bounds check, so the caller must first have established that b holds at
// least at + N bytes.
template <size_t N>
void get(ByteSpan b, size_t at, ByteArray<N>& out) {
  std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at), N, out.begin());
}

// The error keeps a view of the field name, not a copy, so pass text that outlives the error, such
// as the string literals used below.
IdentityProofError truncated(std::string_view field) {
  return {IdentityProofError::Kind::Truncated, 0, field};
}
IdentityProofError trailing(std::string_view field) {
  return {IdentityProofError::Kind::TrailingBytes, 0, field};
}

}  // namespace

std::string_view message(IdentityProofReject r) {
  switch (r) {
    case IdentityProofReject::VerifierBusy:
      return "verifier busy";
    case IdentityProofReject::NoLiveChallenge:
      return "no live challenge";
    case IdentityProofReject::SessionReplaced:
      return "session incarnation replaced";
    case IdentityProofReject::SubjectMismatch:
      return "claimed subject is not this session's peer";
    case IdentityProofReject::BadSignature:
      return "transcript signature did not verify";
    case IdentityProofReject::PinConflict:
      return "a different entity is already pinned to this routing id";
  }
  // Reached for a value outside the enumerators. The switch has no default, which lets compilers
  // warn when a new reason lacks its text.
  return "unknown reason";
}

std::string_view reason_text(std::optional<IdentityProofReject> r) {
  return r ? message(*r) : std::string_view("no reason given");
}

// The byte is printed as a number because std::to_string promotes it to int; the field text
// appears just for the two length errors.
std::string IdentityProofError::message() const {
  switch (kind) {
    case Kind::UnknownMessageType:
      return "unknown identity-proof message type: " + std::to_string(byte);
    case Kind::UnknownRejectCode:
      return "unknown identity-proof reject code: " + std::to_string(byte);
    case Kind::Truncated:
      return "truncated identity-proof message: " + std::string(field);
    case Kind::TrailingBytes:
      return "trailing bytes after identity-proof " + std::string(field);
  }
  return "identity-proof message error";
}

Bytes encode_identity_proof(const IdentityProofMessage& message) {
  Bytes out;
  // The largest message is a proof of 137 bytes, so the 144 reserved here hold any of the four
  // without growing.
  out.reserve(kIdentityProofBufferCapacity);
  LeWriter w(out);
  std::visit(
      [&w](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, ChallengeRequest>) {
          // The type bytes 0 to 3 written in these branches must stay in step with the cases in
          // decode_identity_proof.
          w.write_u8(0);
          w.write_u64(m.nonce);
        } else if constexpr (std::is_same_v<T, Challenge>) {
          w.write_u8(1);
          w.write_u64(m.nonce);
          w.write_fixed(m.verifier.bytes);
          w.write_fixed(m.challenge);
        } else if constexpr (std::is_same_v<T, Proof>) {
          w.write_u8(2);
          w.write_u64(m.nonce);
          w.write_fixed(m.prover.bytes);
          w.write_fixed(m.challenge);
          w.write_fixed(m.signature);
        } else {
          w.write_u8(3);
          w.write_u64(m.nonce);
          w.write_u8(m.accepted ? 1 : 0);
          // Zero can stand for no reason because the reject codes start at 1.
          w.write_u8(m.reason ? static_cast<uint8_t>(*m.reason) : 0);
        }
      },
      message);
  return out;
}

Result<IdentityProofMessage, IdentityProofError> decode_identity_proof(ByteSpan b) {
  if (b.empty()) return err(truncated("empty"));
  // The type byte and the nonce take 1 + 8 bytes. This comes before the type is looked at, so a
  // short message of an unknown type is reported as truncated.
  if (b.size() < 9) return err(truncated("nonce"));
  uint8_t kind = b[0];
  uint64_t nonce = le::load64(b.data() + 1);
  switch (kind) {
    case 0:
      // Fewer than 9 bytes were turned away above, so a mismatch here can just mean extra bytes.
      if (b.size() != kChallengeRequestSize) return err(trailing("challenge request"));
      return IdentityProofMessage(ChallengeRequest{nonce});
    case 1: {
      if (b.size() < kChallengeMessageSize) return err(truncated("challenge body"));
      if (b.size() > kChallengeMessageSize) return err(trailing("challenge"));
      Challenge m;
      m.nonce = nonce;
      get(b, 9, m.verifier.bytes);
      get(b, 41, m.challenge);
      return IdentityProofMessage(m);
    }
    case 2: {
      // The exact size makes the three copies below valid: the key fills 9 to 40, the challenge 41
      // to 72 and the signature 73 to 136.
      if (b.size() < kProofMessageSize) return err(truncated("proof body"));
      if (b.size() > kProofMessageSize) return err(trailing("proof"));
      Proof m;
      m.nonce = nonce;
      get(b, 9, m.prover.bytes);
      get(b, 41, m.challenge);
      get(b, 73, m.signature);
      return IdentityProofMessage(m);
    }
    case 3: {
      if (b.size() < kVerdictMessageSize) return err(truncated("verdict body"));
      uint8_t accepted = b[9];
      uint8_t code = b[10];
      if (accepted > 1)
        return err(IdentityProofError{IdentityProofError::Kind::UnknownMessageType, accepted, {}});
      // The bound is the value of PinConflict, the last reject code, and it keeps the cast below
      // within the enumerators. A new code needs a higher bound, or its verdicts are refused here.
      if (code > 6)
        return err(IdentityProofError{IdentityProofError::Kind::UnknownRejectCode, code, {}});
      // Checked after the two value bytes, so a 12-byte verdict with code 7 is reported for its
      // code, not for its length.
      if (b.size() > kVerdictMessageSize) return err(trailing("verdict"));
      Verdict m;
      m.nonce = nonce;
      m.accepted = accepted == 1;
      if (code != 0) m.reason = static_cast<IdentityProofReject>(code);
      return IdentityProofMessage(m);
    }
    default:
      return err(IdentityProofError{IdentityProofError::Kind::UnknownMessageType, kind, {}});
  }
}

// Works without a type test because each alternative of the variant has a nonce member; a new
// message type needs one too.
uint64_t identity_proof_nonce(const IdentityProofMessage& message) {
  return std::visit([](const auto& m) { return m.nonce; }, message);
}

ByteArray<kIdentityProofTranscriptSize> identity_proof_transcript(const EntityId& verifier,
                                                                  const EntityId& prover,
                                                                  NodeId prover_node_id,
                                                                  SessionId session_id,
                                                                  const ChallengeBytes& challenge) {
  ByteArray<kIdentityProofTranscriptSize> t{};
  // The copies move at from 0 to 21, 53 and then 85. The two integer stores do not advance it,
  // hence the offsets 8 and 16, which put the session id at 93 and the challenge at 101, ending at
  // 133.
  auto at = std::copy(kIdentityProofLabel.begin(), kIdentityProofLabel.end(), t.begin());
  at = std::copy(verifier.bytes.begin(), verifier.bytes.end(), at);
  at = std::copy(prover.bytes.begin(), prover.bytes.end(), at);
  le::store64(&*at, prover_node_id);
  le::store64(&*at + 8, session_id);
  std::copy(challenge.begin(), challenge.end(), at + 16);
  return t;
}

}  // namespace zev
