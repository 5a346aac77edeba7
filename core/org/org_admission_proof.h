// The "zez-org-admission" request header: the caller's membership
// certificate, the dispatcher grant it acts under, an optional capability
// grant for a call into another org, an expiry, and the caller's signature
// over a transcript that binds them to this provider, capability, call id
// and exact request.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/capabilities/org_membership_cert.h"
#include "core/org/org_capability_grant.h"
#include "core/org/org_dispatcher_grant.h"
#include "core/rpc/rpc_codec.h"
#include "platform/bytes.h"
#include "platform/result.h"

namespace zev {

inline constexpr size_t kMaxOrgAdmissionHeaderLen = 1024;

// Compact encoding, in order: certificate record (byte string, 156),
// dispatcher grant record (byte string, 185), capability grant presence
// (u8: 0 or 1) and record (byte string, 318), expires_at (varint u64,
// Unix ns), signature (byte string, 64). At most 1,024 bytes; bytes after
// the signature are not examined.
struct OrgAdmissionProof {
  OrgMembershipCert membership;
  OrgDispatcherGrant dispatcher_grant;
  std::optional<OrgCapabilityGrant> capability_grant;
  uint64_t expires_at = 0;
  ByteArray<64> signature{};

  Bytes encode() const;
  // Nothing for every refusal.
  static std::optional<OrgAdmissionProof> decode(ByteSpan value);

  // BLAKE3 of the signature: the replay cache's key.
  ByteArray<32> replay_key() const;
};

// The capability digest of "zrpc:" + the service name.
ByteArray<32> org_service_digest(std::string_view service);

// BLAKE3 derive-key "zez-org-rpc-request-v1" over the request's wire form
// without its "zez-org-admission" headers. The request and the stripped
// copy must stay within the request bounds; the first violation is named.
Result<ByteArray<32>, RpcCodecError> org_request_digest(const RpcRequest& request);

// offset size field (little-endian)
//      0   32 acting org (the dispatcher grant's org)
//     32   32 caller entity (the certificate's member)
//     64   32 provider org
//     96   32 provider entity
//    128    8 call id
//    136   32 service digest
//    168    8 expires_at
//    176   32 certificate digest (BLAKE3 of the record)
//    208   32 dispatcher grant digest
//    240   32 capability grant digest (zero without a grant)
//    272   32 request digest
struct OrgCallBinding {
  static constexpr size_t kTranscriptSize = 304;

  OrgId acting_org{};
  ByteArray<32> caller{};
  OrgId provider_org{};
  EntityId provider;
  uint64_t call_id = 0;
  ByteArray<32> service_digest{};
  uint64_t expires_at = 0;
  ByteArray<32> certificate_digest{};
  ByteArray<32> dispatcher_digest{};
  ByteArray<32> capability_grant_digest{};
  ByteArray<32> request_digest{};

  static OrgCallBinding make(const OrgAdmissionProof& proof, const OrgId& provider_org,
                             const EntityId& provider, uint64_t call_id,
                             const ByteArray<32>& service_digest,
                             const ByteArray<32>& request_digest);

  ByteArray<kTranscriptSize> transcript() const;
  // BLAKE3 derive-key "zez-org-call-v1" over the transcript: what the
  // caller signs.
  ByteArray<32> call_digest() const;
  // False also when the caller bytes are not a public key.
  bool verify(const ByteArray<64>& signature) const;
};

}  // namespace zev
