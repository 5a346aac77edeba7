/*
 * Exercises a PrivateDiscoverySource, which holds one entry per audience selector with a discovery
 * artifact and possibly a route. The first tests drive the source by hand through admit,
 * withdraw_below_epoch and fence. The reconcile tests connect it to a node org state and a
 * resolver: selectors are registered, an incarnation is begun, and each reconcile call works
 * through one batch of pending selectors. Between resolving and committing, the inputs can move,
 * and hooks in the resolver provoke that. Pending selectors and the signal's dirty flag show
 * whether work is left.
 */
#include "core/org/private_discovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "core/org/node_org_state.h"
#include "core/org/org_support.h"
#include "platform/clock.h"

namespace zev {
namespace {

// Sets the authority epoch alone, since that is the field withdraw_below_epoch compares; the rest
// of the artifact stays at its defaults.
DiscoveryArtifact under_epoch(uint64_t epoch) {
  DiscoveryArtifact a;
  a.admission_epoch.authority_epoch = epoch;
  return a;
}

RouteArtifact route_at(uint64_t lookup_version) {
  RouteArtifact r;
  r.lookup_version = lookup_version;
  return r;
}

using testing::selector;

TEST(PrivateDiscoverySource, WithdrawEmptiesOnlyArtifactsBelowTheEpochAndWakesTheSupervisor) {
  PrivateDiscoverySource source;
  const AudienceSelector old_a = selector(1, 1, 1, 1);
  const AudienceSelector old_b = selector(2, 1, 1, 1);
  // Differs from old_a in the last argument only, so the two must be told apart by the whole
  // selector for one to be withdrawn and the other kept.
  const AudienceSelector current = selector(1, 1, 1, 2);
  source.admit(old_a, under_epoch(3), route_at(7));
  source.admit(old_b, under_epoch(4));
  source.admit(current, under_epoch(5), route_at(8));
  const auto held = source.artifact(old_a);  // a reader's copy outlives the withdrawal

  // Read after the admissions, so that the + 1 checked below counts the withdrawal alone. One call
  // wakes once, although it empties two entries.
  const uint64_t wakes = source.signal()->wake.epoch();
  // The bound is exclusive: the artifacts of epochs 3 and 4 go, the one admitted at exactly 5
  // stays. A route goes with its artifact, and old_b shows that an entry without a route is
  // withdrawn as well.
  source.withdraw_below_epoch(5);
  EXPECT_EQ(source.artifact(old_a), nullptr);
  EXPECT_EQ(source.route(old_a), nullptr);
  EXPECT_EQ(source.artifact(old_b), nullptr);
  ASSERT_NE(source.artifact(current), nullptr);
  EXPECT_NE(source.route(current), nullptr);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->admission_epoch.authority_epoch, 3u);
  EXPECT_EQ(source.entries(), 3u);  // entries stay, empty
  EXPECT_EQ(source.dirty_selectors(), (std::set<AudienceSelector>{old_a, old_b}));
  EXPECT_EQ(source.retired_entries(), 2u);
  EXPECT_TRUE(source.signal()->dirty.load());
  EXPECT_EQ(source.signal()->wake.epoch(), wakes + 1);

