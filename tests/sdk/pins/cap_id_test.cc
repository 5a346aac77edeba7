/*
 * Checks how an id is split at its first slash and its provider normalised: numbers that fit 64
 * bits become decimal, other text stays as written, and an empty half is refused with an exact
 * message.
 */
#include "sdk/pins/cap_id.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

TEST(CapId, Parse) {
  // Hex needs the 0x prefix: "0x+1f" gives 31, while "1f" stays text. Whitespace around the
  // provider is dropped, but "cap " keeps its trailing space. The split literal stops the hex
  // escape from swallowing the 9.
  struct Case {
    std::string input;
    std::string provider;  // empty: refused
    std::string capability;
    std::string error;
  } cases[] = {
      {"homelab/github.create_issue", "homelab", "github.create_issue", ""},
      {"0X1F/tool", "31", "tool", ""},
      {"0x10/x", "16", "x", ""},
      {"0x+1f/x", "31", "x", ""},
      {"+42/x", "42", "x", ""},
      {"007/x", "7", "x", ""},
      {" 7 /cap", "7", "cap", ""},
      {"\xe3\x80\x80" "9\t/cap ", "9", "cap ", ""},
      {"18446744073709551615/x", "18446744073709551615", "x", ""},
      {"18446744073709551616/x", "18446744073709551616", "x", ""},
      {"-5/x", "-5", "x", ""},
      {"0x/x", "0x", "x", ""},
      {"0x-5/x", "0x-5", "x", ""},
      {"++5/x", "++5", "x", ""},
      {"1f/x", "1f", "x", ""},
      {"a/b/c", "a", "b/c", ""},
      {"/x", "", "", "capability id `/x` has an empty provider or capability"},
      {"x/", "", "", "capability id `x/` has an empty provider or capability"},
      {"   /x", "", "", "capability id `   /x` has an empty provider or capability"},
      {"x", "", "", "capability id `x` must be `provider/capability` (missing `/`)"},
      {"github", "", "", "capability id `github` must be `provider/capability` (missing `/`)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = parse_cap_id(c.input);
    // Refused rows stop here, since a failed result has no value to read.
    if (c.provider.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->provider, c.provider);
    EXPECT_EQ(r->capability, c.capability);
    // Printing gives the normalised form, so "0X1F/tool" comes back as "31/tool".
    EXPECT_EQ(r->to_string(), c.provider + "/" + c.capability);
  }
}

}  // namespace
}  // namespace zev
