/*
 * Fixes the exact text that JSON values are written as, in compact and pretty form, so that the
 * same value gives the same bytes. Floats get the closest attention: one test lists the forms,
 * another compares random values with Python's shortest digits. The last test covers values that
 * have no valid text and must return an error.
 */
#include "adapters/mcp/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "support/python.h"
#include "mcp_json_support.h"

namespace zev::mcp {
namespace {

// Whole values keep ".0" so that they still read as floats. Plain notation runs from 0.00001 to
// below 1e16; outside that range an exponent is used, with a plus sign when positive and no
// padding zeros: 1e+16, 1e-6. Negative zero keeps its sign.
TEST(JsonText, FloatForm) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {250.0, "250.0"},
      {12.5, "12.5"},
      {0.00025, "0.00025"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {2.5e-7, "2.5e-7"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-1.5, "-1.5"},
      {123456789012345.6, "123456789012345.6"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_json_float(c.value), c.text);
  }
}

// Every written float reads back to the same binary64 value, and its digits
// are the shortest ones (Python's repr gives the same digit string).
TEST(JsonText, FloatFormReadsBackAndMatchesShortestDigits) {
  // Each line holds the bits of a double and its significant digits without sign, point, exponent
  // or outer zeros. The fixed seed repeats the same values on each run, and infinities and NaN are
  // skipped because JSON has no form for them.
  const auto lines = testing::run_python_lines(R"(
import random, struct
random.seed(7)
for _ in range(2000):
    bits = random.getrandbits(64)
    d = struct.unpack('<d', struct.pack('<Q', bits))[0]
    if d != d or d in (float('inf'), float('-inf')):
        continue
    m, _, e = ('%r' % abs(d)).partition('e')
    digits = m.replace('.', '').lstrip('0').rstrip('0') or '0'
    print(bits, digits)
)");
  // Guards against a script that printed little or nothing, which would let the loop pass without
  // testing anything.
  ASSERT_GT(lines.size(), 1000u);
  for (const auto& line : lines) {
    const auto space = line.find(' ');
    const uint64_t bits = std::stoull(line.substr(0, space));
    double d;
    // Copies the bits so that the double is exactly the one Python printed, with no rounding
    // through decimal text.
    std::memcpy(&d, &bits, sizeof d);
    const std::string text = format_json_float(d);
    SCOPED_TRACE(text);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), d);
    std::string digits;
    // Drops the exponent, whose digits must not be counted. Without an 'e', find gives npos and
    // substr keeps the whole text.
    const std::string mantissa = text.substr(0, text.find('e'));
    for (char c : mantissa) {
      if (c >= '0' && c <= '9') digits.push_back(c);
    }
    // Text with zeros alone gives npos, so the bound turns this into erasing everything, and "0"
    // is put back below. As an example, 0.00025 collects 000025 and is trimmed to 25.
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    if (digits.empty()) digits = "0";
    EXPECT_EQ(digits, line.substr(space + 1));
  }
}

TEST(JsonText, CompactAndPrettyForms) {
  struct Case {
    const char* input;
    const char* compact;
    const char* pretty;
  } cases[] = {
      {R"({"b":1,"a":[true]})", R"({"a":[true],"b":1})", "{\n  \"a\": [\n    true\n  ],\n  \"b\": 1\n}"},
      {R"({"k":1,"k":2})", R"({"k":2})", "{\n  \"k\": 2\n}"},
      {R"({"":{},"x":[]})", R"({"":{},"x":[]})", "{\n  \"\": {},\n  \"x\": []\n}"},
      {R"(["\n\u0001/\u007f","é"])", "[\"\\n\\u0001/\x7f\",\"é\"]",
       "[\n  \"\\n\\u0001/\x7f\",\n  \"é\"\n]"},
      {"[1, 1.0, -3, 1E2, 18446744073709551616]", "[1,1.0,-3,100.0,1.8446744073709552e+19]", nullptr},
      {R"({"B":0,"a":0,"aa":0,"\u00e9":0})", R"({"B":0,"a":0,"aa":0,"é":0})", nullptr},
  };
  // Keys are sorted by bytes, so B precedes a and é comes last; of a repeated key the last value
  // wins. An integer past the unsigned 64-bit range turns into a float, as 18446744073709551616
  // shows. Cases without a pretty text check the compact form alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const JsonValue v = parse_json(c.input);
    auto compact = to_json_text(v);
    ASSERT_TRUE(compact.ok());
    EXPECT_EQ(*compact, c.compact);
    if (c.pretty) {
      auto pretty = to_pretty_json_text(v);
      ASSERT_TRUE(pretty.ok());
      EXPECT_EQ(*pretty, c.pretty);
    }
  }
}

// Strings must be valid UTF-8, as values and as keys: \xff can never occur in it, and \xc3 starts
// a sequence that is not completed.
TEST(JsonText, UnwritableValuesAreRefused) {
  JsonValue bad_string = json_object({{"text", json_string("\xff")}});
  EXPECT_FALSE(to_json_text(bad_string).ok());
  JsonValue bad_key = json_object({{"\xc3", json_null()}});
  EXPECT_FALSE(to_json_text(bad_key).ok());
  JsonValue huge;
  // A float is kept as its source text, so 1e400 can sit in a value although no double can hold
  // it. The range error comes when it is written.
  huge.kind = JsonValue::Kind::Float;
  huge.text = "1e400";
  auto r = to_json_text(huge);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "number out of range: 1e400");
}

}  // namespace
}  // namespace zev::mcp
