/*
 * Checks that audience selectors compare field by field in a fixed order, and that their byte form
 * survives a decode followed by an encode.
 */
#include "core/org/audience_selector.h"

#include <gtest/gtest.h>

#include "core/org/org_support.h"

namespace zev {
namespace {

using testing::selector;

TEST(AudienceSelector, OrdersByKindThenScopeAndHandleThenDigest) {
  // Kind 0 ignores scope and handle.
  EXPECT_EQ(selector(0, 1, 2, 9), selector(0, 7, 8, 9));
  // Kind 0 skips the nines in scope and handle, so digest 1 sorts before digest 2.
  EXPECT_LT(selector(0, 9, 9, 1), selector(0, 0, 0, 2));
  EXPECT_LT(selector(0, 9, 9, 9), selector(1, 0, 0, 0));
  EXPECT_LT(selector(1, 1, 9, 9), selector(1, 2, 0, 0));
  EXPECT_LT(selector(2, 1, 1, 9), selector(2, 1, 2, 0));
  EXPECT_NE(selector(1, 1, 2, 9), selector(1, 7, 2, 9));

  const AudienceSelector s = selector(2, 3, 4, 5);
  const auto bytes = s.encode();
  EXPECT_EQ(bytes[0], 2);
  EXPECT_EQ(bytes[1], 3);
  EXPECT_EQ(bytes[33], 4);
  EXPECT_EQ(bytes[96], 5);
  const AudienceSelector back = AudienceSelector::decode(bytes);
  EXPECT_EQ(back.encode(), bytes);
}

}  // namespace
}  // namespace zev
