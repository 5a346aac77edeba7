/*
 * Runs apply_org_floor_request from end to end: an encoded request naming a node and carrying a
 * signed bundle of member floors goes in, and a signed attestation or a typed refusal comes out.
 * The fixture opens a real RevocationStore on a file in a temporary directory, so a test can
 * compare the attestation, the floors in memory and the floors on disk. Bundles and requests are
 * built from fixed seeds, a fixed nonce and kOrgNow, which makes equal arguments give equal bytes.
 * FaultyFileOps stands in for the file layer where a test counts file operations or makes one
 * fail.
 */
#include "core/org/org_floor_service.h"

#include <gtest/gtest.h>

#include <optional>

#include "core/org/org_floors.h"
#include "core/org/org_support.h"
#include "core/org/revocation_state_file.h"
#include "platform/faulty_file_ops.h"
#include "support/temp_dir.h"

namespace zev {
namespace {

using testing::kOrgNow;
using Kind = OrgFloorRefusal::Kind;

// The fixed seed gives the same identity on each call, so requests can name the node by its entity
// id.
EntityKeypair node_key() {
  ByteArray<32> seed;
  seed.fill(9);
  return EntityKeypair::from_secret(seed);
}

EntityId member(uint8_t b) { return testing::org_member(b); }

// The map is already sorted by member, the order a bundle must have on the wire. Seed 1 is the org
// the fixture's authority belongs to; another seed gives a bundle that is well signed but foreign.
Bytes bundle_bytes(const std::map<EntityId, uint32_t>& floors, uint8_t org_seed = 1) {
  return OrgFloors::issue_at(testing::org_key(org_seed), floors, kOrgNow).value().encode();
}

// The bundle is wrapped unchecked, so a test can send bytes that are no bundle at all inside a
// request that decodes well.
Bytes request_bytes(Bytes bundle, const EntityId& target, uint64_t issued_at = kOrgNow) {
  OrgFloorRequest r;
  r.bundle = std::move(bundle);
  r.target = target;
  r.nonce.fill(3);
  r.issued_at = issued_at;
  return r.encode();
}

class OrgFloorServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is new for each test, so there is no state file yet and the open has to
    // succeed without one.
    auto s = RevocationStore::open_for_adoption(path(), StateExpectation::MayBeFresh);
    ASSERT_TRUE(s.ok()) << s.error().message();
    authority_.store = *s;
    authority_.config.owner_org = testing::org_key(1).org_id();
  }
  std::string path() const { return dir_ / "revocation-state.json"; }
  const OrgId& org() const { return authority_.config.owner_org; }
  // Reads the file afresh instead of asking the store. A missing file and one that fails to load
  // both give an empty map, so only a non-empty expectation proves that something was written.
  FloorMap on_disk() const {
    auto m = load_persisted_revocation_state(path());
    return m.ok() && m->has_value() ? **m : FloorMap{};
  }
  // Reads the snapshot the store has published in memory, which is checked separately from the
  // file.
  uint32_t enforced(uint8_t m) const {
    return floor_of(*authority_.store->floors_snapshot(), org(), member(m));
  }
  // Installs floors straight through the store, to set up a starting state without going through
  // the request path under test.
  void raise(const std::map<EntityId, uint32_t>& floors) {
    auto b = OrgFloors::decode(bundle_bytes(floors)).value();
    ASSERT_TRUE(authority_.store->apply_bundle(b).ok());
  }
  // Covers the usual call, with a signing key and an installed authority. Tests that need a null
  // authority or a public-only key call apply_org_floor_request themselves.
  Result<OrgFloorAttestation, OrgFloorRefusal> apply(ByteSpan request, uint64_t now = kOrgNow,
                                                     FileOps& ops = default_file_ops()) {
    return apply_org_floor_request({request, &node_, &authority_, now}, ops);
  }

