/*
 * Applies signed control facts to a node's subnet state and checks what follows: the returned
 * result, the log lines, the floors in memory, the admissions dropped and the records stored.
 * Facts enter either as encoded bytes through the channel path or as typed subject floors accepted
 * directly. Both paths share one node state, so revisions and floors carry over from one step of a
 * test to the next. Some tests attach a store, with failing file operations or a pool for queued
 * appends; the others leave it unset and floors still apply in memory.
 */
#include "core/subnet/floor_acceptance.h"

#include <gtest/gtest.h>

#include "core/subnet/credential_verification.h"
#include "core/subnet/subnet_support.h"
#include "platform/faulty_file_ops.h"
#include "platform/log_capture.h"
#include "support/temp_dir.h"

namespace zev {
namespace {

using testing::kSubnetNow;
using testing::subnet;
using testing::subnet_key;

// These texts are matched against captured log messages, so a change of wording in the logging
// code has to be repeated here.
constexpr const char* kRejected = "subnet: control-channel bytes rejected (inert)";
constexpr const char* kApplied = "subnet: control fact applied from channel";
constexpr const char* kSubjectAccepted =
    "subnet: subject floor accepted; dropped only the removed subject's contexts";
constexpr const char* kRevocationAccepted =
    "subnet: revocation floor accepted; invalidated stale session contexts";

class FloorAcceptance : public ::testing::Test {
 protected:
  // config() reads root_, so root_ has to be declared before node_: members are initialised in the
  // order of declaration.
  FloorAcceptance() : node_(std::vector<SubnetAuthorityConfig>{config()}) {}
  SubnetAuthorityConfig config() const { return testing::rooted_authority(root_); }
  // The fact names root_ as authority even when another key signs it. Equal arguments give equal
  // bytes, which lets tests compare stored records with a fresh call.
  Bytes revocation(uint64_t revision, uint32_t floor, const EntityKeypair* signer = nullptr) const {
    const EntityKeypair& k = signer ? *signer : root_;
    return SubnetControlFact{*sign_revocation_floor_fact(k, root_.entity_id(), subnet(3, 7), 4,
                                                         floor, revision, kSubnetNow)}
        .encode();
  }
  // Left unencoded, unlike the other builders, because tests call accept() on it.
  SubnetControlFact::SubjectFloor subject_floor(const EntityKeypair& who, uint8_t rights,
                                                uint32_t floor, uint64_t revision = 1) const {
    return *sign_subject_floor_fact(root_, root_.entity_id(), subnet(3, 7), 4, who.entity_id(),
                                    rights, floor, revision, kSubnetNow);
  }
  Bytes gateway(uint64_t revision, uint64_t not_before, uint64_t not_after) const {
    return SubnetControlFact{*SubnetControlFact::GatewayAdvertisement::sign(
                                 root_, root_.entity_id(), subnet(3, 7), 4,
                                 subnet_key(8).entity_id(), 77, revision, not_before, not_after)}
        .encode();
  }
  Bytes descriptor(uint64_t revision) const {
    return SubnetControlFact{*sign_descriptor_fact(root_, root_.entity_id(), subnet(3, 7), 4,
                                                   revision, kSubnetNow)}
        .encode();
  }
  // Puts a record straight into the admissions without verifying a credential. The scope is
  // subnet(3) in all of them, so tests tell records apart by peer, subject, rights, subnet and
  // auth_epoch.
  void admit(NodeId peer, const EntityKeypair& who, uint8_t rights, SubnetId at,
             uint64_t auth_epoch = 0) {
    SubnetAdmissionRecord r;
    r.authority = root_.entity_id();
    r.subject = who.entity_id();
    r.node_id = peer;
    r.subnet = at;
    r.scope = subnet(3);
    r.topology_epoch = 4;
    r.rights = rights;
    r.auth_epoch = auth_epoch;
    node_.admissions->insert(peer, r);
  }

