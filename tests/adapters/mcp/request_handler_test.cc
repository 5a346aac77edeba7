/*
 * Checks what one line from a host leads to: plan_line turns it into a LineAction, which is a
 * finished reply, a listing, call or cancellation to be carried out, or nothing. The other tests
 * cover the JSON for initialize, the tool list and the pinned tools. The state carried from line
 * to line here is the `initialized` flag, which the caller owns and passes in. Replies are
 * compared as whole strings, so wording and member order count as behaviour.
 */
#include "adapters/mcp/request_handler.h"

#include <gtest/gtest.h>

#include "adapters/mcp/json_text.h"
#include "mcp_json_support.h"

namespace zev::mcp {
namespace {

// Lines a host may send, and exactly what goes back.
TEST(RequestHandler, LinesAndReplies) {
  using K = LineAction::Kind;
  // Unreadable lines, and those with an id of a wrong type, are answered with a null id. A
  // readable line without an id, or with a null one, is a notification and gets no reply, even for
  // `tools/list`; the empty object is the exception. In the trailing text case the object takes 24
  // columns and a space follows, so the stray `x` is at column 26.
  struct Case {
    const char* name;
    std::string line;
    K kind;
    std::string reply;  // Reply: the whole line; ListTools/CallTool/Cancel: the id
  } cases[] = {
      {"unknown method", R"({"jsonrpc":"2.0","id":7,"method":"nope"})", K::Reply,
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"method not found: nope"}})"},
      {"no jsonrpc member", R"({"id":"a","method":"nope"})", K::Reply,
       R"({"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"method not found: nope"}})"},
      {"null id is a notification", R"({"jsonrpc":"2.0","id":null,"method":"tools/list"})", K::None, ""},
      {"fractional id", R"({"id":1.5,"method":"nope"})", K::Reply,
       R"({"jsonrpc":"2.0","id":1.5,"error":{"code":-32601,"message":"method not found: nope"}})"},
      {"boolean id", R"({"id":true,"method":"nope"})", K::Reply,
       R"x({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: invalid JSON (data did not match any variant of untagged enum RequestId)"}})x"},
      {"empty object", "{}", K::Reply,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: missing `method`"}})"},
      {"id only", R"({"id":4})", K::None, ""},
      {"a batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", K::Reply,
       R"x({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: invalid JSON (invalid type: a map, expected a string)"}})x"},
      {"trailing text", R"({"id":1,"method":"ping"} x)", K::Reply,
       R"x({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: invalid JSON (trailing characters at line 1 column 26)"}})x"},
      {"ping", R"({"id":9,"method":"ping"})", K::Reply, R"({"jsonrpc":"2.0","id":9,"result":{}})"},
      {"initialized sent as a request", R"({"id":2,"method":"notifications/initialized"})", K::Reply,
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"method not found: notifications/initialized"}})"},
      {"method names are case-sensitive", R"({"id":2,"method":"Tools/List"})", K::Reply,
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"method not found: Tools/List"}})"},
      {"tools/call without params", R"({"id":3,"method":"tools/call","params":null})", K::Reply,
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"tools/call requires params"}})"},
      {"tools/call without a name", R"({"id":3,"method":"tools/call","params":{}})", K::Reply,
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"invalid tools/call params: missing field `name`"}})"},
      {"tools/call with a numeric name", R"({"id":3,"method":"tools/call","params":{"name":1}})", K::Reply,
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"invalid tools/call params: invalid type: integer `1`, expected a string"}})"},
      {"tools/list", R"({"id":"l","method":"tools/list"})", K::ListTools, "\"l\""},
      {"tools/call", R"({"id":5,"method":"tools/call","params":{"name":"zez_search_capabilities","x":1,"arguments":{"query":"q"}}})",
       K::CallTool, "5"},
      {"a cancellation names its request", R"({"method":"notifications/cancelled","params":{"requestId":5,"reason":"x"}})",
       K::Cancel, "5"},
      {"a cancellation by a string id", R"({"method":"notifications/cancelled","params":{"requestId":"l"}})", K::Cancel,
       "\"l\""},
      {"a cancellation naming no request", R"({"method":"notifications/cancelled","params":{"reason":"x"}})", K::None, ""},
      {"a cancellation naming a boolean", R"({"method":"notifications/cancelled","params":{"requestId":true}})", K::None,
       ""},
      {"a cancellation without params", R"({"method":"notifications/cancelled"})", K::None, ""},
      {"other notifications", R"({"method":"notifications/progress","params":{"requestId":5}})", K::None, ""},
      {"a line feed in an id is escaped", "{\"id\":\"a\\nb\",\"method\":\"nope\"}", K::Reply,
       R"({"jsonrpc":"2.0","id":"a\nb","error":{"code":-32601,"message":"method not found: nope"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh flag per case, since none of these lines may set it. That includes
    // `notifications/initialized` sent with an id: it counts as an unknown method and is refused.
    bool initialized = false;
    const LineAction a = plan_line(c.line, initialized);
    EXPECT_FALSE(initialized);
    // The kind decides which other members are worth reading, so a wrong one ends the test here.
    ASSERT_EQ(a.kind, c.kind);
    if (c.kind == K::Reply) {
      EXPECT_EQ(a.reply, c.reply);
      // Messages are separated by line feeds, so a raw one inside a reply would cut it in two. The
      // id holding a line feed has to come back with it escaped.
      EXPECT_EQ(a.reply.find('\n'), std::string::npos);
    } else if (c.kind != K::None) {
      ASSERT_TRUE(a.id.has_value());
      // The JSON form keeps the id's type visible: the number gives `5`, the string gives `"l"`
      // with its quotes. A cancellation's id is taken from `requestId` in its params, as the line
      // has none of its own.
      EXPECT_EQ(compact(a.id->to_json()), c.reply);
    }
  }
  bool initialized = false;
  // Params may be an array too, read by position: the tool name first, then its arguments.
  const LineAction call = plan_line(
      R"({"id":5,"method":"tools/call","params":["zez_request_pin",{"cap_id":"a/b"}]})", initialized);
  ASSERT_EQ(call.kind, K::CallTool);
  EXPECT_EQ(call.tool, "zez_request_pin");
  EXPECT_EQ(compact(call.arguments), R"({"cap_id":"a/b"})");
  // Without an id this is the notification itself: nothing is sent back, and the flag changing is
  // its whole effect.
  EXPECT_EQ(plan_line(R"({"method":"notifications/initialized"})", initialized).kind, K::None);
  EXPECT_TRUE(initialized);
  // The limit is passed in and appears in the text as given. The id is null, as with other lines
  // that could not be read.
  EXPECT_EQ(line_too_long_reply(33554432),
            R"x({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: invalid JSON (line exceeds 33554432 bytes)"}})x");
}

