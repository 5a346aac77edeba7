/*
 * Tests how selectors resolve to providers of private capabilities, and how long such a result may
 * be relied on. resolve gathers providers and a stamp of the state it read; revalidate takes the
 * same selectors with that stamp and yields a guard if nothing has changed since; the guard's
 * run_if_current runs an action if the revocation view still stands. The fixture shares one org
 * state, floor store, grant and manual clock between these steps, and the tests change one of them
 * at a time.
 */
#include "core/org/private_discovery_resolver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "core/org/node_org_state.h"
#include "core/org/org_capability_grant.h"
#include "org_support.h"
#include "platform/clock.h"

namespace zev {
namespace {

using testing::kOrgNow;
using testing::org_key;
using testing::org_member;

constexpr uint64_t kTtl = 3600;

ByteArray<32> digest_of(uint8_t b) {
  ByteArray<32> d{};
  d.fill(b);
  return d;
}

// A node's org state with a floor store installed, a grant issued to its
// org by another org, and scoped records written as ingest would.
class ResolverTest : public ::testing::Test {
 public:
  ResolverTest() {
    // The manual clock starts at the moment the grant is issued, so the grant is inside its window
    // unless a test moves the clock.
    clock_.set_wall(WallTime{} + std::chrono::seconds(kOrgNow));
    store_ = testing::memory_floor_store();
    {
      // The tests hold the epoch mutex whenever they install a store or bump the epoch.
      std::lock_guard lock(org_->epoch.mu);
      org_->set_installed_store(store_);
    }
    // Org 9 grants own_org_ discovery of digest 5 on nodes owned by org 9 itself, which is also
    // provider_org_.
    auto issued = OrgCapabilityGrant::issue_at(org_key(9), own_org_, digest_of(5), kGrantDiscover,
                                               GrantTarget::any_owned_by(provider_org_), kTtl,
                                               kOrgNow);
    grant_ = issued->grant;
    secret_ = std::move(*issued->secret);
    // A clone is handed over because secret_ is still needed for granted selectors and for
    // installing the grant again. The returned identity later shows up in stamps.
    grant_identity_ = org_->consumer_grants->install(grant_, clone_secret());
  }

  // The key is copied through its own clone(), so the copy is built field by field and secret_
  // stays usable.
  OrgAudienceSecret clone_secret() const {
    OrgAudienceSecret s;
    s.grant_id = secret_.grant_id;
    s.audience_handle = secret_.audience_handle;
    s.audience_key = secret_.audience_key.clone();
    return s;
  }
  AudienceSelector owner_selector(uint8_t digest) const {
    // The scope and handle must equal those of the audience written by offer(), or the selector
    // finds no records.
    return AudienceSelector{1, own_org_, ByteArray<32>{}, digest_of(digest)};
  }
  AudienceSelector granted_selector(uint8_t digest) const {
    // Kind 2 is scoped by the grant id instead of an org, and carries the handle of the grant's
    // secret.
    return AudienceSelector{2, grant_.grant_id, secret_.audience_handle, digest_of(digest)};
  }
  // An owner-audience record of `provider` offering `digest`.
  void offer(uint8_t provider, uint8_t digest, uint64_t version, uint32_t cert_generation = 1) {
    // The record lasts 600 seconds past kOrgNow. An owner record rests on no grant, so upsert gets
    // a null grant snapshot.
    ScopedRecord r;
    r.descriptor = Bytes{1};
    r.audience = ScopedAudience{ScopedAudienceKind::Owner, own_org_, ByteArray<32>{}};
    r.provider = org_member(provider);
    r.org = own_org_;
    r.announcement_version = version;
    r.expires_at = kOrgNow + 600;
    r.cert_generation = cert_generation;
    r.retain_until = r.expires_at;
    org_->write_scoped([&](ScopedDiscoveryStore& s) {
      return s.upsert(r, {digest_of(digest)}, kOrgNow, nullptr);
    });
  }
  void offer_granted(uint8_t provider, uint8_t digest) {
    ScopedRecord r;
    r.descriptor = Bytes{1};
    r.audience =
        ScopedAudience{ScopedAudienceKind::Granted, grant_.grant_id, secret_.audience_handle};
    r.provider = org_member(provider);
    r.org = provider_org_;
    r.announcement_version = 1;
    r.expires_at = kOrgNow + 600;
    r.cert_generation = 1;
    // A granted record carries the signature of the grant it was published under, and upsert
    // receives the installed grants along with it.
    r.grant_signature = grant_.signature;
    r.retain_until = r.expires_at;
    // The snapshot is held in a local variable so that the raw pointer passed to upsert stays
    // valid during the write.
    auto installed = org_->consumer_grants->snapshot();
    org_->write_scoped([&](ScopedDiscoveryStore& s) {
      return s.upsert(r, {digest_of(digest)}, kOrgNow, installed.get());
    });
  }

