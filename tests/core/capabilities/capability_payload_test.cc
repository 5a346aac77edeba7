/*
 * Checks how index_announcement_attributes turns an announcement and the current time into an
 * index payload. Region and hardware come from the tags, publisher and generation from the node id
 * and version, and the lifetime may shrink with age.
 */
#include "core/capabilities/capability_payload.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

CapabilityAnnouncement with_tags(std::initializer_list<const char*> tags) {
  CapabilityAnnouncement a;
  a.node_id = 42;
  a.version = 7;
  // CapabilityTag::parse admits reserved scope tags, which the user tag parser refuses. The
  // dereference needs each text to parse, so none may be empty.
  for (const char* t : tags) a.capabilities.tags.insert(*CapabilityTag::parse(t));
  return a;
}

TEST(CapabilityPayload, AttributesOfAnAnnouncement) {
  auto p = index_announcement_attributes(with_tags({"scope:region:"}), WallTime{});
  EXPECT_EQ(p.attributes.region, "");
  EXPECT_FALSE(index_announcement_attributes(with_tags({"scope:regional:x"}), WallTime{}).attributes.region);
  EXPECT_EQ(p.publisher, 42u);
  EXPECT_EQ(p.generation, 7u);
  EXPECT_EQ(p.key_word, 0u);
  EXPECT_EQ(p.trailing, Bytes(64, 0));
  EXPECT_FALSE(p.attributes.is_signed);
  auto zero = with_tags({});
  zero.version = 0;
  // Version 0 is raised to generation 1, while 7 passes through unchanged.
  EXPECT_EQ(index_announcement_attributes(zero, WallTime{}).generation, 1u);
}

TEST(CapabilityPayload, HardwareAttributes) {
  struct Case {
    const char* name;
    std::initializer_list<const char*> tags;
    std::optional<HardwareAttributes> want;
  };
  HardwareAttributes mem;
  mem.memory_gb = 32;
  HardwareAttributes gpu;
  gpu.gpu_vendor = "unknown";
  gpu.vram_gb = 24;
  gpu.gpu_count = 1;
  // A vendor tag alone implies one GPU and an explicit 0 for its memory.
  HardwareAttributes nvidia;
  nvidia.gpu_vendor = "nvidia";
  nvidia.vram_gb = 0;
  nvidia.gpu_count = 1;
  nvidia.memory_gb = 8;
  const Case cases[] = {
      {"memory only", {"hardware.memory_gb=32"}, mem},
      {"gpu and vram", {"hardware.gpu", "hardware.gpu.vram_gb=24"}, gpu},
      {"memory 16 and 8", {"hardware.gpu.vendor=nvidia", "hardware.memory_gb=16", "hardware.memory_gb=8"}, nvidia},
      {"none", {"zrpc:x"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(index_announcement_attributes(with_tags(c.tags), WallTime{}).attributes.hardware, c.want);
  }
}

TEST(CapabilityPayload, RelayedTtl) {
  const WallTime now = WallTime(std::chrono::seconds(10'000));
  struct Case {
    uint8_t hops;
    int64_t age;
    uint32_t want;
  };
  // A relayed announcement loses its age beyond 30 seconds: 300 - (100 - 30) = 230. Age 20 costs
  // nothing, age 1000 stops at 0, and with zero hops age is ignored.
  for (const Case& c : {Case{1, 100, 230}, Case{1, 20, 300}, Case{1, 1000, 0}, Case{0, 1000, 300}}) {
    SCOPED_TRACE(c.age);
    auto a = with_tags({});
    a.ttl_secs = 300;
    a.hop_count = c.hops;
    a.timestamp_ns = unix_nanos(now - std::chrono::seconds(c.age));
    EXPECT_EQ(index_announcement_attributes(a, now).ttl_secs, c.want);
  }
}

}  // namespace
}  // namespace zev
