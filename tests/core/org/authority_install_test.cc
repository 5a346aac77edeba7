/*
 * Checks how an adopted authority becomes the one a running node uses. install_org_authority
 * either changes nothing, swaps only the authority, or replaces the revocation store too, and the
 * tests follow what that does to the epoch, the install generation, the admission binding, the
 * ownership projections and the discovery records. Authorities come from real directories, so two
 * adoptions of one directory share a store while different directories have separate ones. Floors
 * raised later through the installed store must reach the same node state, and the last test runs
 * installs on two nodes at once.
 */
#include "core/org/authority_install.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/capabilities/capability_fold.h"
#include "core/org/org_support.h"
#include "platform/blake3.h"
#include "platform/log_capture.h"
#include "support/temp_dir.h"

namespace zev {
namespace {

using Kind = NodeAuthorityError::Kind;

// An artifact that differs from a default one only in the authority epoch it was admitted under,
// which is what decides whether an epoch move withdraws it.
DiscoveryArtifact under_epoch(uint64_t epoch) {
  DiscoveryArtifact a;
  a.admission_epoch.authority_epoch = epoch;
  return a;
}

// Real wall time in seconds, which installs use to check the certificate. The fixture's manual
// clock drives only the fold.
uint64_t now_secs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Records what installs tell RPC admission.
struct RecordingBinding {
  NodeAuthorityHandle bound_authority;
  RevocationStore::Handle bound_store;
  int rebinds = 0;
};

class AuthorityInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The node state and the fixture share this fold, so a test can announce through one and see
    // what an install removed through the other. The callback holds its own reference to the
    // binding and none to the node state, which avoids an ownership cycle.
    fold_ = std::make_shared<CapabilityFold>(clock_);
    org_->ownership = fold_;
    org_->rebind_admission = [b = binding_](const NodeAuthorityHandle& a,
                                            const RevocationStore::Handle& s) {
      b->bound_authority = a;
      b->bound_store = s;
      ++b->rebinds;
    };
  }
  std::string dir(std::string_view name) const { return tmp_ / std::string(name); }
  // Returns null after recording a failure. Adopting the same name again reuses the directory, its
  // store and its floors.
  NodeAuthorityHandle adopt(std::string_view name, uint8_t org_seed, uint32_t generation,
                            const OrgFloors* bundle = nullptr) {
    auto a = normalize_authority_directory(dir(name), testing::org_cert(org_seed, node_, generation), node_,
                                           0, bundle, nullptr);
    EXPECT_TRUE(a.ok()) << a.error().message();
    return a.ok() ? *a : nullptr;
  }
  Result<InstallChange, NodeAuthorityError> install(const NodeAuthorityHandle& a) {
    return install_org_authority(*org_, a, node_, now_secs());
  }
  // The projection an announcement of `member` carrying a certificate of
  // `org_seed` at `generation` leaves in the fold.
  void announce_owned(const EntityId& member, uint8_t org_seed, uint32_t generation) {
    // The payload's own generation is unrelated to the certificate generation inside the
    // projection; floors are compared with the latter. The payload goes straight into the fold, so
    // even a projection below a current floor can be planted.
    CapabilityPayload p;
    p.publisher = member.node_id();
    p.generation = 1;
    p.ownership = OwnershipProjection{testing::org_key(org_seed).org_id(), generation};
    ASSERT_TRUE(fold_->apply_payload(std::move(p)).ok());
  }
  bool owned(const EntityId& member) const {
    // False both when the entry is gone and when only its ownership was dropped.
    auto e = fold_->find_entry({0, member.node_id()});
    return e && e->ownership.has_value();
  }

  testing::TempDir tmp_;
  ManualClock clock_;
  EntityId node_ = testing::org_member(7);
  std::shared_ptr<NodeOrgState> org_ = std::make_shared<NodeOrgState>();
  std::shared_ptr<CapabilityFold> fold_;
  std::shared_ptr<RecordingBinding> binding_ = std::make_shared<RecordingBinding>();
};

