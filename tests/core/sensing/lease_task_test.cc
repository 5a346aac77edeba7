#include "core/sensing/lease_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "core/org/node_org_state.h"
#include "core/org/org_capability_grant.h"
#include "core/org/org_support.h"
#include "core/sensing/attestation_intake.h"
#include "core/sensing/attestation_signing.h"
#include "core/sensing/lease_admission.h"
#include "core/sensing/org_sensing_demand.h"
#include "core/sensing/sensing_frame.h"
#include "core/sensing/sensing_state.h"
#include "core/sensing/sensing_upkeep.h"
#include "platform/runtime.h"
#include "platform/shutdown_signal.h"
#include "support/runtime_support.h"
#include "tests/core/sensing/sensing_mesh_support.h"

namespace zev {
namespace lease_task_test {
namespace {

using std::chrono::seconds;

// Consumer C holds leases on provider A's "rtt"; everyone's owner root is
// A's identity. The soft-state ttl is 30 s, so a lease refreshes every 10 s.
struct LeaseRig {
  testing::SensingMesh mesh;
  ManualClock clock;
  ByteArray<32> root{};
  NodeId a = 0, c = 0;
  SensingInterest interest;
  SensingKey key;
  LeaseKey lease;
  std::shared_ptr<LeaseState> leases = std::make_shared<LeaseState>();

  LeaseRig() {
    ByteArray<32> seed{};
    seed.fill(0xA1);
    root = EntityKeypair::from_secret(seed).entity_id().bytes;
    a = mesh.add(0xA1, root, ProviderSettings{WideDuration::from_millis(50), 77}).id();
    c = mesh.add(0xC3, root).id();
    mesh.pin_all();
    interest = testing::mesh_interest("rtt", a, root);
    key = testing::mesh_key(interest, a);
    lease = LeaseKey::of_provider(a, root, key.interest_digest);
  }
  SensingState& C() { return *mesh.node(c).state; }
  SensingState& A() { return *mesh.node(a).state; }
  LeaseState& L() { return *leases; }
  SensingLeaseHold hold(WideDuration interval = WideDuration::from_secs(1)) {
    auto h = acquire_sensing_lease(mesh.node(c).state, leases, clock, interest, a, interval);
    EXPECT_TRUE(h.ok()) << (h.ok() ? "" : h.error().message());
    return h.ok() ? std::move(*h) : SensingLeaseHold{};
  }
  // Advances to the next refresh, runs the lease pass, delivers its frames
  // and lets A's heartbeat lapse what was not renewed.
  void period() {
    clock.advance(seconds(10));
    run_lease_pass(C(), L(), clock.now());
    mesh.flush(clock.now());
    sensing_maintenance(A(), clock.now());
  }
  // A's signed observations of the key, sequence numbers 0 to count - 1.
  std::vector<Bytes> signed_attestations(uint64_t count) {
    std::vector<Bytes> out;
    for (uint64_t seq = 0; seq < count; ++seq) {
      SensingAttestation x;
      x.interest_digest = key.interest_digest;
      x.origin = a;
      x.incarnation = 5;
      x.capability = key.capability;
      x.cadence = WideDuration::from_millis(3);
      x.seq = seq;
      x.floor = WideDuration::from_millis(50);
      x.root = root;
      out.push_back(*sign_attestation(*mesh.node(a).keypair, x)->encode());
    }
    return out;
  }
  // A's observations reach C one by one, each followed by C's maintenance.
  void intake_with_maintenance(const std::vector<Bytes>& attestations) {
    for (const Bytes& bytes : attestations) {
      const ByteSpan event(bytes);
      on_sensing_attestation_payload(C(), a, kSensingLiveStream, std::span(&event, 1), clock.now());
      sensing_maintenance(C(), clock.now());
    }
  }
  std::vector<SensingFrame> registration_frames(const std::vector<testing::SentFrame>& sent) {
    std::vector<SensingFrame> out;
    for (const auto& f : testing::frames_to(sent, a, subprotocol::kSensingRegistration)) {
      if (auto d = SensingFrame::decode(f.payload); d.ok()) out.push_back(*d);
    }
    return out;
  }
};

TEST(LeaseTask, AHeldLeaseKeepsTheProviderRowAliveAndItsDropSendsOneRelease) {
  LeaseRig rig;
  std::optional<SensingLeaseHold> hold = rig.hold();
  rig.mesh.flush(rig.clock.now());
  ASSERT_EQ(rig.A().streams->live_count(), 1u);
  ASSERT_EQ(rig.L().scheduler.entry(rig.lease)->deadline, rig.clock.now() + seconds(10));

  for (int n = 0; n < 10; ++n) {
    rig.period();
    const auto holder = rig.A().table.find_holder(rig.key, HolderId::peer(rig.c));
    ASSERT_TRUE(holder.has_value()) << "period " << n;
    EXPECT_EQ(holder->expires_at, rig.clock.now() + seconds(30));
  }
  EXPECT_EQ(rig.L().counters.refresh_renewed.load(), 10u);
  EXPECT_EQ(rig.A().streams->live_count(), 1u);

  hold.reset();
  const auto sent = rig.mesh.flush(rig.clock.now());
  const auto frames = rig.registration_frames(sent);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].form, SensingFrame::Form::Release);
  EXPECT_EQ(rig.A().streams->live_count(), 0u);
  EXPECT_EQ(rig.A().table.row_count(), 0u);
  EXPECT_FALSE(rig.L().registry.lookup(rig.lease).has_value());
  EXPECT_EQ(rig.L().scheduler.size(), 0u) << "a withdrawn lease keeps no schedule";

