/*
 * Checks two pure functions that channel admission rests on. guard_probes turns a node and channel
 * hash into two filter positions and is compared with an independent Python computation of the
 * same hash. visibility_admits decides whether a peer's subnet may receive a channel, and is
 * driven through a table of rules together with the subnet depth it is measured by.
 */
#include "core/channels/channel_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/channels/python_support.h"
#include "support/python.h"

namespace zev {
namespace {

// One Python script computes the expected values for all cases and prints one line per case, which
// keeps the interpreter to a single run. The cases include both extremes, zero and all bits set.
TEST(GuardProbes, MatchPythonXxhash) {
  if (!testing::have_python_module("xxhash")) {
    GTEST_SKIP() << "python3-xxhash is not installed (scripts/setup installs it)";
  }
  struct Case {
    uint64_t node;
    uint64_t hash;
  };
  const std::vector<Case> cases = {
      {0, 0}, {1, 2}, {0x0123456789abcdef, 0xfedcba9876543210}, {~0ull, ~0ull}};
  std::string script = "import xxhash, struct\n";
  for (const Case& c : cases) {
    // The hashed input is 17 bytes: node and channel hash as little-endian 64-bit integers, then
    // one byte 0x01. Swapping the two integers or the byte order would change the probes. The
    // doubled backslash lets Python, not C++, read the escape.
    script += "k = xxhash.xxh3_64_intdigest(struct.pack('<QQ', " + std::to_string(c.node) + ", " +
              std::to_string(c.hash) + ") + b'\\x01')\n";
    // The first probe is bits 0 to 14 of the hash and the second is bits 15 to 29, so each lies
    // between 0 and 32767.
    script += "print(k & 0x7FFF, (k >> 15) & 0x7FFF)\n";
  }
  auto lines = testing::run_python_lines(script);
  ASSERT_EQ(lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    GuardProbes p = guard_probes(cases[i].node, ChannelHash{cases[i].hash});
    EXPECT_EQ(std::to_string(p.first) + " " + std::to_string(p.second), lines[i]);
  }
}

}  // namespace
}  // namespace zev

namespace zev {
namespace {

// Packs four levels into 32 bits with the top level in the highest byte: subnet(10, 1) is
// 0x0A010000.
SubnetId subnet(uint8_t a, uint8_t b = 0, uint8_t c = 0, uint8_t d = 0) {
  return SubnetId{(uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d};
}

// SubnetLocal needs equal subnets, ParentVisible admits ancestors of the own subnet, and Exported
// admits peers at or below a listed one. An unresolved peer is not the same as subnet 0: with own
// 10.1, ParentVisible admits peer 0 but refuses an unresolved peer. Likewise an export to 0 covers
// any resolved peer and still refuses an unresolved one.
TEST(Visibility, RuleTable) {
  const std::vector<SubnetId> exports_10 = {subnet(10)};
  const std::vector<SubnetId> exports_0 = {SubnetId{0}};
  struct Case {
    const char* what;
    ChannelVisibility v;
    SubnetId own;
    std::optional<SubnetId> peer;
    const std::vector<SubnetId>* exports;
    bool admitted;
  };
  using V = ChannelVisibility;
  const std::vector<Case> cases = {
      {"local, own 0, unresolved", V::SubnetLocal, SubnetId{0}, std::nullopt, nullptr, true},
      {"local, own 10, unresolved", V::SubnetLocal, subnet(10), std::nullopt, nullptr, false},
      {"local, same", V::SubnetLocal, subnet(10, 1), subnet(10, 1), nullptr, true},
      {"local, other", V::SubnetLocal, subnet(10, 1), subnet(10), nullptr, false},
      {"parent, peer 10", V::ParentVisible, subnet(10, 1), subnet(10), nullptr, true},
      {"parent, peer 0", V::ParentVisible, subnet(10, 1), SubnetId{0}, nullptr, true},
      {"parent, peer 11", V::ParentVisible, subnet(10, 1), subnet(11), nullptr, false},
      {"parent, peer 10.1.1", V::ParentVisible, subnet(10, 1), subnet(10, 1, 1), nullptr, false},
      {"parent, unresolved, own 0", V::ParentVisible, SubnetId{0}, std::nullopt, nullptr, true},
      {"parent, unresolved, own 10.1", V::ParentVisible, subnet(10, 1), std::nullopt, nullptr,
       false},
      {"exported, 10.2.3", V::Exported, SubnetId{0}, subnet(10, 2, 3), &exports_10, true},
      {"exported, 11", V::Exported, SubnetId{0}, subnet(11), &exports_10, false},
      {"exported, unresolved", V::Exported, SubnetId{0}, std::nullopt, &exports_10, false},
      {"exported, no list", V::Exported, SubnetId{0}, subnet(10), nullptr, false},
      {"exported to 0, any resolved", V::Exported, SubnetId{0}, subnet(99, 9), &exports_0, true},
      {"exported to 0, unresolved", V::Exported, SubnetId{0}, std::nullopt, &exports_0, false},
      {"global, unresolved", V::Global, subnet(10), std::nullopt, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(visibility_admits(c.v, c.own, c.peer, c.exports), c.admitted);
  }
  // Depth is the deepest non-zero level, whatever lies above it.
  EXPECT_EQ(subnet(10, 1, 0, 2).levels(), 4u);
  // The zero in the middle does not end the count: 10.0.3 has depth 3 because its third level is
  // set.
  EXPECT_EQ(subnet(10, 0, 3).levels(), 3u);
  EXPECT_EQ(subnet(10, 1).levels(), 2u);
  EXPECT_EQ(subnet(10).levels(), 1u);
}

}  // namespace
}  // namespace zev
