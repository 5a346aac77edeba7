/*
 * Checks what callers learn about bridged tools. DescribeCatalog::build turns registrations into a
 * catalogue, from which handle_describe and handle_tool_metadata answer for one caller origin.
 * Both check the owner scope before they read the body, and only then select tools; rows with an
 * outside caller and a malformed body fix that order. The fixture builds a fresh catalogue for
 * each of its tests, while the last test goes without it and feeds the result of
 * bound_caller_origin into the same scope check.
 */
#include "adapters/mcp/wrap/describe_service.h"

#include <gtest/gtest.h>

#include "adapters/mcp/canonical_json.h"
#include "adapters/mcp/describe_wire.h"
#include "adapters/mcp/json_text.h"

namespace zev::mcp {
namespace {

// One id serves as wrapped name, tool id and name. Only compat_tier is set, under a key that
// contains the id (tool::a::compat_tier for a), so the other metadata members read as empty
// strings in the describe answer.
BridgedTool tool(std::string id, std::optional<std::string> input = std::nullopt) {
  BridgedTool t;
  t.wrapped_name = id;
  t.record.tool_id = id;
  t.record.name = id;
  t.record.version = "1";
  t.record.input_schema = std::move(input);
  t.record.metadata["tool::" + id + "::compat_tier"] = "mcp_bridge";
  return t;
}

std::string body_of(const RpcHandlerResult& r) { return std::string(as_chars(r.value().body.span())); }

// Two registrations: origin 1 sees a and b, origin 2 sees c, origin 3 is
// admitted by a registration without tools.
class DescribeServiceTest : public ::testing::Test {
 protected:
  // These vectors are declared before catalog_ because build is handed their addresses in
  // catalog_'s initializer, and members are initialized in declaration order.
  std::vector<BridgedTool> first_ = {tool("a", R"({"type":"object","required":["x"]})"), tool("b")};
  std::vector<BridgedTool> second_ = {tool("c")};
  std::vector<BridgedTool> empty_;
  DescribeCatalog catalog_ = DescribeCatalog::build({{1, &first_, {{1}, false}},
                                                     {2, &second_, {{2}, false}},
                                                     {3, &empty_, {{3}, false}}})
                                 .value();

