/*
 * Checks how holders join and leave a sensing lease, by reading the lease registry, the refresh
 * schedule and the registration frames queued for provider A. Both tests run on an AdmissionRig:
 * consumer C asks for A's capability through acquire_sensing_lease, and the returned hold takes
 * its holder out again when released or overwritten. Queued frames pile up until sent_intervals or
 * drop_queued clears them, so a check on frames covers the steps since the last clearing. Time
 * stands still unless a test advances the manual clock.
 */
#include "core/sensing/lease_admission.h"

#include <gtest/gtest.h>

#include "core/sensing/lease_state.h"
#include "core/sensing/sensing_frame.h"
#include "core/sensing/sensing_state.h"
#include "tests/core/sensing/sensing_mesh_support.h"

namespace zev {
namespace lease_admission_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct AdmissionRig {
  testing::SensingMesh mesh;
  ManualClock clock;
  ByteArray<32> root{};
  NodeId a = 0, c = 0;
  std::shared_ptr<LeaseState> leases = std::make_shared<LeaseState>();

  AdmissionRig() {
    ByteArray<32> seed{};
    seed.fill(0xA1);
    // The root is the entity id of the keypair whose secret is 32 bytes of 0xA1. Both nodes are
    // added with it and interest() names it as the audience, so the three have to stay in step.
    root = EntityKeypair::from_secret(seed).entity_id().bytes;
    a = mesh.add(0xA1, root, ProviderSettings{WideDuration::from_millis(50), 77}).id();
    c = mesh.add(0xC3, root).id();
    mesh.pin_all();
  }
  const std::shared_ptr<SensingState>& C() { return mesh.node(c).state; }
  SensingInterest interest(const std::string& capability = "rtt") {
    return testing::mesh_interest(capability, a, root);
  }
  Result<SensingLeaseHold, SensingLeaseError> hold(const SensingInterest& i, WideDuration interval) {
    return acquire_sensing_lease(C(), leases, clock, i, a, interval);
  }
  // The intervals of the registrations sent to A since the last call.
  std::vector<WideDuration> sent_intervals() {
    std::vector<WideDuration> out;
    for (const auto& f : testing::frames_to(mesh.queued(), a, subprotocol::kSensingRegistration)) {
      auto d = SensingFrame::decode(f.payload);
      // Frames that fail to decode or are not registrations, such as a release, are skipped. An
      // empty result therefore means no registration went out, not that the queue was empty.
      if (d.ok() && d->is_registration()) out.push_back(d->registration.interval);
    }
    // Without this the next call would report the same registrations again.
    mesh.drop_queued();
    return out;
  }
};

// Holders share one lease: the first installs it and arms its refresh, a
// looser one joins silently, a tighter one re-authors it, and leaving
// re-authors only when the cadence loosens.
TEST(LeaseAdmission, HoldersShareOneLeaseAtTheirSmallestInterval) {
  AdmissionRig rig;
  const SensingInterest i = rig.interest();
  auto first = rig.hold(i, WideDuration::from_secs(2));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(rig.sent_intervals(), std::vector<WideDuration>{WideDuration::from_secs(2)});
  const LeaseKey key = first->key();
  EXPECT_EQ(key, LeaseKey::of_provider(rig.a, rig.root, i.digest()));
  const ScheduleEntry* e = rig.leases->scheduler.entry(key);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->refresh_interval, WideDuration::from_secs(10)) << "a third of the 30 s ttl";

  auto looser = rig.hold(i, WideDuration::from_secs(5));
  ASSERT_TRUE(looser.ok());
  EXPECT_TRUE(rig.sent_intervals().empty());
  // Steps past the 100 ms spacing that the install tests pin for registrations to one provider, so
  // the spacing cannot hold back the frame expected next.
  rig.clock.advance(milliseconds(200));
  auto tighter = rig.hold(i, WideDuration::from_secs(1));
  ASSERT_TRUE(tighter.ok());
  EXPECT_EQ(rig.sent_intervals(), std::vector<WideDuration>{WideDuration::from_secs(1)});
  EXPECT_NE(first->holder(), looser->holder());
  EXPECT_NE(looser->holder(), tighter->holder());
  const auto snapshot = rig.leases->registry.lookup(key);
  EXPECT_EQ(snapshot->holder_count, 3u);
  EXPECT_EQ(snapshot->cadence, WideDuration::from_secs(1));
  EXPECT_EQ(rig.leases->scheduler.size(), 1u) << "one schedule per lease";

  rig.clock.advance(milliseconds(200));
  looser->release();
  EXPECT_TRUE(rig.sent_intervals().empty()) << "the cadence did not change";
  rig.clock.advance(milliseconds(200));
  // The 5 s holder has already left, so this leaves the 2 s holder alone and the smallest interval
  // rises from 1 s to 2 s.
  tighter->release();
  EXPECT_EQ(rig.sent_intervals(), std::vector<WideDuration>{WideDuration::from_secs(2)});
  tighter->release();  // twice is nothing
  EXPECT_EQ(rig.leases->registry.lookup(key)->holder_count, 1u);
  *first = SensingLeaseHold{};  // dropped by assignment
  EXPECT_FALSE(rig.leases->registry.lookup(key).has_value());
}

TEST(LeaseAdmission, BoundsRefuseWithNothingAcquired) {
  struct Case {
    const char* name;
    LeaseLimits limits;
    std::string message;
  };
  // Each row sets the bound under test to 1 and leaves the others roomy. The incumbent uses that
  // bound up, and the second hold can fail on nothing else.
  const Case cases[] = {
      {"distinct leases", {1, 8, 100}, "node at its distinct sensing-interest lease bound \u2014 nothing acquired"},
      {"live holders", {8, 1, 100}, "sensing interest at its live-holder bound \u2014 nothing acquired"},
      {"holder ids", {8, 8, 1},
       "sensing lease holder-identity space exhausted \u2014 nothing acquired; incumbent leases are unaffected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdmissionRig rig;
    rig.leases->limits = c.limits;
    auto incumbent = rig.hold(rig.interest("rtt"), WideDuration::from_secs(1));
    ASSERT_TRUE(incumbent.ok());
    // Clears the incumbent's own registration, so the empty queue checked below speaks for the
    // refused hold alone.
    rig.mesh.drop_queued();
    // A second lease for the distinct bound, a second holder otherwise.
    const SensingInterest next = rig.interest(c.limits.distinct_leases == 1 ? "load" : "rtt");
    // At 500 ms this hold is tighter than the incumbent's 1 s, so a half-finished join would show
    // up as a changed cadence or a new frame.
    auto refused = rig.hold(next, WideDuration::from_millis(500));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), c.message);
    EXPECT_EQ(rig.leases->registry.size(), 1u);
    EXPECT_EQ(rig.leases->registry.lookup(incumbent->key())->holder_count, 1u);
    EXPECT_EQ(rig.leases->registry.lookup(incumbent->key())->cadence, WideDuration::from_secs(1));
    EXPECT_TRUE(rig.mesh.queued().empty());
  }
  // Out of bounds before anything is looked at.
  AdmissionRig rig;
  // The interval is 30 s plus one nanosecond, the smallest step over the inclusive upper bound.
  EXPECT_EQ(rig.hold(rig.interest(), WideDuration{30, 1}).error().message(),
            "sample interval 30.000000001s out of bounds (0 < D <= 30s)");
  EXPECT_EQ(rig.leases->registry.size(), 0u);
}

}  // namespace
}  // namespace lease_admission_test
}  // namespace zev
