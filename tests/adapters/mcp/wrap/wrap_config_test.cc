/*
 * Checks what WrapConfig::make fills in around a client name, a version and one origin hash: that
 * origin alone is allowed, and the gates, hooks, prices and flags checked here start off.
 */
#include "adapters/mcp/wrap/wrap_config.h"

#include <gtest/gtest.h>

namespace zev::mcp {
namespace {

TEST(WrapConfigTest, StartsOwnerOnlyWithNothingElseEnabled) {
  const WrapConfig c = WrapConfig::make("zez-wrap/files", std::string(kWrapClientVersion), 42);
  EXPECT_EQ(c.client_name, "zez-wrap/files");
  EXPECT_EQ(c.client_version, "0.43.0");
  EXPECT_EQ(c.allowed_origins, std::set<OriginHash>{42});
  EXPECT_FALSE(c.admit_all);
  EXPECT_FALSE(c.delegation_gate || c.invoke_hook || c.payment_admission);
  EXPECT_TRUE(c.pricing.empty());
  EXPECT_EQ(c.credential_override, CredentialOverride::Classify);
  EXPECT_FALSE(c.force || c.substitutable);
}

}  // namespace
}  // namespace zev::mcp