  // Reads the body with the describe decoder instead of comparing text, so the service and
  // decode_describe_response are held to the same format. The order of the ids is kept and is part
  // of what the tests compare.
  std::vector<std::string> ids(const RpcHandlerResult& r) {
    auto decoded = decode_describe_response(body_of(r));
    EXPECT_TRUE(decoded.ok());
    std::vector<std::string> out;
    for (const auto& t : decoded->tools) out.push_back(t.tool_id);
    return out;
  }
};

// The id filter works inside the caller's scope. Origin 1 asking for c gets a successful empty
// list, just as origin 2 does for an id that does not exist, so the answer does not reveal that c
// is registered elsewhere.
TEST_F(DescribeServiceTest, AnswersWithTheAdmittedToolsFilteredById) {
  struct Case {
    const char* what;
    std::optional<OriginHash> caller;
    std::string body;
    std::vector<std::string> ids;
  } cases[] = {
      {"empty body", 1, "", {"a", "b"}},
      {"empty object", 1, "{}", {"a", "b"}},
      {"null id", 1, R"({"tool_id":null})", {"a", "b"}},
      {"unknown keys only", 1, R"({"other":1}  )", {"a", "b"}},
      {"by id", 1, R"({"tool_id":"b"})", {"b"}},
      {"one-element array", 1, R"(["b"])", {"b"}},
      {"id of another scope", 1, R"({"tool_id":"c"})", {}},
      {"no such id", 2, R"({"tool_id":"zz"})", {}},
      {"scope without tools", 3, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = handle_describe(catalog_, c.body, c.caller);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->status, 0);
    EXPECT_TRUE(r->headers.empty());
    EXPECT_EQ(ids(r), c.ids);
  }
}

TEST_F(DescribeServiceTest, RefusalsComeWithTheirStatus) {
  // Origin 9 sends "{" and still gets the owner scope status, which shows that the scope is
  // checked before the body is parsed. An empty body means no filter, but a body of white space
  // only is a bad request.
  struct Case {
    const char* what;
    std::optional<OriginHash> caller;
    std::string body;
    uint16_t status;
    std::string prefix;
  } cases[] = {
      {"outside every scope", 9, "", kStatusOwnerScope, "caller root identity does not match owner scope"},
      {"outside, malformed body", 9, "{", kStatusOwnerScope, "caller root identity does not match owner scope"},
      {"unbound origin", std::nullopt, "", kStatusOwnerScope, "caller root identity does not match owner scope"},
      {"two ids", 1, R"({"tool_id":"a","tool_id":"b"})", kStatusBadRequest, "invalid describe request: "},
      {"trailing text", 1, R"({} x)", kStatusBadRequest, "invalid describe request: "},
      {"white space only", 1, "  ", kStatusBadRequest, "invalid describe request: "},
      {"id not a string", 1, R"({"tool_id":7})", kStatusBadRequest, "invalid describe request: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = handle_describe(catalog_, c.body, c.caller);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, RpcHandlerError::Kind::Status);
    EXPECT_EQ(r.error().code, c.status);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The parser's own wording after the prefix stays free.
    EXPECT_EQ(r.error().text.rfind(c.prefix, 0), 0u) << r.error().text;
  }
  // The table compares only how the text begins. The expected prefix is 47 characters long, so
  // this length check keeps the constant from growing a tail.
  EXPECT_EQ(std::string(kOwnerScopeRefusal).size(), 47u);
  // An empty catalogue refuses everybody.
  auto none = handle_describe(DescribeCatalog{}, "", 1);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().code, kStatusOwnerScope);
}

TEST_F(DescribeServiceTest, RecordsCarryTheSchemaDigestAndOnlyPresentMembers) {
  auto r = handle_describe(catalog_, R"({"tool_id":"b"})", 1);
  ASSERT_TRUE(r.ok());
  // No schema: {} and the digest of "{}"; metadata not set reads "".
  EXPECT_EQ(body_of(r), R"({"tools":[{"tool_id":"b","name":"b","input_schema":{},"version":"1",)"
                        R"("compat_tier":"mcp_bridge","credential_status":"","substitutability":"",)"
                        R"("visibility":"","invocation_scope":"","schema_hash":")" +
                            schema_digest(json_object()) + R"("}]})");
  // Key order and layout do not change the digest.
  std::vector<BridgedTool> relaid = {tool("a", "{ \"required\" : [\"x\"], \"type\":\"object\" }")};
  // The relaid schema has the same content as a's in the fixture, with other spacing and required
  // before type. A digest taken over the raw text would differ here.
  auto other = DescribeCatalog::build({{1, &relaid, {{1}, false}}}).value();
  EXPECT_EQ(other.entries[0].tools[0].schema_hash, catalog_.entries[0].tools[0].schema_hash);
}

