// The six messages of subnet admission (one per 0x0A02 event): challenge
// request, challenge, presentation, outcome, release and its ack.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "core/identity/entity.h"
#include "core/identity/subnet_id.h"
#include "core/subnet/subnet_credentials.h"
#include "core/zori/subnet_error.h"
#include "platform/result.h"
#include "platform/bytes.h"
#include "wire/packet.h"

namespace zev {

inline constexpr size_t kAdmissionHeaderSize = 9;
inline constexpr size_t kAdmissionChallengeSize = 81;
inline constexpr size_t kPresentationBaseSize = 249;  // + n credential bytes
inline constexpr size_t kPresentationBodySize = 238;
inline constexpr size_t kPresentationTranscriptSize = 200;
inline constexpr size_t kMaxPresentedCredentialSize = 4096;
inline constexpr size_t kAdmissionOutcomeSize = 10;
inline constexpr size_t kAdmissionReleaseSize = 45;
inline constexpr size_t kReleaseAckSize = 10;
inline constexpr uint8_t kAdmitted = 255;
inline constexpr std::string_view kPresentationLabel = "zez.subnet.presentation.v1";
inline constexpr std::string_view kCredentialDigestKey = "bip.ikdfka.oyfrhfu.l8";

// Body (238 bytes): 0 version=1 | 1 subject[32] | 33 credential_digest[32]
//   65 session u64 | 73 verifier[32] | 105 challenge[32] | 137 authority[32]
//   169 subnet u32 | 173 rights u8 | 174 signature[64] by the subject over
//   the label + bytes 0..174.
struct SubnetPresentation {
  uint8_t version = 1;
  EntityId subject;
  ByteArray<32> credential_digest{};
  SessionId session = 0;
  EntityId verifier;
  ByteArray<32> challenge{};
  EntityId authority;
  SubnetId subnet;
  uint8_t rights = 0;
  Signature signature{};

  ByteArray<kPresentationBodySize> encode() const;
  ByteArray<kPresentationTranscriptSize> signing_message() const;
  // Sets subject to the key's id and signs; invalid_signature for a
  // public-only key.
  Status<SubnetError> sign(const EntityKeypair& subject_key);
  // Whether the subject's key signed the transcript.
  bool signature_verifies() const;

  friend bool operator==(const SubnetPresentation&, const SubnetPresentation&) = default;
};

// Keyed BLAKE2s-256 over the encoded set.
ByteArray<32> credential_set_digest(const SubnetCredentialSet& set);

// Every message starts with kind u8 (1..6) and request_id u64; replies carry
// the request's id.
struct SubnetAdmissionLeg {
  struct ChallengeRequest {  // 9 bytes
    uint64_t request_id = 0;
    friend bool operator==(const ChallengeRequest&, const ChallengeRequest&) = default;
  };
  // 9 verifier[32] | 41 session u64 | 49 challenge[32]  (81 bytes)
  struct AdmissionChallenge {
    uint64_t request_id = 0;
    EntityId verifier;
    SessionId session = 0;
    ByteArray<32> challenge{};
    friend bool operator==(const AdmissionChallenge&, const AdmissionChallenge&) = default;
  };
  // 9 body[238] | 247 n u16 (<= 4096) | 249 credential set[n]
  struct Presentation {
    uint64_t request_id = 0;
    SubnetPresentation body;
    SubnetCredentialSet credentials;
    friend bool operator==(const Presentation&, const Presentation&) = default;
  };
  // 9 code u8: 255 admitted, else a refusal 0..23  (10 bytes)
  struct AdmissionOutcome {
    uint64_t request_id = 0;
    uint8_t code = kAdmitted;
    friend bool operator==(const AdmissionOutcome&, const AdmissionOutcome&) = default;
  };
  // 9 authority[32] | 41 subnet u32  (45 bytes)
  struct AdmissionRelease {
    uint64_t request_id = 0;
    EntityId authority;
    SubnetId subnet;
    friend bool operator==(const AdmissionRelease&, const AdmissionRelease&) = default;
  };
  // 9 removed u8 (0 or 1)  (10 bytes)
  struct ReleaseAck {
    uint64_t request_id = 0;
    bool removed = false;
    friend bool operator==(const ReleaseAck&, const ReleaseAck&) = default;
  };

  std::variant<ChallengeRequest, AdmissionChallenge, Presentation, AdmissionOutcome,
               AdmissionRelease, ReleaseAck>
      value;

  uint8_t kind() const { return static_cast<uint8_t>(value.index() + 1); }
  uint64_t request_id() const;
  // Requests (kinds 1, 3, 5) go to the verifier, replies to the waiting client.
  bool is_request() const { return kind() % 2 == 1; }
  Bytes encode() const;
  // nullopt for an undecodable event.
  static std::optional<SubnetAdmissionLeg> decode(ByteSpan event);

  friend bool operator==(const SubnetAdmissionLeg&, const SubnetAdmissionLeg&) = default;
};

}  // namespace zev
