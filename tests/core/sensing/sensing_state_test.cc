/*
 * Checks the millisecond conversion and how a sensing state is built. Provider settings decide
 * whether the state gets an origin stream table.
 */
#include "core/sensing/sensing_state.h"

#include <gtest/gtest.h>

#include "platform/notify.h"

namespace zev {
namespace {

TEST(SensingMillis, TruncatesAndSaturates) {
  // 999,999 ns is one short of a millisecond and is dropped, leaving 2000; below, 1.5 ms becomes
  // 1.
  EXPECT_EQ(sensing_millis(WideDuration{2, 999'999}), 2000u);
  EXPECT_EQ(sensing_millis(WideDuration{0, 1'500'000}), 1u);
  EXPECT_EQ(sensing_millis(WideDuration::max()), UINT64_MAX);
}

TEST(SensingStateBuild, OnlyAProviderHasAnOriginStreamTable) {
  SensingSettings s;
  s.node_id = 42;
  auto kp = make_keypair_handle(EntityKeypair::generate());
  SensingState relay(s, kp, nullptr, std::nullopt);
  EXPECT_FALSE(relay.is_provider());
  EXPECT_FALSE(relay.streams.has_value());

  SensingState provider(s, kp, nullptr, ProviderSettings{WideDuration::from_millis(50), 1'765'000'000'000'000'000});
  ASSERT_TRUE(provider.streams.has_value());
  EXPECT_EQ(provider.streams->origin(), 42u);
  EXPECT_EQ(provider.streams->incarnation(), 1'765'000'000'000'000'000u);
  EXPECT_EQ(provider.streams->floor(), WideDuration::from_millis(50));

  // The epoch is read before the signal, since signalling must raise both the change count and
  // this epoch.
  const uint64_t epoch = provider.changes().epoch();
  provider.signal_change();
  EXPECT_EQ(provider.change_count(), 1u);
  EXPECT_GT(provider.changes().epoch(), epoch);
}

}  // namespace
}  // namespace zev
