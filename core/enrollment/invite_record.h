// The signed invitation ("RMM1") a join token carries: who issues it, which
// trust domain it joins, where the enrollment responder listens, what the
// device will receive and for how long.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/channels/channel_name.h"
#include "core/enrollment/invite_error.h"
#include "core/enrollment/invite_relation.h"
#include "core/identity/entity.h"
#include "core/identity/subnet_id.h"
#include "platform/bytes.h"
#include "platform/result.h"

namespace zev {

inline constexpr size_t kMaxInviteRecordSize = 1024;
inline constexpr size_t kMaxTrustDomainLen = 64;
inline constexpr std::string_view kInviteSigningLabel = "zev-edev membership invite v1";
inline constexpr std::string_view kInviteDigestContext = "zev-edev membership invite digest v1";
inline constexpr std::string_view kInviteScopeContext = "zev-edev membership invite scope v1";

using TrustDomainId = ByteArray<16>;
using InviteNonce = ByteArray<16>;
using InviteDigest = ByteArray<32>;

enum class ApprovalMode : uint8_t { Preauthorized = 0, RequireApproval = 1 };
std::string_view to_string(ApprovalMode m);  // "preauthorized", "require_approval"

struct InviteRelay {
  std::string endpoint;  // host:port
  ByteArray<16> registration_id{};
  friend bool operator==(const InviteRelay&, const InviteRelay&) = default;
};

struct SubnetOffer {
  EntityId authority;
  SubnetId scope;
  uint32_t topology_epoch = 0;
  uint8_t rights = 0;  // route flags 1..7
  friend bool operator==(const SubnetOffer&, const SubnetOffer&) = default;
};

struct ChannelOffer {
  ChannelName name;
  EntityId token_root;
  uint8_t rights = 0;  // publish 1, subscribe 2
  friend bool operator==(const ChannelOffer&, const ChannelOffer&) = default;
};

// Everything minting takes from the caller.
struct InviteTerms {
  std::string trust_domain;
  TrustDomainId trust_domain_id{};
  std::optional<std::string> direct_endpoint;
  std::optional<InviteRelay> relay;
  std::optional<SubnetOffer> subnet_offer;
  std::optional<EntityId> org_offer;
  std::optional<ChannelOffer> channel_offer;
  ByteArray<32> responder_key{};
  uint64_t issued_at = 0;
  uint64_t expires_at = 0;
  ApprovalMode approval = ApprovalMode::Preauthorized;
  std::optional<EntityId> intended_subject;
  RelationSet relations;
};

// What the issuer's ledger keeps of a freshly minted invite.
struct OfferTerms {
  uint64_t issued_at = 0;
  uint64_t expires_at = 0;
  ApprovalMode approval = ApprovalMode::Preauthorized;
  InviteNonce nonce{};
  InviteDigest invite_digest{};
  ByteArray<32> invite_scope{};
  std::optional<EntityId> intended_subject;
  friend bool operator==(const OfferTerms&, const OfferTerms&) = default;
};

// Byte form, integers little-endian, no padding; at most 1024 bytes:
//   size            field
//   4               "RMM1"
//   32              issuer
//   4 + L           u32 L, trust_domain (1..64 of [A-Za-z0-9._-])
//   16              trust_domain_id
//   1 [+ 4 + E]     direct_endpoint: flag 0/1, u32 E, host:port text
//   1 [+ 4 + R +16] relay: flag, u32 R, host:port text, registration_id
//   1 [+ 41]        subnet_offer: flag, authority 32, scope u32,
//                   topology_epoch u32, rights u8
//   1 [+ 32]        org_offer: flag, org id
//   1 [+ 4+N+8+32+1] channel_offer: flag, u32 N, name, u64 XXH3 of the name,
//                   token_root 32, rights u8
//   32              responder_key (X25519)
//   16              nonce
//   8               issued_at
//   8               expires_at
//   1               approval (ApprovalMode)
//   1 [+ 32]        intended_subject: flag, key
//   1 + n           relation set
//   64              Ed25519 signature by issuer over kInviteSigningLabel and
//                   everything before it
struct InviteRecord {
  EntityId issuer;
  std::string trust_domain;
  TrustDomainId trust_domain_id{};
  std::optional<std::string> direct_endpoint;
  std::optional<InviteRelay> relay;
  std::optional<SubnetOffer> subnet_offer;
  std::optional<EntityId> org_offer;
  std::optional<ChannelOffer> channel_offer;
  ByteArray<32> responder_key{};
  InviteNonce nonce{};
  uint64_t issued_at = 0;
  uint64_t expires_at = 0;
  ApprovalMode approval = ApprovalMode::Preauthorized;
  std::optional<EntityId> intended_subject;
  RelationSet relations;
  Signature signature{};
  Bytes raw;  // the exact signed bytes; digests and stored state use these

  // Checks the terms, draws the nonce and signs with `issuer` (which must hold
  // its secret). The result always decodes: it is decoded before it is given out.
  static Result<InviteRecord, InviteError> mint(const InviteTerms& terms,
                                                const EntityKeypair& issuer);
  // The exact record, signature verified.
  static Result<InviteRecord, InviteError> decode(ByteSpan bytes);

  OfferTerms offer_terms() const;
};

bool valid_trust_domain_name(std::string_view name);

InviteDigest invite_digest(const InviteRecord& record);
ByteArray<32> invite_scope(const InviteRecord& record);

}  // namespace zev
