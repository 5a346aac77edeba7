// Signing and checking a sensing attestation: the signature covers the
// attestation signing digest, never the transcript itself, and binds the
// attestation to the node id its signer derives.
#pragma once

#include "core/identity/entity.h"
#include "core/identity/sensing_attestation.h"
#include "core/sensing/attestation.h"
#include "platform/result.h"

namespace zev {

// The attestation with its signature. Refused with OriginMismatch when the
// origin is not the keypair's node id (checked first), and with Signature
// (PublicOnly) when the keypair cannot sign.
Result<SensingAttestation, SensingAttestationError> sign_attestation(const EntityKeypair& keypair,
                                                                     SensingAttestation attestation);

// The origin must be the node id of `pinned`, then the signature must verify
// over the signing digest under it.
Status<SensingAttestationError> verify_attestation(const SensingAttestation& attestation,
                                                   const EntityId& pinned);
// The same, with the attestation's signing digest already computed.
Status<SensingAttestationError> verify_attestation(const SensingAttestation& attestation,
                                                   const EntityId& pinned, const Digest256& digest);

}  // namespace zev