  testing::TempDir dir_;
  EntityKeypair node_ = node_key();
  NodeAuthority authority_;
};

// Refusals give no attestation and leave the store and its file alone.
TEST_F(OrgFloorServiceTest, RefusalsChangeNothing) {
  const Bytes good = bundle_bytes({{member(2), 4}});
  Bytes bad_signature = good;
  // The signature is the tail of the record, so flipping a bit in the last byte leaves a bundle
  // that still decodes and fails only on verification.
  bad_signature.back() ^= 1;
  Bytes unordered = bundle_bytes({{member(2), 4}, {member(3), 4}});
  // Entries start at byte 44 and take 36 bytes each, so this swaps [44, 80) with [80, 116). The
  // swap breaks the signature too, yet the expected error is about order, which shows that order
  // is checked first.
  std::swap_ranges(unordered.begin() + 44, unordered.begin() + 80, unordered.begin() + 80);
  const EntityId self = node_.entity_id();
  // The rows also pin the order of the checks. The request for member(8) carries three junk bytes
  // as its bundle, and OtherNode rather than BundleRejected shows the target is compared first.
  // UINT64_MAX against now = 0 guards the subtraction: wrapped arithmetic would see a gap of one
  // second and call the request fresh.
  struct Case {
    const char* name;
    Bytes request;
    uint64_t now;
    Kind want;
    const char* text;
  } cases[] = {
      {"not a request", Bytes{'R', 'O', 'F', 'R'}, kOrgNow, Kind::Malformed,
       "malformed org floor request"},
      {"301 s early", request_bytes(good, self, kOrgNow + 301), kOrgNow, Kind::Stale,
       "stale org floor request"},
      {"301 s late", request_bytes(good, self, kOrgNow - 301), kOrgNow, Kind::Stale,
       "stale org floor request"},
      {"issued at the top of time, now 0", request_bytes(good, self, UINT64_MAX), 0, Kind::Stale,
       "stale org floor request"},
      {"another node, before the bundle is looked at", request_bytes({1, 2, 3}, member(8)),
       kOrgNow, Kind::OtherNode, "this request names another node"},
      {"bad bundle signature", request_bytes(bad_signature, self), kOrgNow, Kind::BundleRejected,
       "invalid signature"},
      {"bundle not a bundle", request_bytes({1, 2, 3}, self), kOrgNow, Kind::BundleRejected,
       "invalid wire format"},
      {"bundle out of order", request_bytes(unordered, self), kOrgNow, Kind::BundleRejected,
       "revocation bundle floors are not in canonical order"},
  };
  const FloorMap before = on_disk();
  // The generation is compared as well as the file, because publishing a view with the same floors
  // would not show on disk. One comparison after the loop covers all the cases.
  const uint64_t generation = authority_.store->view().publication_generation;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = apply(c.request, c.now);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.want);
    EXPECT_EQ(r.error().message(), c.text);
  }
  EXPECT_EQ(on_disk(), before);
  EXPECT_EQ(authority_.store->view().publication_generation, generation);
}

TEST_F(OrgFloorServiceTest, FreshnessIsInclusiveAt300Seconds) {
  const Bytes b = bundle_bytes({{member(2), 4}});
  // These are the last accepted values on either side; 301 seconds is refused in the test above.
  // The same bundle is sent each time, so the later requests raise nothing and still succeed.
  for (const uint64_t issued : {kOrgNow - 300, kOrgNow + 300}) {
    SCOPED_TRACE(issued);
    EXPECT_TRUE(apply(request_bytes(b, node_.entity_id(), issued)).ok());
  }
  // now reads 0 (a clock before 1970): only a request issued in [0, 300] is fresh.
  EXPECT_TRUE(apply(request_bytes(b, node_.entity_id(), 300), 0).ok());
}