// A line within the byte cap may still hold millions of small values, each
// costing far more than its bytes once read: past the cap on values it is
// answered with the parse error; at the cap it is served.
TEST(RequestHandler, ALineOfTooManyValuesIsAParseError) {
  using K = LineAction::Kind;
  // A tools/call whose arguments hold one array of `n` zeros: n + 7 values.
  auto call_with = [](size_t n) {
    // The seven values besides the zeros are the outer object, the id, the method, the params
    // object, the name, the arguments object and the array; member names don't count. With the cap
    // at 524288, 524281 zeros just fit and 524282 are one too many.
    std::string zeros;
    // A zero and its comma take two bytes, so the largest case builds a line of about 32 million
    // bytes without the string growing again and again.
    zeros.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) zeros += i == 0 ? "0" : ",0";
    return R"({"id":5,"method":"tools/call","params":{"name":"t","arguments":{"v":[)" + zeros + "]}}}";
  };
  struct Case {
    size_t zeros;
    K kind;
  } cases[] = {
      {kMaxJsonValuesPerLine - 7, K::CallTool},
      {kMaxJsonValuesPerLine - 6, K::Reply},
      {16'000'000, K::Reply},  // a line near the byte cap
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zeros);
    bool initialized = false;
    const LineAction a = plan_line(call_with(c.zeros), initialized);
    ASSERT_EQ(a.kind, c.kind);
    if (c.kind == K::Reply) {
      // The line's own id, 5, is not in the reply: the line is refused as a whole, so the answer
      // carries null.
      EXPECT_EQ(a.reply, R"x({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: invalid JSON )x"
                         R"x((more than 524288 values)"}})x");
    }
  }
}

TEST(RequestHandler, InitializeAnswersAKnownVersion) {
  // A version the bridge knows is given back as asked. An unknown one, a number, params that are
  // an array and missing params all fall back to the same default instead of failing.
  struct Case {
    const char* params;  // null: none
    const char* version;
  } cases[] = {
      {nullptr, "2026-07-28"},
      {R"({"protocolVersion":"2025-06-18","capabilities":{}})", "2025-06-18"},
      {R"({"protocolVersion":"2025-11-25"})", "2025-11-25"},
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"2024-10-07"})", "2026-07-28"},
      {R"({"protocolVersion":1})", "2026-07-28"},
      {"[]", "2026-07-28"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params ? c.params : "none");
    std::optional<JsonValue> params;
    // Left empty for the first case, so that missing params are tested apart from params of a
    // wrong shape.
    if (c.params) params = parse_json(c.params);
    EXPECT_EQ(compact(initialize_result(params)),
              std::string(R"({"capabilities":{"tools":{"listChanged":true}},"instructions":")") +
                  std::string(kServerInstructions) + R"(","protocolVersion":")" + c.version +
                  R"(","serverInfo":{"name":"zez","version":"0.43.0"}})");
  }
  // The cases above build their expected text from this same constant and would not notice a
  // change in it; the fixed length does, if the edit alters the size.
  EXPECT_EQ(kServerInstructions.size(), 246u);
}

