// The org membership certificate in its 156-byte form: an org-signed
// statement that an entity belongs to the org at a revocation generation for
// a bounded window. Decoding checks nothing but the length; `verify` checks
// structure and signature, the owner-membership checks add the clock.
#pragma once

#include <cstdint>
#include <string>

#include "core/identity/entity.h"
#include "core/org/org_authority_error.h"
#include "core/org/org_keypair.h"
#include "platform/bytes.h"
#include "platform/result.h"

namespace zev {

// offset size field (little-endian)
//      0   32 org id (the org's Ed25519 public key)
//     32   32 member entity id
//     64    8 not_before (Unix seconds)
//     72    8 not_after (Unix seconds)
//     80    4 generation
//     84    8 nonce
//     92   64 signature over "zez-org-cert-v1" || bytes 0..92
struct OrgMembershipCert {
  static constexpr size_t kSize = 156;
  static constexpr size_t kSignedSize = 92;
  static constexpr std::string_view kLabel = "zez-org-cert-v1";

  ByteArray<32> org_id{};
  ByteArray<32> member_entity_id{};
  uint64_t not_before = 0;
  uint64_t not_after = 0;
  uint32_t generation = 0;
  ByteArray<8> nonce{};
  ByteArray<64> signature{};

  // TtlZero for 0, WindowExceedsMax above two years; the window starts now.
  static Result<OrgMembershipCert, OrgAuthorityError> issue(const OrgKeypair& key,
                                                            const EntityId& member,
                                                            uint32_t generation, uint64_t ttl_secs);
  static Result<OrgMembershipCert, OrgAuthorityError> issue_at(const OrgKeypair& key,
                                                               const EntityId& member,
                                                               uint32_t generation,
                                                               uint64_t ttl_secs, uint64_t now);

  // Window shape, org key and signature; no clock.
  Status<OrgAuthorityError> verify() const;

  ByteArray<kSize> encode() const;
  // "invalid wire format" for any length but 156.
  static Result<OrgMembershipCert, std::string> decode(ByteSpan bytes);

  friend bool operator==(const OrgMembershipCert&, const OrgMembershipCert&) = default;
};

}  // namespace zev
