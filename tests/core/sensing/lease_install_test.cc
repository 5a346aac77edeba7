/*
 * Drives install_lease directly, below the admission layer, and checks what it writes to the
 * sensing table, which frames it queues and which releases it plans. Each test builds an
 * InstallRig, in which C installs leases on A or on itself, and passes the time by hand through
 * the rig's now. A successful registration renews the one lease holder in the row,
 * kLeaseTableHolder, and a withdrawal returns a plan that send_lease_plan turns into frames. A
 * refusal carries a partitioned flag, which is set when the provider's own origin refused after
 * the row was written and clear when the refusal came earlier.
 */
#include "core/sensing/lease_install.h"

#include <gtest/gtest.h>

#include "core/sensing/lease_state.h"
#include "core/sensing/sensing_frame.h"
#include "core/sensing/sensing_state.h"
#include "tests/core/sensing/sensing_mesh_support.h"

namespace zev {
namespace lease_install_test {
namespace {

using std::chrono::milliseconds;

// Consumer C and provider A, everyone's owner root A's identity; C also
// provides, so its own origin refuses what A's cannot.
struct InstallRig {
  testing::SensingMesh mesh;
  ByteArray<32> root{};
  NodeId a = 0, c = 0;
  std::shared_ptr<const SensingInterest> interest;
  LeaseState leases;
  Instant now = Instant{} + std::chrono::hours(5);