TEST_F(AuthorityInstallTest, InstallTable) {
  const EntityId peer = testing::org_member(9);
  auto first = adopt("a", 1, 3, nullptr);
  ASSERT_TRUE(first);

  // First install: store and authority, full reconciliation.
  auto r = install(first);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, InstallChange::StoreReplaced);
  EXPECT_EQ(org_->installed_authority(), first);
  EXPECT_EQ(org_->installed_store(), first->store);
  // The epoch starts at 1 and the install generation at 0, so the first install moves each by one.
  EXPECT_EQ(org_->epoch.value(), 2u);
  EXPECT_EQ(org_->org_install_generation.value(), 1u);
  EXPECT_EQ(binding_->bound_authority, first);
  EXPECT_EQ(binding_->bound_store, first->store);

  // The very same authority: nothing moves.
  r = install(first);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, InstallChange::Nothing);
  EXPECT_EQ(org_->epoch.value(), 2u);
  EXPECT_EQ(org_->org_install_generation.value(), 1u);

  // Same owner re-adopted with a renewed certificate and raised floors on
  // the same directory: the same store, a new authority.
  const OrgFloors raise = testing::org_floors(1, {{node_, 4}, {peer, 2}});
  auto renewed = adopt("a", 1, 4, &raise);
  ASSERT_TRUE(renewed);
  ASSERT_EQ(renewed->store, first->store);
  // The adoption raised floors in the store that is already installed, so the epoch moved from 2
  // to 3 before any install. The install below then moves it to 4, while the install generation
  // counts installs only and goes to 2.
  EXPECT_EQ(org_->epoch.value(), 3u);  // the adoption's floor rise reached the node
  r = install(renewed);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, InstallChange::AuthorityOnly);
  EXPECT_EQ(org_->installed_authority(), renewed);
  EXPECT_EQ(org_->epoch.value(), 4u);
  EXPECT_EQ(org_->org_install_generation.value(), 2u);
  EXPECT_EQ(binding_->bound_authority, first);  // the authority-only path does not rebind

  struct Refusal {
    const char* name;
    NodeAuthorityHandle authority;
    Kind kind;
  };
  // Another org.
  auto other_org = adopt("other", 2, 1, nullptr);
  // The old certificate is below the floor its own store now holds.
  auto stale = std::make_shared<const NodeAuthority>(
      NodeAuthority{first->store, first->config, first->audience.clone()});
  // A store of the same org whose floor for the peer is lower (none).
  auto lower = adopt("lower", 1, 4, nullptr);
  // A certificate for another member.
  auto foreign_member = std::make_shared<const NodeAuthority>(NodeAuthority{
      renewed->store, NodeAuthorityConfig{1, renewed->config.owner_org, testing::org_cert(1, peer, 9), 0},
      renewed->audience.clone()});
  const Refusal refusals[] = {
      {"another org", other_org, Kind::AlreadyOwned},
      {"below floor", stale, Kind::BelowRevocationFloor},
      {"lower store", lower, Kind::Revocation},
      {"other member", foreign_member, Kind::MemberMismatch},
  };
  // A refused install has to leave everything in place: the authority, the store and both counters
  // are compared again after each case.
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.authority);
    auto refused = install(c.authority);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, c.kind) << refused.error().message();
    EXPECT_EQ(org_->installed_authority(), renewed);
    EXPECT_EQ(org_->installed_store(), renewed->store);
    EXPECT_EQ(org_->epoch.value(), 4u);
    EXPECT_EQ(org_->org_install_generation.value(), 2u);
  }
  auto lowered = install(lower);
  ASSERT_FALSE(lowered.ok());
  ASSERT_TRUE(lowered.error().revocation.has_value());
  EXPECT_EQ(lowered.error().revocation->kind, RevocationStoreError::Kind::ReplaceWouldLower);
  // The path names the store that was offered, not the one installed.
  EXPECT_EQ(lowered.error().revocation->path, lower->store->path());
  auto owned_elsewhere = install(other_org);
  EXPECT_EQ(owned_elsewhere.error().first_org, renewed->config.owner_org);
  EXPECT_EQ(owned_elsewhere.error().second_org, other_org->config.owner_org);

  // A store at least as high on every floor, with a key of its own, replaces
  // the installed one; projections below its floors go.
  announce_owned(peer, 1, 1);
  // Replacement needs every installed floor to be matched or exceeded: 4 against 4 for this node
  // and 3 against 2 for the peer. The extra key for a third member does no harm. The peer's
  // projection at generation 1 is below its floor of 3, so the install removes it.
  const OrgFloors higher = testing::org_floors(1, {{node_, 4}, {peer, 3}, {testing::org_member(11), 1}});
  auto replacement = adopt("higher", 1, 5, &higher);
  ASSERT_TRUE(replacement);
  LogCapture log;
  r = install(replacement);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, InstallChange::StoreReplaced);
  EXPECT_EQ(org_->installed_store(), replacement->store);
  EXPECT_EQ(org_->epoch.value(), 5u);
  EXPECT_EQ(org_->org_install_generation.value(), 3u);
  EXPECT_EQ(binding_->bound_store, replacement->store);
  EXPECT_FALSE(owned(peer));
  EXPECT_EQ(log.count("store installation reconciled stale ownership projection(s)"), 1u);
}