  // Without its refresh the row lapses one ttl after the last renewal.
  LeaseRig idle;
  std::optional<SensingLeaseHold> kept = idle.hold();
  idle.mesh.flush(idle.clock.now());
  idle.L().scheduler.close();
  idle.period();
  idle.period();
  EXPECT_TRUE(idle.A().table.find_holder(idle.key, HolderId::peer(idle.c)).has_value());
  idle.period();
  EXPECT_FALSE(idle.A().table.find_holder(idle.key, HolderId::peer(idle.c)).has_value());
}

// What a refresh finds decides what happens to its schedule.
TEST(LeaseTask, RefreshOutcomesRescheduleRetryOrLeave) {
  struct Case {
    const char* name;
    std::function<void(LeaseRig&)> meanwhile;
    bool scheduled;
    Duration retry;  // when scheduled
    const std::atomic<uint64_t> LeaseCounters::*counter;
  };
  const Case cases[] = {
      {"renewed", nullptr, true, seconds(10), &LeaseCounters::refresh_renewed},
      {"gone", [](LeaseRig& r) { r.L().registry.erase(r.lease); }, false, {}, &LeaseCounters::refresh_gone},
      {"superseded",
       [](LeaseRig& r) {
         LeaseRecord newer;
         newer.interest = r.L().registry.lookup(r.lease)->interest;
         newer.cadence = WideDuration::from_secs(1);
         newer.token = 99;
         newer.holders[1] = {1, WideDuration::from_secs(1)};
         r.L().registry.erase(r.lease);
         r.L().registry.create(r.lease, std::move(newer));
       },
       false, {}, &LeaseCounters::refresh_superseded},
      // A floor cached meanwhile refuses the renewal: half the interval
      // (5 s), as the row's expiry is 20 s away.
      {"refused",
       [](LeaseRig& r) {
         // A watcher asking for 10 s keeps the row, and the floor with it.
         (void)r.C().table.upsert_holder(r.key, HolderId::local(HolderKind::LocalWatcher, 2),
                                         WideDuration::from_secs(10), WideDuration::from_secs(30), r.root,
                                         r.clock.now());
         r.C().table.apply_floor(r.key, WideDuration::from_secs(5), r.clock.now());
       },
       true,
       seconds(5), &LeaseCounters::refresh_refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LeaseRig rig;
    SensingLeaseHold hold = rig.hold();
    rig.mesh.drop_queued();
    if (c.meanwhile) c.meanwhile(rig);
    rig.clock.advance(seconds(10));
    const LeasePass pass = run_lease_pass(rig.C(), rig.L(), rig.clock.now());
    EXPECT_FALSE(pass.ended);
    EXPECT_EQ((rig.L().counters.*c.counter).load(), 1u);
    const ScheduleEntry* e = rig.L().scheduler.entry(rig.lease);
    EXPECT_EQ(e != nullptr, c.scheduled);
    if (e != nullptr) {
      EXPECT_EQ(e->deadline, rig.clock.now() + c.retry);
      EXPECT_EQ(pass.wake_at, e->deadline);
    }
  }
}

// The task runs on the node's clock: it sleeps until the refresh is due,
// renews it, and ends when the scheduler closes.
TEST(LeaseTask, TheTaskRefreshesOnItsClockAndEndsWhenClosed) {
  auto rt = testing::make_runtime(2);
  LeaseRig rig;
  auto shutdown = std::make_shared<ShutdownSignal>();
  std::shared_ptr<SensingState> c = rig.mesh.node(rig.c).state;
  std::shared_ptr<LeaseState> l = rig.leases;
  {
    std::lock_guard lock(l->scheduler_mu);
    l->start_task = [&] { return spawn(*rt, lease_task(c, l, shutdown, rig.clock)); };
  }
  SensingLeaseHold hold = rig.hold();
  ASSERT_TRUE(rig.clock.wait_for_sleepers(1, std::chrono::seconds(30)));
  rig.clock.advance(seconds(10));
  EXPECT_TRUE(testing::eventually([&] { return l->counters.refresh_renewed.load() == 1; }));
  std::optional<JoinHandle<void>> task = close_lease_scheduler(*l);
  ASSERT_TRUE(task.has_value());
  EXPECT_TRUE(task->blocking_join().ok());
  // Closing is final: a new hold arms nothing.
  SensingInterest other = rig.interest;
  other.capability = "load";
  auto later = acquire_sensing_lease(c, l, rig.clock, other, rig.a, WideDuration::from_secs(1));
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(l->scheduler.size(), 0u);
  EXPECT_FALSE(l->task.has_value());
}

// Holds taken and dropped, lease passes, A's attestations arriving and the
// heartbeat's maintenance, all on C and one key. Checked builds abort on a
// lock taken out of rank; afterwards the registry, schedule and table agree.
TEST(LeaseConcurrency, HoldsAndRefreshesRaceTheIntakeAndMaintenance) {
  LeaseRig rig;
  constexpr int kRounds = 300;
  const std::vector<Bytes> attestations = rig.signed_attestations(kRounds);
  std::shared_ptr<SensingState> c = rig.mesh.node(rig.c).state;
  std::shared_ptr<LeaseState> l = rig.leases;
  std::atomic<bool> go{false};
  auto wait_go = [&] {
    while (!go.load()) std::this_thread::yield();
  };
  const Instant t0 = rig.clock.now();
  auto at = [&](int i) { return t0 + std::chrono::milliseconds(i * 100); };
  std::vector<std::thread> threads;
  for (int worker = 0; worker < 2; ++worker) {
    threads.emplace_back([&, worker] {
      wait_go();
      std::vector<SensingLeaseHold> held;
      for (int i = 0; i < kRounds; ++i) {
        auto h = acquire_sensing_lease(c, l, rig.clock, rig.interest, rig.a,
                                       WideDuration::from_millis(static_cast<uint64_t>(100 + 50 * ((i + worker) % 4))));
        if (h.ok()) held.push_back(std::move(*h));
        if (held.size() > 3) held.erase(held.begin());
      }
    });
  }
  threads.emplace_back([&] {
    wait_go();
    for (int i = 0; i < kRounds; ++i) (void)run_lease_pass(*c, *l, at(i));
  });
  threads.emplace_back([&] {
    wait_go();
    rig.intake_with_maintenance(attestations);
  });
  go.store(true);
  for (auto& t : threads) t.join();

  // Every hold was dropped: no lease, and no lease holder in the row. A
  // refresh renewed just before its lease went may have re-armed it; that
  // schedule finds the lease gone when it fires, and leaves.
  EXPECT_EQ(l->registry.size(), 0u);
  EXPECT_FALSE(c->table.find_holder(rig.key, kLeaseTableHolder).has_value());
  (void)run_lease_pass(*c, *l, at(kRounds) + std::chrono::hours(1));
  EXPECT_EQ(l->scheduler.size(), 0u);
}

}  // namespace
}  // namespace lease_task_test
}  // namespace zev