  // C's floor is a parameter because C acts as its own provider in some tests. The default of 50
  // ms is below every cadence they register, while 2 s makes a 1 s request fail.
  explicit InstallRig(WideDuration c_floor = WideDuration::from_millis(50)) {
    ByteArray<32> seed{};
    seed.fill(0xA1);
    root = EntityKeypair::from_secret(seed).entity_id().bytes;
    a = mesh.add(0xA1, root, ProviderSettings{WideDuration::from_millis(50), 77}).id();
    c = mesh.add(0xC3, root, ProviderSettings{c_floor, 88}).id();
    mesh.pin_all();
    interest = std::make_shared<const SensingInterest>(testing::mesh_interest("rtt", a, root));
  }
  SensingState& C() { return *mesh.node(c).state; }
  SensingState& A() { return *mesh.node(a).state; }
  Result<LeasePlan, LeaseRefusal> reg(NodeId provider, WideDuration cadence,
                                      std::shared_ptr<const SensingInterest> i = nullptr) {
    // A null interest stands for the rig's shared one. The time passed is the rig's now, so a test
    // moves it before calling to make a later install.
    return install_lease(C(), leases, true, provider, LeaseChange::reg(i ? i : interest, cadence), now);
  }
  // Reads the queue without clearing it, so counts add up across calls until the mesh is flushed
  // or its queue dropped.
  std::vector<testing::SentFrame> sent_to(NodeId dest) {
    return testing::frames_to(mesh.queued(), dest, subprotocol::kSensingRegistration);
  }
};

TEST(InstallLease, RefusalsComeInOrderAndChangeNothing) {
  const WideDuration ttl = WideDuration::from_secs(30);
  struct Case {
    const char* name;
    std::function<void(SensingSettings&)> adjust;
    WideDuration cadence;
    bool other_audience;
    std::string message;
  };
  const Case cases[] = {
      {"switch off", [](SensingSettings& s) { s.enabled = false; }, WideDuration::from_secs(1), false,
       "sensing coalescing is disabled on this node"},
      {"one nanosecond over the ttl", nullptr, WideDuration{30, 1}, false,
       "sample interval 30.000000001s out of bounds (0 < D <= 30s)"},
      {"zero", nullptr, WideDuration{}, false, "sample interval 0ns out of bounds (0 < D <= 30s)"},
      {"zero ttl", [](SensingSettings& s) { s.soft_state_ttl = {}; }, WideDuration::from_millis(250), false,
       "sample interval 250ms out of bounds (0 < D <= 0ns)"},
      {"another audience", nullptr, WideDuration::from_secs(1), true,
       "sensing scope validation refused: interest audience does not match the session-proven root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallRig rig;
    // The settings are changed on a copy and a new SensingState is built from it, on the node's
    // own keypair and port. This must happen before the install, since the new state starts with
    // an empty table.
    if (c.adjust) {
      SensingSettings s = rig.C().settings();
      c.adjust(s);
      rig.mesh.node(rig.c).state = std::make_shared<SensingState>(s, rig.mesh.node(rig.c).keypair,
                                                                  rig.mesh.node(rig.c).port, std::nullopt);
    }
    // The rig's interest is shared and const, so each case works on its own copy and only the
    // audience case changes it.
    auto i = std::make_shared<SensingInterest>(*rig.interest);
    if (c.other_audience) i->audience.fill(0x77);
    auto out = rig.reg(rig.a, c.cadence, i);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().error.message(), c.message);
    EXPECT_FALSE(out.error().partitioned);
    // No row and no frame: these checks run before install_lease writes anything, which is why the
    // refusal is not partitioned and the caller has nothing to undo.
    EXPECT_EQ(rig.C().table.row_count(), 0u);
    EXPECT_TRUE(rig.mesh.queued().empty());
  }
  InstallRig rig;
  // A cadence equal to the 30 s ttl is still accepted; the case above with one nanosecond more is
  // not.
  auto at_ttl = rig.reg(rig.a, ttl);
  ASSERT_TRUE(at_ttl.ok()) << at_ttl.error().error.message();
  EXPECT_EQ(rig.sent_to(rig.a).size(), 1u);
  EXPECT_EQ(rig.C().stats.scope_refusals.load(), 0u);
}

TEST(InstallLease, RegistrationsToOneProviderAreSpacedAndRenewTheRow) {
  InstallRig rig;
  const SensingKey key = testing::mesh_key(*rig.interest, rig.a);
  ASSERT_TRUE(rig.reg(rig.a, WideDuration::from_secs(1)).ok());
  rig.now += milliseconds(60);
  ASSERT_TRUE(rig.reg(rig.a, WideDuration::from_secs(1)).ok());
  auto frames = rig.sent_to(rig.a);
  ASSERT_EQ(frames.size(), 1u) << "two installs within 100 ms send one frame";
  auto decoded = SensingFrame::decode(frames[0].payload);
  ASSERT_TRUE(decoded.ok());
  // The lease holder was renewed all the same.
  EXPECT_EQ(rig.C().table.find_holder(key, kLeaseTableHolder)->expires_at, rig.now + std::chrono::seconds(30));
  // This is 100 ms after the first frame but only 40 ms after the second install. The frame that
  // now goes out shows that the spacing counts from the last frame sent, and that an install which
  // sent nothing does not push it back.
  rig.now += milliseconds(40);
  ASSERT_TRUE(rig.reg(rig.a, WideDuration::from_secs(1)).ok());
  EXPECT_EQ(rig.sent_to(rig.a).size(), 2u);

  // The provider takes it: a row held by C and a live stream.
  rig.mesh.flush(rig.now);
  EXPECT_TRUE(rig.A().table.find_holder(key, HolderId::peer(rig.c)).has_value());
  EXPECT_EQ(rig.A().streams->live_count(), 1u);
  // C's lease holder gets the samples: it has a delivery record and a
  // continuity record at its cadence.
  EXPECT_NE(rig.C().delivery.holder_delivery_record(key, kLeaseTableHolder), nullptr);
  ASSERT_NE(rig.C().delivery.local_continuity().get(key), nullptr);
}

TEST(InstallLease, WithdrawingTheLastHolderPlansOneRelease) {
  InstallRig rig;
  const SensingKey key = testing::mesh_key(*rig.interest, rig.a);
  ASSERT_TRUE(rig.reg(rig.a, WideDuration::from_secs(1)).ok());
  // A watcher of the same key keeps the row: no release yet.
  const HolderId watcher = HolderId::local(HolderKind::LocalWatcher, 3);
  ASSERT_TRUE(rig.C().table.upsert_holder(key, watcher, WideDuration::from_secs(2), WideDuration::from_secs(5),
                                          rig.root, rig.now).ok());
  // Takes the lease holder out while the watcher is still live. The row's cadence then loosens
  // from 1 s to the watcher's 2 s.
  auto kept = install_lease(rig.C(), rig.leases, true, rig.a, LeaseChange::withdraw(rig.interest), rig.now);
  ASSERT_TRUE(kept.ok());
  EXPECT_TRUE(kept->releases.empty());
  EXPECT_EQ(rig.C().table.interest(key)->cadence, WideDuration::from_secs(2));

  ASSERT_TRUE(rig.reg(rig.a, WideDuration::from_secs(1)).ok());
  // The watcher was written with a 5 s ttl and never renewed, so at 6 s it no longer counts as
  // live, although its entry stays in the table. The lease holder, renewed with 30 s, is the last
  // live one and its withdrawal has to plan the release.
  rig.now += std::chrono::seconds(6);  // the watcher lapsed
  auto out = install_lease(rig.C(), rig.leases, true, rig.a, LeaseChange::withdraw(rig.interest), rig.now);
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->releases.size(), 1u);
  EXPECT_EQ(out->releases[0], (PlannedRelease{key.interest_digest, rig.a}));
  EXPECT_FALSE(rig.C().table.find_holder(key, kLeaseTableHolder).has_value());
  EXPECT_FALSE(rig.C().table.live_cadence(key, rig.now).has_value()) << "the lapsed watcher goes at the next sweep";
  EXPECT_EQ(rig.C().delivery.holder_delivery_record(key, kLeaseTableHolder), nullptr);
  // Clears the earlier registrations, so that the single frame counted next comes from
  // send_lease_plan.
  rig.mesh.drop_queued();
  send_lease_plan(rig.C(), *out);
  ASSERT_EQ(rig.sent_to(rig.a).size(), 1u);
  auto release = SensingFrame::decode(rig.sent_to(rig.a)[0].payload);
  ASSERT_TRUE(release.ok());
  EXPECT_EQ(release->form, SensingFrame::Form::Release);

