#include "core/zori/peer_addr.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/zori/session_tables.h"

namespace zev {
namespace {

const InetAddr kAddr = InetAddr::v4_loopback(9000);

TEST(PeerAddr, VariantsAreDistinctKeys) {
  PeerAddr udp = PeerAddr::udp(kAddr);
  PeerAddr relayed = PeerAddr::relayed(kAddr, 0);
  EXPECT_NE(udp, relayed);
  EXPECT_NE(PeerAddr::relayed(kAddr, 1), relayed);
  EXPECT_NE(PeerAddr::udp(InetAddr::v4_loopback(9001)), udp);
  InetAddr v6 = InetAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 9000);
  EXPECT_NE(PeerAddr::udp(v6), udp);
  InetAddr v6_scoped = v6;
  v6_scoped.scope_id = 3;
  EXPECT_NE(PeerAddr::udp(v6_scoped), PeerAddr::udp(v6));

  AddrOwners owners;
  owners.insert(udp, 1);
  owners.insert(relayed, 2);
  EXPECT_EQ(owners.get(udp), NodeId{1});
  EXPECT_EQ(owners.get(relayed), NodeId{2});
  EXPECT_EQ(owners.get(PeerAddr::udp(kAddr)), NodeId{1});

  EXPECT_EQ(udp.debug_string(), "Udp(127.0.0.1:9000)");
  EXPECT_EQ(relayed.debug_string(), "Relayed { relay: 127.0.0.1:9000, channel: 0 }");
  EXPECT_EQ(PeerAddr::udp(v6_scoped).debug_string(), "Udp([::1%3]:9000)");
  EXPECT_EQ(debug_string(std::vector<PeerAddr>{udp, relayed}),
            "[Udp(127.0.0.1:9000), Relayed { relay: 127.0.0.1:9000, channel: 0 }]");
  EXPECT_EQ(debug_string(std::vector<PeerAddr>{}), "[]");
}

}  // namespace
}  // namespace zev
