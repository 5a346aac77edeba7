// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "adapters/mcp/wrap/tool_bridging.h"

#include <gtest/gtest.h>

#include "adapters/mcp/json_text.h"
#include "support/python.h"

namespace zev::mcp {
namespace {

// A name is kept when it is at most 200 bytes of lower-case letters, digits, "-", "." and "_" in
// segments split by single slashes, none of them empty, "." or "..". Another name is folded to
// lower case, with "_" for what does not fit, and gets "_" and six hash digits, which tell apart
// names that fold alike.
TEST(ChannelIdTest, SafeNamesStayAndOthersAreFoldedWithTheirHash) {
  const std::string lower201(201, 'a');
  struct Case {
    std::string name;
    bool kept;
  } cases[] = {
      {"readfile2", true},
      {"fs/read", true},
      {"a.b-c_d", true},
      {"ReadFile", false},
      {"fs//read", false},
      {"/fs", false},
      {"fs/", false},
      {"fs/./read", false},
      {"fs/..", false},
      {".", false},
      {"", false},
      {"caf\xC3\xA9 bar", false},
      {lower201, false},
      {std::string(200, 'b'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = channel_id_of(c.name);
    if (c.kept) {
      EXPECT_EQ(id, c.name);
      continue;
    }
    // Seven is the length of the suffix alone, "_" and six digits, the least that even an empty
    // name must give.
    ASSERT_GE(id.size(), 7u);
    EXPECT_LE(id.size(), kMaxChannelIdBytes);
    EXPECT_EQ(id[id.size() - 7], '_');
    // A folded id is stricter than a kept one: dots and slashes are replaced as well.
    EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  }
  // Cut to make room: 200 less the 7 of the suffix leaves 193 of the 201 letters.
  EXPECT_EQ(channel_id_of(lower201), std::string(193, 'a') + channel_id_of(lower201).substr(193));
  EXPECT_EQ(channel_id_of(lower201).size(), 200u);
  // One "_" per character, not per byte.
  EXPECT_EQ(channel_id_of("caf\xC3\xA9 bar").substr(0, 9), "caf__bar_");
  // The hash is taken over the name as given, not as folded, so "Foo" does not collide with "foo",
  // which is kept as it is.
  EXPECT_EQ(channel_id_of("Foo"), "foo_65c93b");
}

// The suffix is the low 24 bits of SipHash-1-3 with zero keys over the name
// and 0xFF: what Python's hash() of those bytes gives with PYTHONHASHSEED=0.
TEST(ChannelIdTest, SuffixMatchesAnIndependentSipHash) {
  // These are pasted into single-quoted Python strings, so none may hold a quote or a backslash.
  // Each is a name that channel_id_of() folds, as a kept one has no suffix to compare.
  const std::vector<std::string> names = {"Foo", "fs//read", "get-structured-content X", "x/.."};
  // Python fixes its hash seed when it starts, so the script runs a second interpreter with
  // PYTHONHASHSEED=0 rather than setting it for itself. Each name goes over as an argument and
  // comes back as six hex digits on a line of its own, padded with zeros.
  std::string script =
      "import os, subprocess, sys\n"
      "inner = 'import sys\\nfor n in sys.argv[1:]: print(format(hash(n.encode() + bytes([255])) & 0xffffff, \"06x\"))'\n"
      "out = subprocess.run([sys.executable, '-c', inner] + sys.argv[1:] + [";
  for (const std::string& n : names) {
    script += "'";
    script += n;
    script += "',";
  }
  script += "], env=dict(os.environ, PYTHONHASHSEED='0'), capture_output=True, text=True, check=True)\n"
            "print(out.stdout, end='')\n";
  const auto lines = zev::testing::run_python_lines(script);
  ASSERT_EQ(lines.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const std::string id = channel_id_of(names[i]);
    EXPECT_EQ(id.substr(id.size() - 6), lines[i]);
  }
}

// An override is taken before anything is looked at: None with force gives None although
// GITHUB_TOKEN is set. Otherwise the names of the environment variables are searched, ignoring
// case ("my_keyring" counts for its "key"), and after them the program and its arguments for a
// known server.
TEST(CredentialClassificationTest, OverridesThenEnvironmentNamesThenKnownServers) {
  struct Case {
    const char* what;
    CredentialOverride override_;
    bool force;
    std::vector<std::pair<std::string, std::string>> env;
    std::string program;
    std::vector<std::string> args;
    std::optional<CredentialStatus> status;  // none: refused
  } cases[] = {
      {"token name", CredentialOverride::Classify, false, {{"GITHUB_TOKEN", "x"}}, "node", {}, CredentialStatus::Credentialed},
      {"lower-case key name", CredentialOverride::Classify, false, {{"my_keyring", "x"}}, "node", {}, CredentialStatus::Credentialed},
      {"values are not read", CredentialOverride::Classify, false, {{"MEMORY_FILE_PATH", "TOKEN"}}, "node", {}, CredentialStatus::Unknown},
      {"known server in an argument", CredentialOverride::Classify, false, {}, "npx", {"-y", "@mcp/Server-GitHub"}, CredentialStatus::ExternalApi},
      {"known server as program", CredentialOverride::Classify, false, {}, "/opt/server-notion", {}, CredentialStatus::ExternalApi},
      {"environment wins over server", CredentialOverride::Classify, false, {{"API_KEY", "x"}}, "server-slack", {}, CredentialStatus::Credentialed},
      {"nothing known", CredentialOverride::Classify, false, {}, "node", {"server.js"}, CredentialStatus::Unknown},
      {"forced credentialed", CredentialOverride::Credentialed, false, {}, "node", {}, CredentialStatus::Credentialed},
      {"none with force", CredentialOverride::None, true, {{"GITHUB_TOKEN", "x"}}, "node", {}, CredentialStatus::None},
      {"none without force", CredentialOverride::None, false, {}, "node", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WrapConfig config = WrapConfig::make("zez-wrap/t", "0.43.0", 1);
    config.credential_override = c.override_;
    config.force = c.force;
    auto got = classify_credentials(config, ChildCommand{c.program, c.args, c.env});
    if (!c.status) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(),
                "credential classification: --no-credentials lowers the credential status; pass --force to confirm");
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, *c.status);
  }
}

TEST(CredentialClassificationTest, PricingWithoutAPaymentGateIsRefusedFirst) {
  WrapConfig config = WrapConfig::make("zez-wrap/t", "0.43.0", 1);
  // Two entries, so that the count in the message is seen to come from the config.
  config.pricing = {{"a", "1 sat"}, {"b", "2 sat"}};
  config.credential_override = CredentialOverride::None;  // would fail too, later
  auto got = classify_credentials(config, ChildCommand{"node", {}, {}});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "config prices 2 tool(s) but has no payment_admission gate \xE2\x80\x94 a priced tool cannot serve "
            "without payment verification");
}

// Leaves the description and output schema unset, so a test that wants them adds them itself.
ListedTool listed(std::string name, std::optional<std::string> title = std::nullopt) {
  ListedTool t;
  t.name = std::move(name);
  t.title = std::move(title);
  t.input_schema = json_object({{"type", json_string("object")}});
  return t;
}

TEST(BridgedToolsTest, DescriptorsCarryTheBridgeMetadata) {
  ListedTool priced = listed("Search", "Web search");
  priced.description = "finds things";
  priced.output_schema = json_object({{"type", json_string("object")}});
  BridgeSettings settings;
  // An empty version becomes "0" in the record.
  settings.server_version = "";
  // Keyed by the wrapped name, not by the title "Web search" or the channel id.
  settings.pricing = {{"Search", "5 sat"}};
  settings.substitutable = true;
  settings.credential = CredentialStatus::ExternalApi;
  auto tools = make_bridged_tools({priced, listed("plain")}, settings);
  ASSERT_EQ(tools.size(), 2u);

  const ToolRecord& s = tools[0].record;
  EXPECT_EQ(tools[0].wrapped_name, "Search");
  EXPECT_EQ(s.tool_id, channel_id_of("Search"));
  EXPECT_EQ(s.name, "Web search");
  EXPECT_EQ(s.version, "0");
  EXPECT_EQ(s.description, "finds things");
  EXPECT_EQ(s.input_schema, R"({"type":"object"})");
  EXPECT_EQ(s.output_schema, R"({"type":"object"})");
  EXPECT_EQ(s.pricing_terms, "5 sat");
  const std::string k = "tool::" + s.tool_id + "::";
  // The whole map is compared, so a new metadata key fails this test until it is listed here. The
  // id in each key is the folded one, as "Search" has a capital.
  EXPECT_EQ(s.metadata, (std::map<std::string, std::string>{
                            {k + "compat_tier", "mcp_bridge"},
                            {k + "credential_status", "external_api"},
                            {k + "substitutability", "provider_equivalent"},
                            {k + "visibility", "owner_only"},
                            {k + "invocation_scope", "same_root_identity"},
                            {k + "pricing_terms", "5 sat"},
                        }));

  const ToolRecord& p = tools[1].record;
  EXPECT_EQ(p.name, "plain");
  EXPECT_FALSE(p.pricing_terms);
  EXPECT_FALSE(p.output_schema);
  // Five, not six: pricing_terms is left out for a tool without a price. The substitutable setting
  // is not per tool, so it shows up here as well.
  EXPECT_EQ(p.metadata.size(), 5u);
  EXPECT_EQ(p.metadata.at("tool::plain::substitutability"), "provider_equivalent");
}

TEST(BridgedToolsTest, PricingKeysMustNameAWrappedTool) {
  BridgeSettings settings;
  settings.server_version = "1";
  auto tools = make_bridged_tools({listed("Search")}, settings);
  const std::string id = tools[0].record.tool_id;
  EXPECT_TRUE(check_pricing_keys({{"Search", "1"}}, tools).ok());
  // The channel id of a real tool is refused as well, since only wrapped names match. The other
  // key holds a quote to show that the list is escaped; it comes first in the message because "S"
  // sorts before "s".
  auto refused = check_pricing_keys({{id, "1"}, {"Sea\"rch", "2"}}, tools);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "pricing keys matched no discovered tool: [\"Sea\\\"rch\", \"" + id +
                "\"] \xE2\x80\x94 price a tool by its wrapped name (not its sanitized channel id), and check for "
                "typos/renames");
}

}  // namespace
}  // namespace zev::mcp