namespace zev {
namespace lease_task_test {
namespace {

// C holds leases for its org (org 1) on A's "rtt": the interest's audience
// is the org's, its selector names A. C's authority is real: its membership
// certificate, generation 3, and a floor store in memory.
struct OrgLeaseRig : LeaseRig {
  std::shared_ptr<NodeOrgState> org;
  ByteArray<32> audience{};

  OrgLeaseRig() {
    org = testing::give_org_authority(mesh.node(c), 1);
    audience = org_audience(testing::org_key(1).org_id()).bytes;
    interest = testing::mesh_interest("rtt", a, audience);
    key = testing::mesh_key(interest, a);
    lease = LeaseKey::of_provider(a, audience, key.interest_digest);
  }
  // C's membership revoked: its org raises the floor above generation 3.
  void revoke() { revoke_above(3); }
  // C's membership at `generation` revoked.
  void revoke_above(uint32_t generation) {
    testing::raise_floor(*org->installed_store(), org_id(), c_entity(), generation + 1);
  }
  // The org re-issues C's membership at `generation`.
  void reissue(uint32_t generation = 5) { testing::give_org_authority(mesh.node(c), 1, generation); }
  OrgId org_id() const { return testing::org_key(1).org_id(); }
  EntityId c_entity() { return mesh.node(c).keypair->entity_id(); }
  // The registration frames C sent A, each with whether it went in order.
  std::vector<std::pair<SensingFrame, bool>> sent_to_a() {
    std::vector<std::pair<SensingFrame, bool>> out;
    for (const auto& f : testing::frames_to(mesh.queued(), a, subprotocol::kSensingRegistration)) {
      if (auto d = SensingFrame::decode(f.payload); d.ok()) out.emplace_back(*d, f.ordered);
    }
    mesh.drop_queued();
    return out;
  }
};

// Every frame of a lease held for the org goes through the ordered org
// egress: form 4 with C's own certificate at install and refresh, a Release
// at the end. A revoked membership refreshes nothing and retries.
TEST(OrgLease, IsAuthoredUnderCurrentAuthorityAndSentInOrder) {
  OrgLeaseRig rig;
  std::optional<SensingLeaseHold> hold = rig.hold();
  ASSERT_TRUE(rig.L().registry.lookup(rig.lease)->org_derived);
  auto sent = rig.sent_to_a();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].second);
  EXPECT_EQ(sent[0].first.form, SensingFrame::Form::ProviderOrgRegistration);
  EXPECT_EQ(sent[0].first.registration.membership, rig.org->installed_authority()->config.owner_cert);
  EXPECT_EQ(sent[0].first.registration.ttl, rig.C().settings().soft_state_ttl);