  // Nothing stale: nothing changes, yet the pending selectors still wake.
  source.signal()->dirty.store(false);
  source.withdraw_below_epoch(5);
  EXPECT_EQ(source.retired_entries(), 2u);
  EXPECT_TRUE(source.signal()->dirty.load());
}

TEST(PrivateDiscoverySource, WithdrawWithNothingStaleAndNothingPendingWakesNobody) {
  PrivateDiscoverySource source;
  // Epoch 9 equals the bound used below, so nothing is stale. Unlike the second call of the test
  // above, no selector is pending from earlier either, and therefore neither the flag nor the wake
  // epoch moves.
  source.admit(selector(1, 1, 1, 1), under_epoch(9));
  const uint64_t wakes = source.signal()->wake.epoch();
  source.withdraw_below_epoch(9);
  EXPECT_FALSE(source.signal()->dirty.load());
  EXPECT_EQ(source.signal()->wake.epoch(), wakes);
  EXPECT_EQ(source.retired_entries(), 0u);
}

TEST(PrivateDiscoverySource, FenceEmptiesEverythingForgetsPendingWorkAndWakesNobody) {
  PrivateDiscoverySource source;
  const AudienceSelector a = selector(1, 1, 1, 1);
  const AudienceSelector b = selector(1, 1, 1, 2);
  source.admit(a, under_epoch(1), route_at(1));
  source.admit(b, under_epoch(9));
  source.withdraw_below_epoch(2);  // a pending
  // Admitting b again at the same epoch gives it a route for the fence to empty. The replacement
  // is not a retirement: the count at the end is 2, not 3.
  source.admit(b, under_epoch(9), route_at(3));
  // Taken after the withdrawal, which wakes on its own account, so that the final comparison is
  // about the fence alone.
  const uint64_t wakes = source.signal()->wake.epoch();
  source.fence();
  EXPECT_TRUE(source.fenced());
  EXPECT_EQ(source.artifact(b), nullptr);
  EXPECT_EQ(source.route(a), nullptr);  // emptied although its primary was empty
  EXPECT_EQ(source.route(b), nullptr);
  EXPECT_TRUE(source.dirty_selectors().empty());
  EXPECT_EQ(source.retired_entries(), 2u);  // a by the withdrawal, b by the fence
  EXPECT_EQ(source.signal()->wake.epoch(), wakes);
}


// ---- reconciliation ----

// A resolver that runs hooks around revalidation: a change between resolve
// and revalidate, or between the guard and its guarded sweep.
class HookedResolver final : public DiscoveryResolver {
 public:
  explicit HookedResolver(std::shared_ptr<DiscoveryResolver> inner) : inner_(std::move(inner)) {}
  ResolvedDiscovery resolve(const std::vector<AudienceSelector>& s) override {
    return inner_->resolve(s);
  }
  std::optional<ResolverGuard> revalidate(const std::vector<AudienceSelector>& s,
                                          const DiscoveryStamp& stamp) override {
    // The exchange clears the hook before running it, so each hook fires once. The quantum after
    // it then runs undisturbed, which is how the tests show that the source recovers.
    if (before_revalidate) std::exchange(before_revalidate, nullptr)();
    auto guard = inner_->revalidate(s, stamp);
    // The inner resolver has already answered at this point, so revalidation cannot notice what
    // the hook changes. Only the guard it returned can, by lapsing before the sweep.
    if (after_revalidate) std::exchange(after_revalidate, nullptr)();
    return guard;
  }
  uint8_t status() override { return inner_->status(); }
  RouteLookupSnapshot lookup_snapshot() override { return inner_->lookup_snapshot(); }
  uint64_t live_lookup_version() override { return inner_->live_lookup_version(); }

  std::function<void()> before_revalidate;
  std::function<void()> after_revalidate;

 private:
  std::shared_ptr<DiscoveryResolver> inner_;
};

// The one notion of now shared by the clock, the store writes and the expiry times, so deadlines
// such as kNow + 50 come out the same in every run.
constexpr uint64_t kNow = 1'700'000'000;

// The node's org state with a floor store installed and its source driven
// through the real resolver, incarnation 1 begun.
class ReconcileTest : public ::testing::Test {
 public:
  ReconcileTest() {
    clock_.set_wall(WallTime{} + std::chrono::seconds(kNow));
    // The store is built straight from an empty floor map instead of being opened, so no file has
    // to exist at the path.
    store_ = std::make_shared<RevocationStore>("/nonexistent/reconcile/revocation-state.json",
                                               SidecarIdentity{}, FloorMap{});
    {
      // The store is installed under the epoch mutex, the same one a later test takes to bump the
      // epoch. The inner block drops the lock before the resolver is built on this org state.
      std::lock_guard lock(org_->epoch.mu);
      org_->set_installed_store(store_);
    }
    resolver_ = std::make_shared<HookedResolver>(
        std::make_shared<PrivateDiscoveryResolver>(org_, clock_));
    source().set_resolver(resolver_);
  }

