// Cross-org access: the provider's org grants a consumer org rights
// (discover, invoke) on one capability over one node or every node it owns.
// Discovery comes with a binding: a public audience handle and the
// commitment to a secret audience key handed to the grantee separately.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/identity/entity.h"
#include "core/org/org_authority_error.h"
#include "core/org/org_keypair.h"
#include "platform/bytes.h"
#include "platform/result.h"
#include "platform/secure_bytes.h"

namespace zev {

// BLAKE3 derive-key "zez-org-capability-v1" over the capability tag. Grants
// carry only this digest; an RPC service's tag is "zrpc:" + its name.
ByteArray<32> org_capability_digest(std::string_view capability_tag);

// BLAKE3 derive-key "zez-org-audience-commit-v1" over the audience key.
ByteArray<32> org_audience_commitment(std::span<const uint8_t, 32> audience_key);

// Bit set; valid values are 1, 2 and 3.
inline constexpr uint32_t kGrantDiscover = 1;
inline constexpr uint32_t kGrantInvoke = 2;

struct GrantTarget {
  enum class Kind : uint8_t { Node = 1, AnyNodeOwnedBy = 2 };
  Kind kind = Kind::Node;
  ByteArray<32> id{};  // the provider's entity, or the owning org

  static GrantTarget node(const EntityId& e) { return {Kind::Node, e.bytes}; }
  static GrantTarget any_owned_by(const OrgId& org) { return {Kind::AnyNodeOwnedBy, org}; }
  // "node:{hex}" or "any-owned-by:{hex}".
  std::string to_string() const;
  friend bool operator==(const GrantTarget&, const GrantTarget&) = default;
};

struct DiscoveryBinding {
  ByteArray<32> audience_handle{};
  ByteArray<32> audience_commitment{};
  friend bool operator==(const DiscoveryBinding&, const DiscoveryBinding&) = default;
};

// The grantee's proof of audience membership. Key material: wiped on release.
struct OrgAudienceSecret {
  ByteArray<32> grant_id{};
  ByteArray<32> audience_handle{};
  SecretBytes<32> audience_key;
};

struct IssuedCapabilityGrant;

// offset size field (little-endian)
//      0   32 grant_id (never all zero)
//     32   32 issuer org
//     64   32 grantee org
//     96   32 capability digest
//    128    4 rights (1 discover, 2 invoke)
//    132    1 target kind: 1 node, 2 any node owned by
//    133   32 target entity or org
//    165    1 discovery binding present: 1 or 0
//    166   32 audience handle (zero when absent)
//    198   32 audience commitment (zero when absent)
//    230    8 not_before (Unix seconds)
//    238    8 not_after
//    246    8 nonce
//    254   64 signature over "zez-org-capability-grant-v1" || bytes 0..254
struct OrgCapabilityGrant {
  static constexpr size_t kSize = 318;
  static constexpr size_t kSignedSize = 254;
  static constexpr std::string_view kLabel = "zez-org-capability-grant-v1";

  ByteArray<32> grant_id{};
  OrgId issuer_org{};
  OrgId grantee_org{};
  ByteArray<32> capability{};
  uint32_t rights = 0;
  GrantTarget target;
  std::optional<DiscoveryBinding> binding;
  uint64_t not_before = 0;
  uint64_t not_after = 0;
  uint64_t nonce = 0;
  ByteArray<64> signature{};

  // Rights are taken as given; a discovery right comes with a fresh secret.
  static Result<IssuedCapabilityGrant, OrgAuthorityError> issue(
      const OrgKeypair& key, const OrgId& grantee_org, const ByteArray<32>& capability,
      uint32_t rights, const GrantTarget& target, uint64_t ttl_secs);
  static Result<IssuedCapabilityGrant, OrgAuthorityError> issue_at(
      const OrgKeypair& key, const OrgId& grantee_org, const ByteArray<32>& capability,
      uint32_t rights, const GrantTarget& target, uint64_t ttl_secs, uint64_t now);

  ByteArray<kSize> encode() const;
  // Shape only; the signature is not checked.
  static Result<OrgCapabilityGrant, OrgAuthorityError> decode(ByteSpan bytes);

  // Structure and signature; no clock.
  Status<OrgAuthorityError> verify() const;
  Status<OrgAuthorityError> verify_at(uint64_t now, uint64_t skew_secs) const;

  bool grants(uint32_t right) const { return (rights & right) == right; }

  friend bool operator==(const OrgCapabilityGrant&, const OrgCapabilityGrant&) = default;
};

struct IssuedCapabilityGrant {
  OrgCapabilityGrant grant;
  std::optional<OrgAudienceSecret> secret;  // present exactly with DISCOVER
};

}  // namespace zev