  rig.clock.advance(seconds(10));
  run_lease_pass(rig.C(), rig.L(), rig.clock.now());
  sent = rig.sent_to_a();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first.form, SensingFrame::Form::ProviderOrgRegistration);
  EXPECT_TRUE(sent[0].second);
  EXPECT_EQ(rig.L().counters.refresh_renewed.load(), 1u);

  rig.revoke();
  rig.clock.advance(seconds(10));
  run_lease_pass(rig.C(), rig.L(), rig.clock.now());
  EXPECT_TRUE(rig.sent_to_a().empty());
  EXPECT_EQ(rig.L().counters.refresh_evidence_unavailable.load(), 1u);
  // Retry: half the 10 s interval, the row's expiry being 20 s away.
  EXPECT_EQ(rig.L().scheduler.entry(rig.lease)->deadline, rig.clock.now() + seconds(5));

  // The last holder's release retires the row without needing authority.
  hold.reset();
  sent = rig.sent_to_a();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first.form, SensingFrame::Form::Release);
  EXPECT_TRUE(sent[0].second);
  EXPECT_FALSE(rig.L().registry.lookup(rig.lease).has_value());
  EXPECT_EQ(rig.L().scheduler.entry(rig.lease), nullptr);
}

// The fence at the write: evidence captured before a revocation, a floor
// rise or an authority swap refuses the installation and writes nothing.
TEST(OrgLease, StaleEvidenceAtTheWriteRefusesAndWritesNothing) {
  const std::vector<std::pair<const char*, std::function<void(OrgLeaseRig&)>>> changes = {
      {"revoked", [](OrgLeaseRig& r) { r.revoke(); }},
      {"re-issued", [](OrgLeaseRig& r) { r.reissue(); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    OrgLeaseRig rig;
    std::optional<LeaseOrgMaterial> material = org_lease_material(rig.C(), rig.audience);
    ASSERT_TRUE(material.has_value());
    change(rig);
    auto shared = std::make_shared<const SensingInterest>(rig.interest);
    std::lock_guard mutation(rig.L().mutation_mu);
    auto plan = install_lease(rig.C(), rig.L(), true, rig.a, LeaseChange::reg(shared, WideDuration::from_secs(1)),
                              rig.clock.now(), &*material, true);
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.error().error.kind, SensingLeaseError::Kind::OrgAudienceUnauthored);
    EXPECT_FALSE(plan.error().partitioned);
    EXPECT_FALSE(rig.C().table.find_holder(rig.key, kLeaseTableHolder).has_value());
    EXPECT_EQ(rig.C().stats.org_authoring_refusals.load(), 1u);
    EXPECT_TRUE(rig.mesh.queued().empty());
  }
}

// Admission refuses an org interest it cannot author: no membership, a
// selector other than A's Node, or a revoked membership; nothing is held.
TEST(OrgLease, AdmissionWithoutAuthorityAcquiresNothing) {
  const std::vector<std::pair<const char*, std::function<void(OrgLeaseRig&)>>> cases = {
      {"revoked", [](OrgLeaseRig& r) { r.revoke(); }},
      {"other selector", [](OrgLeaseRig& r) { r.interest.selector = SensingSelector::of_nodes({r.a}); }},
      {"expired", [](OrgLeaseRig& r) { r.mesh.node(r.c).port->wall_secs = testing::kOrgNow + 3600; }},
  };
  for (const auto& [name, setup] : cases) {
    SCOPED_TRACE(name);
    OrgLeaseRig rig;
    setup(rig);
    auto h = acquire_sensing_lease(rig.mesh.node(rig.c).state, rig.leases, rig.clock, rig.interest, rig.a,
                                   WideDuration::from_secs(1));
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().kind, SensingLeaseError::Kind::OrgAudienceUnauthored);
    EXPECT_EQ(rig.L().registry.size(), 0u);
    EXPECT_TRUE(rig.mesh.queued().empty());
  }
}

