// The start-up renewal point of a device's subnet leaf.
#include "core/subnet/renewal_margin.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

TEST(SubnetRenewalMargin, ThirdOfTheLifetimeNeverZero) {
  constexpr uint64_t kFrom = 1'000'000;
  struct Case {
    uint64_t lifetime;
    uint64_t margin;
  };
  const Case cases[] = {
      {3600, 1180}, {61, 1}, {62, 1}, {63, 1}, {64, 1}, {66, 2}, {60, 20},
      {30, 10},     {2, 1},      {1, 1},  {0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lifetime);
    const uint64_t expires = kFrom + c.lifetime;
    EXPECT_EQ(subnet_renewal_margin(kFrom, expires), c.margin);
    EXPECT_FALSE(subnet_renewal_due(kFrom, expires, expires - c.margin - 1));
    EXPECT_TRUE(subnet_renewal_due(kFrom, expires, expires - c.margin));
  }
  // A credential that ends before it starts counts as a lifetime of 0.
  EXPECT_EQ(subnet_renewal_margin(kFrom, kFrom - 5), 1u);
  EXPECT_TRUE(subnet_renewal_due(kFrom, kFrom - 5, kFrom - 6));
  // An expiry below the margin is due at any time.
  EXPECT_TRUE(subnet_renewal_due(0, 0, 0));
}

}  // namespace
}  // namespace zev
