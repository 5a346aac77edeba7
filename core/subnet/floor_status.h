// The floor-status exchange: an authority's signed question to one verifier
// about one subject (optionally carrying a subject floor to apply), and the
// verifier's signed answer bound to the question's digest.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/identity/entity.h"
#include "core/identity/subnet_id.h"
#include "core/subnet/subnet_control_fact.h"
#include "core/zori/subnet_error.h"
#include "platform/bytes.h"
#include "platform/result.h"

namespace zev {

inline constexpr size_t kFloorStatusRequestBaseSize = 163;  // + n fact bytes
inline constexpr size_t kSignedFloorStatusRequestBaseSize = 227;
inline constexpr size_t kFloorStatusFactLimit = 192;  // n stays below it
inline constexpr size_t kFloorStatusAttestationBodySize = 88;
inline constexpr size_t kFloorStatusAttestationSize = 152;
inline constexpr size_t kFloorStatusAttestationTranscriptSize = 126;
inline constexpr std::string_view kFloorStatusRequestLabel = "zez.subnet.floor-status-request.v1";
inline constexpr std::string_view kFloorStatusDigestContext =
    "zez.subnet.floor-status-request.digest.v1";
inline constexpr std::string_view kFloorStatusAttestationLabel =
    "zez.subnet.floor-status-attestation.v1";

// Body (163 + n bytes, little-endian):
//   0 version=1 | 1 authority[32] | 33 scope u32 | 37 topology_epoch u32
//   41 subject[32] | 73 verifier[32] | 105 nonce[16] | 121 issued_at u64
//   129 requester[32] | 161 n u16 | 163 fact[n] (a framed subject floor or
//   nothing)
// Signed form: body + signature[64] over the label + body.
struct FloorStatusRequest {
  uint8_t version = 1;
  EntityId authority;
  SubnetId scope;
  uint32_t topology_epoch = 0;
  EntityId subject;
  EntityId verifier;
  ByteArray<16> nonce{};
  uint64_t issued_at = 0;
  EntityId requester;
  Bytes fact;  // kept as bytes; check_floor_status_fact reads them
  Signature signature{};

  // Fresh nonce, requester = the root key, signed. A fact of 192 bytes or
  // more is invalid_format; a public-only key invalid_signature.
  static Result<FloorStatusRequest, SubnetError> issue(const EntityKeypair& root,
                                                       const EntityId& authority, SubnetId scope,
                                                       uint32_t topology_epoch,
                                                       const EntityId& subject,
                                                       const EntityId& verifier, Bytes fact,
                                                       uint64_t issued_at);
  Bytes encode() const;
  Bytes encode_signed() const;
  Bytes signing_message() const;
  static Result<FloorStatusRequest, SubnetError> decode_signed(ByteSpan bytes);
  // Whether the requester's key signed the label + body.
  bool signature_verifies() const;
  // BLAKE3 derive-key over the signed request.
  ByteArray<32> digest() const;

  friend bool operator==(const FloorStatusRequest&, const FloorStatusRequest&) = default;
};

// No fact, the carried subject floor, or why the carried bytes do not fit
// the request.
Result<std::optional<SubnetControlFact::SubjectFloor>, SubnetError> check_floor_status_fact(
    const FloorStatusRequest& request);

enum class FloorStatus : uint8_t { Observed = 0, Raised = 1, Unchanged = 2, Refused = 3 };

struct FloorStatusOutcome {
  FloorStatus status = FloorStatus::Observed;
  SubnetError reason = SubnetError::UnknownAuthority;  // read only when refused

  static FloorStatusOutcome refused(SubnetError e) { return {FloorStatus::Refused, e}; }
  uint8_t reason_code() const {
    return status == FloorStatus::Refused ? static_cast<uint8_t>(reason) : kSubnetNoError;
  }
  friend bool operator==(const FloorStatusOutcome& a, const FloorStatusOutcome& b) {
    return a.status == b.status && a.reason_code() == b.reason_code();
  }
};

// Layout (152 bytes): 0 version=1 | 1 request_digest[32] | 33 verifier[32]
//   65 status u8 | 66 reason u8 (255 unless refused) | 67 revision u64
//   75 attach u32 | 79 route u32 | 83 export u32 | 87 persisted u8
//   88 signature[64] over the label + bytes 0..88
struct FloorStatusAttestation {
  uint8_t version = 1;
  ByteArray<32> request_digest{};
  EntityId verifier;
  FloorStatusOutcome outcome;
  uint64_t revision = 0;
  uint32_t attach_floor = 0;
  uint32_t route_floor = 0;
  uint32_t export_floor = 0;
  bool persisted = false;
  Signature signature{};
  // The reason byte as received when not refused (255 when we sign): kept so
  // the signature is checked over the bytes that came.
  uint8_t unread_reason = kSubnetNoError;

  static Result<FloorStatusAttestation, SubnetError> sign(const EntityKeypair& verifier_key,
                                                          const ByteArray<32>& request_digest,
                                                          FloorStatusOutcome outcome,
                                                          uint64_t revision, uint32_t attach_floor,
                                                          uint32_t route_floor,
                                                          uint32_t export_floor, bool persisted);
  ByteArray<kFloorStatusAttestationSize> encode() const;
  ByteArray<kFloorStatusAttestationTranscriptSize> signing_message() const;
  // Refuses anything undecodable as invalid_format.
  static Result<FloorStatusAttestation, SubnetError> decode(ByteSpan bytes);
  // wrong_verifier, then wrong_challenge, then invalid_signature.
  Status<SubnetError> verify(const FloorStatusRequest& signed_request) const;

  friend bool operator==(const FloorStatusAttestation&, const FloorStatusAttestation&) = default;
};

}  // namespace zev
