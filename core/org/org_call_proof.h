// The caller's half of org admission: checks the intent against the request,
// signs the call transcript with the caller's entity key and attaches the
// "zez-org-admission" header as the request's last header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/identity/entity.h"
#include "core/org/org_admission_proof.h"
#include "platform/result.h"

namespace zev {

class Clock;

inline constexpr uint64_t kMaxOrgProofTtlSecs = 30;
// The largest request (estimated) that still fits one packet with its proof.
inline constexpr size_t kMaxOrgProofRequestEstimate = 8'108;

struct OrgCallIntent {
  OrgMembershipCert membership;
  OrgDispatcherGrant dispatcher_grant;
  std::optional<OrgCapabilityGrant> capability_grant;
  OrgId acting_org{};
  OrgId provider_org{};
  EntityId provider;
  ByteArray<32> capability{};  // digest of "zrpc:" + the service
  uint64_t ttl_secs = 0;
  EntityKeypairHandle caller_key;  // must hold its secret key
};

// On refusal the text the RPC client reports as its encode-phase codec
// error; steps before the header is attached leave the request unchanged.
// The proof is stamped with `clock`'s wall time (the calling node's).
Status<std::string> sign_org_admission_proof(uint64_t call_id, const OrgCallIntent& intent,
                                             RpcRequest& request, const Clock& clock);
// As above with the wall clock given in Unix nanoseconds.
Status<std::string> sign_org_admission_proof_at(uint64_t call_id, const OrgCallIntent& intent,
                                                RpcRequest& request, uint64_t now_unix_ns);

}  // namespace zev
