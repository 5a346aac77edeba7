/*
 * Checks a JSON reader that reports where a syntax error lies and keeps a document close to how it
 * was written. Syntax errors carry a line and column, while refusals such as excessive depth or a
 * duplicate field carry none. The tree holds object members as a list and numbers with their text,
 * so writing it out again gives the input back.
 */
#include "core/capabilities/strict_json.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

TEST(StrictJson, SyntaxErrorsNameLineAndColumn) {
  struct Case {
    std::string input;
    uint32_t line;
    uint32_t column;
    std::string text_start;
  } cases[] = {
      {"", 1, 0, "syntax error while parsing value - unexpected end of input"},
      {"{", 1, 1, "syntax error while parsing object key - unexpected end of input"},
      {"{\n", 2, 0, "syntax error while parsing object key"},
      {"{} x", 1, 4, "trailing characters"},
      {"[1,\n2,,]", 2, 3, "syntax error while parsing value - unexpected ','"},
      {"{\"a\":1,\r\n \"b\":tru}", 2, 9, "syntax error while parsing value - invalid literal"},
      // Multi-byte characters count as their bytes, as the reader sees them.
      {"[\"\xc3\xa9\", x]", 1, 8, "syntax error while parsing value - invalid literal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = read_strict_json(c.input);
    ASSERT_FALSE(r.ok());
    const JsonReadError& e = r.error();
    EXPECT_TRUE(e.text.starts_with(c.text_start)) << e.text;
    // The library's own position prefix is not repeated in the text.
    EXPECT_EQ(e.text.find("parse error at"), std::string::npos) << e.text;
    EXPECT_EQ(e.line, c.line);
    EXPECT_EQ(e.column, c.column);
    EXPECT_EQ(e.message(), e.text + " at line " + std::to_string(c.line) + " column " +
                               std::to_string(c.column));
  }
}

TEST(StrictJson, TypedRefusalsCarryNoPosition) {
  // The brackets are balanced, so depth is the sole reason to refuse 129 levels.
  auto deep = read_strict_json(std::string(129, '[') + std::string(129, ']'));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded");
  EXPECT_EQ(json_duplicate_field("pins").message(), "duplicate field `pins`");
  EXPECT_FALSE(json_missing_field("name").has_position());
}

TEST(StrictJson, TreeKeepsDuplicatesOrderAndNumberKinds) {
  auto v = read_strict_json(R"({"b":1,"a":-2,"b":1.50,"c":18446744073709551616})");
  ASSERT_TRUE(v.ok()) << v.error().message();
  ASSERT_EQ(v->members.size(), 4u);
  EXPECT_EQ(v->members[0].key, "b");
  EXPECT_EQ(v->members[1].value.kind, JsonValue::Kind::Negative);
  EXPECT_EQ(v->members[2].value.kind, JsonValue::Kind::Float);
  EXPECT_EQ(v->members[2].value.text, "1.50");
  // The value is 2^64, one past the largest unsigned 64-bit integer, so its digits are kept as
  // text instead of being rounded to a double.
  EXPECT_TRUE(v->members[3].value.is_big_integer());
  std::string out;
  append_json_value(out, *v);
  EXPECT_EQ(out, R"({"b":1,"a":-2,"b":1.50,"c":18446744073709551616})");
}

}  // namespace
}  // namespace zev
