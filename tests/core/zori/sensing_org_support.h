// Sensing nodes of one org on loopback: each adopted the org's membership,
// announces its owner certificate and acts for the owner root through the
// switch, so its peers believe its claims of the root.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/identity/entity.h"
#include "core/org/org_keypair.h"
#include "core/sensing/sensing_values.h"
#include "core/sensing/sensing_source.h"
#include "core/zori/node.h"
#include "platform/clock.h"
#include "platform/runtime.h"
#include "support/runtime_support.h"
#include "support/temp_dir.h"

namespace zev::zori_test {

// Samples of 7 ms, whatever is asked.
class SevenMsSource final : public SensingSource {
 public:
  std::optional<SensingOutcome> sample(const SensingRequest&) override;
};

// Provider `a` ("rtt" sampled at 7 ms, its owner root the consumer's
// identity) and consumer `c`, started, connected and pinning each other's
// identity, with an interest of `c` in `a`'s "rtt". Null nodes (and the test
// failed) on any error.
struct RttProviderAndConsumer {
  std::shared_ptr<ZoriNode> a, c;
  SensingInterest interest;
};
RttProviderAndConsumer start_rtt_provider_and_consumer(Runtime& rt);

struct SensingOrgNodes : ::testing::Test {
  // The identity a node built with `fill` gets; the owner root is one of them.
  static ByteArray<32> identity_of(uint8_t fill);

  // A started node whose seed is `fill`, its owner root `root`; a leader when
  // it has a ttl ceiling. Null (and the test failed) on any error.
  std::shared_ptr<ZoriNode> add(uint8_t fill, bool provider,
                                std::optional<WideDuration> leader_ceiling = std::nullopt,
                                NodeEnvironment env = {});
  bool connect(ZoriNode& from, const ZoriNode& to);
  // Every node announces once (with `tags` when given).
  bool announce(ZoriNode& node, const std::vector<std::string>& tags = {});
  bool announce_all();
  // `publisher`'s announcement at `at` carries its org ownership.
  bool member_at(const ZoriNode& at, NodeId publisher) const;
  // Every node pins every other's identity.
  void pin_all();
  void TearDown() override;

  // A clock a test may hand to a node; outlives the nodes and the runtime.
  // Its wall time stands a little ahead, so certificates issued while the
  // test sets up are already valid by it.
  ManualClock manual_clock{Instant{} + std::chrono::hours(1),
                           std::chrono::system_clock::now() + std::chrono::seconds(10)};
  std::unique_ptr<Runtime> rt = ::zev::testing::make_runtime(2);
  ::zev::testing::TempDir tmp;
  OrgKeypair org = org_of(0x4E);
  ByteArray<32> root = identity_of(0xA5);
  std::vector<std::shared_ptr<ZoriNode>> nodes;

  static OrgKeypair org_of(uint8_t fill);
};

}  // namespace zev::zori_test
