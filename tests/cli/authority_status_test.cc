/*
 * Checks what the authority commands report and what adopting an org membership leaves on disk.
 * Floor attestations are rendered to JSON and compared whole, while the adoption tests issue
 * certificates from fixed seeds, adopt them into a temporary state directory and read the result
 * back. One test kills a child process at successive file steps and loads the directory after each
 * kill. The last covers the node lock probe, the grouping of peers by subnet and the revocation
 * floor.
 */
#include "cli/authority_status.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include "cli/output/printer.h"
#include "cli/process_support.h"
#include "core/org/authority_directory.h"
#include "core/org/org_floors.h"
#include "core/org/org_keypair.h"
#include "core/org/revocation_store.h"
#include "core/subnet/subnet_state.h"
#include "platform/hex.h"
#include "support/temp_dir.h"
#include "support/build_paths.h"

namespace zev {
namespace authority_status_test {
namespace {

using testing::TempDir;
using testing::write_text;

std::string compact(const OutValue& v) { return render_json(v, false).value(); }

// Builds an attestation at revision 9, the number the expected texts carry. The default reason
// should not show: rows that are not refused expect a null reason.
FloorStatusInput attested(FloorStatus status, uint32_t attach, uint32_t route, uint32_t exp, bool persisted,
                          SubnetError reason = SubnetError::UnknownAuthority) {
  FloorStatusInput in;
  in.kind = FloorStatusInput::Kind::Attested;
  in.attestation.outcome = {status, reason};
  in.attestation.revision = 9;
  in.attestation.attach_floor = attach;
  in.attestation.route_floor = route;
  in.attestation.export_floor = exp;
  in.attestation.persisted = persisted;
  return in;
}

TEST(AuthorityStatus, FloorStatusObjects) {
  const std::string head = R"({"applied":")";
  // The requested generation is 5, and rights selects which floors are compared with it. With the
  // export right alone, attach 0 and route 0 do no harm; with route and attach, a route floor of 4
  // gives not_applied. A floor of 6 also satisfies the request. Without persistence the state
  // becomes applied_not_persisted, and a refusal outranks floors that are high enough.
  struct Case {
    const char* name;
    FloorStatusInput input;
    uint8_t rights;
    std::string want;
  } cases[] = {
      {"applied and persisted", attested(FloorStatus::Raised, 5, 5, 5, true), 7,
       R"({"applied":"applied","attested":true,"generations":{"attach":5,"export":5,"route":5},)"
       R"("persisted":true,"reason":null,"revision":9,"state":"applied","verifier":"v"})"},
      {"not persisted", attested(FloorStatus::Unchanged, 6, 5, 5, false), 7,
       R"({"applied":"unchanged","attested":true,"generations":{"attach":6,"export":5,"route":5},)"
       R"("persisted":false,"reason":null,"revision":9,"state":"applied_not_persisted","verifier":"v"})"},
      {"export only: attach not compared", attested(FloorStatus::Raised, 0, 0, 5, true), kRightExport,
       R"({"applied":"applied","attested":true,"generations":{"attach":0,"export":5,"route":0},)"
       R"("persisted":true,"reason":null,"revision":9,"state":"applied","verifier":"v"})"},
      {"route below the floor", attested(FloorStatus::Observed, 5, 4, 5, true), kRightRoute | kRightAttach,
       R"({"applied":"not_requested","attested":true,"generations":{"attach":5,"export":5,"route":4},)"
       R"("persisted":true,"reason":null,"revision":9,"state":"not_applied","verifier":"v"})"},
      {"refused wins over satisfied generations",
       attested(FloorStatus::Refused, 5, 5, 5, true, SubnetError::StateNotPersisted), 7,
       R"({"applied":"refused","attested":true,"generations":{"attach":5,"export":5,"route":5},)"
       R"("persisted":true,"reason":"subnet:state_not_persisted","revision":9,"state":"refused","verifier":"v"})"},
      {"invalid attestation", {FloorStatusInput::Kind::InvalidAttestation, {}, "wrong_verifier"}, 7,
       R"({"attested":false,"reason":"invalid attestation: wrong_verifier","state":"no_attestation","verifier":"v"})"},
      {"request refused", {FloorStatusInput::Kind::RequestRefused, {}, "busy"}, 7,
       R"({"attested":false,"reason":"request refused: busy","state":"request_refused","verifier":"v"})"},
      {"no attestation", {FloorStatusInput::Kind::NoAttestation, {}, "timeout"}, 7,
       R"({"attested":false,"reason":"no attestation: timeout","state":"no_attestation","verifier":"v"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compact(render_floor_status("v", c.input, c.rights, 5)), c.want);
  }
}

class AdoptionTest : public ::testing::Test {
 protected:
  TempDir state_;
  OrgKeypair org_ = OrgKeypair::from_seed(seed(1));
  EntityKeypair node_ = EntityKeypair::from_secret(seed(2));
  std::string marker_ = state_ / "authority.left";

