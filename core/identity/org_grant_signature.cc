/*
 * Verifies an org's signature over a transcript whose length the span type fixes, and folds the
 * outcome into three codes.
 */
#include "core/identity/org_grant_signature.h"

namespace zev {

OrgGrantSignatureCheck verify_org_grant_signature(
    const EntityId& org, std::span<const uint8_t, kOrgGrantTranscriptSize> transcript,
    ByteSpan signature) {
  auto r = org.verify_bytes(transcript, signature);
  if (r.ok()) return OrgGrantSignatureCheck::Valid;
  // Any error other than InvalidPublicKey counts as BadSignature.
  return r.error() == EntityError::InvalidPublicKey ? OrgGrantSignatureCheck::InvalidOrgKey
                                                    : OrgGrantSignatureCheck::BadSignature;
}

}  // namespace zev
