/*
 * Signs org documents with the root key and checks such signatures. Both directions build the
 * signed bytes through org_transcript(), so they agree on one layout. Verification goes through
 * the process-wide signature cache, which it reads first and fills after a success.
 */
#include "core/org/org_keypair.h"

#include "core/org/org_signature_cache.h"
#include "platform/random.h"
#include "platform/secure_bytes.h"

namespace zev {

OrgKeypair OrgKeypair::from_seed(Ed25519SeedSpan seed) {
  return OrgKeypair(Ed25519SigningKey::from_seed(seed));
}

OrgKeypair OrgKeypair::generate() {
  // The seed lives in a SecretBytes buffer for the short time until from_seed() has taken it.
  SecretBytes<kEd25519SeedSize> seed;
  random_bytes(seed.mutable_span(),
               "FATAL: OrgKeypair::generate getrandom failure ({}); aborting to avoid weak "
               "ed25519 secret");
  return from_seed(seed.span());
}

Ed25519Signature OrgKeypair::sign_document(std::string_view label, ByteSpan body) const {
  return key_.sign(org_transcript(label, body));
}

Bytes org_transcript(std::string_view label, ByteSpan body) {
  Bytes t;
  t.reserve(label.size() + body.size());
  t.insert(t.end(), label.begin(), label.end());
  t.insert(t.end(), body.begin(), body.end());
  return t;
}

Status<OrgAuthorityError> verify_org_document(const OrgId& org, std::string_view label,
                                              ByteSpan body, Ed25519SignatureSpan signature) {
  OrgSignatureCache& cache = OrgSignatureCache::process();
  // A miss says nothing about the signature, and documents too large for the cache miss each time,
  // so the full verification follows.
  if (cache.contains(org, label, body, signature)) return {};
  auto r = ed25519_verify(org, org_transcript(label, body), signature);
  if (r.ok()) {
    cache.insert(org, label, body, signature);
    return {};
  }
  return err(r.error() == Ed25519Error::InvalidPublicKey ? OrgAuthorityError::InvalidOrgPublicKey
                                                         : OrgAuthorityError::InvalidSignature);
}

}  // namespace zev