// A holder whose leaving would re-author the survivors' cadence is refused
// while C's membership is revoked; retained, the release is retried half a
// ttl later and goes through once the org re-issued the membership.
TEST(OrgLease, ARefusedReleaseIsRetainedAndRetriedUnderNewAuthority) {
  OrgLeaseRig rig;
  SensingLeaseHold slow = rig.hold(WideDuration::from_secs(2));
  auto fast = acquire_sensing_lease(rig.mesh.node(rig.c).state, rig.leases, rig.clock, rig.interest, rig.a,
                                    WideDuration::from_secs(1));
  ASSERT_TRUE(fast.ok());
  const uint64_t token = rig.L().registry.lookup(rig.lease)->token;
  rig.mesh.drop_queued();
  rig.revoke();
  const ReleaseOutcome refused = release_lease(rig.C(), rig.L(), rig.lease, fast->holder(), rig.clock.now());
  ASSERT_FALSE(refused.released());
  EXPECT_EQ(refused.refused->kind, SensingLeaseError::Kind::OrgAudienceUnauthored);
  EXPECT_EQ(rig.L().registry.lookup(rig.lease)->holder_count, 2u);
  EXPECT_EQ(rig.L().registry.counters.release_refused.load(), 1u);
  EXPECT_TRUE(rig.mesh.queued().empty());

  const RetainedRelease item{rig.lease, fast->holder(), token, rig.a};
  EXPECT_EQ(retain_refused_release(rig.C(), rig.L(), item, RetentionAdmission::Fresh, rig.clock.now()),
            RetentionOutcome::Retained);
  EXPECT_EQ(rig.L().scheduler.retry_at(), rig.clock.now() + seconds(15));
  // Not yet due; still refused when it is.
  EXPECT_TRUE(run_lease_pass(rig.C(), rig.L(), rig.clock.now()).retained.empty());
  rig.clock.advance(seconds(15));
  LeasePass pass = run_lease_pass(rig.C(), rig.L(), rig.clock.now());
  ASSERT_EQ(pass.retained.size(), 1u);
  for (const RetainedRelease& r : pass.retained) retry_retained_release(rig.C(), rig.L(), r, rig.clock.now());
  EXPECT_EQ(rig.L().scheduler.retained().size(), 1u);
  EXPECT_EQ(rig.L().counters.retained_attempts.load(), 1u);

  rig.reissue();
  rig.clock.advance(seconds(15));
  pass = run_lease_pass(rig.C(), rig.L(), rig.clock.now());
  ASSERT_EQ(pass.retained.size(), 1u);
  for (const RetainedRelease& r : pass.retained) retry_retained_release(rig.C(), rig.L(), r, rig.clock.now());
  EXPECT_EQ(rig.L().counters.retained_recovered.load(), 1u);
  EXPECT_EQ(rig.L().counters.org_demand_released.load(), 1u);
  EXPECT_TRUE(rig.L().scheduler.retained().empty());
  const auto snapshot = rig.L().registry.lookup(rig.lease);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->holder_count, 1u);
  EXPECT_EQ(snapshot->cadence, WideDuration::from_secs(2));
  // The survivors' cadence went out, under the new certificate.
  auto sent = rig.sent_to_a();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().first.form, SensingFrame::Form::ProviderOrgRegistration);
  EXPECT_EQ(sent.back().first.registration.membership.generation, 5u);
  EXPECT_EQ(sent.back().first.registration.interval, WideDuration::from_secs(2));
  fast->release();  // already gone: nothing more happens
  EXPECT_EQ(rig.L().registry.lookup(rig.lease)->holder_count, 1u);
}

