// Messages of the identity-proof exchange (subprotocol 0x0A01) and the
// transcript the prover signs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/identity/entity.h"
#include "platform/bytes.h"
#include "platform/result.h"
#include "wire/packet.h"

namespace zev {

inline constexpr uint16_t kIdentityProofSubprotocol = 0x0A01;
inline constexpr size_t kChallengeSize = 32;
inline constexpr size_t kChallengeRequestSize = 9;
inline constexpr size_t kChallengeMessageSize = 73;
inline constexpr size_t kProofMessageSize = 137;
inline constexpr size_t kVerdictMessageSize = 11;
// Each encoded message gets one buffer of this capacity: room for the largest.
inline constexpr size_t kIdentityProofBufferCapacity = 144;
inline constexpr std::string_view kIdentityProofLabel = "zez-identity-proof-v1";
inline constexpr size_t kIdentityProofTranscriptSize = 133;

using ChallengeBytes = ByteArray<kChallengeSize>;

// Wire code = value.
enum class IdentityProofReject : uint8_t {
  VerifierBusy = 1,
  NoLiveChallenge = 2,
  SessionReplaced = 3,
  SubjectMismatch = 4,
  BadSignature = 5,
  PinConflict = 6,
};

std::string_view message(IdentityProofReject r);
// The reason's text, or "no reason given" for none.
std::string_view reason_text(std::optional<IdentityProofReject> r);

// Each message starts with its type byte and the nonce (u64 little-endian):
//   offset  size  field
//   0       1     type: 0 request, 1 challenge, 2 proof, 3 verdict
//   1       8     nonce
// then by type:
//   challenge  9: verifier EntityId (32), 41: challenge (32)         = 73 bytes
//   proof      9: prover EntityId (32), 41: challenge (32),
//              73: signature (64)                                   = 137 bytes
//   verdict    9: accepted (0 or 1), 10: reject code (0 for none)  = 11 bytes
// A request is the 9 bytes alone.
struct ChallengeRequest {
  uint64_t nonce = 0;
  friend bool operator==(const ChallengeRequest&, const ChallengeRequest&) = default;
};

struct Challenge {
  uint64_t nonce = 0;
  EntityId verifier;
  ChallengeBytes challenge{};
  friend bool operator==(const Challenge&, const Challenge&) = default;
};

struct Proof {
  uint64_t nonce = 0;
  EntityId prover;
  ChallengeBytes challenge{};
  Signature signature{};
  friend bool operator==(const Proof&, const Proof&) = default;
};

struct Verdict {
  uint64_t nonce = 0;
  bool accepted = false;
  std::optional<IdentityProofReject> reason;
  friend bool operator==(const Verdict&, const Verdict&) = default;
};

using IdentityProofMessage = std::variant<ChallengeRequest, Challenge, Proof, Verdict>;

struct IdentityProofError {
  enum class Kind { UnknownMessageType, UnknownRejectCode, Truncated, TrailingBytes };
  Kind kind = Kind::Truncated;
  uint8_t byte = 0;        // the offending byte (first two kinds)
  std::string_view field;  // what was short or long (last two kinds)

  std::string message() const;
  friend bool operator==(const IdentityProofError&, const IdentityProofError&) = default;
};

Bytes encode_identity_proof(const IdentityProofMessage& message);
Result<IdentityProofMessage, IdentityProofError> decode_identity_proof(ByteSpan event);

uint64_t identity_proof_nonce(const IdentityProofMessage& message);

//   offset  size  field
//   0       21    kIdentityProofLabel
//   21      32    verifier EntityId
//   53      32    prover EntityId
//   85      8     prover node id, little-endian
//   93      8     session id, little-endian
//   101     32    challenge
ByteArray<kIdentityProofTranscriptSize> identity_proof_transcript(const EntityId& verifier,
                                                                  const EntityId& prover,
                                                                  NodeId prover_node_id,
                                                                  SessionId session_id,
                                                                  const ChallengeBytes& challenge);

}  // namespace zev
