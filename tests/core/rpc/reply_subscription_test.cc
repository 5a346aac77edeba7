#include "core/rpc/reply_subscription.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

TEST(CorrectiveAnnounceClaims, EightAWindowOnePerTarget) {
  ManualClock clock;
  CorrectiveAnnounceClaims claims(clock);
  for (NodeId t = 1; t <= 8; ++t) EXPECT_TRUE(claims.claim(t)) << t;
  EXPECT_FALSE(claims.claim(1));  // already claimed
  EXPECT_FALSE(claims.claim(9));  // the window is spent
  // A failed announcement gives its share back.
  claims.release(3);
  EXPECT_TRUE(claims.claim(9));
  // A failed peer's claim goes, its share does not.
  claims.forget(4);
  EXPECT_FALSE(claims.holds(4));
  EXPECT_FALSE(claims.claim(10));
  clock.advance(std::chrono::seconds(10));
  EXPECT_TRUE(claims.claim(10));
  EXPECT_TRUE(claims.claim(4));
}

TEST(ReplySubscriptionRegistry, NamesGuardHashesAndGenerationsGuardRemoval) {
  ReplySubscriptionRegistry reg;
  reg.insert(1, 42, {std::make_shared<const std::string>("svc"), 7});
  EXPECT_TRUE(reg.contains(1, 42, "svc"));
  EXPECT_FALSE(reg.contains(1, 42, "other"));  // a colliding hash
  EXPECT_FALSE(reg.contains(2, 42, "svc"));
  reg.remove_if_generation(1, 42, 6);
  EXPECT_TRUE(reg.contains(1, 42, "svc"));
  reg.remove_if_generation(1, 42, 7);
  EXPECT_FALSE(reg.contains(1, 42, "svc"));
  reg.insert(1, 1, {std::make_shared<const std::string>("a"), 0});
  reg.insert(1, 2, {std::make_shared<const std::string>("b"), 0});
  reg.insert(2, 1, {std::make_shared<const std::string>("a"), 0});
  EXPECT_EQ(reg.remove_target(1), 2u);
  EXPECT_EQ(reg.size(), 1u);
}

}  // namespace
}  // namespace zev