// The membership is revoked between a release's evidence and its write:
// the fence refuses, nothing was written, and nothing is undone either. The
// holder stays, the installation keeps both holders, its row and its
// refresh, so the refusal can be retained and retried.
TEST(OrgLease, AReleaseRefusedAtTheFenceLeavesTheInstallationAsItWas) {
  // How often one such release reads the authority; its last read is the
  // fence of the write.
  int reads = 0;
  {
    OrgLeaseRig probe;
    SensingLeaseHold slow = probe.hold(WideDuration::from_secs(2));
    SensingLeaseHold fast = probe.hold(WideDuration::from_secs(1));
    probe.mesh.node(probe.c).port->on_org_state = [&] { ++reads; };
    fast.release();
    probe.mesh.node(probe.c).port->on_org_state = nullptr;
    ASSERT_EQ(probe.L().registry.lookup(probe.lease)->holder_count, 1u);
  }
  ASSERT_GE(reads, 2);

  OrgLeaseRig rig;
  SensingLeaseHold slow = rig.hold(WideDuration::from_secs(2));
  SensingLeaseHold fast = rig.hold(WideDuration::from_secs(1));
  const uint64_t fenced = rig.C().stats.org_authoring_refusals.load();
  int seen = 0;
  rig.mesh.node(rig.c).port->on_org_state = [&] {
    if (++seen == reads) rig.revoke();
  };
  const ReleaseOutcome refused = release_lease(rig.C(), rig.L(), rig.lease, fast.holder(), rig.clock.now());
  rig.mesh.node(rig.c).port->on_org_state = nullptr;
  ASSERT_FALSE(refused.released());
  EXPECT_EQ(refused.refused->kind, SensingLeaseError::Kind::OrgAudienceUnauthored);
  EXPECT_EQ(rig.C().stats.org_authoring_refusals.load(), fenced + 1) << "refused at the fence";
  EXPECT_EQ(rig.L().registry.counters.installation_invalidated.load(), 0u);
  ASSERT_TRUE(rig.L().registry.lookup(rig.lease).has_value());
  EXPECT_EQ(rig.L().registry.lookup(rig.lease)->holder_count, 2u);
  EXPECT_EQ(rig.L().registry.lookup(rig.lease)->cadence, WideDuration::from_secs(1));
  EXPECT_EQ(rig.C().table.find_holder(rig.key, kLeaseTableHolder)->interval, WideDuration::from_secs(1));
  EXPECT_NE(rig.L().scheduler.entry(rig.lease), nullptr);
  const RetainedRelease item{rig.lease, fast.holder(), rig.L().registry.lookup(rig.lease)->token, rig.a};
  EXPECT_EQ(retain_refused_release(rig.C(), rig.L(), item, RetentionAdmission::Fresh, rig.clock.now()),
            RetentionOutcome::Retained);
  (void)fast.detach();  // the retained item owns it now
}

// Retention keeps what it owns: a gone holder is not kept, a closed
// scheduler keeps nothing, and above the ceiling stale items are pruned
// and an owned one is kept with a warning.
TEST(OrgLease, RetentionKeepsOnlyOwnedItemsAndNeverDropsThem) {
  EXPECT_EQ(retention_delay(WideDuration{0, 1'500'000}), WideDuration::from_millis(1));
  EXPECT_EQ(retention_delay(WideDuration::from_secs(30)), WideDuration::from_secs(15));

  OrgLeaseRig rig;
  rig.L().scheduler = LeaseScheduler(LeaseScheduler::kScheduleCapacity, 2);
  SensingLeaseHold hold = rig.hold();
  const uint64_t token = rig.L().registry.lookup(rig.lease)->token;
  const RetainedRelease owned{rig.lease, hold.holder(), token, rig.a};
  RetainedRelease gone = owned;
  gone.holder = 999;
  EXPECT_EQ(retain_refused_release(rig.C(), rig.L(), gone, RetentionAdmission::Fresh, rig.clock.now()),
            RetentionOutcome::HolderGone);
  RetainedRelease stale = owned;
  stale.token = token + 7;  // an installation the registry no longer holds
  {
    std::lock_guard lock(rig.L().scheduler_mu);
    rig.L().scheduler.retain(stale, rig.clock.now());
    rig.L().scheduler.retain(owned, rig.clock.now());
  }
  // At the ceiling: the stale item is pruned, the new one fits.
  EXPECT_EQ(retain_refused_release(rig.C(), rig.L(), owned, RetentionAdmission::Fresh, rig.clock.now()),
            RetentionOutcome::Retained);
  EXPECT_EQ(rig.L().counters.retained_discarded.load(), 1u);
  EXPECT_EQ(rig.L().counters.retention_over_ceiling.load(), 0u);
  // Nothing stale left: kept all the same, counted and warned.
  EXPECT_EQ(retain_refused_release(rig.C(), rig.L(), owned, RetentionAdmission::Fresh, rig.clock.now()),
            RetentionOutcome::Retained);
  EXPECT_EQ(rig.L().counters.retention_over_ceiling.load(), 1u);
  EXPECT_EQ(rig.L().scheduler.retained().size(), 3u);

  close_lease_scheduler(rig.L());
  EXPECT_EQ(retain_refused_release(rig.C(), rig.L(), owned, RetentionAdmission::Reinstated, rig.clock.now()),
            RetentionOutcome::Closed);
  EXPECT_TRUE(rig.L().scheduler.retained().empty());
}

