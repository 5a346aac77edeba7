/*
 * Checks how a JSON value is read as a record with a fixed list of field names. record_fields
 * takes an object by member name or an array by position and gives one slot per name, empty when
 * the field is absent. The required and optional readers then turn a slot into a typed value or an
 * error, whose exact text is compared.
 */
#include "adapters/mcp/record_fields.h"

#include <gtest/gtest.h>

#include <array>

#include "mcp_json_support.h"

namespace zev::mcp {
namespace {

constexpr std::array<std::string_view, 2> kNames = {"a", "b"};

TEST(RecordFields, ObjectAndArrayForms) {
  // Null is a value: `{"b":null}` fills slot b, while a, which is absent, stays empty. An array
  // may be shorter than the name list, leaving the later slots empty, but not longer.
  struct Case {
    const char* json;
    const char* a;  // compact form of slot a, "" when absent
    const char* b;
    const char* error;
  };
  const Case cases[] = {
      {R"({"b":2,"x":[1],"a":"s"})", R"("s")", "2", ""},
      {R"({"b":null})", "", "null", ""},
      {R"(["s"])", R"("s")", "", ""},
      {R"([1,2])", "1", "2", ""},
      {R"([1,2,3])", "", "", "trailing characters: more elements than struct R"},
      {R"({"a":1,"a":2})", "", "", "duplicate field `a`"},
      {R"({"x":1,"x":2})", "", "", ""},  // unknown members are not checked
      {R"("text")", "", "", "invalid type: a string, expected struct R"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const JsonValue v = parse_json(c.json);
    auto slots = record_fields(v, kNames, "struct R");
    if (*c.error != '\0') {
      ASSERT_FALSE(slots.ok());
      EXPECT_EQ(slots.error().message(), c.error);
      // After a failure there are no slots to look at.
      continue;
    }
    ASSERT_TRUE(slots.ok()) << slots.error().message();
    const auto& s = slots.value();
    EXPECT_EQ(s[0] ? compact(*s[0]) : "", c.a);
    EXPECT_EQ(s[1] ? compact(*s[1]) : "", c.b);
  }
}

TEST(RecordFields, TypedReads) {
  const JsonValue v = parse_json(R"({"s":"x","n":null,"b":true,"i":1})");
  // Slots follow the order of this list, not that of the JSON text, so f[4] is the absent `gone`.
  auto slots = record_fields(v, std::array<std::string_view, 5>{"s", "n", "b", "i", "gone"}, "struct R");
  ASSERT_TRUE(slots.ok());
  const auto& f = slots.value();
  EXPECT_EQ(required_string(f[0], "s").value(), "x");
  EXPECT_EQ(required_string(f[4], "gone").error().message(), "missing field `gone`");
  EXPECT_EQ(required_string(f[3], "i").error().message(), "invalid type: integer `1`, expected a string");
  // An optional string reads null and an absent field alike as no value, but a value of another
  // type, here `true`, is still an error.
  EXPECT_FALSE(optional_string(f[1]).value().has_value());
  EXPECT_FALSE(optional_string(f[4]).value().has_value());
  EXPECT_FALSE(optional_string(f[2]).ok());
  EXPECT_TRUE(required_bool(f[2], "b").value());
  // For a required field null is a wrong type, not a missing field, and the two have different
  // messages.
  EXPECT_EQ(required_bool(f[1], "n").error().message(), "invalid type: null, expected a boolean");
  EXPECT_EQ(required_value(f[4], "gone").error().message(), "missing field `gone`");
}

}  // namespace
}  // namespace zev::mcp
