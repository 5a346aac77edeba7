/*
 * Ties an attestation to its signer by comparing the claimed origin with the key's node id and
 * then verifying the signature over the digest; either failure becomes an error that can describe
 * itself.
 */
#include "core/identity/sensing_attestation.h"

namespace zev {

std::string SensingAttestationError::message() const {
  if (kind == Kind::OriginMismatch)
    return "attestation origin " + node_id_text(origin) +
           " is not the verifying entity's node id " + node_id_text(node_id);
  return "attestation signature invalid: " + std::string(zev::message(signature_error));
}

Status<SensingAttestationError> verify_sensing_attestation(const EntityId& verifier,
                                                           uint64_t origin, ByteSpan digest,
                                                           ByteSpan signature) {
  NodeId node_id = verifier.node_id();
  // A foreign origin is refused even if the signature is good. The InvalidSignature passed here is
  // filler that message() does not read for OriginMismatch.
  if (node_id != origin)
    return err(SensingAttestationError{SensingAttestationError::Kind::OriginMismatch, origin,
                                       node_id, EntityError::InvalidSignature});
  auto r = verifier.verify_bytes(digest, signature);
  if (!r.ok())
    return err(SensingAttestationError{SensingAttestationError::Kind::Signature, 0, 0, r.error()});
  return {};
}

}  // namespace zev
