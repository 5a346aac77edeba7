#include "core/sensing/org_sensing_demand.h"

#include <gtest/gtest.h>

#include "core/org/node_org_state.h"
#include "core/org/org_support.h"
#include "core/sensing/lease_admission.h"
#include "core/sensing/lease_task.h"
#include "core/sensing/sensing_frame.h"
#include "core/sensing/sensing_state.h"
#include "tests/core/sensing/sensing_mesh_support.h"

namespace zev {
namespace org_sensing_demand_test {
namespace {

// C holds, for its org (org 1), leases on provider A's "rtt" and "load",
// three holders each at 1, 2 and 3 s, all owned by one demand.
struct DemandRig {
  testing::SensingMesh mesh;
  ManualClock clock;
  NodeId a = 0, c = 0;
  std::shared_ptr<NodeOrgState> org;
  std::shared_ptr<LeaseState> leases = std::make_shared<LeaseState>();
  std::unique_ptr<OrgSensingDemand> demand = std::make_unique<OrgSensingDemand>();
  std::vector<LeaseKey> keys;

  DemandRig() {
    ByteArray<32> seed{};
    seed.fill(0xA1);
    const ByteArray<32> root = EntityKeypair::from_secret(seed).entity_id().bytes;
    a = mesh.add(0xA1, root, ProviderSettings{WideDuration::from_millis(50), 77}).id();
    c = mesh.add(0xC3, root).id();
    mesh.pin_all();
    org = testing::give_org_authority(mesh.node(c), 1);
  }
  SensingState& C() { return *mesh.node(c).state; }
  void fill() {
    const ByteArray<32> audience = org_audience(testing::org_key(1).org_id()).bytes;
    for (const char* capability : {"rtt", "load"}) {
      const SensingInterest interest = testing::mesh_interest(capability, a, audience);
      for (int secs : {1, 2, 3}) {
        auto hold = acquire_sensing_lease(mesh.node(c).state, leases, clock, interest, a,
                                          WideDuration::from_secs(secs));
        ASSERT_TRUE(hold.ok()) << hold.error().message();
        const LeaseKey key = hold->key();
        const uint64_t token = leases->registry.lookup(key)->token;
        demand->add(key.interest_digest, DemandLease{key, hold->detach(), a, token}, mesh.node(c).state, leases,
                    clock);
        if (keys.empty() || keys.back() != key) keys.push_back(key);
      }
    }
    mesh.drop_queued();
  }
  void revoke() {
    testing::raise_floor(*org->installed_store(), testing::org_key(1).org_id(), mesh.node(c).keypair->entity_id(),
                         4);
  }
};

TEST(OrgSensingDemand, AnEmptyDemandReleasesNothing) {
  DemandRig rig;
  rig.demand.reset();
  EXPECT_EQ(rig.leases->counters.org_demand_released.load(), 0u);
  EXPECT_TRUE(rig.mesh.queued().empty());
}

// Dropped with current authority, every lease goes: one ordered Release per
// lease once its last holder leaves, and no schedule is left.
TEST(OrgSensingDemand, DroppingTheDemandReleasesEveryLeaseInOrder) {
  DemandRig rig;
  rig.fill();
  ASSERT_EQ(rig.demand->entry_count(), 2u);
  rig.demand.reset();
  EXPECT_EQ(rig.leases->counters.org_demand_released.load(), 6u);
  EXPECT_EQ(rig.leases->registry.size(), 0u);
  EXPECT_EQ(rig.leases->scheduler.size(), 0u);
  const auto sent = testing::frames_to(rig.mesh.queued(), rig.a, subprotocol::kSensingRegistration);
  std::vector<SensingFrame::Form> forms;
  for (const auto& f : sent) {
    EXPECT_TRUE(f.ordered);
    forms.push_back(SensingFrame::decode(f.payload)->form);
  }
  // In each entry the survivors' cadence is re-authored as the 1 s and then
  // the 2 s holder leave; the 3 s holder's leaving retires the row.
  using F = SensingFrame::Form;
  EXPECT_EQ(forms, (std::vector<F>{F::ProviderOrgRegistration, F::ProviderOrgRegistration, F::Release,
                                   F::ProviderOrgRegistration, F::ProviderOrgRegistration, F::Release}));
}

// With C's membership revoked, the 1 s holder of each entry cannot leave
// (the survivors' cadence would need authority): retained, once per entry;
// the others are released. At teardown the refused ones are Closed.
TEST(OrgSensingDemand, RefusedReleasesAreRetainedOrClosedAndTheRestGoOn) {
  for (bool teardown : {false, true}) {
    SCOPED_TRACE(teardown ? "teardown" : "running");
    DemandRig rig;
    rig.fill();
    rig.revoke();
    if (teardown) close_lease_scheduler(*rig.leases);
    rig.demand.reset();
    LeaseCounters& n = rig.leases->counters;
    EXPECT_EQ(n.org_demand_released.load(), 4u);
    EXPECT_EQ(n.org_demand_retained.load(), teardown ? 0u : 2u);
    EXPECT_EQ(n.retained_dropped_closed.load(), teardown ? 2u : 0u);
    const auto& retained = rig.leases->scheduler.retained();
    ASSERT_EQ(retained.size(), teardown ? 0u : 2u);
    if (!teardown) {
      EXPECT_EQ(retained[0].key, rig.keys[0] < rig.keys[1] ? rig.keys[0] : rig.keys[1]);
      EXPECT_EQ(rig.leases->registry.lookup(rig.keys[0])->holder_count, 1u);
    }
    EXPECT_TRUE(rig.mesh.queued().empty());
  }
}

}  // namespace
}  // namespace org_sensing_demand_test
}  // namespace zev
