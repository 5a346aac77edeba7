/*
 * Signs RPC requests with an org admission proof and checks the result from the provider's side. A
 * fixture builds a matching intent and request, signing appends the proof as a header to the
 * request in place, and the tests decode that header and verify its signature against a binding
 * rebuilt from the call. Other tests cover the inputs that signing refuses and the exact size at
 * which a request becomes too large.
 */
#include "core/org/org_call_proof.h"

#include <gtest/gtest.h>

#include "core/org/org_support.h"

namespace zev {
namespace org_call_proof_test {
namespace {

using testing::kOrgNow;

// Certificates are issued in seconds and proofs are signed in nanoseconds, so both clocks are
// derived from one instant to keep the proof inside the certificates' 3600-second window.
constexpr uint64_t kNowNs = kOrgNow * 1'000'000'000ull;

struct Fixture {
  OrgKeypair org = testing::org_key(1);
  EntityKeypairHandle member = make_keypair_handle([] {
    ByteArray<32> s;
    s.fill(3);
    return EntityKeypair::from_secret(s);
  }());
  EntityId provider = testing::org_member(5);

  OrgCallIntent intent(uint64_t ttl = 30) const {
    OrgCallIntent i;
    i.membership = *OrgMembershipCert::issue_at(org, member->entity_id(), 1, 3600, kOrgNow);
    i.dispatcher_grant = *OrgDispatcherGrant::issue_at(org, member->entity_id(),
                                                       DispatcherScope::any(), 3600, kOrgNow);
    i.acting_org = org.org_id();
    i.provider_org = org.org_id();
    i.provider = provider;
    i.capability = org_service_digest("echo");
    i.ttl_secs = ttl;
    i.caller_key = member;
    return i;
  }
  RpcRequest request(size_t body = 16) const {
    RpcRequest r;
    r.service = "echo";
    // The capitals matter: this header is accepted next to the proof, while the lowercase spelling
    // in Refusals counts as a proof already present.
    r.headers = {{"Zez-Org-Admission", {}}};
    r.body = SharedBytes::copy_of(Bytes(body, 1));
    return r;
  }
};

TEST(OrgCallProof, AttachesAProofTheProviderVerifies) {
  Fixture f;
  RpcRequest r = f.request();
  ASSERT_TRUE(sign_org_admission_proof_at(42, f.intent(), r, kNowNs).ok());
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers.back().name, kOrgAdmissionHeader);
  auto proof = OrgAdmissionProof::decode(r.headers.back().value);
  ASSERT_TRUE(proof.has_value());
  EXPECT_EQ(proof->expires_at, kNowNs + 30'000'000'000ull);
  EXPECT_FALSE(proof->capability_grant.has_value());
  // The digest is taken after the proof was attached and still matches, so it cannot depend on the
  // proof header's value, which holds the signature made over it.
  auto b = OrgCallBinding::make(*proof, f.org.org_id(), f.provider, 42, org_service_digest("echo"),
                                *org_request_digest(r));
  EXPECT_TRUE(b.verify(proof->signature));
  // Only the call number differs, 43 for 42, which shows that a proof cannot be moved to another
  // call.
  EXPECT_FALSE(OrgCallBinding::make(*proof, f.org.org_id(), f.provider, 43,
                                    org_service_digest("echo"), *org_request_digest(r))
                   .verify(proof->signature));
  RpcRequest again = f.request();
  ASSERT_TRUE(sign_org_admission_proof_at(43, f.intent(), again, kNowNs + 1).ok());
  EXPECT_NE(again.headers.back().value, r.headers.back().value);
}

TEST(OrgCallProof, Refusals) {
  Fixture f;
  struct Case {
    const char* name;
    OrgCallIntent intent;
    RpcRequest request;
    std::string want;
  } cases[] = {
      {"already carries", f.intent(),
       [&] {
         auto r = f.request();
         r.headers.push_back({"zez-org-admission", {}});
         return r;
       }(),
       "org admission: request already carries a zez-org-admission header"},
      {"bare capability digest",
       [&] {
         auto i = f.intent();
         i.capability = org_capability_digest("echo");
         return i;
       }(),
       f.request(), "org admission: intent capability does not match the invoked service `echo`"},
      {"ttl 0", f.intent(0), f.request(), "org admission: proof TTL 0s out of range (1..=30)"},
      {"ttl 31", f.intent(31), f.request(), "org admission: proof TTL 31s out of range (1..=30)"},
  };
  // The loop variable is a mutable reference because signing writes into the request it is given.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t headers = c.request.headers.size();
    auto r = sign_org_admission_proof_at(1, c.intent, c.request, kNowNs);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.want);
    // A refusal must leave the request without a half-added proof header.
    EXPECT_EQ(c.request.headers.size(), headers);
  }
}

TEST(OrgCallProof, PacketBudgetEdge) {
  Fixture f;
  // Signing an empty body first gives the real size of the proof header, which is then the same
  // for larger bodies.
  RpcRequest probe = f.request(0);
  ASSERT_TRUE(sign_org_admission_proof_at(1, f.intent(), probe, kNowNs).ok());
  size_t estimate = 48 + probe.service.size();
  for (const auto& h : probe.headers) estimate += h.name.size() + h.value.size() + 3;
  // What remains of the 8108-byte budget goes to the body, so a body of this length lands exactly
  // on the limit and one more byte gives the 8109 in the error text.
  const size_t fits = kMaxOrgProofRequestEstimate - estimate;
  RpcRequest ok = f.request(fits);
  EXPECT_TRUE(sign_org_admission_proof_at(1, f.intent(), ok, kNowNs).ok());
  RpcRequest over = f.request(fits + 1);
  auto r = sign_org_admission_proof_at(1, f.intent(), over, kNowNs);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "org admission: the finalized request is 8109 bytes with the signed admission proof "
            "on it, over the 8108-byte per-packet budget; a frame that large is never delivered, "
            "so it is refused here");
}

}  // namespace
}  // namespace org_call_proof_test
}  // namespace zev
