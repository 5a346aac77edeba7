/*
 * Applies signed floor facts to in-memory tables and checks the stored entries, the returned
 * "rose" flag and the authority's epoch counter. The fixture signs with one key that is both the
 * authority and its single root, so its facts pass the checks unless a test changes the config or
 * the fact. Each walk runs its steps against one shared state, so a step's expected result depends
 * on the steps before it. The last test covers refusals, which must leave the tables and the epoch
 * untouched.
 */
#include "core/subnet/floor_tables.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/subnet/subnet_support.h"

namespace zev {
namespace {

using testing::kSubnetNow;
using testing::subnet;
using testing::subnet_key;

class FloorTables : public ::testing::Test {
 protected:
  FloorTables() {
    config_.authority = root_.entity_id().bytes;
    config_.roots = {root_.entity_id().bytes};
    config_.grant_lifetime = kMaxSubnetGrantTtlSecs;
  }
  // The fixed 4 is also the last part of the key in floor_entry(), so two facts with the same
  // scope land on the same table entry.
  SubnetControlFact::RevocationFloor revocation(uint64_t revision, uint32_t floor,
                                                SubnetId scope = subnet(3, 7)) {
    return *sign_revocation_floor_fact(root_, root_.entity_id(), scope, 4, floor, revision,
                                       kSubnetNow);
  }
  SubnetControlFact::SubjectFloor subject(uint64_t revision, uint8_t rights, uint32_t floor) {
    return *sign_subject_floor_fact(root_, root_.entity_id(), subnet(3, 7), 4,
                                    subnet_key(3).entity_id(), rights, floor, revision,
                                    kSubnetNow);
  }
  // Dereferences the lookup, so a fact for this scope must have been stored first.
  RevocationFloorEntry floor_entry(SubnetId scope = subnet(3, 7)) {
    return *state_.floors.get({root_.entity_id().bytes, scope.value, 4});
  }
  // The subject's entity id is part of this key, unlike the revocation key, so floors are kept per
  // subject.
  SubjectFloorEntry subject_entry() {
    return *state_.subject_floors.get(
        {root_.entity_id().bytes, subnet(3, 7).value, 4, subnet_key(3).entity_id().bytes});
  }
  uint64_t epoch() { return state_.subnet_auth_epoch(root_.entity_id().bytes); }

  EntityKeypair root_ = subnet_key(1);
  SubnetAuthorityConfig config_;
  SubnetFloorState state_;
};

// A revocation floor is stored over an existing entry when both revision and floor are higher.
// From {5, 3}, the fact 6/3 changes nothing and leaves revision 5 in place, which is why 6/4 can
// still rise afterwards. From {6, 4}, 5/9 and 6/9 fail on the revision and 7/2 fails on the floor.
TEST_F(FloorTables, RevocationFloorWalk) {
  // Floor 0 on a new key: stored, not a rise.
  EXPECT_FALSE(*apply_revocation_floor(state_, revocation(1, 0, subnet(3, 8)), config_));
  EXPECT_EQ(floor_entry(subnet(3, 8)), (RevocationFloorEntry{1, 0}));
  // Storing a first floor of 0 creates an entry without moving the epoch; the epoch goes up by one
  // for each rise.
  EXPECT_EQ(epoch(), 0u);
  const struct {
    uint64_t revision;
    uint32_t floor;
    bool rose;
    RevocationFloorEntry after;
    uint64_t epoch;
  } steps[] = {
      {5, 3, true, {5, 3}, 1},   {6, 3, false, {5, 3}, 1}, {6, 4, true, {6, 4}, 2},
      {5, 9, false, {6, 4}, 2},  {6, 9, false, {6, 4}, 2}, {7, 2, false, {6, 4}, 2},
  };
  for (const auto& s : steps) {
    auto r = apply_revocation_floor(state_, revocation(s.revision, s.floor), config_);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, s.rose) << s.revision << "/" << s.floor;
    EXPECT_EQ(floor_entry(), s.after) << s.revision << "/" << s.floor;
    EXPECT_EQ(epoch(), s.epoch) << s.revision << "/" << s.floor;
  }
}

TEST_F(FloorTables, SubjectFloorWalk) {
  // An entry holds the revision and then one floor per right, with attach before route. Each right
  // named in the fact keeps the larger of its old and new floor, so route stays 7 when 6 arrives.
  // Unlike a revocation floor, a newer revision is recorded even without a rise, so the second
  // fact at revision 3 is ignored. Rights 7 sets the three floors together.
  const struct {
    uint64_t revision;
    uint8_t rights;
    uint32_t floor;
    bool rose;
    SubjectFloorEntry after;
  } steps[] = {
      {1, kSubnetRightRoute, 7, true, {1, 0, 7, 0}},
      {2, kSubnetRightAttach, 5, true, {2, 5, 7, 0}},
      {3, kSubnetRightRoute, 6, false, {3, 5, 7, 0}},  // revision kept, no rise
      {3, 7, 9, false, {3, 5, 7, 0}},                  // revision not higher
      {4, 7, 9, true, {4, 9, 9, 9}},
  };
  for (const auto& s : steps) {
    auto r = apply_subject_floor(state_, subject(s.revision, s.rights, s.floor), config_);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, s.rose) << s.revision;
    EXPECT_EQ(subject_entry(), s.after) << s.revision;
  }
  EXPECT_EQ(epoch(), 0u);  // subject floors leave the epoch alone
}

TEST_F(FloorTables, CommonChecksInOrder) {
  EntityKeypair other = subnet_key(8);
  // Still lists the signing key as a root, so the refusal comes from the authority alone.
  SubnetAuthorityConfig foreign = config_;
  foreign.authority = other.entity_id().bytes;
  SubnetAuthorityConfig no_roots = config_;
  no_roots.roots.clear();
  SubnetAuthorityConfig other_root = config_;
  other_root.roots = {other.entity_id().bytes};
  // Signed with floor 5 and then changed to 6, so the signature no longer matches the content.
  auto forged = revocation(1, 5);
  forged.minimum_generation = 6;
  auto forged_subject = subject(1, 1, 5);
  forged_subject.revision = 2;
  // The facts are applied while this array is being built, one after another on the same state,
  // before the loop reads a result.
  const struct {
    const char* name;
    Result<bool, SubnetError> got;
    SubnetError want;
  } cases[] = {
      {"foreign authority", apply_revocation_floor(state_, revocation(1, 5), foreign),
       SubnetError::WrongAuthority},
      {"no root keys", apply_revocation_floor(state_, revocation(1, 5), no_roots),
       SubnetError::UnknownAuthority},
      {"signer not a root", apply_revocation_floor(state_, revocation(1, 5), other_root),
       SubnetError::IssuerNotAuthorized},
      {"altered floor", apply_revocation_floor(state_, forged, config_),
       SubnetError::InvalidSignature},
      {"subject, not a root", apply_subject_floor(state_, subject(1, 1, 5), other_root),
       SubnetError::IssuerNotAuthorized},
      {"subject, altered", apply_subject_floor(state_, forged_subject, config_),
       SubnetError::InvalidSignature},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got.ok()) << c.name;
    EXPECT_EQ(c.got.error(), c.want) << c.name;
  }
  EXPECT_EQ(state_.floors.size(), 0u);
  EXPECT_EQ(state_.subject_floors.size(), 0u);
  EXPECT_EQ(epoch(), 0u);
}

}  // namespace
}  // namespace zev