  // clock_ and org_ must be declared before resolver_, whose initializer uses both. Members are
  // also destroyed in reverse order, so the resolver handle goes before the clock it was given.
  ManualClock clock_;
  std::shared_ptr<NodeOrgState> org_ = std::make_shared<NodeOrgState>();
  std::shared_ptr<PrivateDiscoveryResolver> resolver_ =
      std::make_shared<PrivateDiscoveryResolver>(org_, clock_);
  RevocationStore::Handle store_;
  OrgId own_org_ = org_key(1).org_id();
  OrgId provider_org_ = org_key(9).org_id();
  OrgCapabilityGrant grant_;
  OrgAudienceSecret secret_;
  uint64_t grant_identity_ = 0;
};

TEST_F(ResolverTest, OwnerAndGrantedSelectorsSeeTheirAudiencesProvidersAboveTheirFloors) {
  // Providers 2 and 3 offer digest 7 and provider 4 offers 8, so the owner selector for 7 must
  // find two. Provider 5 is reachable through the grant.
  offer(2, 7, 1);
  offer(3, 7, 4);
  offer(4, 8, 1);
  offer_granted(5, 5);
  const AudienceSelector unscoped{0, {}, {}, digest_of(7)};
  const std::vector<AudienceSelector> selectors{owner_selector(7), granted_selector(5), unscoped};
  const ResolvedDiscovery r = resolver_->resolve(selectors);

  const auto owner = r.providers(owner_selector(7));
  ASSERT_EQ(owner->size(), 2u);
  // Providers come back in ascending order of their id bytes.
  EXPECT_LT((*owner)[0].provider.bytes, (*owner)[1].provider.bytes);
  ASSERT_TRUE(r.resolution(owner_selector(7)));
  EXPECT_EQ(r.resolution(owner_selector(7))->kind, DiscoveryResolution::Kind::Owner);

  const auto granted = r.providers(granted_selector(5));
  ASSERT_EQ(granted->size(), 1u);
  EXPECT_EQ((*granted)[0].provider, org_member(5));
  const auto g = r.resolution(granted_selector(5));
  ASSERT_TRUE(g && g->grant);
  EXPECT_EQ(g->grant->registry_identity, grant_identity_);
  // The expiry reported for the grant includes the 300 seconds of clock skew.
  EXPECT_EQ(g->grant->expires_at, grant_.not_after + 300);

  EXPECT_FALSE(r.resolution(unscoped));  // kind 0 resolves to nothing
  EXPECT_TRUE(r.providers(unscoped)->empty());
  // The count includes the selector that resolved to nothing.
  EXPECT_EQ(resolver_->selectors_resolved(), 3u);
  // The stamp starts with the scoped store's change generation, the authority epoch and the floor
  // store's publication generation. Index 4 turns to 1 when the resolver is blocked, index 5
  // counts the grants used, and their identities follow.
  EXPECT_EQ(r.stamp().values,
            (std::vector<uint64_t>{org_->scoped->change_generation(), org_->epoch.value(),
                                   store_->view().publication_generation, 0, 0, 1,
                                   grant_identity_}));

  // A floor above a provider's certificate generation hides it.
  testing::raise_floor(*store_, own_org_, org_member(3), 2);
  // Provider 3 was offered with certificate generation 1, below the new floor of 2. Its
  // announcement version 4 does not help, and provider 2 has no floor and stays.
  const auto after = resolver_->resolve({owner_selector(7)}).providers(owner_selector(7));
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].provider, org_member(2));
}