  // Unaddressed, unchanged or with the switch off: nothing.
  EXPECT_TRUE(install_lease(rig.C(), rig.leases, false, rig.a, LeaseChange::withdraw(rig.interest), rig.now)->releases.empty());
  EXPECT_TRUE(install_lease(rig.C(), rig.leases, true, rig.a, LeaseChange::unchanged(), rig.now)->releases.empty());
}

// This node is the provider: its origin refuses at capacity or below its
// floor, after the row was already written, so the caller must reinstate.
TEST(InstallLease, AnOwnOriginsRefusalsArePartitioned) {
  {
    InstallRig rig;
    for (uint32_t n = 0; n < OriginStreamTable::kMaxLiveStreams; ++n) {
      SensingInterest other = *rig.interest;
      // A different constraint value makes each interest distinct, so each one takes a stream slot
      // of its own. Reusing one interest would not fill the table.
      other.constraints.entries["n"] = std::to_string(n);
      ASSERT_EQ(rig.C().streams->admit(other, WideDuration::from_secs(1), rig.now).kind,
                StreamAdmission::Kind::Admitted);
    }
    // The provider is C itself, so the install goes to C's own origin, where no stream slot is
    // left.
    auto out = rig.reg(rig.c, WideDuration::from_secs(1));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().error.message(), "origin at live-stream capacity \u2014 registration rolled back");
    EXPECT_TRUE(out.error().partitioned);
    // The lease holder was the row's only one, so taking it out again removes the whole row.
    EXPECT_EQ(rig.C().table.interest(testing::mesh_key(*rig.interest, rig.c)), nullptr) << "the holder went again";
    EXPECT_EQ(rig.C().stats.capacity_rollbacks.load(), 1u);
  }
  {
    InstallRig rig(WideDuration::from_secs(2));
    const SensingKey key = testing::mesh_key(*rig.interest, rig.c);
    // A peer asking for 1 s already holds the row; the floor evicts it too.
    ASSERT_TRUE(rig.C().table.upsert_holder(key, HolderId::peer(rig.a), WideDuration::from_secs(1),
                                            WideDuration::from_secs(30), rig.root, rig.now).ok());
    // The 1 s cadence is below the 2 s floor given to the rig. The peer's holder was written
    // straight into the table, so C's origin has no stream for it and the live count stays at 0.
    auto out = rig.reg(rig.c, WideDuration::from_secs(1));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().error.message(),
              "sensing registration refused against cached floor (min 2s) \u2014 lease acquisition rolled back");
    EXPECT_TRUE(out.error().partitioned);
    EXPECT_EQ(rig.C().stats.floor_refusals.load(), 1u);
    EXPECT_EQ(rig.C().streams->live_count(), 0u);
    // At the floor it is accepted, and the stream runs.
    ASSERT_TRUE(rig.reg(rig.c, WideDuration::from_secs(2)).ok());
    EXPECT_EQ(rig.C().streams->live_count(), 1u);
    EXPECT_TRUE(rig.mesh.queued().empty()) << "an own provider is not sent a registration";
  }
}

TEST(InstallLease, AFullInterestTableOrACachedFloorRefusesUnpartitioned) {
  InstallRig rig;
  const SensingKey key = testing::mesh_key(*rig.interest, rig.a);
  // A watcher asking for 10 s keeps the row, and the floor with it.
  ASSERT_TRUE(rig.C().table.upsert_holder(key, HolderId::local(HolderKind::LocalWatcher, 2),
                                          WideDuration::from_secs(10), WideDuration::from_secs(30), rig.root,
                                          rig.now).ok());
  // The cached floor of 5 s lies between the two requests: the watcher's 10 s satisfies it and
  // stays, while the 1 s registration below is refused from the cache.
  rig.C().table.apply_floor(key, WideDuration::from_secs(5), rig.now);
  auto floor = rig.reg(rig.a, WideDuration::from_secs(1));
  ASSERT_FALSE(floor.ok());
  EXPECT_EQ(floor.error().error, SensingLeaseError::cached_floor(WideDuration::from_secs(5)));
  EXPECT_FALSE(floor.error().partitioned);

  SensingSettings s = rig.C().settings();
  s.max_interests_per_peer = 1;
  // The new state drops the old table, and the cached floor with it. Otherwise the 1 s
  // registration below would be refused for the floor and never reach the table bound.
  rig.mesh.node(rig.c).state =
      std::make_shared<SensingState>(s, rig.mesh.node(rig.c).keypair, rig.mesh.node(rig.c).port, std::nullopt);
  ASSERT_TRUE(rig.reg(rig.a, WideDuration::from_secs(1)).ok());
  SensingInterest other = *rig.interest;
  // Another capability gives another key, which needs a second row where just one is allowed. The
  // same interest would merely renew its row.
  other.capability = "load";
  auto full = rig.reg(rig.a, WideDuration::from_secs(1), std::make_shared<const SensingInterest>(other));
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().error.message(),
            "sensing interest table at max_interests_per_peer \u2014 lease acquisition rolled back");
}

}  // namespace
}  // namespace lease_install_test
}  // namespace zev
