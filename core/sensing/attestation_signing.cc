/*
 * Signs attestations with the node's keypair and verifies them against a pinned entity. Both
 * directions work on the digest of the transcript, so signer and verifier must derive it from the
 * same fields.
 */
#include "core/sensing/attestation_signing.h"

namespace zev {

Result<SensingAttestation, SensingAttestationError> sign_attestation(const EntityKeypair& keypair,
                                                                     SensingAttestation attestation) {
  // A keypair signs only for its own node id, so a mismatch is refused before any signing.
  if (attestation.origin != keypair.node_id()) {
    return err(SensingAttestationError{SensingAttestationError::Kind::OriginMismatch,
                                       attestation.origin, keypair.node_id(),
                                       EntityError::InvalidSignature});
  }
  // The digest leaves the signature field out, so whatever it held before does not matter.
  const Digest256 digest = attestation_signing_digest(attestation);
  auto signature = keypair.try_sign(digest.bytes);
  if (!signature.ok()) {
    return err(SensingAttestationError{SensingAttestationError::Kind::Signature, 0, 0,
                                       signature.error()});
  }
  attestation.signature = *signature;
  return attestation;
}

Status<SensingAttestationError> verify_attestation(const SensingAttestation& attestation,
                                                   const EntityId& pinned) {
  return verify_attestation(attestation, pinned, attestation_signing_digest(attestation));
}

// The digest is not recomputed, so it must come from this same attestation; a caller that needs it
// elsewhere thus hashes once.
Status<SensingAttestationError> verify_attestation(const SensingAttestation& attestation,
                                                   const EntityId& pinned, const Digest256& digest) {
  return verify_sensing_attestation(pinned, attestation.origin, digest.bytes,
                                    attestation.signature);
}

}  // namespace zev
