/*
 * Captures evidence that this node is a member of its org, then checks at a later fence whether
 * that evidence still holds. Capture reads the installed authority and the revocation floors; the
 * fence compares the evidence with the present state, an expected org and a given time. Each case
 * gets a fresh OrgRig, because the cases change the state or the store. Where a change has a
 * specific cause, such as a revoked generation or a removed authority, the fence reports that
 * cause and not the general Changed.
 */
#include "core/sensing/authority_evidence.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "core/org/node_org_state.h"
#include "core/org/org_support.h"

namespace zev {
namespace authority_evidence_test {
namespace {

using testing::kOrgNow;

EntityKeypair member_key() {
  ByteArray<32> s;
  s.fill(7);
  return EntityKeypair::from_secret(s);
}

// This node (entity 7) a member of org 1 with generation 3, valid for an
// hour from kOrgNow.
struct OrgRig {
  std::shared_ptr<NodeOrgState> org = std::make_shared<NodeOrgState>();
  RevocationStore::Handle store = testing::memory_floor_store();
  OrgId own = testing::org_key(1).org_id();

  NodeAuthorityHandle authority(uint8_t org_seed = 1, uint64_t skew = 0) {
    // The floor cases depend on generation 3: a floor of 3 still admits the member, a floor of 4
    // revokes it.
    auto cert = OrgMembershipCert::issue_at(testing::org_key(org_seed), member_key().entity_id(), 3, 3600, kOrgNow);
    EXPECT_TRUE(cert.ok());
    return std::make_shared<const NodeAuthority>(
        NodeAuthority{store, NodeAuthorityConfig{1, testing::org_key(org_seed).org_id(), *cert, skew},
                      OwnerAudienceCredential::generate(testing::org_key(org_seed).org_id())});
  }
  // Authority, store and epoch change under one lock, and the bump makes evidence captured earlier
  // out of date. With with_store false the previous store stays in place, so a case without a
  // floor view must start from a new NodeOrgState.
  void install(NodeAuthorityHandle a, bool with_store = true) {
    std::lock_guard lock(org->epoch.mu);
    org->set_installed_authority(std::move(a));
    if (with_store) org->set_installed_store(store);
    org->epoch.bump();
  }
  // The members are initialised before this body runs, so authority() can already use the store.
  OrgRig() { install(authority()); }
  // Writes to the store without taking the org's lock or bumping its epoch here, yet the fence
  // must still notice the rise.
  void raise(uint32_t floor) { testing::raise_floor(*store, own, member_key().entity_id(), floor); }
};

TEST(AuthorityEvidence, CaptureRefusesWithoutAUsableMembership) {
  struct Case {
    const char* name;
    std::function<void(OrgRig&)> setup;
    EvidenceRefusal refusal;
  };
  const std::vector<Case> cases = {
      {"no authority", [](OrgRig& r) { r.org = std::make_shared<NodeOrgState>(); }, EvidenceRefusal::NoMembership},
      {"no floor view",
       [](OrgRig& r) {
         r.org = std::make_shared<NodeOrgState>();
         r.install(r.authority(), false);
       },
       EvidenceRefusal::NoAuthorityView},
      {"floor above the generation", [](OrgRig& r) { r.raise(4); }, EvidenceRefusal::Revoked},
  };
  for (const Case& c : cases) {
    OrgRig rig;
    c.setup(rig);
    auto e = capture_authority_evidence(*rig.org);
    ASSERT_FALSE(e.ok()) << c.name;
    EXPECT_EQ(e.error(), c.refusal) << c.name;
  }
  OrgRig rig;
  rig.raise(3);  // at the generation: still a member
  auto e = capture_authority_evidence(*rig.org);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->org(), rig.own);
  EXPECT_EQ(e->membership().generation, 3u);
}

TEST(AuthorityEvidence, TheFenceRefusesWhateverChangedSinceTheCapture) {
  struct Case {
    const char* name;
    std::function<void(OrgRig&)> change;
    uint64_t at;
    bool other_org;
    std::optional<EvidenceRefusal> refusal;
  };
  const std::vector<Case> cases = {
      {"nothing", [](OrgRig&) {}, kOrgNow + 10, false, std::nullopt},
      {"another expected org", [](OrgRig&) {}, kOrgNow + 10, true, EvidenceRefusal::OtherOrg},
      {"a floor rise", [](OrgRig& r) { r.raise(5); }, kOrgNow + 10, false, EvidenceRefusal::Revoked},
      {"a floor rise at the generation", [](OrgRig& r) { r.raise(3); }, kOrgNow + 10, false,
       EvidenceRefusal::Changed},
      {"an authority swap", [](OrgRig& r) { r.install(r.authority()); }, kOrgNow + 10, false,
       EvidenceRefusal::Changed},
      {"an epoch bump",
       [](OrgRig& r) {
         std::lock_guard lock(r.org->epoch.mu);
         r.org->epoch.bump();
       },
       kOrgNow + 10, false, EvidenceRefusal::Changed},
      {"the authority removed", [](OrgRig& r) { r.install(nullptr); }, kOrgNow + 10, false,
       EvidenceRefusal::NoMembership},
      {"expired at that second", [](OrgRig&) {}, kOrgNow + 3600, false, EvidenceRefusal::CertInvalid},
      {"not yet valid", [](OrgRig&) {}, kOrgNow - 1, false, EvidenceRefusal::CertInvalid},
  };
  for (const Case& c : cases) {
    OrgRig rig;
    auto e = capture_authority_evidence(*rig.org);
    ASSERT_TRUE(e.ok()) << c.name;
    // The change must come after the capture, or the evidence would already include it.
    c.change(rig);
    const OrgId expected = c.other_org ? testing::org_key(2).org_id() : rig.own;
    auto fenced = currentness_fence(*rig.org, *e, expected, c.at);
    if (!c.refusal) {
      ASSERT_TRUE(fenced.ok()) << c.name;
      EXPECT_EQ(*fenced, e->membership()) << c.name;
    } else {
      ASSERT_FALSE(fenced.ok()) << c.name;
      EXPECT_EQ(fenced.error(), *c.refusal) << c.name << ": " << debug_name(fenced.error());
    }
  }
}

}  // namespace
}  // namespace authority_evidence_test
}  // namespace zev
