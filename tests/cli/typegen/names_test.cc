#include "cli/typegen/names.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

TEST(TypegenNames, PascalCaseAndSanitizedIds) {
  struct Case {
    std::string input;
    std::string pascal;
    std::string sanitized;
  };
  const Case cases[] = {
      {"weather.get", "WeatherGet", "weather_get"},
      {"get_user_profile", "GetUserProfile", "get_user_profile"},
      {"fetchURL", "FetchURL", "fetchURL"},
      {"3d-model", "_3dModel", "_3d_model"},
      {"a 1b", "A1b", "a_1b"},
      {"x", "X", "x"},
      {"\xC3\xBC" "ber", "Ber", "_ber"},
      {"_9", "_9", "_9"},
      {"", "_", "_"},
      {"--", "_", "__"},
      // Already PascalCase, acronyms included: never lower-cased.
      {"HTTPServerURL", "HTTPServerURL", "HTTPServerURL"},
      // One "_" per code point, whatever its length; a bad byte is one too.
      {"a\xF0\x9F\x98\x80" "b", "AB", "a_b"},
      {"a\xFF" "b", "AB", "a_b"},
      {"\xE2\x80\xA8" "9", "_9", "_9"},
      {"a.b", "AB", "a_b"},
      {"a-b", "AB", "a_b"},
      {"aB", "AB", "aB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(to_pascal_case(c.input), c.pascal);
    EXPECT_EQ(sanitize_tool_id(c.input), c.sanitized);
  }
}

TEST(TypegenNames, ResultsAreAlwaysIdentifiers) {
  // Every single byte and a few sequences: nothing but [A-Za-z0-9_], never
  // empty, never a leading digit.
  std::vector<std::string> inputs;
  for (int b = 0; b < 256; ++b) inputs.emplace_back(1, static_cast<char>(b));
  inputs.emplace_back("0");
  inputs.emplace_back("\xC3");  // a cut sequence
  inputs.emplace_back(std::string("a\0b", 3));
  for (const std::string& in : inputs) {
    SCOPED_TRACE(::testing::PrintToString(in));
    for (const std::string& out : {to_pascal_case(in), sanitize_tool_id(in)}) {
      ASSERT_FALSE(out.empty());
      EXPECT_FALSE(out[0] >= '0' && out[0] <= '9') << out;
      for (char ch : out) {
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_') << out;
      }
    }
  }
}

}  // namespace
}  // namespace zev
