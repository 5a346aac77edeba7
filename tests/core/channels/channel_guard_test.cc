#include "core/channels/channel_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/channels/python_support.h"
#include "support/python.h"

namespace zev {
namespace {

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
    script += "k = xxhash.xxh3_64_intdigest(struct.pack('<QQ', " + std::to_string(c.node) + ", " +
              std::to_string(c.hash) + ") + b'\\x01')\n";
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
