/*
 * Sends JSON text through out_value_from_json and the compact renderer: numbers keep every digit,
 * object keys come out sorted at each depth, and text that is not exactly one JSON value, such as
 * "{" or "1 2", becomes null.
 */
#include "cli/output/json_out_value.h"

#include <gtest/gtest.h>

#include "cli/output/printer.h"

namespace zev {
namespace {

TEST(JsonOutValue, ValuesPrintAsTheyCame) {
  struct Case {
    std::string text;
    std::string compact;
  } cases[] = {
      {"null", "null"},
      {"true", "true"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"2.5", "2.5"},
      {R"("t\u0001\"")", R"("t\u0001\"")"},
      {R"({"z":{"b":[],"a":{}},"a":[1,"x",null]})", R"({"a":[1,"x",null],"z":{"a":{},"b":[]}})"},
      {"{", "null"},
      {"1 2", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto printed = render_json(out_value_from_json(c.text), /*pretty=*/false);
    ASSERT_TRUE(printed.ok());
    EXPECT_EQ(*printed, c.compact);
  }
}

}  // namespace
}  // namespace zev
