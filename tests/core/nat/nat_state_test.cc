/*
 * Pins how a NatState starts out and how two socket addresses are compared. A state built without
 * an address starts Unknown, with no reflex and the override off; one built with an address starts
 * Open, with that reflex and the override on. The first two tests check this on bare states and
 * then through the node configuration. The last test separates same_ip, which ignores the port,
 * from same_reflex, which needs the port to match too.
 */
#include "core/nat/nat_state.h"

#include <gtest/gtest.h>

#include "core/nat/nat_traversal.h"
#include "core/zori/zori_test_support.h"
#include "support/addr.h"

namespace zev {
namespace nat_state_test {
namespace {

using testing::addr;

TEST(NatState, InitialState) {
  const NatState plain;
  EXPECT_EQ(plain.local_class(), NatClass::Unknown);
  EXPECT_FALSE(plain.reflex());
  EXPECT_FALSE(plain.reflex_override.load());
  const NatState fixed(addr("203.0.113.5:4000"));
  EXPECT_EQ(fixed.local_class(), NatClass::Open);
  EXPECT_EQ(fixed.reflex(), addr("203.0.113.5:4000"));
  EXPECT_TRUE(fixed.reflex_override.load());
}

TEST(NatState, ANodeBuiltWithAnOverrideStartsOpen) {
  auto rt = zori_test::make_runtime(1);
  ZoriNodeConfig cfg = zori_test::loopback_config();
  cfg.reflex_override_addr = addr("198.51.100.7:4100");
  auto node = zori_test::build_node(*rt, std::move(cfg));
  ASSERT_TRUE(node);
  const NatState& s = node->nat()->state;
  EXPECT_EQ(s.local_class(), NatClass::Open);
  EXPECT_EQ(s.reflex(), addr("198.51.100.7:4100"));
  EXPECT_TRUE(s.reflex_override.load());
  // Built on the same runtime but without the setting, this node shows that the Open start comes
  // from the configuration.
  auto plain = zori_test::build_node(*rt, zori_test::loopback_config());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->nat()->state.local_class(), NatClass::Unknown);
  EXPECT_FALSE(plain->nat()->state.reflex());
  zori_test::shutdown_node(*rt, node);
  zori_test::shutdown_node(*rt, plain);
}

TEST(NatState, AddressComparisons) {
  struct Case {
    const char* a;
    const char* b;
    bool ip, reflex;
  };
  const Case cases[] = {
      {"198.51.100.7:1", "198.51.100.7:2", true, false},
      {"198.51.100.7:1", "198.51.100.7:1", true, true},
      {"198.51.100.7:1", "198.51.100.8:1", false, false},
      {"[::ffff:198.51.100.7]:1", "198.51.100.7:1", false, false},
      {"[2001:db8::1]:1", "[2001:db8::1]:9", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(same_ip(addr(c.a), addr(c.b)), c.ip);
    EXPECT_EQ(same_reflex(addr(c.a), addr(c.b)), c.reflex);
  }
  // IPv6 flow information and scope count for a reflex, not for an IP.
  const auto base = addr("[fe80::1]:5");
  // Address and port 5 are those of base, so only the trailing 0 and 2 can make the two unequal.
  const auto scoped = SocketAddr::v6(base.ip, 5, 0, 2);
  EXPECT_TRUE(same_ip(base, scoped));
  EXPECT_FALSE(same_reflex(base, scoped));
}

}  // namespace
}  // namespace nat_state_test
}  // namespace zev
