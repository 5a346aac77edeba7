/*
 * Checks how equal tools of several providers are folded into capability rows. The fingerprint
 * decides what counts as equal, so it is first compared with an independent Python computation and
 * then probed field by field. The grouping test feeds provider and tool pairs through
 * group_capabilities and matching_summaries, with provider trust on and off. Rows are flattened to
 * text so that order, providers and ids are compared together.
 */
#include "adapters/mcp/capability_groups.h"

#include <gtest/gtest.h>

#include "adapters/mcp/canonical_json.h"
#include "mcp_json_support.h"
#include "platform/hex.h"
#include "support/python.h"

namespace zev::mcp {
namespace {

// The defaults describe a tool that may be merged across providers: provider_equivalent and
// without credentials. Tests override these to get tools that must stay apart.
BridgedToolInfo tool(std::string id, std::string substitutability = "provider_equivalent",
                     std::string credentials = "none") {
  BridgedToolInfo t;
  t.tool_id = std::move(id);
  t.name = t.tool_id + " tool";
  t.input_schema = parse_json(R"({"type":"object","required":["a"]})");
  t.version = "1";
  t.compat_tier = "stable";
  t.credential_status = std::move(credentials);
  t.substitutability = std::move(substitutability);
  t.visibility = "public";
  t.invocation_scope = "any";
  return t;
}

// Python's hash() of bytes under PYTHONHASHSEED=0 is SipHash-1-3 with zero
// keys; the byte sequence is built there from the same fields.
TEST(CapabilityGroups, FingerprintAgreesWithPython) {
  BridgedToolInfo with_output = tool("git_status");
  with_output.output_schema = parse_json(R"({"type":"object","properties":{"x":{"type":"integer"}}})");
  // The three tools cover an absent output schema, a present one, and non-ASCII text with other
  // substitutability and credential values.
  const BridgedToolInfo tools[] = {tool("git_status"), with_output, tool("caf\xc3\xa9", "local", "credentialed")};
  std::string script = "import os, struct, subprocess, sys\n";
  // The child takes six hex arguments per tool. Fields end in a 0xff byte, and the output schema
  // is preceded by a 64-bit little-endian 1, or replaced by a 64-bit 0 when its argument is empty.
  // The four backslashes become two in the outer script and one in the child's code, which then
  // reads a single 0xff byte. The mask turns Python's signed hash into the unsigned 64-bit value.
  script += "code = '''import struct, sys\n"
            "a = sys.argv[1:]\n"
            "for i in range(0, len(a), 6):\n"
            "    f = [bytes.fromhex(x) for x in a[i:i+6]]\n"
            "    b = f[0] + b'\\\\xff' + f[1] + b'\\\\xff' + f[2] + b'\\\\xff'\n"
            "    b += (struct.pack('<Q', 1) + f[3] + b'\\\\xff') if f[3] else struct.pack('<Q', 0)\n"
            "    b += f[4] + b'\\\\xff' + f[5] + b'\\\\xff'\n"
            "    print('%016x' % (hash(b) & 0xffffffffffffffff))'''\n";
  script += "args = [";
  for (const BridgedToolInfo& t : tools) {
    // The order here must match f[0] to f[5] in the child. An absent output schema is passed as an
    // empty argument, so the count stays at six per tool and later tools are not shifted.
    for (const std::string& f :
         {t.tool_id, t.compat_tier, schema_digest(t.input_schema),
          t.output_schema ? schema_digest(*t.output_schema) : std::string(), t.substitutability,
          t.credential_status}) {
      script += "'" + hex_encode(as_bytes(f)) + "',";
    }
  }
  script += "]\n";
  // Python reads PYTHONHASHSEED at interpreter start, so the hash has to be computed in a child
  // process with its own environment.
  script += "env = dict(os.environ, PYTHONHASHSEED='0')\n";
  script += "sys.stdout.write(subprocess.run([sys.executable, '-c', code] + args, env=env, "
            "capture_output=True, text=True, check=True).stdout)\n";
  const auto lines = testing::run_python_lines(script);
  ASSERT_EQ(lines.size(), std::size(tools));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(tools[i].tool_id);
    // Sixteen hex digits and the terminating zero.
    char mine[17];
    std::snprintf(mine, sizeof mine, "%016llx", static_cast<unsigned long long>(tool_fingerprint(tools[i])));
    EXPECT_EQ(mine, lines[i]);
  }
}

// Edits one aspect of a tool at a time and tells whether the fingerprint may move. Changing the
// stored schema_hash has no effect, while changing the input schema itself does. An added empty
// output schema differs from having none.
TEST(CapabilityGroups, FingerprintFields) {
  struct Case {
    const char* name;
    void (*edit)(BridgedToolInfo&);
    bool same;
  };
  const Case cases[] = {
      {"description", [](BridgedToolInfo& t) { t.description = "other"; }, true},
      {"version", [](BridgedToolInfo& t) { t.version = "9"; }, true},
      {"name, visibility, scope, hash, pricing",
       [](BridgedToolInfo& t) {
         t.name = "n";
         t.visibility = "v";
         t.invocation_scope = "s";
         t.schema_hash = "h";
         t.pricing_terms = "p";
       },
       true},
      {"member order of the schema", [](BridgedToolInfo& t) { t.input_schema = parse_json(R"({"required":["a"],"type":"object"})"); }, true},
      {"compat tier", [](BridgedToolInfo& t) { t.compat_tier = "beta"; }, false},
      {"input schema", [](BridgedToolInfo& t) { t.input_schema = parse_json(R"({"type":"object"})"); }, false},
      {"output schema added", [](BridgedToolInfo& t) { t.output_schema = parse_json("{}"); }, false},
      {"substitutability", [](BridgedToolInfo& t) { t.substitutability = "local"; }, false},
      {"credentials", [](BridgedToolInfo& t) { t.credential_status = "credentialed"; }, false},
  };
  const uint64_t base = tool_fingerprint(tool("x"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BridgedToolInfo t = tool("x");
    c.edit(t);
    EXPECT_EQ(tool_fingerprint(t) == base, c.same);
  }
}

// Writes a row as its id and provider list, such as "7/git_status[7,32,] ", so a whole result
// compares as one string.
std::string rows_text(const std::vector<CapabilitySummary>& rows) {
  std::string out;
  for (const auto& r : rows) {
    out += r.cap_id.to_string() + "[";
    for (NodeId p : r.providers) out += std::to_string(p) + ",";
    out += "] ";
  }
  return out;
}

TEST(CapabilityGroups, GroupingAndQueryTable) {
  BridgedToolInfo git = tool("git_status");
  // Version and description lie outside the fingerprint, so this tool still merges with the plain
  // git_status when providers are trusted.
  BridgedToolInfo git_other_version = git;
  git_other_version.version = "7";
  git_other_version.description = "Shows the Git working tree";
  BridgedToolInfo secret = tool("git_status", "provider_equivalent", "credentialed");
  BridgedToolInfo alpha = tool("zz_alpha", "local");
  alpha.description = "Unrelated";
  // Providers are out of order and 0x20 comes before 7, which separates the sorted output from the
  // input order. In the trusted result 0x20 and 7 share a row named after 7, the lowest id, while
  // the two identical zz_alpha tools stay apart because they are "local".
  const std::vector<ProviderTool> pairs = {
      {0x20, alpha}, {0x20, git}, {7, git_other_version}, {9, secret}, {3, alpha}};
  struct Case {
    const char* name;
    bool trust;
    const char* query;
    const char* want;
  };
  const Case cases[] = {
      {"untrusted: one row per provider, by capability then provider", false, "",
       "7/git_status[7,] 9/git_status[9,] 32/git_status[32,] 3/zz_alpha[3,] 32/zz_alpha[32,] "},
      {"trusted: equivalent rows first, providers ascending, credentialed alone", true, "",
       "7/git_status[7,32,] 9/git_status[9,] 3/zz_alpha[3,] 32/zz_alpha[32,] "},
      {"query matches capability and description in any case", true, "GIT",
       "7/git_status[7,32,] 9/git_status[9,] "},
      {"query matches a name", false, "ALPHA TOOL", "3/zz_alpha[3,] 32/zz_alpha[32,] "},
      {"description of a later provider is a search term too", true, "working tree", "7/git_status[7,32,] "},
      {"nothing", false, "nope", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rows_text(matching_summaries(group_capabilities(pairs, c.trust), c.query)), c.want);
  }
  // The representative is the first contributor: provider 0x20's record.
  const auto rows = matching_summaries(group_capabilities(pairs, true), "git");
  ASSERT_FALSE(rows.empty());
  // Provider 7's description makes the row searchable but is not shown, since the record of 0x20
  // has none. Lowest id and representative record thus come from different providers.
  EXPECT_FALSE(rows[0].description.has_value());
  EXPECT_EQ(rows[0].name, "git_status tool");
}

}  // namespace
}  // namespace zev::mcp
