// The org root key. Its public key is the org id; it signs every org
// document as a version label followed by the document's body.
#pragma once

#include <span>
#include <string_view>

#include "core/org/org_authority_error.h"
#include "platform/bytes.h"
#include "platform/ed25519.h"
#include "platform/result.h"

namespace zev {

using OrgId = ByteArray<32>;

class OrgKeypair {
 public:
  static OrgKeypair from_seed(Ed25519SeedSpan seed);
  // A fresh seed from the OS random source; a failing source aborts.
  static OrgKeypair generate();

  OrgKeypair(OrgKeypair&&) noexcept = default;
  OrgKeypair& operator=(OrgKeypair&&) noexcept = default;

  const OrgId& org_id() const { return key_.public_key(); }
  // Signs `label` || `body`.
  Ed25519Signature sign_document(std::string_view label, ByteSpan body) const;

 private:
  explicit OrgKeypair(Ed25519SigningKey key) : key_(std::move(key)) {}
  Ed25519SigningKey key_;  // holds the seed in wiped memory
};

// `label` || `body` as signed.
Bytes org_transcript(std::string_view label, ByteSpan body);

// InvalidOrgPublicKey when `org` is not a point, InvalidSignature for every
// other refusal.
Status<OrgAuthorityError> verify_org_document(const OrgId& org, std::string_view label,
                                              ByteSpan body, Ed25519SignatureSpan signature);

}  // namespace zev