  PrivateDiscoverySource& source() { return *org_->discovery; }
  // Scope 0xAA and digest n must agree with what offer() writes, or the selector finds no
  // provider. As the digest alone differs, selectors sort by n, and the batch tests count on that
  // order.
  AudienceSelector owner(uint8_t n) const {
    AudienceSelector s;
    s.kind = 1;
    s.scope.fill(0xAA);
    s.capability_digest.fill(n);
    return s;
  }
  // An owner-audience record of provider `p` offering digest `n`.
  void offer(uint8_t p, uint8_t n, uint64_t expires_at = kNow + 600) {
    ScopedRecord r;
    r.descriptor = Bytes{1};
    ByteArray<32> org{};
    org.fill(0xAA);
    r.audience = ScopedAudience{ScopedAudienceKind::Owner, org, ByteArray<32>{}};
    ByteArray<32> provider{};
    provider.fill(p);
    r.provider = EntityId(provider);
    r.org = org;
    // A rising version makes each offer newer than the ones before it, also when the same provider
    // offers again.
    r.announcement_version = ++version_;
    r.expires_at = expires_at;
    r.cert_generation = 1;
    r.retain_until = expires_at;
    ByteArray<32> digest{};
    digest.fill(n);
    // The write goes through the org state, so an offer made from a hook changes the store beneath
    // a running quantum, whether or not a selector has its digest.
    org_->write_scoped([&](ScopedDiscoveryStore& s) { return s.upsert(r, {digest}, kNow, nullptr); });
  }
  // Runs one reconcile step as incarnation 1, so register_all or begin_incarnation(1) has to come
  // first. The tests pass invalidated as true when a step follows an earlier one that left work or
  // lost its batch.
  QuantumOutcome quantum(PrivateDiscoveryDrain::Kind kind, bool invalidated,
                         std::set<ByteArray<32>> digests = {}) {
    return source().reconcile(1, PrivateDiscoveryDrain{kind, std::move(digests)}, 0, invalidated);
  }
  // Counts filled entries among owner(0) up to owner(registered_ - 1). Selectors registered by
  // hand are missed unless registered_ is set to match.
  size_t built() {
    size_t n = 0;
    for (uint8_t i = 0; i < registered_; ++i) n += source().artifact(owner(i)) != nullptr;
    return n;
  }
  // Registers at generation 1, then begins the incarnation. The dirty flag is cleared last, so
  // that a test which finds it set knows a later call raised it.
  void register_all(uint8_t n) {
    registered_ = n;
    for (uint8_t i = 0; i < n; ++i) source().register_selector(owner(i), 1);
    source().begin_incarnation(1);
    source().signal()->dirty.store(false);
  }

  ManualClock clock_;
  std::shared_ptr<NodeOrgState> org_ = std::make_shared<NodeOrgState>();
  RevocationStore::Handle store_;
  std::shared_ptr<HookedResolver> resolver_;
  uint64_t version_ = 0;
  uint8_t registered_ = 0;
};

TEST_F(ReconcileTest, A150SelectorRebuildTakesBatchesOf64_64And22) {
  register_all(150);
  // With batches of 64, the 150 selectors leave 86 after the first step and 22 after the second.
  // The second Resync does not start over: what the first step built is still current, so the
  // count goes from 64 to 128.
  const struct {
    PrivateDiscoveryDrain::Kind drain;
    bool invalidated;
    QuantumOutcome::Kind outcome;
    size_t built;
  } steps[] = {
      {PrivateDiscoveryDrain::Kind::Resync, false, QuantumOutcome::Kind::Unsettled, 64},
      {PrivateDiscoveryDrain::Kind::Resync, true, QuantumOutcome::Kind::Unsettled, 128},
      {PrivateDiscoveryDrain::Kind::Empty, true, QuantumOutcome::Kind::Closed, 150},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.built);
    // Cleared before each step, so the flag read afterwards is what that step raised: set while
    // selectors remain, clear once the work is closed.
    source().signal()->dirty.store(false);
    EXPECT_EQ(quantum(s.drain, s.invalidated).kind, s.outcome);
    EXPECT_EQ(built(), s.built);
    EXPECT_EQ(source().signal()->dirty.load(), s.outcome != QuantumOutcome::Kind::Closed);
  }
  // 150 publications for 150 selectors: none was built twice, in spite of two Resync drains.
  EXPECT_EQ(source().stats().artifacts_published.load(), 150u);
  EXPECT_TRUE(source().dirty_selectors().empty());
  const auto a = source().artifact(owner(149));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->incarnation, 1u);
  EXPECT_EQ(a->entry_generation, 1u);
  EXPECT_EQ(a->admission_epoch.authority_epoch, org_->epoch.value());
  ASSERT_TRUE(a->resolution);
  EXPECT_EQ(a->resolution->kind, DiscoveryResolution::Kind::Owner);
}

