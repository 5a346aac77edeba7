/*
 * Checks the proof a caller attaches to a request: its byte layout, what the decoder refuses, and
 * what the signature covers. The fixture builds a proof from certificates, digests the request,
 * joins both into a call binding and signs the binding's digest. Tests then change one input at a
 * time and expect the old signature to fail. The last test compares digest and encoded proof with
 * a separate Python implementation.
 */
#include "core/org/org_admission_proof.h"

#include <gtest/gtest.h>

#include "core/org/org_support.h"
#include "platform/hex.h"

namespace zev {
namespace {

using testing::kOrgNow;

// Expiry in nanoseconds, 30 s after the fixed test time.
constexpr uint64_t kExpiresNs = kOrgNow * 1'000'000'000ull + 30'000'000'000ull;

// Keys come from fixed seeds and certificates are issued at kOrgNow, so the inputs don't depend on
// the real time. The member acts for the org of seed 1; the provider belongs to the org of seed 2.
struct Fixture {
  OrgKeypair org = testing::org_key(1);
  EntityKeypair member = [] {
    ByteArray<32> s;
    s.fill(3);
    return EntityKeypair::from_secret(s);
  }();
  EntityId provider = testing::org_member(5);
  OrgId provider_org = testing::org_key(2).org_id();

  OrgAdmissionProof proof(bool with_grant) const {
    OrgAdmissionProof p;
    p.membership = *OrgMembershipCert::issue_at(org, member.entity_id(), 1, 3600, kOrgNow);
    p.dispatcher_grant = *OrgDispatcherGrant::issue_at(org, member.entity_id(),
                                                       DispatcherScope::any(), 3600, kOrgNow);
    // The capability grant is issued by the provider's org to the caller's org, the reverse of the
    // two certificates above, which the caller's own org issues.
    if (with_grant) {
      p.capability_grant = OrgCapabilityGrant::issue_at(testing::org_key(2), org.org_id(),
                                                        org_service_digest("echo"), kGrantInvoke,
                                                        GrantTarget::node(provider), 3600, kOrgNow)
                               ->grant;
    }
    p.expires_at = kExpiresNs;
    return p;
  }
  RpcRequest request() const {
    RpcRequest r;
    r.service = "echo";
    r.deadline_ns = 77;
    r.flags = 1;
    r.headers = {{"a", {1}}, {"b", {2}}};
    r.body = SharedBytes::copy_of(Bytes(1024, 0x5a));
    return r;
  }
  // Takes everything but the call id from the fixture and the given proof, so a decoded proof can
  // be checked against the same call as the one that was signed.
  OrgCallBinding binding(const OrgAdmissionProof& p, uint64_t call_id = 9) const {
    return OrgCallBinding::make(p, provider_org, provider, call_id, org_service_digest("echo"),
                                *org_request_digest(request()));
  }
  // Must come after the last change to a signed field, since the signature is made over the
  // binding as the proof stands now.
  void sign(OrgAdmissionProof& p) const {
    const auto digest = binding(p).call_digest();
    p.signature = member.sign(digest);
  }
};

TEST(OrgAdmissionProof, SizesAndRoundTrip) {
  Fixture f;
  for (bool with : {false, true}) {
    auto p = f.proof(with);
    f.sign(p);
    const Bytes v = p.encode();
    EXPECT_EQ(v.size(), with ? 740u : 420u);  // a 9-byte varint for present-day ns
    auto back = OrgAdmissionProof::decode(v);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->encode(), v);
    EXPECT_TRUE(f.binding(*back).verify(back->signature));
    // The expiry is a varint of 7 bits per byte: 0 takes 1 byte, 8 fewer than the 9 of a
    // present-day value, and the largest 64-bit value takes 10. That gives 412, 420 and 421
    // without a grant, and the grant adds 320 to each.
    p.expires_at = 0;
    EXPECT_EQ(p.encode().size(), with ? 732u : 412u);
    p.expires_at = ~uint64_t{0};
    EXPECT_EQ(p.encode().size(), with ? 741u : 421u);
  }
}

TEST(OrgAdmissionProof, DecodeRefusals) {
  Fixture f;
  auto p = f.proof(true);
  f.sign(p);
  const Bytes good = p.encode();
  // Bytes after the proof are ignored as long as the whole value is at most 1024 bytes; one more
  // and it is refused.
  auto padded = good;
  padded.resize(1024, 0xee);
  EXPECT_TRUE(OrgAdmissionProof::decode(padded).has_value());
  padded.push_back(0xee);
  EXPECT_FALSE(OrgAdmissionProof::decode(padded).has_value());
  // Offsets follow the layout: 2 bytes of length and a 156-byte membership certificate, 2 bytes of
  // length and a 185-byte dispatcher grant, 1 presence byte, then 2 bytes of length and the
  // capability grant, which starts with its id. Within the dispatcher grant, byte 64 is the scope
  // kind and byte 65 starts the scope digest, which must be zero when the scope is any.
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"short certificate", [&] { Bytes b = good; b[0] = 155; return b; }()},
      {"dispatcher kind 3", [&] { Bytes b = good; b[2 + 156 + 2 + 64] = 3; return b; }()},
      {"any with a digest", [&] {
         Bytes b = good;
         b[2 + 156 + 2 + 65] = 1;
         return b;
       }()},
      {"presence 2", [&] { Bytes b = good; b[2 + 156 + 2 + 185] = 2; return b; }()},
      {"zero grant id", [&] {
         Bytes b = good;
         std::fill_n(b.begin() + 2 + 156 + 2 + 185 + 1 + 2, 32, 0);
         return b;
       }()},
      {"63-byte signature", Bytes(good.begin(), good.end() - 1)},
      {"truncated", Bytes(good.begin(), good.begin() + 300)},
  };
  for (const auto& c : cases) EXPECT_FALSE(OrgAdmissionProof::decode(c.bytes)) << c.name;
}

