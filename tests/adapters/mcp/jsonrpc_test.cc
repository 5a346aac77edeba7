/*
 * Tests both directions of the line-based JSON-RPC layer. IncomingMessage::parse turns a line into
 * a message or an error, and kind() sorts the message by which of id and method are present. In
 * the other direction, responses and notifications become single lines with a fixed envelope
 * order. A response that cannot be written is replaced by a constant fallback line, so there is
 * still something to send.
 */
#include "adapters/mcp/jsonrpc.h"

#include <gtest/gtest.h>

namespace zev::mcp {
namespace {

// A method with an id is a request and without one a notification; an id without a method is a
// reply, and neither is invalid. A null id counts as absent.
TEST(JsonRpc, LinesAreReadAndClassified) {
  // Chooses which columns of a case apply: a parse error uses error_text alone, so its kind is
  // left as {} and is not looked at.
  enum class Want { Kind, ParseError };
  struct Case {
    const char* name;
    std::string line;
    Want want;
    MessageKind kind;
    std::string id_json;     // the id as written back; empty when absent
    std::string error_text;  // start of the reader's text for a parse error
  } cases[] = {
      {"request", R"({"jsonrpc":"2.0","id":7,"method":"nope"})", Want::Kind, MessageKind::Request, "7", ""},
      {"no jsonrpc, string id", R"({"id":"a","method":"x"})", Want::Kind, MessageKind::Request, "\"a\"", ""},
      {"jsonrpc not compared", R"({"jsonrpc":"1.0","id":1,"method":"x"})", Want::Kind, MessageKind::Request, "1", ""},
      {"null id is a notification", R"({"id":null,"method":"tools/list"})", Want::Kind, MessageKind::Notification, "", ""},
      {"fractional id", R"({"id":1.5,"method":"x"})", Want::Kind, MessageKind::Request, "1.5", ""},
      {"id 1.0 stays floating", R"({"id":1.0,"method":"x"})", Want::Kind, MessageKind::Request, "1.0", ""},
      {"negative id", R"({"id":-4,"method":"x"})", Want::Kind, MessageKind::Request, "-4", ""},
      {"empty object", "{}", Want::Kind, MessageKind::Invalid, "", ""},
      {"id only", R"({"id":3})", Want::Kind, MessageKind::Reply, "3", ""},
      {"host reply with result", R"({"jsonrpc":"2.0","id":3,"result":{"x":[1]}})", Want::Kind, MessageKind::Reply, "3", ""},
      {"unknown members skipped", R"({"method":"m","x":{"y":1},"error":5})", Want::Kind, MessageKind::Notification, "", ""},
      {"positional form", R"(["2.0",9,"tools/list",null])", Want::Kind, MessageKind::Request, "9", ""},
      {"surrounding white space", " \t{\"id\":2,\"method\":\"m\"}  ", Want::Kind, MessageKind::Request, "2", ""},
      {"boolean id", R"({"id":true,"method":"x"})", Want::ParseError, {}, "", "data did not match any variant of untagged enum RequestId"},
      {"object id", R"({"id":{},"method":"x"})", Want::ParseError, {}, "", "data did not match any variant"},
      {"numeric method", R"({"id":1,"method":5})", Want::ParseError, {}, "", "invalid type: integer `5`, expected a string"},
      {"numeric jsonrpc", R"({"jsonrpc":2,"id":1,"method":"m"})", Want::ParseError, {}, "", "invalid type: integer `2`"},
      {"duplicate method", R"({"method":"a","method":"b"})", Want::ParseError, {}, "", "duplicate field `method`"},
      {"batch array", R"([{"jsonrpc":"2.0","id":1,"method":"x"}])", Want::ParseError, {}, "", "invalid type: a map, expected a string"},
      {"trailing text", R"({"id":1,"method":"x"} x)", Want::ParseError, {}, "", "trailing characters at line 1 column 23"},
      {"a number", "5", Want::ParseError, {}, "", "invalid type: integer `5`, expected struct IncomingMessage"},
      {"five positional", R"(["2.0",1,"m",null,0])", Want::ParseError, {}, "", "invalid length 5"},
      {"not JSON", "{\"id\":1,", Want::ParseError, {}, "", "syntax error"},
  };
  // An array is read by position as jsonrpc, id, method, params. That is why a batch fails: its
  // first element is a map where the jsonrpc string belongs. Five elements are one too many.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = IncomingMessage::parse(c.line);
    if (c.want == Want::ParseError) {
      ASSERT_FALSE(m.ok());
      // Compares the start alone, so a case may give as much of the reader's text as matters to
      // it.
      EXPECT_TRUE(m.error().message().starts_with(c.error_text)) << m.error().message();
      continue;
    }
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->kind(), c.kind);
    if (c.id_json.empty()) {
      EXPECT_FALSE(m->id.has_value());
    } else {
      ASSERT_TRUE(m->id.has_value());
      // The id goes back to the peer, which matches replies by it, so its form must survive: 1.0
      // stays 1.0, and the string "a" keeps its quotes.
      EXPECT_EQ(to_json_text(m->id->to_json()).value(), c.id_json);
    }
  }
}