// An installation current authority refuses to restore is invalidated:
// no record, no retained release, no schedule is left for its key.
TEST(OrgLease, AnUnrestorableInstallationLeavesNothingBehind) {
  OrgLeaseRig rig;
  SensingLeaseHold h1 = rig.hold(WideDuration::from_secs(1));
  SensingLeaseHold h2 = rig.hold(WideDuration::from_secs(2));
  SensingLeaseHold h3 = rig.hold(WideDuration::from_secs(3));
  const LeaseSnapshot snapshot = *rig.L().registry.lookup(rig.lease);
  {
    std::lock_guard lock(rig.L().scheduler_mu);
    rig.L().scheduler.retain({rig.lease, h1.holder(), snapshot.token, rig.a}, rig.clock.now());
    rig.L().scheduler.retain({rig.lease, h2.holder(), snapshot.token, rig.a}, rig.clock.now());
  }
  std::optional<LeaseOrgMaterial> material = org_lease_material(rig.C(), rig.audience);
  ASSERT_TRUE(material.has_value());
  rig.revoke();
  std::optional<LeasePlan> plan;
  {
    std::lock_guard mutation(rig.L().mutation_mu);
    plan = restore_cadence(rig.C(), rig.L(), rig.lease, snapshot, rig.clock.now(), &*material, true);
  }
  EXPECT_FALSE(plan.has_value());
  EXPECT_FALSE(rig.L().registry.lookup(rig.lease).has_value());
  EXPECT_EQ(rig.L().registry.counters.installation_invalidated.load(), 1u);
  EXPECT_EQ(rig.L().counters.retained_discarded.load(), 2u);
  EXPECT_TRUE(rig.L().scheduler.retained().empty());
  EXPECT_EQ(rig.L().scheduler.entry(rig.lease), nullptr);
}

// A lease held for the org has its entry in the private discovery table
// (kind 1, the org, C's owner audience handle, the capability's digest)
// from its installation until its last holder leaves or it is invalidated.
TEST(OrgLease, ItsDiscoverySelectorLivesAsLongAsTheInstallation) {
  for (bool invalidate : {false, true}) {
    SCOPED_TRACE(invalidate ? "invalidated" : "released");
    OrgLeaseRig rig;
    const NodeAuthorityHandle authority = rig.org->installed_authority();
    AudienceSelector expected;
    expected.kind = 1;
    expected.scope = rig.org_id();
    expected.audience_handle = authority->audience.audience_handle;
    expected.capability_digest = org_capability_digest("rtt");
    std::optional<SensingLeaseHold> hold = rig.hold();
    EXPECT_EQ(rig.L().registry.lookup(rig.lease)->selector, expected);
    EXPECT_EQ(rig.org->discovery->entries(), 1u);
    EXPECT_TRUE(rig.org->discovery->dirty_selectors().contains(expected));
    if (invalidate) {
      std::optional<LeaseOrgMaterial> material = org_lease_material(rig.C(), rig.audience);
      rig.revoke();
      std::lock_guard mutation(rig.L().mutation_mu);
      EXPECT_FALSE(restore_cadence(rig.C(), rig.L(), rig.lease, *rig.L().registry.lookup(rig.lease), rig.clock.now(),
                                   &*material, true)
                       .has_value());
    } else {
      hold.reset();
    }
    EXPECT_EQ(rig.org->discovery->entries(), 0u);
  }
}

// A retained batch of 70 yields to the runtime after items 32 and 64.
TEST(OrgLease, ALongRetryBatchYieldsEveryThirtyTwoItems) {
  auto rt = testing::make_runtime(1);
  OrgLeaseRig rig;
  std::vector<RetainedRelease> batch(70, RetainedRelease{rig.lease, 12345, 1, rig.a});
  std::vector<uint64_t> yielded_after;
  auto run = retry_retained_batch(rig.C(), rig.L(), batch, rig.clock,
                                  [&] { yielded_after.push_back(rig.L().counters.retained_attempts.load()); });
  ASSERT_TRUE(rt->block_on(std::move(run)).ok());
  EXPECT_EQ(yielded_after, (std::vector<uint64_t>{32, 64}));
  EXPECT_EQ(rig.L().counters.retained_attempts.load(), 70u);
}