TEST(RequestHandler, MetaToolCatalogue) {
  const auto tools = meta_tools();
  // Descriptions are checked by their length in bytes, which catches an edit that changes the size
  // without repeating the text here. The order counts too, because the checks after the loop pick
  // tools by index.
  struct Want {
    const char* name;
    size_t description_bytes;
  } want[] = {{"zez_search_capabilities", 273}, {"zez_describe_capability", 164},
              {"zez_invoke_capability", 244},   {"zez_list_pinned_capabilities", 95},
              {"zez_request_pin", 200}};
  // The loop reads `want` with the index of `tools`, so the two must be equally long before it
  // starts.
  ASSERT_EQ(tools.size(), std::size(want));
  for (size_t i = 0; i < tools.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(json_get(tools[i], "name")->text, want[i].name);
    EXPECT_EQ(json_get(tools[i], "description")->text.size(), want[i].description_bytes);
    // The member has to be absent, not null: json_get gives a null pointer here. Pinned tools, by
    // contrast, do carry a title.
    EXPECT_EQ(json_get(tools[i], "title"), nullptr);
    EXPECT_EQ(json_get(tools[i], "outputSchema"), nullptr);
  }
  EXPECT_EQ(compact(*json_get(tools[0], "inputSchema")),
            R"({"additionalProperties":false,"properties":{"query":{"description":"Free-text query matched against capability id, name, and description.","type":"string"}},"required":["query"],"type":"object"})");
  EXPECT_EQ(compact(*json_get(tools[2], "inputSchema")),
            R"x({"additionalProperties":false,"properties":{"arguments":{"description":"Arguments for the capability, matching its input schema (see zez_describe_capability).","type":"object"},"cap_id":{"description":"The capability id, e.g. `homelab/github.create_issue`.","type":"string"}},"required":["cap_id"],"type":"object"})x");
  // A tool without arguments still has an object schema, with no properties and none allowed.
  EXPECT_EQ(compact(*json_get(tools[3], "inputSchema")), R"({"additionalProperties":false,"properties":{},"type":"object"})");
  // These texts name commands that a person has to run. The length check alone would pass a
  // command changed to another of the same size.
  EXPECT_NE(json_get(tools[4], "description")->text.find("`zev-edev mcp pin approve <id>`"), std::string::npos);
  EXPECT_NE(json_get(tools[0], "description")->text.find("`zev-edev wrap`"), std::string::npos);
  // With no pins the list is the five meta-tools.
  const JsonValue list = tools_list_result({});
  ASSERT_EQ(json_get(list, "tools")->items.size(), 5u);
}

TEST(RequestHandler, PinnedToolEntries) {
  const CapabilityRef cap{"12", "github.create_issue"};
  // The input schema comes out with type object whatever went in: `{"properties":{}}` keeps its
  // member and gains the type, while `true` gives way to a bare object schema. An output schema
  // isn't mended: the one of type string is left out of the entry. Without a description, the text
  // is made from the capability id.
  struct Case {
    const char* name;
    std::optional<std::string> description;
    const char* input;
    const char* output;  // null: none
    const char* want;
  } cases[] = {
      {"described, object schemas kept", "Create an issue", R"({"type":"object","properties":{"t":{"type":"string"}}})",
       R"({"type":"object"})",
       R"({"description":"Create an issue","inputSchema":{"properties":{"t":{"type":"string"}},"type":"object"},"name":"n","outputSchema":{"type":"object"},"title":"12/github.create_issue"})"},
      {"no description", std::nullopt, "{}", nullptr,
       R"({"description":"Pinned capability 12/github.create_issue","inputSchema":{"type":"object"},"name":"n","title":"12/github.create_issue"})"},
      {"input without a type gets one", "d", R"({"properties":{}})", nullptr,
       R"({"description":"d","inputSchema":{"properties":{},"type":"object"},"name":"n","title":"12/github.create_issue"})"},
      {"a wrong type is replaced", "d", R"({"type":"array"})", nullptr,
       R"({"description":"d","inputSchema":{"type":"object"},"name":"n","title":"12/github.create_issue"})"},
      {"input that is not an object", "d", "true", R"({"type":"string"})",
       R"({"description":"d","inputSchema":{"type":"object"},"name":"n","title":"12/github.create_issue"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<JsonValue> output;
    // No value stands for a tool that announced no output schema, and the entry then has no
    // `outputSchema` member at all.
    if (c.output) output = parse_json(c.output);
    // The name is used as given, here `n`, so the title is where the full capability id can still
    // be read.
    EXPECT_EQ(compact(pinned_tool_entry("n", cap, c.description, parse_json(c.input), output)), c.want);
  }
}

}  // namespace
}  // namespace zev::mcp