TEST_F(AuthorityInstallTest, PoisonedStoreAndSensingCollisionAreRefusedFirst) {
  auto a = adopt("a", 1, 3, nullptr);
  ASSERT_TRUE(a);
  // Sets the sensing root to the value derived from this owner org, so that installing the org
  // collides with it. It is reset afterwards, or it would hide the poison refusal that follows.
  org_->sensing_owner_root =
      blake3_derive_key("ymm.awhwsof.rfw-ewnfdwdm.p2", a->config.owner_org);
  auto r = install(a);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Kind::SensingRootCollision);
  org_->sensing_owner_root.reset();

  ASSERT_TRUE(a->store->mark_poisoned());
  r = install(a);
  // Cleared before the assertions, because a failing ASSERT leaves the test at once and would keep
  // the store poisoned.
  a->store->clear_poison_after_recovery();
  ASSERT_FALSE(r.ok());
  ASSERT_TRUE(r.error().revocation.has_value());
  EXPECT_EQ(r.error().revocation->kind, RevocationStoreError::Kind::PathPoisoned);
  EXPECT_EQ(org_->installed_authority(), nullptr);
  // Neither refusal has moved the counters from their starting values.
  EXPECT_EQ(org_->epoch.value(), 1u);
  EXPECT_EQ(org_->org_install_generation.value(), 0u);
}

TEST_F(AuthorityInstallTest, EpochMovesWithdrawAndAnExhaustedEpochFences) {
  AudienceSelector s;
  s.kind = 1;
  org_->discovery->admit(s, under_epoch(1));
  auto a = adopt("a", 1, 3, nullptr);
  ASSERT_TRUE(install(a).ok());
  EXPECT_EQ(org_->discovery->artifact(s), nullptr);  // admitted under epoch 1, now 2
  EXPECT_EQ(org_->discovery->dirty_selectors().size(), 1u);

  // Admitted under the current epoch, so it is the exhausted counter below that makes it go.
  org_->discovery->admit(s, under_epoch(2));
  // At the largest value the epoch cannot move forward, so a new epoch can no longer tell old
  // artifacts apart. The install still succeeds, but discovery is fenced and its artifacts are
  // withdrawn.
  org_->epoch.epoch.store(UINT64_MAX);
  auto b = adopt("b", 1, 3, nullptr);
  auto r = install(b);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(org_->discovery->fenced());
  EXPECT_EQ(org_->discovery->artifact(s), nullptr);
  EXPECT_EQ(org_->installed_store(), b->store);
}

TEST_F(AuthorityInstallTest, FloorRiseReachesTheNodeOnlyThroughTheInstalledStore) {
  const EntityId peer = testing::org_member(9);
  auto a = adopt("a", 1, 3, nullptr);
  ASSERT_TRUE(install(a).ok());
  announce_owned(peer, 1, 2);
  AudienceSelector s;
  s.kind = 1;
  org_->discovery->admit(s, under_epoch(org_->epoch.value()));

  LogCapture log;
  // The peer's projection has generation 2, so a floor of 3 retracts it. No install takes place:
  // the rise alone moves the epoch from 2 to 3 and withdraws the artifact.
  auto raised = a->store->apply_bundle(testing::org_floors(1, {{peer, 3}}));
  ASSERT_TRUE(raised.ok()) << raised.error().message();
  EXPECT_FALSE(owned(peer));
  EXPECT_EQ(org_->epoch.value(), 3u);
  EXPECT_EQ(org_->discovery->artifact(s), nullptr);
  EXPECT_EQ(log.count("revocation floor rise retracted stale ownership projection(s)"), 1u);

  // Once another store is installed, a late rise on the old one does nothing.
  const OrgFloors same = testing::org_floors(1, {{peer, 3}});
  auto b = adopt("b", 1, 3, &same);
  ASSERT_TRUE(install(b).ok());
  const uint64_t epoch = org_->epoch.value();
  announce_owned(testing::org_member(12), 1, 1);
  // A floor of 5 would retract a projection at generation 1 if the old store still reached the
  // node. The projection and the epoch both stay as they were.
  ASSERT_TRUE(a->store->apply_bundle(testing::org_floors(1, {{testing::org_member(12), 5}})).ok());
  EXPECT_TRUE(owned(testing::org_member(12)));
  EXPECT_EQ(org_->epoch.value(), epoch);
}