// The outcomes that carry an attestation: what was applied and what the
// view enforces for every member of the bundle, in bundle order.
TEST_F(OrgFloorServiceTest, AttestationsNameTheEnforcedFloors) {
  // Puts member(3) above the 5 and the 2 that the bundles below carry for it.
  raise({{member(3), 9}});
  const EntityId self = node_.entity_id();
  // The rows share one store and depend on their order: the second expects member(2) at 4 because
  // the first raised it, although its own bundle says 1.
  struct Case {
    const char* name;
    Bytes bundle;
    bool installed;
    OrgFloorStatus want;
    std::map<EntityId, uint32_t> enforced;  // listed in bundle (member) order
    bool writes;
  } cases[] = {
      // member(2) rises; member(3) keeps its higher floor; member(4) is named
      // with generation 0 and has none.
      {"applied", bundle_bytes({{member(2), 4}, {member(3), 5}, {member(4), 0}}), true,
       OrgFloorStatus::Applied, {{member(2), 4}, {member(3), 9}, {member(4), 0}}, true},
      {"stale bundle that raises nothing", bundle_bytes({{member(2), 1}, {member(3), 2}}), true,
       OrgFloorStatus::Applied, {{member(2), 4}, {member(3), 9}}, false},
      {"another org", bundle_bytes({{member(2), 50}}, 7), true, OrgFloorStatus::NotMember, {}, false},
      {"no installed authority", bundle_bytes({{member(2), 50}}), false,
       OrgFloorStatus::NotMember, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes req = request_bytes(c.bundle, self);
    const FloorMap disk_before = on_disk();
    // No fault is set here; the wrapper only records the calls made during this case.
    FaultyFileOps ops(default_file_ops());
    auto r = apply_org_floor_request({req, &node_, c.installed ? &authority_ : nullptr, kOrgNow},
                                     ops);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, c.want);
    std::vector<OrgFloorAttestationEntry> want_entries;
    for (const auto& [m, floor] : c.enforced) want_entries.push_back({m, floor});
    EXPECT_EQ(r->entries, want_entries);
    EXPECT_EQ(r->node, self);
    // The attestation names the org of the bundle, even when the node does not belong to it.
    EXPECT_EQ(r->org, OrgFloors::decode(c.bundle).value().org);
    // The digest ties the answer to this exact request, so it is recomputed from the request
    // bytes.
    EXPECT_EQ(r->request_digest, OrgFloorRequest::decode(req).value().digest());
    EXPECT_TRUE(self.verify(r->signing_message(), r->signature).ok());
    // The state file is replaced by a rename, so one rename means one write. A bundle that raises
    // nothing must not rewrite the file.
    EXPECT_EQ(ops.calls(FileOp::Rename), c.writes ? 1u : 0u);
    // Another org's bundle is answered without the state file's lock or any
    // read of it.
    if (c.want == OrgFloorStatus::NotMember) {
      // The streamed text is evaluated only when the expectation fails, so front() is not called
      // on an empty log.
      EXPECT_TRUE(ops.log().empty()) << ops.log().front();
    }
    if (!c.writes) {
      EXPECT_EQ(on_disk(), disk_before);
    }
  }
  // member(4) is absent: generation 0 is attested as 0 but stores no entry.
  EXPECT_EQ(on_disk(), (FloorMap{{{org(), member(2)}, 4}, {{org(), member(3)}, 9}}));
  EXPECT_EQ(floor_of(*authority_.store->floors_snapshot(), testing::org_key(7).org_id(), member(2)),
            0u);
}

