// A consumer node holding a lease on a provider node over a real session.
#include "core/zori/sensing_leases.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/sensing/sensing_state.h"
#include "core/zori/node.h"
#include "core/zori/session_tables.h"
#include "platform/runtime.h"
#include "support/runtime_support.h"
#include "zori_test_support.h"

namespace zev {
namespace {

using zori_test::build_node;
using zori_test::loopback_config;
using zori_test::make_runtime;
using zori_test::sensing_node_config;
using zori_test::start_node;

class SevenMsSource final : public SensingSource {
 public:
  std::optional<SensingOutcome> sample(const SensingRequest&) override {
    return SensingOutcome::sampled(WideDuration::from_millis(7));
  }
};

// C holds a lease on A's "rtt" through its node (A's owner root is C's
// identity): the lease installs C's registration on A, A's samples reach the
// lease's holder, and dropping the hold ends A's stream. Shutdown closes the
// lease state and ends its task.
TEST(SensingLeases, AConsumerNodeHoldsALeaseOnAProviderNode) {
  auto rt = make_runtime();
  auto c = build_node(*rt, sensing_node_config(std::nullopt, false));
  ASSERT_TRUE(c);
  auto a = build_node(*rt, sensing_node_config(c->keypair()->entity_id().bytes, true));
  ASSERT_TRUE(a);
  auto sa = a->sensing();
  auto sc = c->sensing();
  ASSERT_TRUE(sa && sc);
  sa->sources.register_source("rtt", std::make_shared<SevenMsSource>());
  ASSERT_TRUE(start_node(*rt, a) && start_node(*rt, c));
  auto connected = rt->block_on(c->connect_via(PeerAddr::udp(a->local_addr()), a->noise_public_key(), a->node_id()));
  ASSERT_TRUE(connected.ok() && connected->ok());
  a->session_layer()->identity_pins->pinned_entities.insert(c->node_id(), c->keypair()->entity_id());
  c->session_layer()->identity_pins->pinned_entities.insert(a->node_id(), a->keypair()->entity_id());

  SensingInterest interest;
  interest.capability = "rtt";
  interest.selector = SensingSelector::of_node(a->node_id());
  interest.audience = c->keypair()->entity_id().bytes;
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
}  // namespace zev
