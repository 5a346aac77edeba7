/*
 * Pins the canonical text of JSON schemas and the digest computed from it. One table of inputs and
 * expected canonical texts feeds two tests: the first compares the text, the second hashes the
 * expected text in Python and compares that with schema_digest. A last test states which
 * differences between schemas change the digest and which do not.
 */
#include "adapters/mcp/canonical_json.h"

#include <gtest/gtest.h>

#include "adapters/mcp/json_text.h"
#include "platform/hex.h"
#include "support/python.h"
#include "mcp_json_support.h"

namespace zev::mcp {
namespace {

// Calling value() relies on the canonical value having a JSON text, which holds for the table's
// inputs.
std::string canonical_text(std::string_view text) {
  return to_json_text(canonical_json_value(parse_json(text))).value();
}

struct DigestCase {
  const char* name;
  const char* schema;
  const char* canonical;
};

// The number rows mark where the notation switches: 1e15 is written out with a trailing .0 but
// 1e16 keeps an exponent, and 0.00001 stays decimal while 0.000001 becomes 1e-6. An array under
// `required` is sorted with duplicates kept, unless it holds a non-string.
const DigestCase kDigestCases[] = {
    {"integer", "1", "1"},
    {"floating one", "1.0", "1.0"},
    {"1e15", "1e15", "1000000000000000.0"},
    {"1e16", "1e16", "1e+16"},
    {"0.00001", "0.00001", "0.00001"},
    {"1e-6", "0.000001", "1e-6"},
    {"empty object", "{}", "{}"},
    {"member order and layout",
     "{ \"type\" : \"object\",\n \"properties\": {\"b\": {\"type\":\"string\"}, \"a\": {}} }",
     R"({"properties":{"a":{},"b":{"type":"string"}},"type":"object"})"},
    {"required sorted", R"({"required":["b","a","b"]})", R"({"required":["a","b","b"]})"},
    {"nested required sorted", R"({"properties":{"x":{"required":["z","y"]}}})",
     R"({"properties":{"x":{"required":["y","z"]}}})"},
    {"required with a number keeps order", R"({"required":["b",1,"a"]})", R"({"required":["b",1,"a"]})"},
    {"enum keeps order", R"({"enum":["b","a"]})", R"({"enum":["b","a"]})"},
    {"required inside an array is not a key", R"([["b","a"]])", R"([["b","a"]])"},
    {"escapes", R"({"d":"\"\\\/\b\t\n\f\r\u0001\u007f"})", "{\"d\":\"\\\"\\\\/\\b\\t\\n\\f\\r\\u0001\x7f\"}"},
    {"negative zero", "-0.0", "-0.0"},
};

TEST(CanonicalJson, CanonicalBytes) {
  for (const auto& c : kDigestCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canonical_text(c.schema), c.canonical);
  }
}

// The digest is BLAKE2s-256 of exactly those bytes, cut to 16: Python's
// hashlib over our canonical bytes.
TEST(CanonicalJson, DigestsAgreeWithPythonBlake2s) {
  std::string script = "import hashlib\n";
  for (const auto& c : kDigestCases) {
    // Hex keeps quotes, backslashes and control bytes out of the Python source. The first 32 hex
    // digits are the 16 bytes that the digest keeps.
    script += "print(hashlib.blake2s(bytes.fromhex('" +
              hex_encode(as_bytes(c.canonical)) + "')).hexdigest()[:32])\n";
  }
  const auto lines = testing::run_python_lines(script);
  // A short or failed script run must stop here, since the loop below indexes the table by output
  // line.
  ASSERT_EQ(lines.size(), std::size(kDigestCases));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(kDigestCases[i].name);
    EXPECT_EQ(schema_digest(parse_json(kDigestCases[i].schema)), lines[i]);
  }
}

TEST(CanonicalJson, DigestEquivalence) {
  auto d = [](const char* text) { return schema_digest(parse_json(text)); };
  // Neither member order nor the order inside `required` matters, whereas `enum` order and the
  // integer or floating form of a number do.
  EXPECT_EQ(d(R"({"type":"object","required":["b","a"]})"), d(R"({"required":["a","b"],"type":"object"})"));
  EXPECT_NE(d(R"({"enum":["b","a"]})"), d(R"({"enum":["a","b"]})"));
  EXPECT_NE(d("1"), d("1.0"));
  // With a duplicate member the last value wins, so the earlier one leaves no trace in the digest.
  EXPECT_EQ(d(R"({"a":1,"a":2})"), d(R"({"a":2})"));
  const std::string digest = d("{}");
  EXPECT_EQ(digest.size(), 32u);
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
  // A value with no JSON text falls back to the digest of "{}".
  EXPECT_EQ(schema_digest(json_string("\xff")), digest);
}

}  // namespace
}  // namespace zev::mcp
