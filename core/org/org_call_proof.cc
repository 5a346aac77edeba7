/*
 * Checks a call intent against the request, signs the call binding and appends the proof as a
 * header. The order matters: the request is hashed before the header is added, the binding is
 * signed once all its fields are final, and the size checks come last because they must count the
 * proof itself.
 */
#include "core/org/org_call_proof.h"

#include <chrono>
#include <limits>

#include "core/org/org_text.h"
#include "platform/blake3.h"
#include "platform/clock.h"

namespace zev {

Status<std::string> sign_org_admission_proof(uint64_t call_id, const OrgCallIntent& intent,
                                             RpcRequest& request, const Clock& clock) {
  // A wall clock before the epoch gives a negative count. It is clamped to 0, since a plain cast
  // would wrap -1 to the largest uint64_t and stretch the expiry.
  const auto since = clock.wall_now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return sign_org_admission_proof_at(call_id, intent, request,
                                     ns < 0 ? 0 : static_cast<uint64_t>(ns));
}

Status<std::string> sign_org_admission_proof_at(uint64_t call_id, const OrgCallIntent& intent,
                                                RpcRequest& request, uint64_t now_unix_ns) {
  for (const auto& h : request.headers) {
    if (h.name == kOrgAdmissionHeader) {
      return err(std::string("org admission: request already carries a zez-org-admission header"));
    }
  }
  const ByteArray<32> service_digest = org_service_digest(request.service);
  if (service_digest != intent.capability) {
    return err(fill_text("org admission: intent capability does not match the invoked service `{}`",
                         {request.service}));
  }
  // This range also keeps the multiplication below from overflowing: at most 30 seconds, or
  // 30,000,000,000 ns.
  if (intent.ttl_secs == 0 || intent.ttl_secs > kMaxOrgProofTtlSecs) {
    return err(fill_text("org admission: proof TTL {}s out of range (1..={})",
                         {std::to_string(intent.ttl_secs), std::to_string(kMaxOrgProofTtlSecs)}));
  }
  auto request_digest = org_request_digest(request);
  if (!request_digest.ok()) {
    return err("org admission: request digest failed: " + request_digest.error().message());
  }
  const uint64_t ttl_ns = intent.ttl_secs * 1'000'000'000ull;
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  OrgAdmissionProof proof;
  proof.membership = intent.membership;
  proof.dispatcher_grant = intent.dispatcher_grant;
  proof.capability_grant = intent.capability_grant;
  // The sum saturates: 5 s before the uint64_t maximum, a 10 s lifetime gives the maximum rather
  // than a wrapped, long past expiry.
  proof.expires_at = now_unix_ns > max - ttl_ns ? max : now_unix_ns + ttl_ns;

  OrgCallBinding binding = OrgCallBinding::make(proof, intent.provider_org, intent.provider,
                                                call_id, service_digest, *request_digest);
  // The transcript names what the caller claims; the provider rebuilds it
  // from the records and refuses any difference.
  binding.acting_org = intent.acting_org;
  binding.caller = intent.caller_key->entity_id().bytes;
  proof.signature = intent.caller_key->sign(binding.call_digest());

  const Bytes value = proof.encode();
  // A refusal after this line leaves the header on the request, so passing the same request again
  // is refused by the first loop.
  request.headers.push_back({std::string(kOrgAdmissionHeader), value});
  // The earlier digest checked the bounds without the proof. A request that already had
  // kRpcMaxHeaders headers passed there and fails here.
  if (request.service.size() > kRpcMaxServiceLen || request.headers.size() > kRpcMaxHeaders ||
      value.size() > kRpcMaxHeaderValueLen || request.body.size() > kRpcMaxBodyLen) {
    // The digest checks the request as given first: it names the bound.
    auto check = org_request_digest(request);
    return err("org admission: finalized request exceeds wire bounds: " +
               (check.ok() ? std::string("headers") : check.error().message()));
  }
  // For example, a 10-byte service, a 1,000-byte body and one header with a 17-byte name and a
  // 500-byte value give 48 + 10 + 1,000 + 520 = 1,578.
  size_t estimate = 48 + request.service.size() + request.body.size();
  for (const auto& h : request.headers) estimate += h.name.size() + h.value.size() + 3;
  if (estimate > kMaxOrgProofRequestEstimate) {
    return err(fill_text(
        "org admission: the finalized request is {} bytes with the signed admission proof on it, "
        "over the {}-byte per-packet budget; a frame that large is never delivered, so it is "
        "refused here",
        {std::to_string(estimate), std::to_string(kMaxOrgProofRequestEstimate)}));
  }
  return {};
}

}  // namespace zev
