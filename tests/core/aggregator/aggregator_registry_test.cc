/*
 * Covers the registry's ordering and duplicate rules, a group's summary after its replicas are
 * set, and the rule that turns missed ticks into a health verdict. The first test is synchronous,
 * the second drives coroutines on a runtime, and the third passes explicit instants, so no real
 * time has to elapse.
 */
#include "core/aggregator/aggregator_registry.h"

#include <gtest/gtest.h>

#include "support/runtime_support.h"

namespace zev {
namespace aggregator_registry_test {
namespace {

std::shared_ptr<AggregatorGroup> group(std::string name) {
  return std::make_shared<AggregatorGroup>(std::move(name), SeedFingerprint{}, SubnetId{}, std::vector<uint16_t>{1});
}

TEST(AggregatorRegistry, ListsByNameInByteOrder) {
  AggregatorRegistry registry;
  EXPECT_TRUE(registry.list().empty());
  // Names sort as unsigned bytes: B (0x42) precedes a (0x61), a prefix precedes its longer form,
  // and 0xC3 comes last, where a signed comparison would put it first.
  for (const char* n : {"b", "a", "ab", "\xC3\xA9", "B"}) EXPECT_TRUE(registry.insert(group(n)));
  EXPECT_FALSE(registry.insert(group("a")));
  std::vector<std::string> names;
  for (const auto& g : registry.list()) names.push_back(g->name());
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "ab", "b", "\xC3\xA9"}));
  EXPECT_TRUE(registry.remove("ab"));
  EXPECT_FALSE(registry.remove("ab"));
  EXPECT_EQ(registry.list().size(), 4u);
}

TEST(AggregatorRegistry, SummaryCopiesTheRowsUnderTheGroupLock) {
  auto rt = testing::make_runtime(1);
  auto g = group("g");
  std::vector<RegistryReplicaSummary> rows = {{5, true, std::nullopt, 9}};
  auto summary = rt->block_on([&]() -> asio::awaitable<RegistryGroupSummary> {
    auto setting = g->set_replicas(rows);
    // Awaited to completion before the summary is requested, so the rows must already be visible
    // in it.
    co_await std::move(setting);
    auto reading = g->summary();
    co_return co_await std::move(reading);
  });
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(summary->name, "g");
  EXPECT_EQ(summary->replicas, rows);
  rt->stop();
}

TEST(AggregatorRegistry, ReplicaHealthByTicksBehind) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const Instant start{};
  struct Case {
    const char* label;
    Duration interval;
    Duration elapsed;
    uint64_t generation;
    std::optional<std::string> diagnostic;  // absent: healthy
  };
  // Expected ticks are the whole intervals elapsed: 35s over 10s gives 3, so generation 0 is 3
  // behind and unhealthy, while generation 1 is 2 behind and still healthy. A generation past the
  // expected count, a zero interval and a start in the future must all read as healthy.
  const Case cases[] = {
      {"three behind", seconds(10), seconds(35), 0, "generation 0 is 3 ticks behind expected 3 (interval 10s)"},
      {"two behind", seconds(10), seconds(35), 1, std::nullopt},
      {"ahead", seconds(10), seconds(5), 9, std::nullopt},
      {"no interval", Duration::zero(), seconds(1000), 0, std::nullopt},
      {"start in the future", seconds(1), -seconds(5), 0, std::nullopt},
      {"fractional interval", milliseconds(1500), seconds(9), 2, "generation 2 is 4 ticks behind expected 6 (interval 1.5s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ReplicaHealth h = replica_health(c.interval, start, start + c.elapsed, c.generation);
    EXPECT_EQ(h.healthy, !c.diagnostic.has_value());
    EXPECT_EQ(h.diagnostic, c.diagnostic);
  }
}

}  // namespace
}  // namespace aggregator_registry_test
}  // namespace zev