  // Distinct bytes give distinct keys: 1 is the org and 2 the node, while 3 and 4 serve as a
  // foreign member and a foreign org.
  static ByteArray<32> seed(uint8_t b) {
    ByteArray<32> s;
    s.fill(b);
    return s;
  }
  OrgMembershipCert cert_for(const EntityId& member) {
    return OrgMembershipCert::issue(org_, member, 3, 3600).value();
  }
};

TEST_F(AdoptionTest, ReportsTheAdoptionAndClearsTheLeftMarkerOnlyOnSuccess) {
  // Written by hand as the trace of an earlier departure. A failed adoption must not erase it, or
  // the node would lose that record without having joined.
  write_text(marker_, R"({"left_at":1,"org":"x"})");
  // A certificate for another node fails, and the marker stays.
  auto refused = adopt_org_authority(state_.path(), cert_for(EntityKeypair::from_secret(seed(3)).entity_id()),
                                     nullptr, node_.entity_id());
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(std::filesystem::exists(marker_));

  const OrgMembershipCert cert = cert_for(node_.entity_id());
  auto adopted = adopt_org_authority(state_.path(), cert, nullptr, node_.entity_id());
  ASSERT_TRUE(adopted.ok()) << adopted.error();
  EXPECT_FALSE(std::filesystem::exists(marker_));
  // The raw strings need the delimiter j because the text itself contains a closing parenthesis
  // followed by a quote. The expiry is copied from the certificate, since it depends on the time
  // of issue.
  EXPECT_EQ(compact(*adopted),
            std::string(R"j({"adopted":true,"audience":"node-local (no private discovery with other members)",)j") +
                R"j("generation":3,"not_after":)j" + std::to_string(cert.not_after) + R"j(,"org":")j" +
                hex_encode(org_.org_id()) + R"j("})j");

  const OwnerAudienceCredential audience = OwnerAudienceCredential::generate(org_.org_id());
  // Adopting the same certificate again is allowed, and the audience now given changes the report
  // from node-local to org.
  auto with_audience = adopt_org_authority(state_.path(), cert, &audience, node_.entity_id());
  ASSERT_TRUE(with_audience.ok()) << with_audience.error();
  EXPECT_NE(compact(*with_audience).find(R"("audience":"org")"), std::string::npos);

