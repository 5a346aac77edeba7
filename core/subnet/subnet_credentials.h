// A subnet authority's credentials: the grant a subject holds (signed by the
// authority or by a delegated issuer), the issuer grant that delegates
// signing within a scope, and the framed credential set a subject presents.
// Decoding checks shape only; signatures, scopes, floors and time are the
// verifier's.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

#include "core/identity/entity.h"
#include "core/identity/subnet_id.h"
#include "core/zori/subnet_error.h"
#include "platform/bytes.h"
#include "platform/result.h"

namespace zev {

inline constexpr size_t kSubnetGrantSize = 198;
inline constexpr size_t kSubnetGrantTranscriptSize = 153;
inline constexpr size_t kSubnetIssuerGrantSize = 158;
inline constexpr size_t kSubnetIssuerGrantTranscriptSize = 120;
inline constexpr size_t kDirectCredentialSetSize = 199;
inline constexpr size_t kDelegatedCredentialSetSize = 357;
inline constexpr uint64_t kMaxSubnetGrantTtlSecs = 2'592'000;  // 30 days
inline constexpr std::string_view kSubnetGrantLabel = "zez.subnet.grant.v1";
inline constexpr std::string_view kSubnetIssuerGrantLabel = "zez.subnet.issuer-grant.v1";

// Rights bits: 1 attach, 2 route, 4 export; every record needs 1..7.
inline constexpr uint8_t kSubnetRightAttach = 1;
inline constexpr uint8_t kSubnetRightRoute = 2;
inline constexpr uint8_t kSubnetRightExport = 4;
inline bool subnet_rights_valid(uint8_t rights) { return rights >= 1 && rights <= 7; }

// Saturating Unix-second arithmetic.
inline uint64_t subnet_add_secs(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
inline uint64_t subnet_sub_secs(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Layout (198 bytes, little-endian):
//   0 version=1 | 1 authority[32] | 33 scope u32 | 37 topology_epoch u32
//   41 issuer[32] | 73 subject[32] | 105 rights u8 | 106 generation u32
//   110 not_before u64 | 118 not_after u64 | 126 nonce[8] | 134 signature[64]
// Signed: "zez.subnet.grant.v1" + bytes 0..134.
struct SubnetGrant {
  uint8_t version = 1;
  EntityId authority;
  SubnetId scope;
  uint32_t topology_epoch = 0;
  EntityId issuer;
  EntityId subject;
  uint8_t rights = 0;
  uint32_t generation = 0;
  uint64_t not_before = 0;
  uint64_t not_after = 0;
  ByteArray<8> nonce{};
  Signature signature{};

  // The issuer is the signing key's public key. ttl 0 is
  // invalid_validity_window, above 30 days lifetime_too_wide.
  static Result<SubnetGrant, SubnetError> issue(const EntityKeypair& signer,
                                                const EntityId& authority, SubnetId scope,
                                                uint32_t topology_epoch, const EntityId& subject,
                                                uint8_t rights, uint32_t generation,
                                                uint64_t not_before, uint64_t ttl_secs);
  ByteArray<kSubnetGrantSize> encode() const;
  static Result<SubnetGrant, SubnetError> decode(ByteSpan bytes);
  ByteArray<kSubnetGrantTranscriptSize> signing_message() const;
  // Whether the issuer's key signed the transcript.
  bool signature_verifies() const;
  // invalid_validity_window, lifetime_too_wide (over 30 days), then
  // invalid_signature.
  Status<SubnetError> verify() const;

  friend bool operator==(const SubnetGrant&, const SubnetGrant&) = default;
};

// Layout (158 bytes): 0 version=1 | 1 authority[32] | 33 scope u32
//   37 topology_epoch u32 | 41 issuer[32] | 73 max_rights u8
//   74 generation u32 | 78 not_before u64 | 86 not_after u64 | 94 signature[64]
// Signed by the authority key: "zez.subnet.issuer-grant.v1" + bytes 0..94.
struct SubnetIssuerGrant {
  uint8_t version = 1;
  EntityId authority;
  SubnetId scope;
  uint32_t topology_epoch = 0;
  EntityId issuer;
  uint8_t max_rights = 0;
  uint32_t generation = 0;
  uint64_t not_before = 0;
  uint64_t not_after = 0;
  Signature signature{};

  static Result<SubnetIssuerGrant, SubnetError> issue(const EntityKeypair& authority_key,
                                                      const EntityId& authority, SubnetId scope,
                                                      uint32_t topology_epoch,
                                                      const EntityId& issuer, uint8_t max_rights,
                                                      uint32_t generation, uint64_t not_before,
                                                      uint64_t ttl_secs);
  ByteArray<kSubnetIssuerGrantSize> encode() const;
  static Result<SubnetIssuerGrant, SubnetError> decode(ByteSpan bytes);
  ByteArray<kSubnetIssuerGrantTranscriptSize> signing_message() const;
  // Whether the authority's key signed the transcript.
  bool signature_verifies() const;

  friend bool operator==(const SubnetIssuerGrant&, const SubnetIssuerGrant&) = default;
};

struct DelegatedCredential {
  SubnetIssuerGrant grant;
  SubnetGrant leaf;

  friend bool operator==(const DelegatedCredential&, const DelegatedCredential&) = default;
};

// Framed: kind 1 + grant (199 bytes), or kind 2 + issuer grant + leaf (357).
struct SubnetCredentialSet {
  std::variant<SubnetGrant, DelegatedCredential> value;

  bool delegated() const { return value.index() == 1; }
  // The grant naming the subject: the direct grant or the delegated leaf.
  const SubnetGrant& leaf() const;
  Bytes encode() const;
  static Result<SubnetCredentialSet, SubnetError> decode(ByteSpan bytes);

  friend bool operator==(const SubnetCredentialSet&, const SubnetCredentialSet&) = default;
};

// What a node holding a delegated issuer grant mints leaves with.
struct SubnetNodeIssuer {
  EntityKeypair keypair;
  SubnetIssuerGrant grant;
  uint64_t leaf_ttl_secs = 0;
  uint32_t leaf_generation = 0;
};

// A delegated set for `subject` inside the issuer grant's authority, epoch,
// scope and rights, its window cut to the grant's. Every refusal is expired.
Result<SubnetCredentialSet, SubnetError> issue_delegated_leaf(const SubnetNodeIssuer& issuer,
                                                             const EntityId& authority,
                                                             SubnetId scope,
                                                             uint32_t topology_epoch,
                                                             uint8_t rights,
                                                             const EntityId& subject,
                                                             uint64_t now_secs);

}  // namespace zev