// The lines are built while the table is set up. The envelope keeps the order jsonrpc, id, then
// result or error, whereas keys inside result and params are sorted. A reply to a line whose id is
// not known carries a null id.
TEST(JsonRpc, ReplyLines) {
  struct Case {
    const char* name;
    std::string line;
    std::string want;
  } cases[] = {
      {"unknown method", error_response_line(RequestId{uint64_t{7}}, kMethodNotFound, "method not found: nope"),
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"method not found: nope"}})"},
      {"parse error", error_response_line(std::nullopt, kParseError, parse_error_message("trailing characters")),
       R"x({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: invalid JSON (trailing characters)"}})x"},
      {"success keeps envelope order, sorts the result",
       success_response_line(RequestId{std::string("a\nb")}, json_object({{"z", json_uint(1)}, {"a", json_null()}})),
       R"({"jsonrpc":"2.0","id":"a\nb","result":{"a":null,"z":1}})"},
      {"floating id", success_response_line(RequestId{1.5}, json_object()),
       R"({"jsonrpc":"2.0","id":1.5,"result":{}})"},
      {"negative id", success_response_line(RequestId{int64_t{-2}}, json_array()),
       R"({"jsonrpc":"2.0","id":-2,"result":[]})"},
      {"unwritable result", success_response_line(RequestId{uint64_t{1}}, json_string("\xff")),
       std::string(kSerializationFallbackLine)},
      {"unwritable message", error_response_line(RequestId{uint64_t{1}}, kInvalidParams, "\xc3"),
       std::string(kSerializationFallbackLine)},
      {"notification", OutgoingMessage{"notifications/tools/list_changed", std::nullopt}.to_json().value(),
       R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})"},
      {"notification with params",
       OutgoingMessage{"m", json_object({{"b", json_bool(false)}, {"a", json_uint(2)}})}.to_json().value(),
       R"({"jsonrpc":"2.0","method":"m","params":{"a":2,"b":false}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.line, c.want);
    // Each message is one line, so a raw line break would cut it in two. The id "a\nb" shows that
    // breaks inside strings are escaped.
    EXPECT_EQ(c.line.find('\n'), std::string::npos);
  }
  EXPECT_EQ(kSerializationFallbackLine.size(), 92u);
  // The fallback is a constant and does not pass through the writer, so its own syntax is checked
  // here.
  EXPECT_TRUE(read_strict_json(kSerializationFallbackLine).ok());
  // A notification with invalid UTF-8 in its method gives an error to the caller, not the fallback
  // line that responses use.
  const OutgoingMessage bad{"\xff", std::nullopt};
  EXPECT_FALSE(bad.to_json().ok());
}

}  // namespace
}  // namespace zev::mcp