  // An audience of another org is the adoption's refusal.
  const OwnerAudienceCredential other = OwnerAudienceCredential::generate(OrgKeypair::from_seed(seed(4)).org_id());
  EXPECT_FALSE(adopt_org_authority(state_.path(), cert, &other, node_.entity_id()).ok());
}

// A new membership adopted over an old one, killed at each file step: the
// directory always loads, holding the old membership or the whole new one
// with its audience.
TEST_F(AdoptionTest, KilledAtEveryFileStepLeavesTheOldOrTheNewMembership) {
  ASSERT_TRUE(adopt_org_authority(state_.path(), cert_for(node_.entity_id()), nullptr, node_.entity_id()).ok());
  const OrgMembershipCert next = OrgMembershipCert::issue(org_, node_.entity_id(), 5, 3600).value();
  const OwnerAudienceCredential audience = OwnerAudienceCredential::generate(org_.org_id());
  const SecretBytes<OwnerAudienceCredential::kSize> image = audience.encode();
  const std::string authority = state_ / "authority";
  bool finished = false;
  // Each round kills the child one step later, until n lies past the last step and the child exits
  // with 0. The state is not reset between rounds, so whatever a kill left behind must also be fit
  // to adopt over.
  for (int n = 1; n < 200 && !finished; ++n) {
    SCOPED_TRACE(n);
    // SIGKILL cannot be caught and would end the test itself, hence a child process. Certificate,
    // member id and audience travel as hex arguments.
    auto r = test::run_process({ZEV_CLI_CHILD, "killed-at", std::to_string(n), "adopt", state_.path(),
                                hex_encode(next.encode()), hex_encode(node_.entity_id().span()),
                                hex_encode(image.span())});
    finished = r.exit_code == 0;
    if (!finished) {
      ASSERT_EQ(r.exit_code, 128 + SIGKILL) << r.err;
    }
    auto loaded = load_node_authority(authority, node_.entity_id(), SystemClock::instance());
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    const uint32_t generation = (*loaded)->config.owner_cert.generation;
    EXPECT_TRUE(generation == 3 || generation == 5) << generation;
    // Exit code 0 promises the new generation; after a kill both 3 and 5 are right.
    EXPECT_TRUE(!finished || generation == 5);
  }
  // Without this check, running out of rounds at n = 199 would pass although the adoption had not
  // completed once.
  EXPECT_TRUE(finished);
  EXPECT_TRUE(std::filesystem::exists(authority + "/owner-audience.key"));
}

TEST_F(AdoptionTest, NodeLockSubnetTreeAndRevocationFloor) {
  EXPECT_EQ(probe_node_lock(state_.path()).value(), false);
  std::filesystem::create_directory(state_ / "node");
  // A node directory by itself does not count as a running node.
  EXPECT_EQ(probe_node_lock(state_.path()).value(), false);

  EXPECT_TRUE(build_subnet_tree(nullptr, SubnetId{0}, 1).empty());
  SubnetNodeState subnets;
  // The node's own subnet has a row even without peers, marked by the true at its end.
  EXPECT_EQ(build_subnet_tree(&subnets, SubnetId{0x0300'0000}, 7),
            (std::vector<SubnetTreeRow>{{SubnetId{0x0300'0000}, {7}, true}}));
  subnets.peer_subnets.insert_or_assign(9, SubnetId{0x0300'0000});
  subnets.peer_subnets.insert_or_assign(2, SubnetId{0});
  subnets.peer_subnets.insert_or_assign(3, SubnetId{0x0300'0000});
  // Rows come in ascending subnet order and ids in ascending order within a row. Peers 9 and 3
  // were inserted in reverse, and the node's own id 7 is sorted in between.
  EXPECT_EQ(build_subnet_tree(&subnets, SubnetId{0x0300'0000}, 7),
            (std::vector<SubnetTreeRow>{{SubnetId{0}, {2}, false}, {SubnetId{0x0300'0000}, {3, 7, 9}, true}}));

  auto store = RevocationStore::open_for_adoption(state_ / "revocation-state.json", StateExpectation::MayBeFresh);
  ASSERT_TRUE(store.ok()) << store.error().message();
  const EntityId member = node_.entity_id();
  // A member the store has not heard of reads as floor 0 and not as an error. The signed bundle
  // then raises it to 4.
  EXPECT_EQ(revocation_floor(**store, org_.org_id(), member), 0u);
  auto bundle = OrgFloors::issue(org_, {{member, 4}});
  ASSERT_TRUE(bundle.ok());
  ASSERT_TRUE((*store)->apply_bundle(*bundle).ok());
  EXPECT_EQ(revocation_floor(**store, org_.org_id(), member), 4u);
}

}  // namespace
}  // namespace authority_status_test
}  // namespace zev