  EntityKeypair root_ = subnet_key(1);
  SubnetNodeState node_;
};

TEST_F(FloorAcceptance, ControlFactsByKind) {
  // Three outcomes share one field: true means the fact changed the state, false that it was
  // accepted without effect, and empty that it was refused. The refusal is read only in the last
  // case.
  struct Case {
    const char* name;
    Bytes fact;
    std::optional<bool> changed;  // nullopt: refused
    SubnetError refusal = SubnetError::UnknownAuthority;
  };
  const EntityKeypair stranger = subnet_key(9);
  // The rows run in order against one node. Revisions count separately by kind: the gateway starts
  // at 1 after the descriptor reached 6. A refused fact does not use up its revision, so gateway
  // revision 3 is refused 61 s early and then accepted at 60 s. The last floor has a newer
  // revision, but 3 does not exceed 3, so nothing changes.
  const Case cases[] = {
      {"descriptor", descriptor(5), true},
      {"same revision again", descriptor(5), false},
      {"lower revision", descriptor(4), false},
      {"higher revision", descriptor(6), true},
      {"gateway 59 s past its end", gateway(1, 0, kSubnetNow - 59), true},
      {"gateway 60 s past its end", gateway(2, 0, kSubnetNow - 60), std::nullopt,
       SubnetError::Expired},
      {"gateway starting in 61 s", gateway(3, kSubnetNow + 61, kSubnetNow + 1000), std::nullopt,
       SubnetError::NotYetValid},
      {"gateway starting in 60 s", gateway(3, kSubnetNow + 60, kSubnetNow + 1000), true},
      {"floor not signed by a root", revocation(1, 3, &stranger), std::nullopt,
       SubnetError::IssuerNotAuthorized},
      {"revocation floor", revocation(1, 3), true},
      {"floor that does not rise", revocation(2, 3), false},
      {"garbage", Bytes(10, 4), std::nullopt, SubnetError::InvalidFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each row keeps the counts below to that row's own messages.
    LogCapture logs;
    auto r = apply_subnet_control_fact(node_, 0x55, c.fact, kSubnetNow);
    // This tests whether a value is present, not the value: a row with false also takes this
    // branch.
    if (c.changed) {
      ASSERT_TRUE(r.ok()) << message(r.error());
      EXPECT_EQ(*r, *c.changed);
      // Accepting a fact without effect is not logged as applied.
      EXPECT_EQ(logs.count(kApplied), *c.changed ? 1u : 0u);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.refusal);
      ASSERT_EQ(logs.count(kRejected), 1u);
      EXPECT_EQ(logs.records().back().field("err"), subnet_error_name(c.refusal));
    }
  }
  // A fact of an authority nobody configured.
  const EntityKeypair other = subnet_key(9);
  // Key 9 signs for itself as authority, so the signature is good and the refusal comes from the
  // node not knowing that authority.
  auto foreign = SubnetControlFact{*sign_descriptor_fact(other, other.entity_id(), subnet(3), 4, 1,
                                                         kSubnetNow)}
                     .encode();
  EXPECT_EQ(apply_subnet_control_fact(node_, 1, foreign, kSubnetNow).error(),
            SubnetError::UnknownAuthority);
}

TEST_F(FloorAcceptance, RevocationRiseDropsOlderAdmissionsAndPersists) {
  testing::TempDir tmp;
  node_.store = *SubnetFloorStore::open(tmp / "floors");
  admit(1, subnet_key(3), 1, subnet(3, 7), 0);
  ASSERT_TRUE(*apply_subnet_control_fact(node_, 9, revocation(1, 3), kSubnetNow));
  // The record carried auth_epoch 0, and the rise moved the node past it.
  EXPECT_EQ(node_.admissions->size(), 0u);
  admit(2, subnet_key(3), 1, subnet(3, 7), 1);  // verified after the first rise
  admit(3, subnet_key(4), 1, subnet(3, 7), 0);
  LogCapture logs;
  // The second rise makes the epoch 2, so peer 2 at epoch 1 and peer 3 at epoch 0 are both out of
  // date, whatever their subject.
  ASSERT_TRUE(*apply_subnet_control_fact(node_, 9, revocation(2, 4), kSubnetNow));
  EXPECT_TRUE(node_.admissions->contains(2) == false);
  EXPECT_EQ(node_.admissions->size(), 0u);
  ASSERT_EQ(logs.count(kRevocationAccepted), 1u);
  // Other messages are captured too, so the acceptance is picked out by its text.
  for (const auto& rec : logs.records()) {
    if (rec.message != kRevocationAccepted) continue;
    EXPECT_EQ(rec.field("subnet_auth_epoch"), "2");
    EXPECT_EQ(rec.field("dropped"), "2");
  }
  // The store keeps the encoded facts in order of arrival, with the earlier floor still there
  // after the later one.
  EXPECT_EQ(node_.store->records(), (std::vector<Bytes>{revocation(1, 3), revocation(2, 4)}));
}

TEST_F(FloorAcceptance, FailedAppendStillDropsAndReportsNotPersisted) {
  testing::TempDir tmp;
  FaultyFileOps ops(default_file_ops());
  node_.store = *SubnetFloorStore::open(tmp / "floors", ops);
  // Armed after the store is open, so the fault strikes the appends and not the opening.
  ops.inject({FileOp::Rename, "", 1, 0, EIO});
  admit(1, subnet_key(3), 1, subnet(3, 7));
  LogCapture logs;
  auto r = apply_subnet_control_fact(node_, 9, revocation(1, 3), kSubnetNow);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), SubnetError::StateNotPersisted);
  // The floor takes effect in memory and drops the admission although the caller gets an error: a
  // failed write must not leave revoked peers admitted.
  EXPECT_EQ(node_.admissions->size(), 0u);
  EXPECT_EQ(effective_generation_floor(node_.floors, root_.entity_id().bytes, 4, subnet(3, 7)), 3u);
  EXPECT_EQ(logs.count(kRejected), 1u);

