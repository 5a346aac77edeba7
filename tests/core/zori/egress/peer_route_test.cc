/*
 * Checks when a send to a peer carries a routing header. A PeerEntry is resolved directly by
 * route_to_peer, or looked up in a PeerTable by route_towards, which also takes the address being
 * sent to.
 */
#include "core/zori/egress/peer_route.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

constexpr NodeId kOwnId = 0x1001, kPeer = 0x7001, kVia = 0x7777;
const PeerAddr kFrom = PeerAddr::udp(SocketAddr::v4_loopback(6001));
const PeerAddr kElsewhere = PeerAddr::udp(SocketAddr::v4_loopback(6002));

PeerEntry entry(PeerPath path) { return PeerEntry{std::move(path), nullptr, kPeer, {}, {}}; }

TEST(PeerRoute, RouteToPeer) {
  const uint32_t own = routing_id_of(kOwnId);
  // A forwarded path without a routing header and a Direct path go unrouted.
  for (const PeerPath& path :
       {PeerPath::forwarded(std::nullopt, kFrom, false), PeerPath::direct(kFrom)}) {
    const PeerRoute r = route_to_peer(entry(path), own);
    EXPECT_EQ(r.address, kFrom);
    EXPECT_FALSE(r.routed);
    EXPECT_FALSE(r.header());
  }
  // kVia differs from kPeer, so the destination check below would catch a header that named the
  // node on the way instead of the final peer.
  const PeerRoute r = route_to_peer(entry(PeerPath::forwarded(kVia, kFrom, true)), own);
  EXPECT_EQ(r.address, kFrom);
  auto h = r.header();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->destination, kPeer);
  EXPECT_EQ(h->source_id, static_cast<uint32_t>(kOwnId));
  EXPECT_EQ(h->ttl, 8);
  EXPECT_EQ(h->hop_count, 0);
}

TEST(PeerRoute, TowardsAnAddressOtherThanThePeersIsUnrouted) {
  PeerTable peers;
  peers.insert(kPeer, entry(PeerPath::forwarded(kVia, kFrom, true)));
  const uint32_t own = routing_id_of(kOwnId);
  // This routed result is the control: the two calls below change only the address or the node id,
  // so either change alone drops the routing.
  EXPECT_TRUE(route_towards(peers, kPeer, kFrom, own).routed);
  for (const PeerRoute& r : {route_towards(peers, kPeer, kElsewhere, own),
                             route_towards(peers, std::nullopt, kFrom, own)}) {
    EXPECT_FALSE(r.routed);
    EXPECT_EQ(r.source_id, own);
  }
  EXPECT_EQ(route_towards(peers, kPeer, kElsewhere, own).address, kElsewhere);
}

}  // namespace
}  // namespace zev
