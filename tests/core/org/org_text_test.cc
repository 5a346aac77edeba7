/*
 * Checks placeholder filling and the short text form of entity ids.
 */
#include "core/org/org_text.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

TEST(OrgText, FillsPlaceholdersInOrder) {
  EXPECT_EQ(fill_text("a {} b {} c", {"1", "2"}), "a 1 b 2 c");
  // Placeholders without a value stay as they are, and inserted text is not scanned again, so "{}"
  // can itself be a value.
  EXPECT_EQ(fill_text("{} {} {}", {"x"}), "x {} {}");
  EXPECT_EQ(fill_text("{", {"x"}), "{");
  EXPECT_EQ(fill_text("{}", {"{}"}), "{}");
}

TEST(OrgText, EntityShortForm) {
  EntityId e;
  e.bytes[0] = 0xab;
  e.bytes[7] = 0x01;
  e.bytes[8] = 0xff;
  EXPECT_EQ(entity_short(e), "ab00000000000001...");
}

}  // namespace
}  // namespace zev
