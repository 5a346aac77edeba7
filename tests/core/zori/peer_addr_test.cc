/*
 * Checks that a peer address works as a lookup key: direct and relayed forms of one socket address
 * stay distinct, and port, channel, address family and IPv6 scope each separate keys. It also pins
 * the debug text, alone and in lists.
 */
#include "core/zori/peer_addr.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/zori/session_tables.h"

namespace zev {
namespace {

const SocketAddr kAddr = SocketAddr::v4_loopback(9000);

TEST(PeerAddr, VariantsAreDistinctKeys) {
  PeerAddr udp = PeerAddr::udp(kAddr);
  PeerAddr relayed = PeerAddr::relayed(kAddr, 0);
  EXPECT_NE(udp, relayed);
  EXPECT_NE(PeerAddr::relayed(kAddr, 1), relayed);
  EXPECT_NE(PeerAddr::udp(SocketAddr::v4_loopback(9001)), udp);
  SocketAddr v6 = SocketAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 9000);
  EXPECT_NE(PeerAddr::udp(v6), udp);
  SocketAddr v6_scoped = v6;
  // Link-local style addresses can repeat across interfaces, so the scope alone must tell two keys
  // apart.
  v6_scoped.scope_id = 3;
  EXPECT_NE(PeerAddr::udp(v6_scoped), PeerAddr::udp(v6));

  AddrOwners owners;
  owners.insert(udp, 1);
  owners.insert(relayed, 2);
  EXPECT_EQ(owners.get(udp), NodeId{1});
  EXPECT_EQ(owners.get(relayed), NodeId{2});
  // A newly built equal key finds the same owner, so lookup goes by value.
  EXPECT_EQ(owners.get(PeerAddr::udp(kAddr)), NodeId{1});

  EXPECT_EQ(udp.debug(), "Udp(127.0.0.1:9000)");
  EXPECT_EQ(relayed.debug(), "Relayed { relay: 127.0.0.1:9000, channel: 0 }");
  EXPECT_EQ(PeerAddr::udp(v6_scoped).debug(), "Udp([::1%3]:9000)");
  EXPECT_EQ(debug(std::vector<PeerAddr>{udp, relayed}),
            "[Udp(127.0.0.1:9000), Relayed { relay: 127.0.0.1:9000, channel: 0 }]");
  EXPECT_EQ(debug(std::vector<PeerAddr>{}), "[]");
}

}  // namespace
}  // namespace zev
