/*
 * Tests how a capability filter is turned into a query plan and how the plan selects nodes from a
 * capability fold. The fixture fills a fold with announcements made of tags and optional hardware.
 * The table then runs filters against six such entries from five nodes, and the last test reads
 * the fold's query counter to tell which filters reach the tag index.
 */
#include "adapters/mcp/capability_query.h"

#include <gtest/gtest.h>

#include "core/capabilities/capability_fold.h"
#include "platform/clock.h"

namespace zev::mcp {
namespace {

// The key word separates several entries of one node: node 2 uses 0 and 1 so that its second
// announcement stands beside the first.
struct Announced {
  NodeId node;
  uint64_t key_word;
  std::vector<std::string> tags;
  std::optional<HardwareAttributes> hardware;
};

HardwareAttributes hardware_of(std::optional<uint32_t> memory, std::optional<uint32_t> vram,
                      std::optional<std::string> vendor = std::nullopt) {
  HardwareAttributes h;
  h.memory_gb = memory;
  h.vram_gb = vram;
  h.gpu_vendor = std::move(vendor);
  // Naming a vendor implies one GPU; without a vendor the count is 0, even if video memory is
  // given.
  h.gpu_count = h.gpu_vendor ? 1 : 0;
  return h;
}

struct CapabilityQueryFixture : ::testing::Test {
  ManualClock clock;
  // Built from the clock, so it must be declared after it. The tests never advance that clock,
  // which keeps the 300 s announcements from ageing.
  CapabilityFold fold{clock};

  void announce(const Announced& a) {
    CapabilityPayload p;
    p.publisher = a.node;
    p.generation = 1;
    p.key_word = a.key_word;
    p.ttl_secs = 300;
    for (const std::string& t : a.tags) p.attributes.tags.push_back(std::make_shared<const std::string>(t));
    p.attributes.hardware = a.hardware;
    // A refused payload would make later expectations misleading, so it is reported at its source.
    ASSERT_TRUE(fold.apply_payload(std::move(p)).ok());
  }
};

TEST(QueryPlan, FromFilter) {
  CapabilityFilter f;
  f.require_tags = {"mcp-bridge", "x"};
  f.tool_ids = {"a", "b"};
  f.model_ids = {"m"};
  f.require_gpu = true;
  f.gpu_vendor = GpuVendor::Nvidia;
  const QueryPlan plan = QueryPlan::from_filter(f);
  EXPECT_EQ(plan.required, (std::vector<std::string>{"mcp-bridge", "x"}));
  // Alternatives share a group and separate conditions get groups of their own: tool a or b, and
  // also model m, and also a GPU from nvidia. Models come before tools although the filter was
  // filled the other way round.
  const std::vector<std::vector<std::string>> groups = {
      {"model:m"}, {"tool:a", "tool:b"}, {"gpu:present"}, {"gpu:vendor:nvidia"}};
  EXPECT_EQ(plan.groups, groups);
  EXPECT_TRUE(QueryPlan::from_filter(CapabilityFilter{}).groups.empty());
}

// Nodes 1..6 announce different tools and hardware; node 2 twice (two keys)
// so a node matched by several entries must still be listed once.
TEST_F(CapabilityQueryFixture, Table) {
  announce({1, 0, {"mcp-bridge", "software.tool.0.tool_id=git"}, hardware_of(16, std::nullopt)});
  announce({2, 0, {"mcp-bridge", "software.tool.0.tool_id=fs"}, hardware_of(64, 24, "nvidia")});
  announce({2, 1, {"mcp-bridge", "software.tool.0.tool_id=git"}, std::nullopt});
  announce({3, 0, {"other"}, std::nullopt});
  announce({4, 0, {"software.tool.0.tool_id=fs"}, hardware_of(8, 8, "amd")});
  announce({6, 0, {"mcp-bridge"}, hardware_of(32, 48, "nvidia")});

  struct Case {
    const char* name;
    CapabilityFilter filter;
    std::vector<NodeId> want;
  };
  auto filter = [](auto&& edit) {
    CapabilityFilter f;
    edit(f);
    return f;
  };
  // Limits are inclusive: 32 GB of memory admits node 6 with exactly 32, and 49 GB of video memory
  // excludes its 48. A missing value behaves as 0, so a minimum of 0 passes node 3, which has no
  // hardware, while a minimum of 1 drops node 1, whose video memory is unset. For tag and tool,
  // node 4 has fs but lacks the tag.
  const Case cases[] = {
      {"unrestricted lists every publisher once", CapabilityFilter{}, {1, 2, 3, 4, 6}},
      {"one tag", filter([](auto& f) { f.require_tags = {"mcp-bridge"}; }), {1, 2, 6}},
      {"absent tag", filter([](auto& f) { f.require_tags = {"nope"}; }), {}},
      {"either of two tools", filter([](auto& f) { f.tool_ids = {"git", "fs"}; }), {1, 2, 4}},
      {"a tool nobody offers", filter([](auto& f) { f.tool_ids = {"zzz"}; }), {}},
      {"tag and tool", filter([](auto& f) {
         f.require_tags = {"mcp-bridge"};
         f.tool_ids = {"fs"};
       }),
       {2}},
      {"gpu and vendor", filter([](auto& f) {
         f.require_gpu = true;
         f.gpu_vendor = GpuVendor::Nvidia;
       }),
       {2, 6}},
      {"vendor amd", filter([](auto& f) { f.gpu_vendor = GpuVendor::Amd; }), {4}},
      {"memory only", filter([](auto& f) { f.min_memory_gb = 32; }), {2, 6}},
      {"memory 0 passes without hardware", filter([](auto& f) { f.min_memory_gb = 0; }), {1, 2, 3, 4, 6}},
      {"vram 1 fails without hardware", filter([](auto& f) {
         f.require_tags = {"mcp-bridge"};
         f.min_vram_gb = 1;
       }),
       {2, 6}},
      {"vram above every node", filter([](auto& f) { f.min_vram_gb = 49; }), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(query_capability_nodes(fold, c.filter), c.want);
  }
}

TEST_F(CapabilityQueryFixture, CountsBitmapQueriesOnly) {
  announce({1, 0, {"a"}, std::nullopt});
  // An empty filter lists the publishers without touching the counter, and a tag filter raises it
  // by exactly one.
  const uint64_t before = fold.stats().queries.load();
  query_capability_nodes(fold, CapabilityFilter{});
  EXPECT_EQ(fold.stats().queries.load(), before);
  CapabilityFilter f;
  f.require_tags = {"a"};
  EXPECT_EQ(query_capability_nodes(fold, f), std::vector<NodeId>{1});
  EXPECT_EQ(fold.stats().queries.load(), before + 1);
}

}  // namespace
}  // namespace zev::mcp