TEST_F(ReconcileTest, BatchesGoRoundRobinFromTheCursor) {
  register_all(130);
  EXPECT_EQ(quantum(PrivateDiscoveryDrain::Kind::Resync, false).kind,
            QuantumOutcome::Kind::Unsettled);  // 0..63, the cursor at 63
  // A newer generation empties these ten entries and makes them pending again. They now sort
  // before the cursor, so a batch that started from the smallest selector would take them first.
  for (uint8_t i = 0; i < 10; ++i) source().register_selector(owner(i), 2);
  // Work: 0..9 and 64..129; after the cursor first: 64..127.
  quantum(PrivateDiscoveryDrain::Kind::Empty, true);
  for (uint8_t i = 0; i < 130; ++i) {
    SCOPED_TRACE(i);
    // 10..63 remain from the first batch and 64..127 are the 64 of the second. 128 and 129 lie
    // beyond the batch size, and 0..9 wait for the wrap.
    const bool want = (i >= 10 && i < 128);
    EXPECT_EQ(source().artifact(owner(i)) != nullptr, want);
  }
  // Then the rest, wrapping to the smallest: 128, 129, 0..9.
  EXPECT_EQ(quantum(PrivateDiscoveryDrain::Kind::Empty, true).kind, QuantumOutcome::Kind::Closed);
  EXPECT_EQ(built(), 130u);
  EXPECT_EQ(source().artifact(owner(3))->entry_generation, 2u);
}

TEST_F(ReconcileTest, ChangesMatchingNoSelectorCloseAtOnce) {
  register_all(2);
  // Settles both selectors first, so that the Changes drains below have no older work to pick up.
  ASSERT_EQ(quantum(PrivateDiscoveryDrain::Kind::Resync, false).kind, QuantumOutcome::Kind::Closed);
  ByteArray<32> unknown{};
  unknown.fill(0xEE);
  EXPECT_EQ(quantum(PrivateDiscoveryDrain::Kind::Changes, false, {unknown}).kind,
            QuantumOutcome::Kind::Closed);
  EXPECT_EQ(built(), 2u);

  // A change of one selector's digest rebuilds that one alone.
  offer(7, 1);
  const auto before = source().artifact(owner(0));
  ByteArray<32> one{};
  one.fill(1);
  EXPECT_EQ(quantum(PrivateDiscoveryDrain::Kind::Changes, false, {one}).kind,
            QuantumOutcome::Kind::Closed);
  // Compares pointers, not contents: owner(0) must still hold the very same artifact. The offer
  // moved the store, but a Changes drain names the digests concerned, so an artifact outside them
  // is kept.
  EXPECT_EQ(source().artifact(owner(0)), before);
  ASSERT_NE(source().artifact(owner(1)), nullptr);
  EXPECT_EQ(source().artifact(owner(1))->providers->size(), 1u);
}

