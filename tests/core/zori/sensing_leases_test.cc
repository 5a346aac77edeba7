// A consumer node holding a lease on a provider node over a real session.
#include "core/zori/sensing_leases.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/sensing/sensing_state.h"
#include "core/zori/node.h"
#include "core/zori/session_tables.h"
#include "platform/runtime.h"
#include "support/runtime_support.h"
#include "sensing_org_support.h"
#include "zori_test_support.h"

namespace zev {
namespace sensing_leases_test {
namespace {

using zori_test::build_node;
using zori_test::loopback_config;
using zori_test::make_runtime;

// C holds a lease on A's "rtt" through its node (A's owner root is C's
// identity): the lease installs C's registration on A, A's samples reach the
// lease's holder, and dropping the hold ends A's stream. Shutdown closes the
// lease state and ends its task.
TEST(SensingLeases, AConsumerNodeHoldsALeaseOnAProviderNode) {
  auto rt = make_runtime();
  zori_test::RttProviderAndConsumer nodes = zori_test::start_rtt_provider_and_consumer(*rt);
  ASSERT_TRUE(nodes.a && nodes.c);
  std::shared_ptr<ZoriNode> a = nodes.a, c = nodes.c;
  const SensingInterest& interest = nodes.interest;
  auto sa = a->sensing();
  auto sc = c->sensing();
  const SensingKey key{"rtt", interest.digest(), a->node_id()};
  auto hold = hold_sensing_lease(*c, interest, a->node_id(), WideDuration::from_secs(1));
  ASSERT_TRUE(hold.ok()) << hold.error().message();
  EXPECT_TRUE(testing::eventually([&] {
    std::lock_guard delivery(sc->delivery_mu);
    const SensingContinuity* cont = sc->delivery.local_continuity().get(key);
    return cont != nullptr && cont->state == ContinuityState::Live;
  }));
  std::shared_ptr<LeaseState> leases = lease_state_for_node(c->instance());
  {
    std::lock_guard lock(leases->scheduler_mu);
    EXPECT_TRUE(leases->task.has_value()) << "the first schedule started the lease task";
  }

  hold->release();
  EXPECT_TRUE(testing::eventually([&] {
    std::lock_guard streams(sa->streams_mu);
    return sa->streams->live_count() == 0;
  }));
  auto plain = build_node(*rt, loopback_config());
  ASSERT_TRUE(plain);
  EXPECT_EQ(hold_sensing_lease(*plain, interest, a->node_id(), WideDuration::from_secs(1)).error().message(),
            "sensing coalescing is disabled on this node");
  zori_test::shutdown_node(*rt, a);
  zori_test::shutdown_node(*rt, c);
  zori_test::shutdown_node(*rt, plain);
  std::lock_guard lock(leases->scheduler_mu);
  EXPECT_TRUE(leases->scheduler.closed());
  EXPECT_FALSE(leases->task.has_value());
}

}  // namespace
}  // namespace sensing_leases_test
}  // namespace zev