// Org demands dropped while C's membership is revoked and re-issued over and
// over: each release re-authors the cadence of the one holder kept
// throughout, so a revoked moment refuses it and it is retained. Lease
// passes retry the retained releases while A's attestations and the
// maintenance run on C. Once the authority is current again every retained
// release goes through and nothing is left behind.
TEST(LeaseConcurrency, RetainedOrgReleasesRaceTheRetriesIntakeAndMaintenance) {
  OrgLeaseRig rig;
  std::optional<SensingLeaseHold> kept = rig.hold(WideDuration::from_secs(3));
  constexpr int kRounds = 200;
  const std::vector<Bytes> attestations = rig.signed_attestations(kRounds);
  std::shared_ptr<SensingState> c = rig.mesh.node(rig.c).state;
  std::shared_ptr<LeaseState> l = rig.leases;
  std::atomic<bool> go{false};
  std::atomic<bool> demands_done{false};
  auto wait_go = [&] {
    while (!go.load()) std::this_thread::yield();
  };
  const Instant t0 = rig.clock.now();
  Instant last_pass = t0;  // the pass thread's; read once it ended
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    wait_go();
    // Each demand lives one round, so it is taken and dropped under
    // different authority.
    std::unique_ptr<OrgSensingDemand> previous;
    for (int i = 0; i < kRounds; ++i) {
      auto demand = std::make_unique<OrgSensingDemand>();
      auto hold = acquire_sensing_lease(c, l, rig.clock, rig.interest, rig.a,
                                        WideDuration::from_millis(static_cast<uint64_t>(500 + 500 * (i % 2))));
      if (hold.ok()) {
        const std::optional<LeaseSnapshot> lease = l->registry.lookup(hold->key());
        const uint64_t token = lease ? lease->token : 0;
        demand->add(hold->key().interest_digest, DemandLease{hold->key(), hold->detach(), rig.a, token}, c, l,
                    rig.clock);
      }
      previous = std::move(demand);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    previous.reset();
    demands_done.store(true);
  });
  threads.emplace_back([&] {
    wait_go();
    // Each pass is 15 s after the last: every retained release is due.
    for (int i = 0; !demands_done.load() || i < kRounds; ++i) {
      last_pass = t0 + seconds(15) * i;
      const LeasePass pass = run_lease_pass(*c, *l, last_pass);
      for (const RetainedRelease& r : pass.retained) retry_retained_release(*c, *l, r, last_pass);
    }
  });
  threads.emplace_back([&] {
    wait_go();
    uint32_t generation = 3;
    while (!demands_done.load() && generation < 3 + 2 * kRounds) {
      rig.revoke_above(generation);
      std::this_thread::sleep_for(std::chrono::microseconds(250));
      generation += 2;
      rig.reissue(generation);
      std::this_thread::sleep_for(std::chrono::microseconds(250));
    }
  });
  threads.emplace_back([&] {
    wait_go();
    rig.intake_with_maintenance(attestations);
  });
  go.store(true);
  for (auto& t : threads) t.join();

  // The authority is current: the retained releases go through at their
  // next retries, and only the kept holder is left.
  Instant now = last_pass;
  for (int i = 0; i < 4 && !l->scheduler.retained().empty(); ++i) {
    now += seconds(15);
    const LeasePass pass = run_lease_pass(*c, *l, now);
    for (const RetainedRelease& r : pass.retained) retry_retained_release(*c, *l, r, now);
  }
  EXPECT_TRUE(l->scheduler.retained().empty());
  // A cadence restored under a membership revoked meanwhile invalidates the
  // installation, kept holder and all; otherwise the kept holder is alone.
  if (const std::optional<LeaseSnapshot> left = l->registry.lookup(rig.lease)) {
    EXPECT_EQ(left->holder_count, 1u);
    EXPECT_EQ(left->cadence, WideDuration::from_secs(3));
  }
  RecordProperty("releases_refused", std::to_string(l->registry.counters.release_refused.load()));
  RecordProperty("retained_recovered", std::to_string(l->counters.retained_recovered.load()));
  kept.reset();
  EXPECT_EQ(l->registry.size(), 0u);
  EXPECT_FALSE(c->table.find_holder(rig.key, kLeaseTableHolder).has_value());
  (void)run_lease_pass(*c, *l, now + std::chrono::hours(1));
  EXPECT_EQ(l->scheduler.size(), 0u);
}

}  // namespace
}  // namespace lease_task_test
}  // namespace zev
