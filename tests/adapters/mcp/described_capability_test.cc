/*
 * Checks two texts built for tool callers: the compact JSON that describe_result makes from a
 * DescribedCapability, and the sentence that owner_scope_denial_text makes from a remote wrapper's
 * message.
 */
#include "adapters/mcp/described_capability.h"

#include <gtest/gtest.h>

#include "mcp_json_support.h"

namespace zev::mcp {
namespace {

TEST(DescribedCapability, FromBridgedAndDescribeResult) {
  BridgedToolInfo info;
  info.tool_id = "gh.create";
  info.name = "create_issue";
  info.version = "1";
  info.compat_tier = "stable";
  info.credential_status = "credentialed";
  info.substitutability = "none";
  info.visibility = "owner_only";
  info.schema_hash = "ab";
  info.input_schema = parse_json(R"({"type":"object"})");
  const DescribedCapability d = DescribedCapability::from_bridged("12", "gh.create", info);
  EXPECT_FALSE(d.description.has_value());
  EXPECT_FALSE(d.pricing_terms.has_value());
  // Keys come out sorted. Absent optionals such as description are written as null, while
  // visibility and schema_hash are not passed on. The flag given to describe_result appears as
  // requires_approval, and cap_id joins the provider and tool ids: "12/gh.create".
  EXPECT_EQ(compact(*describe_result(d, true).structured_content),
            R"({"cap_id":"12/gh.create","compat_tier":"stable","credential_status":"credentialed","description":null,)"
            R"("input_schema":{"type":"object"},"name":"create_issue","output_schema":null,"requires_approval":true,)"
            R"("substitutability":"none","version":"1"})");
}

TEST(DescribedCapability, DenialText) {
  struct Case {
    const char* message;
    const char* text;
  } cases[] = {
      {"caller root identity does not match owner scope",
       "Denied by remote wrapper: caller root identity does not match owner scope."},
      {"caller root identity does not match owner scope. ",
       "Denied by remote wrapper: caller root identity does not match owner scope."},
      {"not allowed.. \n", "Denied by remote wrapper: not allowed."},
      {" \tkept in front", "Denied by remote wrapper:  \tkept in front."},
      {"", "Denied by remote wrapper: ."},
  };
  // Trailing dots and white space are stripped together before one full stop is added, so "not
  // allowed.. \n" ends as "not allowed.". Leading white space stays, and an empty message still
  // gets its full stop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(owner_scope_denial_text(c.message), c.text);
  }
}

}  // namespace
}  // namespace zev::mcp