TEST_F(ReconcileTest, NothingIsCommittedWhenTheInputsMoveUnderTheQuantum) {
  // A change before revalidation makes the check fail, and the batch is discarded. A change after
  // it gets past the check and has to be caught by the guard.
  const struct {
    const char* name;
    std::function<void(ReconcileTest&)> before;
    std::function<void(ReconcileTest&)> after;
  } cases[] = {
      {"store change before revalidation", [](ReconcileTest& t) { t.offer(9, 0xEE); }, nullptr},
      {"epoch bump before revalidation",
       [](ReconcileTest& t) {
         std::lock_guard lock(t.org_->epoch.mu);
         t.org_->epoch.bump();
       },
       nullptr},
      {"floor published under the guard", nullptr,
       [](ReconcileTest& t) {
         std::lock_guard lock(t.store_->write_mutex());
         FloorMap m;
         m[FloorKey{OrgId{}, EntityId{}}] = 1;
         t.store_->publish(std::move(m));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    register_all(3);
    const uint64_t discarded = source().stats().artifacts_discarded.load();
    const uint64_t lapsed = source().stats().lapsed_guards.load();
    // The wrapper is made only when the case has a function. A lambda around an empty
    // std::function would itself count as set, and calling it would throw bad_function_call.
    resolver_->before_revalidate = c.before ? std::function<void()>([&] { c.before(*this); })
                                            : nullptr;
    resolver_->after_revalidate = c.after ? std::function<void()>([&] { c.after(*this); })
                                          : nullptr;
    EXPECT_EQ(quantum(PrivateDiscoveryDrain::Kind::Resync, false).kind, QuantumOutcome::Kind::Moved);
    // All three selectors stay pending and the flag is raised, so the lost batch is tried again.
    EXPECT_EQ(source().dirty_selectors().size(), 3u);
    EXPECT_TRUE(source().signal()->dirty.load());
    if (c.after) {
      EXPECT_EQ(source().stats().lapsed_guards.load(), lapsed + 1);
    } else {
      EXPECT_EQ(built(), 0u);
      EXPECT_EQ(source().stats().artifacts_discarded.load(), discarded + 3);
    }
    // The next quantum commits.
    EXPECT_EQ(quantum(PrivateDiscoveryDrain::Kind::Empty, true).kind, QuantumOutcome::Kind::Closed);
    EXPECT_EQ(built(), 3u);
  }
}

TEST_F(ReconcileTest, AnEntryRegeneratedDuringTheQuantumGetsNothingFromIt) {
  register_all(2);
  // Runs after the batch was resolved for generation 1. Its result for owner(1) belongs to the
  // entry as it was, so it must not fill the generation 5 entry, while owner(0) is published as
  // usual. The outcome is still Moved, because owner(1) remains to be done.
  resolver_->before_revalidate = [&] { source().register_selector(owner(1), 5); };
  EXPECT_EQ(quantum(PrivateDiscoveryDrain::Kind::Resync, false).kind, QuantumOutcome::Kind::Moved);
  EXPECT_NE(source().artifact(owner(0)), nullptr);
  EXPECT_EQ(source().artifact(owner(1)), nullptr);
  EXPECT_EQ(source().dirty_selectors(), std::set<AudienceSelector>{owner(1)});
  EXPECT_EQ(quantum(PrivateDiscoveryDrain::Kind::Empty, true).kind, QuantumOutcome::Kind::Closed);
  EXPECT_EQ(source().artifact(owner(1))->entry_generation, 5u);
}

TEST_F(ReconcileTest, ArtifactsCarryProvidersRoutesAndTheirDeadline) {
  // Kind and scope keep their defaults, so this selector names no owner audience. It gets an
  // artifact without a resolution and without a route.
  AudienceSelector unscoped;
  unscoped.capability_digest.fill(0x77);
  source().register_selector(unscoped, 1);
  registered_ = 3;
  source().register_selector(owner(0), 1);  // nobody offers it
  source().register_selector(owner(1), 1);
  offer(4, 1, kNow + 50);
  offer(5, 1, kNow + 90);
  ByteArray<32> p4{};
  p4.fill(4);
  ByteArray<24> value{};
  value.fill(0x44);
  // Lookup version 3 holds a value for provider 4 alone. Provider 5 still gets its place in the
  // routes of owner(1), with no lookup.
  org_->route_lookup->publish(3, {{p4, value}});
  source().begin_incarnation(1);
  ASSERT_EQ(quantum(PrivateDiscoveryDrain::Kind::Resync, false).kind, QuantumOutcome::Kind::Closed);

  const auto plain = source().artifact(unscoped);
  ASSERT_NE(plain, nullptr);
  EXPECT_FALSE(plain->resolution);
  EXPECT_TRUE(plain->providers->empty());
  // No provider means nothing that can expire, and the largest value keeps this artifact out of
  // the way when the next deadline is sought.
  EXPECT_EQ(plain->deadline, UINT64_MAX);
  EXPECT_EQ(source().route(unscoped), nullptr);

  // A scoped selector nobody offers still gets a route, an empty one stamped with the lookup
  // version. That makes two published routes in all, for owner(0) and owner(1).
  const auto empty_route = source().route(owner(0));
  ASSERT_NE(empty_route, nullptr);
  EXPECT_TRUE(empty_route->routes->empty());
  EXPECT_EQ(empty_route->lookup_version, 3u);

  const auto a = source().artifact(owner(1));
  ASSERT_EQ(a->providers->size(), 2u);
  // The earliest expiry wins: the smaller of kNow + 50 and kNow + 90.
  EXPECT_EQ(a->deadline, kNow + 50);
  const auto r = source().route(owner(1));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->discovery, a);
  ASSERT_EQ(r->routes->size(), 2u);
  EXPECT_EQ((*r->routes)[0].lookup, value);
  EXPECT_FALSE((*r->routes)[1].lookup);
  EXPECT_EQ(source().stats().routes_published.load(), 2u);
  EXPECT_EQ(source().next_deadline(), kNow + 50);

  // Expiry retires at the deadline itself; a session event drops routes
  // read at an older lookup version.
  EXPECT_EQ(source().retire_expired(kNow + 49), 0u);
  EXPECT_EQ(source().retire_expired(kNow + 50), 1u);
  EXPECT_EQ(source().artifact(owner(1)), nullptr);
  source().signal()->dirty.store(false);
  source().drop_routes_below(3);
  EXPECT_NE(source().route(owner(0)), nullptr);
  // The bound is exclusive, so version 3 survived the call with 3 and falls to 4. The artifact
  // stays and the selector becomes pending. The route of owner(1), also read at 3, is not counted,
  // having gone when its artifact expired.
  source().drop_routes_below(4);
  EXPECT_EQ(source().route(owner(0)), nullptr);
  EXPECT_NE(source().artifact(owner(0)), nullptr);
  EXPECT_EQ(source().stats().routes_dropped.load(), 1u);
  EXPECT_TRUE(source().dirty_selectors().count(owner(0)));
  EXPECT_TRUE(source().signal()->dirty.load());
}

TEST_F(ReconcileTest, ARebuildRetiresWhatAnOlderStoreGenerationBuilt) {
  // 70 is one full batch and 6 more, so the first step leaves artifacts of the old store
  // generation standing while work remains.
  register_all(70);
  ASSERT_EQ(quantum(PrivateDiscoveryDrain::Kind::Resync, false).kind,
            QuantumOutcome::Kind::Unsettled);
  offer(9, 0xEE);  // no selector's digest, yet the store generation moves
  EXPECT_EQ(quantum(PrivateDiscoveryDrain::Kind::Resync, true).kind,
            QuantumOutcome::Kind::Unsettled);
  // Counts sweeps, not artifacts: one sweep retired all 64.
  EXPECT_EQ(source().stats().stale_sweeps.load(), 1u);
  EXPECT_EQ(built(), 6u);  // 64..69, the 64 before went stale
  EXPECT_EQ(quantum(PrivateDiscoveryDrain::Kind::Empty, true).kind, QuantumOutcome::Kind::Closed);
  EXPECT_EQ(built(), 70u);
}

TEST_F(ReconcileTest, AnotherIncarnationChangesNothing) {
  register_all(2);
  source().signal()->dirty.store(false);
  // Incarnation 1 is the running one, so a call as 2 builds nothing, but it raises the dirty flag
  // so that the work is not forgotten. Ending incarnation 2 is ignored in the same way.
  EXPECT_EQ(source().reconcile(2, PrivateDiscoveryDrain{}, 0, true).kind,
            QuantumOutcome::Kind::Moved);
  EXPECT_EQ(source().stats().incarnation_mismatches.load(), 1u);
  EXPECT_TRUE(source().signal()->dirty.load());
  EXPECT_EQ(built(), 0u);
  source().end_incarnation(2);
  EXPECT_EQ(source().incarnation(), 1u);
  source().end_incarnation(1);
  EXPECT_FALSE(source().incarnation());
}

TEST_F(ReconcileTest, ABlockedResolverDropsTheBatchWithoutAWakeUp) {
  register_all(3);
  // With this flag set the resolver gives no usable answer. The outcome is Moved as for a lost
  // race, but the selectors do not stay pending and nobody is woken, so the source does not spin
  // on work that cannot succeed.
  org_->epoch.exhaustion_reported.store(true);
  source().signal()->dirty.store(false);
  EXPECT_EQ(quantum(PrivateDiscoveryDrain::Kind::Resync, false).kind, QuantumOutcome::Kind::Moved);
  EXPECT_TRUE(source().dirty_selectors().empty());
  EXPECT_FALSE(source().signal()->dirty.load());
  EXPECT_EQ(built(), 0u);
}

}  // namespace
}  // namespace zev
