/*
 * Checks a lenient reader of subnet text, both the values it accepts and the exact wording of its
 * errors. It takes forms that SubnetId::parse refuses, such as surrounding whitespace and plus
 * signs, so the two are not interchangeable.
 */
#include "core/identity/subnet_text.h"

#include <gtest/gtest.h>

#include <string>

namespace zev {
namespace subnet_text_test {
namespace {

// Outer whitespace is trimmed and "global" matches in any case. Each level may have a plus sign or
// leading zeros: "+3.+7" is 3 << 24 | 7 << 16, or 0x03070000.
TEST(SubnetText, AcceptedForms) {
  const struct {
    const char* text;
    uint32_t value;
  } cases[] = {
      {"global", 0},         {"GLOBAL", 0},           {" GLOBAL ", 0},         {"\tGlobal\n", 0},
      {"3.7.2", 0x03070200}, {" 3.7.2 ", 0x03070200}, {"3", 0x03000000},       {"+3.+7", 0x03070000},
      {"0", 0},              {"3.0.0.0", 0x03000000}, {"255.0.0.1", 0xff000001}, {"007.1", 0x07010000},
  };
  for (const auto& c : cases) {
    auto r = parse_subnet_text(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_EQ(r->value, c.value) << c.text;
  }
}

// The level count is checked first, then emptiness, then the levels from the left. Trimming
// affects only the outer ends, so "3. 7" fails on the level " 7", and the quoted text keeps the
// spaces it came with.
TEST(SubnetText, RefusalsSayWhyAndQuoteTheTextAsGiven) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"1.2.3.4.5", "SubnetId supports at most 4 levels, got 5"},
      // Counted before any level is read.
      {"x.y.z.w.v.u", "SubnetId supports at most 4 levels, got 6"},
      {"", "SubnetId could not parse ``: empty"},
      {"  ", "SubnetId could not parse `  `: empty"},
      {"x", "SubnetId could not parse `x`: level `x` not a u8: invalid digit found in string"},
      {"3.300", "SubnetId could not parse `3.300`: level `300` not a u8: number too large to fit in target type"},
      {"3..7", "SubnetId could not parse `3..7`: level `` not a u8: cannot parse integer from empty string"},
      {" 3.7. ", "SubnetId could not parse ` 3.7. `: level `` not a u8: cannot parse integer from empty string"},
      {"3.-1", "SubnetId could not parse `3.-1`: level `-1` not a u8: invalid digit found in string"},
      {"+", "SubnetId could not parse `+`: level `+` not a u8: invalid digit found in string"},
      {"3. 7", "SubnetId could not parse `3. 7`: level ` 7` not a u8: invalid digit found in string"},
      {"globals", "SubnetId could not parse `globals`: level `globals` not a u8: invalid digit found in string"},
  };
  for (const auto& c : cases) {
    auto r = parse_subnet_text(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
}  // namespace subnet_text_test
}  // namespace zev