TEST(OrgAdmissionProof, RequestDigestCoversAllButTheProofHeader) {
  Fixture f;
  const auto base = *org_request_digest(f.request());
  RpcRequest with = f.request();
  // Placed between the two other headers, so leaving it out must also keep their order in the
  // digest.
  with.headers.insert(with.headers.begin() + 1, {"zez-org-admission", {9, 9}});
  EXPECT_EQ(*org_request_digest(with), base);
  // The name is matched with its case: this spelling counts as an ordinary header and changes the
  // digest.
  RpcRequest cased = f.request();
  cased.headers.push_back({"Zez-Org-Admission", {9}});
  EXPECT_NE(*org_request_digest(cased), base);
  RpcRequest swapped = f.request();
  std::swap(swapped.headers[0], swapped.headers[1]);
  EXPECT_NE(*org_request_digest(swapped), base);
  RpcRequest big = f.request();
  // One byte over the limit of 4096. The result is an error with the actual and allowed length,
  // not a digest of a shortened value.
  big.headers.push_back({"x", Bytes(4097, 0)});
  EXPECT_EQ(org_request_digest(big).error(), RpcCodecError::too_long(4097, 4096, "header value"));
}

TEST(OrgAdmissionProof, BindingCoversCallAndRequest) {
  Fixture f;
  auto p = f.proof(false);
  f.sign(p);
  EXPECT_TRUE(f.binding(p).verify(p.signature));
  auto t = f.binding(p).transcript();
  // This proof has no capability grant, and these 32 bytes of the transcript are then zero; they
  // are not left out, so later fields keep their place.
  EXPECT_EQ(Bytes(t.begin() + 240, t.begin() + 272), Bytes(32, 0));
  EXPECT_FALSE(f.binding(p, 10).verify(p.signature));
  // One field changes per pass (body, deadline, flags) while the signature stays, so each must
  // reach the binding through the request digest.
  for (int field = 0; field < 3; ++field) {
    RpcRequest r = f.request();
    if (field == 0) r.body = SharedBytes::copy_of(Bytes(1024, 0x5b));
    if (field == 1) r.deadline_ns = 78;
    if (field == 2) r.flags = 2;
    auto b = OrgCallBinding::make(p, f.provider_org, f.provider, 9, org_service_digest("echo"),
                                  *org_request_digest(r));
    EXPECT_FALSE(b.verify(p.signature)) << field;
  }
  // The same name hashed as a capability and as a service gives different digests, so a signature
  // for one does not hold for the other.
  auto bare = OrgCallBinding::make(p, f.provider_org, f.provider, 9,
                                   org_capability_digest("echo"), *org_request_digest(f.request()));
  EXPECT_FALSE(bare.verify(p.signature));
}

TEST(OrgAdmissionProof, AgreesWithPythonPeer) {
  if (!testing::have_org_peer()) {
    GTEST_SKIP() << "python3-nacl, python3-cryptography or b3sum missing (scripts/setup)";
  }
  Fixture f;
  auto p = f.proof(true);
  f.sign(p);
  const Bytes ours = p.encode();
  // The peer's header list includes the proof header, which its digest must leave out as ours
  // does, because f.request() has none. The second line compares the whole encoded proof,
  // signature included.
  auto lines = testing::run_org_peer(
      "rd = op.request_digest(b'echo', 77, 1, [(b'a', b'\\x01'), (b'zez-org-admission', b'x'),"
      " (b'b', b'\\x02')], b'\\x5a' * 1024)\n"
      "print(rd.hex())\n"
      "print(op.admission(3, " + testing::py_bytes(p.membership.encode()) + ", " +
      testing::py_bytes(p.dispatcher_grant.encode()) + ", " +
      testing::py_bytes(p.capability_grant->encode()) + ", " + std::to_string(kExpiresNs) + ", " +
      testing::py_bytes(f.provider_org) + ", " + testing::py_bytes(f.provider.bytes) +
      ", 9, 'echo', rd).hex())\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], hex_encode(*org_request_digest(f.request())));
  EXPECT_EQ(lines[1], hex_encode(ours));
}

}  // namespace
}  // namespace zev