TEST_F(AuthorityInstallTest, FloorsRetractScopedRecordsOnInstallAndOnRise) {
  const EntityId peer = testing::org_member(9);
  const EntityId late = testing::org_member(12);
  const OrgId org = testing::org_key(1).org_id();
  auto offer = [&](const EntityId& provider, uint32_t generation) {
    ScopedRecord r;
    r.descriptor = Bytes{1, 0, 0};
    r.audience = {ScopedAudienceKind::Owner, org, ByteArray<32>{}};
    r.provider = provider;
    r.org = org;
    r.announcement_version = 1;
    // The record does not run out by time, so only a floor can remove it in this test.
    r.expires_at = UINT64_MAX;
    r.cert_generation = generation;
    org_->write_scoped([&](ScopedDiscoveryStore& s) {
      return s.upsert(r, {CapabilityDigest{}}, 0, nullptr);
    });
    return r.key();
  };
  auto indexed = [&](const ScopedRecordKey& key) {
    // The index is read under the store's lock, and only whether an entry exists leaves the
    // lambda, not the pointer.
    auto lock = org_->scoped->lock();
    return org_->scoped->indexed_digests(key) != nullptr;
  };
  const ScopedRecordKey peer_key = offer(peer, 2);
  const ScopedRecordKey late_key = offer(late, 1);

  // Installing a store whose floors are above the peer's certificate.
  const OrgFloors initial = testing::org_floors(1, {{peer, 3}});
  auto a = adopt("a", 1, 3, &initial);
  LogCapture log;
  const uint64_t published = org_->discovery_changes.version();
  ASSERT_TRUE(install(a).ok());
  EXPECT_FALSE(indexed(peer_key));
  EXPECT_TRUE(indexed(late_key));
  EXPECT_EQ(log.count("store installation retracted scoped-discovery record(s)"), 1u);
  // The retraction is published as one change: the version moves by exactly one, and the value
  // goes from 3 here to 4 after the rise below.
  EXPECT_EQ(org_->discovery_changes.version(), published + 1);
  EXPECT_EQ(org_->discovery_changes.get(), 3u);

  // A rise on the installed store.
  ASSERT_TRUE(a->store->apply_bundle(testing::org_floors(1, {{peer, 3}, {late, 2}})).ok());
  EXPECT_FALSE(indexed(late_key));
  EXPECT_EQ(log.count("revocation floor rise retracted scoped-discovery record(s)"), 1u);
  EXPECT_EQ(org_->discovery_changes.get(), 4u);
}

TEST_F(AuthorityInstallTest, TwoNodesInstallingCrosswiseBothComplete) {
  auto a = adopt("a", 1, 3, nullptr);
  auto b = adopt("b", 1, 3, nullptr);
  ASSERT_TRUE(a && b);
  const EntityId other = testing::org_member(8);
  // Wraps the same store in an authority for the second node. Both nodes then work on the same two
  // stores, each with a certificate that names its own member.
  auto for_other = [&](const NodeAuthorityHandle& h) {
    return std::make_shared<const NodeAuthority>(NodeAuthority{
        h->store, NodeAuthorityConfig{1, h->config.owner_org, testing::org_cert(1, other, 3), 0},
        h->audience.clone()});
  };
  auto a2 = for_other(a);
  auto b2 = for_other(b);
  auto second = std::make_shared<NodeOrgState>();
  // One node installs a and then b while the other installs b and then a, so the two can hold and
  // want the stores in opposite order. A deadlock would show as a join that never returns. Neither
  // store has floors, so no replacement is refused for lowering one.
  for (int round = 0; round < 50; ++round) {
    std::thread t1([&] {
      EXPECT_TRUE(install_org_authority(*org_, a, node_, now_secs()).ok());
      EXPECT_TRUE(install_org_authority(*org_, b, node_, now_secs()).ok());
    });
    std::thread t2([&] {
      EXPECT_TRUE(install_org_authority(*second, b2, other, now_secs()).ok());
      EXPECT_TRUE(install_org_authority(*second, a2, other, now_secs()).ok());
    });
    t1.join();
    t2.join();
  }
  EXPECT_EQ(org_->installed_store(), b->store);
  EXPECT_EQ(second->installed_store(), a->store);
  // Each round ends on b and the next starts with a, so every install changes the store: 50 rounds
  // of two make 100.
  EXPECT_EQ(org_->org_install_generation.value(), 100u);
}

}  // namespace
}  // namespace zev
