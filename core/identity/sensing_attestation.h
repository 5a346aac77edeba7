// Checking who signed a sensing attestation.
#pragma once

#include <cstdint>
#include <string>

#include "core/identity/entity.h"
#include "platform/bytes.h"
#include "platform/result.h"

namespace zev {

struct SensingAttestationError {
  enum class Kind { OriginMismatch, Signature };
  Kind kind = Kind::Signature;
  uint64_t origin = 0;   // OriginMismatch
  uint64_t node_id = 0;  // OriginMismatch
  EntityError signature_error = EntityError::InvalidSignature;  // Signature

  std::string message() const;
};

// The attestation's origin must be the node id of the verifying key; then the
// signature over the digest must verify.
Status<SensingAttestationError> verify_sensing_attestation(const EntityId& verifier,
                                                           uint64_t origin, ByteSpan digest,
                                                           ByteSpan signature);

}  // namespace zev