// The typed-binding generator's question gets the tool's schemas as text,
// behind the same scope as describe. The text is the bridge's canonical one
// (keys in byte order), whatever order the server wrote.
TEST_F(DescribeServiceTest, ToolMetadataAnswersAdmittedCallersWithTheSchemas) {
  // The answer is compared whole when status is 0 and as a prefix otherwise. A tool of another
  // scope is answered with not_found and status 0, not refused. The schema is a JSON string here,
  // with its quotes escaped, whereas describe embeds it as an object.
  struct Case {
    const char* what;
    std::optional<OriginHash> caller;
    std::string body;
    uint16_t status;  // 0: answered
    std::string answer;  // the body, or the refusal's prefix
  } cases[] = {
      {"found", 1, R"({"name":"a"})", 0,
       R"({"type":"found","descriptor":{"tool_id":"a","name":"a","version":"1","description":null,)"
       R"("input_schema":"{\"required\":[\"x\"],\"type\":\"object\"}","output_schema":null,"requires":[],)"
       R"("estimated_time_ms":0,"stateless":false,"streaming":false,"tags":[],"node_count":0}})"},
      {"no schema reads as the empty object", 1, R"({"name":"b"})", 0,
       R"({"type":"found","descriptor":{"tool_id":"b","name":"b","version":"1","description":null,)"
       R"("input_schema":"{}","output_schema":null,"requires":[],"estimated_time_ms":0,"stateless":false,)"
       R"("streaming":false,"tags":[],"node_count":0}})"},
      {"another scope's tool", 1, R"({"name":"c"})", 0, R"({"type":"not_found","name":"c"})"},
      {"outside every scope", 9, R"({"name":"a"})", kStatusOwnerScope, "caller root identity does not match owner scope"},
      {"unbound origin", std::nullopt, R"({"name":"a"})", kStatusOwnerScope,
       "caller root identity does not match owner scope"},
      {"outside, malformed body", 9, "{", kStatusOwnerScope, "caller root identity does not match owner scope"},
      {"malformed body", 1, R"({"name":7})", kStatusBadRequest, "invalid tool metadata request: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = handle_tool_metadata(catalog_, c.body, c.caller);
    if (c.status == 0) {
      ASSERT_TRUE(r.ok()) << r.error().text;
      EXPECT_EQ(body_of(r), c.answer);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.status);
    EXPECT_EQ(r.error().text.rfind(c.answer, 0), 0u) << r.error().text;
  }
}

TEST_F(DescribeServiceTest, AMalformedSchemaFailsTheWholeBuild) {
  std::vector<BridgedTool> bad = {tool("ok"), tool("broken", "{")};
  // Dropping the malformed input schema leaves the output schema as the only possible cause, so
  // the message must name that one.
  bad[1].record.input_schema.reset();
  bad[1].record.output_schema = "[1,";
  // The first registration is well formed and the tool ok precedes the broken one, yet no partial
  // catalogue comes back.
  auto built = DescribeCatalog::build({{1, &first_, {{1}, false}}, {2, &bad, {{1}, false}}});
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().message().rfind("bridged tool \"broken\" has a malformed output schema: ", 0), 0u)
      << built.error().message();
}

// Admission takes two steps: bound_caller_origin holds the claimed origin against the key pinned
// for the delivering node, and the scope then judges the outcome. A correct claim alone is not
// enough, since alice's origin is admitted through node 5 but not through 6 or 7.
TEST(OwnerScopeTest, AForgedOriginIsNotBoundToItsPeer) {
  const EntityKeypair alice = EntityKeypair::generate();
  const EntityKeypair mallory = EntityKeypair::generate();
  PinnedEntityTable pins;
  // Node 7 is left out on purpose, as the table uses it for the unpinned peer.
  pins.insert(5, alice.entity_id());
  pins.insert(6, mallory.entity_id());
  // Only alice is listed. Mallory's claim to be herself agrees with her pin, so it is the scope
  // that keeps her out.
  const OwnerScope scope{{alice.origin_hash()}, false};
  struct Case {
    const char* what;
    NodeId from;
    OriginHash claimed;
    bool admitted;
  } cases[] = {
      {"alice through her own peer", 5, alice.origin_hash(), true},
      {"mallory claiming alice's origin", 6, alice.origin_hash(), false},
      {"unpinned peer claiming alice", 7, alice.origin_hash(), false},
      {"no delivering peer", 0, alice.origin_hash(), false},
      {"mallory as herself", 6, mallory.origin_hash(), false},
  };
  const std::vector<BridgedTool> tools = {tool("a")};
  const auto catalog = DescribeCatalog::build({{1, &tools, scope}}).value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RpcCallContext ctx;
    ctx.from_node = c.from;
    ctx.caller_origin = c.claimed;
    const auto bound = bound_caller_origin(pins, ctx);
    EXPECT_EQ(owner_scope_admits(scope, bound), c.admitted);
    // The empty body is valid, so a failure here can only come from the scope, and the service
    // must agree with the direct check above.
    EXPECT_EQ(handle_describe(catalog, "", bound).ok(), c.admitted);
  }
  // With the flag set, the scope admits even a caller without a bound origin, although its list is
  // empty.
  EXPECT_TRUE(owner_scope_admits(OwnerScope{{}, true}, std::nullopt));
}

}  // namespace
}  // namespace zev::mcp
