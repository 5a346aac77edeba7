/*
 * Checks what a NatNode can tell about its peers without a live node. The first test covers which
 * paths yield a direct UDP address, the second how class and reflex are read from announcements
 * placed in the fixture's fold. Reads for an unannounced peer, or after the fold is gone, must
 * come back Unknown or empty.
 */
#include "core/nat/nat_traversal.h"

#include <gtest/gtest.h>

#include "nat_test_support.h"
#include "support/runtime_support.h"
#include "support/addr.h"

namespace zev {
namespace nat_traversal_test {
namespace {

using testing::addr;

TEST(NatNodeView, DirectAddressesOfPaths) {
  const SocketAddr a = addr("10.0.0.9:7");
  struct Case {
    const char* what;
    PeerPath path;
    bool direct;
  };
  // All five paths carry the same address, so the outcome depends on the kind of path alone.
  const Case cases[] = {
      {"direct", PeerPath::direct(PeerAddr::udp(a)), true},
      {"answered straight", PeerPath::forwarded(std::nullopt, PeerAddr::udp(a), false), true},
      {"behind a routing header", PeerPath::forwarded(std::nullopt, PeerAddr::udp(a), true), false},
      {"through a neighbour", PeerPath::forwarded(NodeId{4}, PeerAddr::udp(a), false), false},
      {"relayed", PeerPath::direct(PeerAddr::relayed(a, 3)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(direct_udp_addr(c.path).has_value(), c.direct);
  }
}

TEST(NatNodeView, PeerReadsFromTheCapabilityFold) {
  auto rt = testing::make_runtime(1);
  nat_test::NatFixture f(*rt);
  EXPECT_EQ(f.node.peer_nat_class(7), NatClass::Unknown);
  EXPECT_FALSE(f.node.announced_reflex_of(7));
  EXPECT_FALSE(f.node.announced_noise_key_of(7));
  // Two nat tags are present and the earlier one, Cone, is expected; the unrelated tool tag is
  // passed over.
  f.announce(7, {"tool:x", "nat:cone", "nat:open"}, addr("203.0.113.7:9"));
  EXPECT_EQ(f.node.peer_nat_class(7), NatClass::Cone);
  EXPECT_EQ(f.node.announced_reflex_of(7), addr("203.0.113.7:9"));
  // Tag matching is case-sensitive: nat:Open is not nat:open, so the class stays Unknown.
  f.announce(8, {"nat:Open"}, std::nullopt);
  EXPECT_EQ(f.node.peer_nat_class(8), NatClass::Unknown);
  EXPECT_FALSE(f.node.announced_reflex_of(8));
  // A node without its fold reads nothing.
  f.fold.reset();
  EXPECT_EQ(f.node.peer_nat_class(7), NatClass::Unknown);
  EXPECT_FALSE(f.node.announced_reflex_of(7));
}

}  // namespace
}  // namespace nat_traversal_test
}  // namespace zev
