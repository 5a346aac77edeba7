// The revision readers of the channel configurations rely on to skip
// looking at them: no change may leave it where it was.
#include "core/channels/config_revision.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "core/channels/channel_config.h"
#include "core/zori/channel_state.h"

namespace zev {
namespace config_revision_test {
namespace {

ChannelName revision_channel(const char* name) { return ChannelName::create(name).value(); }

// The steps share one registry and run in order. The revision is read again before each of them,
// so an earlier advance can't cover for a later step that fails to move it.
TEST(ChannelConfigRevision, EveryRegistrationAndRegistrySwapAdvancesIt) {
  auto registry = std::make_shared<ChannelConfigRegistry>();
  ChannelState state(UnregisteredChannelPolicy::refuse());
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  // The second step files a configuration equal to the first, so even a registration that changes
  // no content has to advance the revision. The swap comes last because it installs the registry
  // the earlier steps filled, which the reads below then use.
  const Step steps[] = {
      {"exact registration", [&] { registry->insert(ChannelConfig::served(revision_channel("news"), {})); }},
      {"the same name again", [&] { registry->insert(ChannelConfig::served(revision_channel("news"), {})); }},
      {"prefix registration", [&] { registry->insert_prefix("ops.", ChannelConfig(revision_channel("ops.any"))); }},
      {"service channels", [&] { ASSERT_TRUE(registry->register_service_channels("svc").ok()); }},
      {"registry swap", [&] { state.set_registry(registry); }},
  };
  for (const Step& step : steps) {
    const uint64_t before = channel_config_revision();
    step.change();
    // Growth is required, not a step of exactly one, so a change that advances the revision
    // several times passes too.
    EXPECT_GT(channel_config_revision(), before) << step.what;
  }
  // Reading changes nothing.
  const uint64_t before = channel_config_revision();
  EXPECT_TRUE(registry->find("news").has_value());
  EXPECT_EQ(state.registry(), registry);
  EXPECT_EQ(channel_config_revision(), before);
}

}  // namespace
}  // namespace config_revision_test
}  // namespace zev