  // The same must hold for a subject floor that waits for its append.
  admit(2, subnet_key(3), 1, subnet(3, 7, 1));
  auto s = subject_floor(subnet_key(3), 1, 5).accept(config(), node_, FloorPersist::Wait);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), SubnetError::StateNotPersisted);
  EXPECT_FALSE(node_.admissions->contains(2));
  EXPECT_EQ(node_.store->record_count(), 0u);
  // ops ends with this function while node_ lives on in the fixture, so the store is released
  // first.
  node_.store.reset();  // before the file ops it uses
}

TEST_F(FloorAcceptance, SubjectFloorDropsOnlyWhatItRevokes) {
  const EntityKeypair s = subnet_key(3), t = subnet_key(4);
  admit(1, s, 1, subnet(3, 7, 2));   // attach below the floor's scope
  admit(2, s, 2, subnet(3, 7, 2));   // route only
  admit(3, t, 1, subnet(3, 7, 2));   // another subject
  admit(4, s, 1, subnet(3, 8));      // outside the scope
  // Peers 2, 3 and 4 each differ from peer 1 in one respect: rights, subject or subnet. The scope
  // recorded for all four is subnet(3), so it is the subnet that decides peer 4.
  LogCapture logs;
  auto r = subject_floor(s, 1, 5).accept(config(), node_, FloorPersist::Wait);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_FALSE(node_.admissions->contains(1));
  EXPECT_TRUE(node_.admissions->contains(2));
  EXPECT_TRUE(node_.admissions->contains(3));
  EXPECT_TRUE(node_.admissions->contains(4));
  ASSERT_EQ(logs.count(kSubjectAccepted), 1u);
  EXPECT_EQ(logs.records().back().field("dropped"), "1");

  logs.clear();
  // The same floor and revision again is no error, returns false and logs nothing.
  EXPECT_FALSE(*subject_floor(s, 1, 5).accept(config(), node_, FloorPersist::Wait));
  EXPECT_EQ(logs.size(), 0u);
  // Signed by t as its own authority; no configuration is passed here, so the lookup in the node's
  // state has to refuse it.
  EXPECT_EQ(apply_floor_status_fact(node_, *sign_subject_floor_fact(t, t.entity_id(), subnet(3), 4,
                                                                    s.entity_id(), 1, 5, 1,
                                                                    kSubnetNow),
                                    FloorPersist::Wait)
                .error(),
            SubnetError::UnknownAuthority);
}

TEST_F(FloorAcceptance, ReceivePathQueuesTheAppendInOrder) {
  testing::TempDir tmp;
  BlockingPool pool;
  node_.store = *SubnetFloorStore::open(tmp / "floors");
  node_.store_pool = &pool;
  // Revision and floor rise together, so each of the ten facts is a real change and queues an
  // append.
  for (uint32_t i = 1; i <= 10; ++i) {
    ASSERT_TRUE(*apply_subnet_control_fact(node_, 9, revocation(i, i), kSubnetNow));
  }
  // The subject floor waits for its own append, queued behind the others.
  ASSERT_TRUE(*subject_floor(subnet_key(3), 1, 5).accept(config(), node_, FloorPersist::Wait));
  // The wait above ended after the eleventh append, so the ten before it are written and can be
  // read without a delay.
  auto records = node_.store->records();
  ASSERT_EQ(records.size(), 11u);
  for (uint32_t i = 1; i <= 10; ++i) EXPECT_EQ(records[i - 1], revocation(i, i));
  pool.shutdown(std::chrono::milliseconds(1000));
}

}  // namespace
}  // namespace zev