// The widened window is half open: 300 seconds before not_before still counts, 300 seconds after
// not_after no longer does. Outside it, the selector has no resolution and the stamp counts no
// grant.
TEST_F(ResolverTest, AGrantCountsWithin300SecondsOfItsWindow) {
  const struct {
    const char* name;
    uint64_t now;
    bool in;
  } cases[] = {
      {"not_before - 301", grant_.not_before - 301, false},
      {"not_before - 300", grant_.not_before - 300, true},
      {"not_after + 299", grant_.not_after + 299, true},
      {"not_after + 300", grant_.not_after + 300, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.set_wall(WallTime{} + std::chrono::seconds(c.now));
    const ResolvedDiscovery r = resolver_->resolve({granted_selector(5)});
    EXPECT_EQ(r.resolution(granted_selector(5)).has_value(), c.in);
    EXPECT_EQ(r.stamp().values.at(5), c.in ? 1u : 0u);
  }
}

TEST_F(ResolverTest, IdenticalGrantedSelectorsMakeOneIndexEntry) {
  // Three selectors name the same grant, yet the stamp lists it once: six fixed values and one
  // identity make seven.
  const ResolvedDiscovery r =
      resolver_->resolve({granted_selector(5), granted_selector(5), granted_selector(6)});
  ASSERT_EQ(r.stamp().values.size(), 7u);
  EXPECT_EQ(r.stamp().values[5], 1u);
  EXPECT_EQ(r.stamp().values[6], grant_identity_);

  // A selector naming another handle, or a grant not installed, adds nothing.
  AudienceSelector other_handle = granted_selector(5);
  other_handle.audience_handle.fill(0x33);
  AudienceSelector other_grant = granted_selector(5);
  other_grant.scope.fill(0x44);
  // Without a matching grant only the six fixed values remain.
  EXPECT_EQ(resolver_->resolve({other_handle, other_grant}).stamp().values.size(), 6u);
}

TEST_F(ResolverTest, RevalidateRefusesAfterEveryKindOfChange) {
  const std::vector<AudienceSelector> selectors{owner_selector(7), granted_selector(5)};
  {
    // The guard ends with this block, before the cases below start changing state.
    auto guard = resolver_->revalidate(selectors, resolver_->resolve(selectors).stamp());
    ASSERT_TRUE(guard);
    EXPECT_EQ(guard->epoch().store_generation, org_->scoped->change_generation());
    EXPECT_EQ(guard->epoch().authority_epoch, org_->epoch.value());
    EXPECT_EQ(guard->epoch().not_current, 0);
  }
  // The cases share one fixture and run in this order. Removing the grant comes last because each
  // round needs it installed. Some changes leave the visible providers as they were: member 8
  // offers nothing, and the replaced grant has the same content, but the old stamp must still be
  // refused.
  const struct {
    const char* name;
    std::function<void(ResolverTest&)> change;
  } cases[] = {
      {"store change", [](ResolverTest& t) { t.offer(2, 7, 1); }},
      {"epoch bump",
       [](ResolverTest& t) {
         std::lock_guard lock(t.org_->epoch.mu);
         t.org_->epoch.bump();
       }},
      {"floor publication",
       [](ResolverTest& t) { testing::raise_floor(*t.store_, t.own_org_, org_member(8), 1); }},
      {"grant replaced", [](ResolverTest& t) {
         t.org_->consumer_grants->install(t.grant_, t.clone_secret());
       }},
      {"grant left its window",
       [](ResolverTest& t) {
         t.clock_.set_wall(WallTime{} + std::chrono::seconds(t.grant_.not_after + 300));
       }},
      {"grant removed",
       [](ResolverTest& t) { t.org_->consumer_grants->remove(t.grant_.grant_id); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One case moves the clock past the grant's window, so each round sets it back.
    clock_.set_wall(WallTime{} + std::chrono::seconds(kOrgNow));
    const DiscoveryStamp stamp = resolver_->resolve(selectors).stamp();
    // Confirms that the grant was in use before the change, so a refusal afterwards comes from the
    // change.
    ASSERT_EQ(stamp.values.at(5), 1u);
    c.change(*this);
    EXPECT_FALSE(resolver_->revalidate(selectors, stamp));
  }
}

// Covers two lasting blocks, a fenced scoped store and an exhausted epoch. Both must hide
// providers that were visible a moment before.
TEST_F(ResolverTest, ABlockedResolverResolvesNothingAndNeverRevalidates) {
  const struct {
    const char* name;
    std::function<void(ResolverTest&)> block;
  } cases[] = {
      {"store fenced",
       [](ResolverTest& t) {
         auto lock = t.org_->scoped->lock();
         // With the change generation one below its maximum, the next recorded change brings the
         // counter to its end and fences the store. Both calls run under the store's lock.
         t.org_->scoped->set_change_generations_for_testing(UINT64_MAX - 1, 0);
         t.org_->scoped->record_changes({digest_of(1)}, {});
       }},
      {"epoch exhausted", [](ResolverTest& t) { t.org_->epoch.exhaustion_reported.store(true); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Neither ever clears in a node: a fresh state per case.
    org_ = std::make_shared<NodeOrgState>();
    resolver_ = std::make_shared<PrivateDiscoveryResolver>(org_, clock_);
    {
      std::lock_guard lock(org_->epoch.mu);
      org_->set_installed_store(store_);
    }
    offer(2, 7, 1);
    // Shows that the provider is found before the block, so the empty result below is due to the
    // block and not to a missing record.
    ASSERT_EQ(resolver_->resolve({owner_selector(7)}).providers(owner_selector(7))->size(), 1u);
    EXPECT_EQ(resolver_->status(), 0);
    c.block(*this);
    const ResolvedDiscovery r = resolver_->resolve({owner_selector(7)});
    EXPECT_TRUE(r.providers(owner_selector(7))->empty());
    EXPECT_FALSE(r.resolution(owner_selector(7)));
    EXPECT_EQ(r.stamp().values.at(4), 1u);
    EXPECT_EQ(resolver_->status(), 2);
    // Even a stamp taken while blocked is refused, so matching values alone are not enough for a
    // guard.
    EXPECT_FALSE(resolver_->revalidate({owner_selector(7)}, r.stamp()));
  }
}

// The change here happens after the guard was granted, so the check inside run_if_current has to
// catch it.
TEST_F(ResolverTest, GuardedActionsRunOnlyWhileTheRevocationViewStands) {
  const struct {
    const char* name;
    std::function<void(ResolverTest&)> change;
    bool runs;
  } cases[] = {
      {"nothing changed", [](ResolverTest&) {}, true},
      {"floor published",
       [](ResolverTest& t) { testing::raise_floor(*t.store_, t.own_org_, org_member(8), 3); },
       false},
      {"generation frozen",
       [](ResolverTest& t) {
         // At the maximum the publication generation has no higher value to move to, so the next
         // raised floor cannot be told by a larger number. The action must be refused all the
         // same.
         t.store_->set_publication_generation_for_testing(UINT64_MAX);
         testing::raise_floor(*t.store_, t.own_org_, org_member(8), 9);
       },
       false},
      {"store poisoned", [](ResolverTest& t) { t.store_->mark_poisoned(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new store, since a frozen generation or poison would carry over into the
    // next one.
    store_ = testing::memory_floor_store();
    {
      std::lock_guard lock(org_->epoch.mu);
      org_->set_installed_store(store_);
    }
    // No selectors are needed: an empty list still yields a guard tied to the revocation view.
    auto guard = resolver_->revalidate({}, resolver_->resolve({}).stamp());
    ASSERT_TRUE(guard);
    c.change(*this);
    bool ran = false;
    // The result is the action's own value, 7 here, or empty when the action was not run.
    const std::optional<int> out = guard->run_if_current([&] {
      ran = true;
      return 7;
    });
    EXPECT_EQ(ran, c.runs);
    EXPECT_EQ(out.has_value(), c.runs);
    // The guard is released before the status is read and the store is cleaned up.
    guard.reset();
    if (c.name == std::string("generation frozen")) {
      // A frozen publication generation gives status 1, as opposed to 0 for a working resolver and
      // 2 for a blocked one.
      EXPECT_EQ(resolver_->status(), 1);
    }
    store_->clear_poison_after_recovery();
  }
}

// Merges two overlapping batches for one selector. Provider 3 arrives with versions 2, 5 and 1 and
// keeps 5, so a later but lower version does not replace a higher one. Provider 4 arrives twice
// with version 1 and is kept once.
TEST(ResolvedDiscovery, KeepsOneViewPerProviderWithItsHighestVersionInProviderOrder) {
  const AudienceSelector s{1, {}, {}, digest_of(1)};
  auto view = [](uint8_t provider, uint64_t version) {
    return ScopedProviderView{org_member(provider), OrgId{}, 100, version};
  };
  ResolvedDiscovery r;
  const std::vector<ScopedProviderView> first{view(3, 2), view(4, 1)};
  const std::vector<ScopedProviderView> second{view(3, 5), view(4, 1), view(3, 1)};
  r.accumulate(s, first);
  r.accumulate(s, second);
  const auto views = r.providers(s);
  ASSERT_EQ(views->size(), 2u);
  EXPECT_LT((*views)[0].provider.bytes, (*views)[1].provider.bytes);
  for (const auto& v : *views) {
    EXPECT_EQ(v.announcement_version, v.provider == org_member(3) ? 5u : 1u);
  }
}

}  // namespace
}  // namespace zev