// The floors are applied before a node that cannot sign refuses.
TEST_F(OrgFloorServiceTest, PublicOnlyIdentityAppliesThenRefuses) {
  // It keeps the node's own entity id, so the request still passes the target check and gets as
  // far as signing.
  const EntityKeypair public_only = EntityKeypair::from_public(node_.entity_id());
  const Bytes req = request_bytes(bundle_bytes({{member(2), 6}}), node_.entity_id());
  auto r = apply_org_floor_request({req, &public_only, &authority_, kOrgNow});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Kind::PublicOnly);
  EXPECT_EQ(r.error().message(), "keypair is public-only; signing is not available");
  // Unlike the other refusals, PublicOnly does not mean that nothing changed: the floor is in
  // force in memory and on disk.
  EXPECT_EQ(enforced(2), 6u);
  EXPECT_EQ(floor_of(on_disk(), org(), member(2)), 6u);
  // Another org's bundle applies nothing and is refused all the same.
  const Bytes other = request_bytes(bundle_bytes({{member(2), 8}}, 7), node_.entity_id());
  EXPECT_EQ(apply_org_floor_request({other, &public_only, &authority_, kOrgNow}).error().kind,
            Kind::PublicOnly);
  EXPECT_EQ(enforced(2), 6u);
}

// Store failures through the file seam: a failed directory flush is
// `uncertain` (enforced, poisoned); a poisoned store whose recovery fails
// again, and a write that fails before its rename, are `refused`.
TEST_F(OrgFloorServiceTest, StoreFailuresAreAttested) {
  const EntityId self = node_.entity_id();
  // The rows form one sequence on one store, each starting from the state the last one left: floor
  // 0, then 4 and poisoned, still 4 and poisoned, then recovered at 6.
  struct Case {
    const char* name;
    FileOp op;
    // Counts calls of `op` within one case. The second Fsync of a normal write is the directory's;
    // in the third row the first one belongs to the recovery. The 1000th Open is never reached, so
    // the last row runs without a fault.
    uint64_t nth;
    uint32_t floor;
    OrgFloorStatus want;
    uint32_t enforced_after;
    bool poisoned_after;
  } cases[] = {
      {"write fails before the rename", FileOp::Write, 1, 3, OrgFloorStatus::Refused, 0, false},
      {"directory flush fails", FileOp::Fsync, 2, 4, OrgFloorStatus::Uncertain, 4, true},
      {"recovery flush fails again", FileOp::Fsync, 1, 5, OrgFloorStatus::Refused, 4, true},
      {"recovery succeeds", FileOp::Open, 1000, 6, OrgFloorStatus::Applied, 6, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new wrapper for each case starts the count again at 1.
    FaultyFileOps ops(default_file_ops());
    ops.fail_nth(c.op, c.nth, EIO);
    auto r = apply(request_bytes(bundle_bytes({{member(2), c.floor}}), self), kOrgNow, ops);
    // A store failure is still answered with a signed attestation, and the status carries the
    // failure.
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, c.want);
    // The entry reports the floor in force, not the one asked for: the third row asks for 5 and
    // gets 4 back.
    EXPECT_EQ(r->entries, (std::vector<OrgFloorAttestationEntry>{{member(2), c.enforced_after}}));
    EXPECT_TRUE(self.verify(r->signing_message(), r->signature).ok());
    EXPECT_EQ(enforced(2), c.enforced_after);
    EXPECT_EQ(authority_.store->poisoned(), c.poisoned_after);
  }
  EXPECT_EQ(floor_of(on_disk(), org(), member(2)), 6u);
}

TEST_F(OrgFloorServiceTest, TheSameRequestTwiceGivesTheSameDigest) {
  const Bytes req = request_bytes(bundle_bytes({{member(2), 4}}), node_.entity_id());
  auto a = apply(req);
  // The second run finds the floor already at 4 and raises nothing, but the attested entries stay
  // the same.
  auto b = apply(req);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->request_digest, b->request_digest);
  EXPECT_EQ(a->entries, b->entries);
  // Another nonce is another request.
  OrgFloorRequest other = OrgFloorRequest::decode(req).value();
  // Bundle, target and time are unchanged, so a new digest can come only from the nonce.
  other.nonce[0] ^= 1;
  EXPECT_NE(apply(other.encode())->request_digest, a->request_digest);
}

}  // namespace
}  // namespace zev
