#include "core/identity/identity_proof_codec.h"

#include <algorithm>

namespace zev {
namespace {

void put_u64(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put(Bytes& out, ByteSpan b) { out.insert(out.end(), b.begin(), b.end()); }

uint64_t get_u64(ByteSpan b) {
  uint64_t v = 0;
  for (size_t i = 8; i > 0; --i) v = (v << 8) | b[i - 1];
  return v;
}

template <size_t N>
void get(ByteSpan b, size_t at, ByteArray<N>& out) {
  std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at), N, out.begin());
}

IdentityProofError truncated(std::string_view field) {
  return {IdentityProofError::Kind::Truncated, 0, field};
}
IdentityProofError trailing(std::string_view field) {
  return {IdentityProofError::Kind::TrailingBytes, 0, field};
}

}  // namespace

std::string_view to_text(IdentityProofReject r) {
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
  return "unknown reason";
}

std::string_view reason_text(std::optional<IdentityProofReject> r) {
  return r ? to_text(*r) : std::string_view("no reason given");
}

std::string IdentityProofError::text() const {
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
  out.reserve(kIdentityProofBufferCapacity);
  std::visit(
      [&out](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, ChallengeRequest>) {
          out.push_back(0);
          put_u64(out, m.nonce);
        } else if constexpr (std::is_same_v<T, Challenge>) {
          out.push_back(1);
          put_u64(out, m.nonce);
          put(out, m.verifier.bytes);
          put(out, m.challenge);
        } else if constexpr (std::is_same_v<T, Proof>) {
          out.push_back(2);
          put_u64(out, m.nonce);
          put(out, m.prover.bytes);
          put(out, m.challenge);
          put(out, m.signature);
        } else {
          out.push_back(3);
          put_u64(out, m.nonce);
          out.push_back(m.accepted ? 1 : 0);
          out.push_back(m.reason ? static_cast<uint8_t>(*m.reason) : 0);
        }
      },
      message);
  return out;
}

Result<IdentityProofMessage, IdentityProofError> decode_identity_proof(ByteSpan b) {
  if (b.empty()) return err(truncated("empty"));
  if (b.size() < 9) return err(truncated("nonce"));
  uint8_t kind = b[0];
  uint64_t nonce = get_u64(b.subspan(1, 8));
  switch (kind) {
    case 0:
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
      if (code > 6)
        return err(IdentityProofError{IdentityProofError::Kind::UnknownRejectCode, code, {}});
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

uint64_t identity_proof_nonce(const IdentityProofMessage& message) {
  return std::visit([](const auto& m) { return m.nonce; }, message);
}

ByteArray<kIdentityProofTranscriptSize> identity_proof_transcript(const EntityId& verifier,
                                                                  const EntityId& prover,
                                                                  NodeId prover_node_id,
                                                                  SessionId session_id,
                                                                  const ChallengeBytes& challenge) {
  ByteArray<kIdentityProofTranscriptSize> t{};
  auto at = std::copy(kIdentityProofLabel.begin(), kIdentityProofLabel.end(), t.begin());
  at = std::copy(verifier.bytes.begin(), verifier.bytes.end(), at);
  at = std::copy(prover.bytes.begin(), prover.bytes.end(), at);
  for (int i = 0; i < 8; ++i) *at++ = static_cast<uint8_t>(prover_node_id >> (8 * i));
  for (int i = 0; i < 8; ++i) *at++ = static_cast<uint8_t>(session_id >> (8 * i));
  std::copy(challenge.begin(), challenge.end(), at);
  return t;
}

}  // namespace zev
