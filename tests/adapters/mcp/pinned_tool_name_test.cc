/*
 * Checks how a capability id becomes a tool name: a stem made from the id, an underscore, and six
 * hex digits of a hash. The expected hashes come from Python, run once for the whole table, so the
 * function is held against a separate implementation. Ids that give the same stem then show that
 * the suffix keeps their names apart.
 */
#include "adapters/mcp/pinned_tool_name.h"

#include <gtest/gtest.h>

#include "platform/hex.h"
#include "support/python.h"

namespace zev::mcp {
namespace {

struct NameCase {
  const char* name;
  CapabilityRef cap;
  std::string stem;  // the name before "_" and the suffix
};

// A replaced character gives one underscore whatever its length in bytes: the two-byte and
// four-byte ones and the `!` make three. The longest stem is 57 bytes, here 2 + 55, which with `_`
// and six digits comes to 64.
const NameCase kNameCases[] = {
    {"plain", {"12", "github.create_issue"}, "12_github_create_issue"},
    {"kept marks", {"home-lab", "A_b-9"}, "home-lab_A_b-9"},
    {"a slash inside the capability", {"a", "b/c"}, "a_b_c"},
    {"one underscore per character", {"p", "caf\xc3\xa9\xf0\x9f\x98\x80!"}, "p_caf___"},
    {"cut to 57 bytes", {"p", std::string(70, 'x')}, "p_" + std::string(55, 'x')},
    {"space and dots", {"7", "a b.c"}, "7_a_b_c"},
};

// The suffix is SipHash-1-3 with zero keys: Python's hash() of bytes under
// PYTHONHASHSEED=0 is that function.
TEST(PinnedToolName, NamesAgreeWithPythonSipHash) {
  std::string script = "import os, subprocess, sys\n";
  // Ids are passed as hex, so none of their bytes needs quoting. The hash covers the id, a 0xff
  // byte and four zero bytes, and its low 24 bits are printed as six digits.
  script += "code = 'import sys\\nfor h in sys.argv[1:]:\\n    print(\"%06x\" % (hash(bytes.fromhex(h) + b\"\\\\xff\\\\0\\\\0\\\\0\\\\0\") & 0xffffff))'\n";
  script += "args = [";
  for (const auto& c : kNameCases) script += "'" + hex_encode(as_bytes(c.cap.to_string())) + "',";
  script += "]\n";
  // Python reads the hash seed when it starts, so the script has to launch a second interpreter
  // with the variable set.
  script += "env = dict(os.environ, PYTHONHASHSEED='0')\n";
  script += "sys.stdout.write(subprocess.run([sys.executable, '-c', code] + args, env=env, "
            "capture_output=True, text=True, check=True).stdout)\n";
  const auto lines = testing::run_python_lines(script);
  // Output lines are matched to cases by position, so a missing one must stop the test before the
  // loop.
  ASSERT_EQ(lines.size(), std::size(kNameCases));
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& c = kNameCases[i];
    SCOPED_TRACE(c.name);
    const std::string name = pinned_tool_name(c.cap);
    EXPECT_EQ(name, c.stem + "_" + lines[i]);
    EXPECT_LE(name.size(), 64u);
  }
}

TEST(PinnedToolName, SanitisedAlikeStillDiffer) {
  EXPECT_EQ(pinned_tool_name({"12", "github.create_issue"}), "12_github_create_issue_aef871");
  // All three become `a_b_c`, the five characters compared below.
  const auto names = pinned_tool_names({{"a", "b.c"}, {"a", "b_c"}, {"a", "b/c"}});
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0].substr(0, 5), names[1].substr(0, 5));
  EXPECT_NE(names[0], names[1]);
  EXPECT_NE(names[1], names[2]);
  EXPECT_NE(names[0], names[2]);
}

}  // namespace
}  // namespace zev::mcp
