// Operator-signed admin and ICE commits: the records, the byte strings the
// operators sign, and why a supervisor refuses one.
//
// Compact layout (varints unless stated):
//   OperatorSignature  operator_id (u64), signature (bytes)
//   SignedAdminCommit  event (AdminEvent), operator_id (u64), signature (bytes), issued_at_ms (u64)
//   SignedIceCommit    signatures (sequence of OperatorSignature), proposal (IceActionProposal),
//                      issued_at_ms (u64), blast_hash (32 raw bytes)
//
// Admin signing bytes: "zez.redozu.admin.v1" 00, issued_at_ms (8 bytes LE), AdminEvent.
// ICE signing bytes:   "zez.redozu.ice.v1" 00, issued_at_ms (8 bytes LE), blast_hash (32),
//                      IceActionProposal (its own index 0-6).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/identity/entity.h"
#include "core/redozu/admin_event.h"
#include "platform/bytes.h"
#include "platform/compact_codec.h"
#include "platform/result.h"

namespace zev {

struct OperatorSignature {
  uint64_t operator_id = 0;
  Bytes signature;  // valid ones are 64 bytes

  bool operator==(const OperatorSignature&) const = default;
};
void encode(CompactWriter& w, const OperatorSignature& v);
Status<CodecError> decode(CompactReader& r, OperatorSignature& v);

struct SignedAdminCommit {
  AdminEvent event;
  uint64_t operator_id = 0;
  Bytes signature;
  uint64_t issued_at_ms = 0;

  bool operator==(const SignedAdminCommit&) const = default;
};
void encode(CompactWriter& w, const SignedAdminCommit& v);
Status<CodecError> decode(CompactReader& r, SignedAdminCommit& v);

// A blast hash of all zeros: never simulated, always refused.
inline constexpr ByteArray<32> kSimulationRequiredSentinel{};

struct SignedIceCommit {
  std::vector<OperatorSignature> signatures;  // in the order collected
  IceActionProposal proposal;
  uint64_t issued_at_ms = 0;
  ByteArray<32> blast_hash{};

  bool operator==(const SignedIceCommit&) const = default;
};
void encode(CompactWriter& w, const SignedIceCommit& v);
Status<CodecError> decode(CompactReader& r, SignedIceCommit& v);

Bytes admin_commit_signing_bytes(const AdminEvent& event, uint64_t issued_at_ms);
Bytes ice_commit_signing_bytes(const IceActionProposal& proposal, uint64_t issued_at_ms,
                               const ByteArray<32>& blast_hash);

// Signs with the operator's entity key; a keypair without a secret is a bug.
SignedAdminCommit sign_admin_commit(const EntityKeypair& op, AdminEvent event, uint64_t issued_at_ms);
OperatorSignature sign_ice_commit(const EntityKeypair& op, const IceActionProposal& proposal, uint64_t issued_at_ms,
                                  const ByteArray<32>& blast_hash);

enum class IceRejectionKind : uint8_t {
  NotAuthorized,
  SignatureInvalid,
  InsufficientSignatures,
  EnvelopeExpired,
  EnvelopeFromFuture,
  SimulationRequired,
  IceCooldownActive,
};

// Why a supervisor refused a signed commit. The numeric fields are the
// kind's placeholders in order (see message()).
struct IceRejection {
  IceRejectionKind kind = IceRejectionKind::NotAuthorized;
  uint64_t operator_id = 0;          // NotAuthorized, SignatureInvalid
  std::string reason;                // SignatureInvalid
  uint64_t got = 0;                  // InsufficientSignatures
  uint64_t required = 0;             // InsufficientSignatures
  uint64_t issued_ms = 0;            // EnvelopeExpired, EnvelopeFromFuture
  uint64_t verified_at_ms = 0;       // EnvelopeExpired, EnvelopeFromFuture, IceCooldownActive (observed)
  uint64_t limit_ms = 0;             // max age, or future-skew tolerance
  std::optional<uint64_t> target;    // IceCooldownActive; none is the cluster-wide one
  uint64_t blocked_until_ms = 0;     // IceCooldownActive

  static IceRejection not_authorized(uint64_t op);
  // The reason: "signature is not 64 bytes (got N)" or the verification text.
  static IceRejection signature_invalid(uint64_t op, std::string reason);
  static IceRejection insufficient(uint64_t got, uint64_t required);
  static IceRejection expired(uint64_t issued, uint64_t verified_at, uint64_t max_age);
  static IceRejection from_future(uint64_t issued, uint64_t verified_at, uint64_t tolerance);
  static IceRejection simulation_required();
  static IceRejection cooldown(std::optional<uint64_t> target, uint64_t blocked_until, uint64_t observed);

  // "not_authorized", "signature_invalid", ...
  std::string_view kind_string() const;
  std::string message() const;

  bool operator==(const IceRejection&) const = default;
};

inline constexpr std::string_view kSignatureFailedVerification =
    "signature failed verification against the registered public key";

}  // namespace zev
