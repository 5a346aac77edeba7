#include "core/sensing/lease_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/sensing/attestation_intake.h"
#include "core/sensing/attestation_signing.h"
#include "core/sensing/lease_admission.h"
#include "core/sensing/sensing_frame.h"
#include "core/sensing/sensing_state.h"
#include "core/sensing/sensing_upkeep.h"
#include "platform/runtime.h"
#include "platform/shutdown_signal.h"
#include "support/runtime_support.h"
#include "tests/core/sensing/sensing_mesh_support.h"

namespace zev {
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
  const EntityKeypair& a_keys = *rig.mesh.node(rig.a).keypair;
  std::vector<Bytes> attestations;
  for (uint64_t seq = 0; seq < kRounds; ++seq) {
    SensingAttestation x;
    x.interest_digest = rig.key.interest_digest;
    x.origin = rig.a;
    x.incarnation = 5;
    x.capability = rig.key.capability;
    x.cadence = WideDuration::from_millis(3);
    x.seq = seq;
    x.floor = WideDuration::from_millis(50);
    x.root = rig.root;
    attestations.push_back(*sign_attestation(a_keys, x)->encode());
  }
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
    for (int i = 0; i < kRounds; ++i) {
      const ByteSpan event(attestations[static_cast<size_t>(i)]);
      on_sensing_attestation_payload(*c, rig.a, kSensingLiveStream, std::span(&event, 1), rig.clock.now());
      sensing_maintenance(*c, rig.clock.now());
    }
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
}  // namespace zev
