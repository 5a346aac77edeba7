#include "core/zori/inbound/route_inbound.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/zori/inbound/handshake_budget.h"
#include "core/zori/proximity_graph.h"
#include "inbound_test_support.h"
#include "platform/clock.h"
#include "platform/le_codec.h"
#include "platform/log.h"
#include "wire/packet_builder.h"
#include "wire/routing_header.h"

namespace zev {
namespace route_inbound_test {
namespace {

using namespace inbound_test;

struct Fixture : OnePeerNode {
  Fixture() : OnePeerNode({0x0A01}) {}
  Bytes routed(const Bytes& packet, NodeId dest = kOwnId, uint8_t ttl = 8, uint8_t hops = 1) {
    RoutingHeader h = RoutingHeader::originate(kPeer, dest, ttl);
    h.hop_count = hops;
    Bytes out(kRoutingHeaderSize + packet.size());
    write_routed_datagram(h, packet, out.data());
    return out;
  }
};

Pingwave wave_from(NodeId origin, uint8_t hops = 1) {
  Pingwave p;
  p.origin = proximity_id_of(origin);
  p.sequence = 1;
  p.forward_budget = 2;
  p.hop_count = hops;
  return p;
}

Bytes bytes_of(const Pingwave& p) {
  auto b = p.encode();
  return Bytes(b.begin(), b.end());
}

TEST(RouteInbound, HeartbeatTable) {
  // Byte 6 and the unused nonce-prefix bytes may change; anything else fails.
  for (size_t i = 0; i < kHeartbeatPacketSize; ++i) {
    Fixture f;
    Bytes hb = f.pair.heartbeat();
    hb[i] ^= 0x01;
    f.route(hb);
    bool accepted = i == 6 || (i >= 12 && i < 16);
    EXPECT_EQ(f.egress->count_heartbeats(), accepted ? 1u : 0u) << "byte " << i;
  }
}

TEST(RouteInbound, HeartbeatsAreExactAndFresh) {
  Fixture f;
  Bytes hb = f.pair.heartbeat();
  Bytes longer = hb;
  longer.push_back(0);  // 17 bytes after the header
  f.route(longer);
  EXPECT_EQ(f.egress->count_heartbeats(), 0u);
  f.session->last_activity_ns.store(0);
  f.route(hb);
  ASSERT_EQ(f.egress->count_heartbeats(), 1u);
  EXPECT_EQ(f.egress->heartbeats[0].peer, kPeer);
  EXPECT_EQ(f.egress->heartbeats[0].source, kPeerAddr);
  EXPECT_EQ(f.egress->heartbeats[0].session, f.pair.id());
  EXPECT_GT(f.session->last_activity_ns.load(), 0u);
  f.route(hb);  // the same counter again
  EXPECT_EQ(f.egress->count_heartbeats(), 1u);
  EXPECT_EQ(f.arm->size(), 0u);  // heartbeats never reach an arm
}

TEST(RouteInbound, NewSourceAddressIsFoundBySessionId) {
  Fixture f;
  const PeerAddr moved = udp_addr(6099);
  f.route(f.pair.packet(0x0A01, {Bytes{1}}), moved);
  ASSERT_EQ(f.arm->size(), 1u);
  EXPECT_EQ(f.arm->frames()[0].source, moved);
  ASSERT_EQ(f.egress->heartbeats.size(), 1u);
  EXPECT_EQ(f.egress->heartbeats[0].source, moved);  // the path refresh learns it

  // A session id that is no longer the peer's current one finds nothing.
  SessionPair replacement{kPeer};
  install_peer(f.node, kPeer, replacement.ours, kPeerAddr);
  f.route(f.pair.packet(0x0A01, {Bytes{2}}));
  EXPECT_EQ(f.arm->size(), 1u);
  f.route(replacement.packet(0x0A01, {Bytes{3}}));
  EXPECT_EQ(f.arm->size(), 2u);
}

TEST(RouteInbound, PathRefreshRecordsOnlyWhenLivenessIsNotCurrent) {
  Fixture f;
  f.egress->liveness_current = true;
  f.route(f.pair.packet(0x0A01, {Bytes{1}}));
  EXPECT_EQ(f.arm->size(), 1u);
  EXPECT_TRUE(f.egress->heartbeats.empty());
  EXPECT_EQ(f.egress->refreshed.size(), 1u);
}

// The handshake budget keeps a part for addresses that proved a session;
// only a packet that opened under a session's keys and was not a replay
// proves one, so no datagram a stranger can forge makes its address known.
TEST(RouteInbound, OnlyAnOpenedFreshPacketMakesItsAddressKnownToTheHandshakeBudget) {
  const PeerAddr elsewhere = PeerAddr::udp(SocketAddr::v4({192, 0, 2, 9}, 6001));
  struct Row {
    const char* name;
    std::function<void(Fixture&)> send;
    PeerAddr asked;
    bool known;
  };
  const Row rows[] = {
      {"a heartbeat of the session", [](Fixture& f) { f.route(f.pair.heartbeat()); }, kPeerAddr, true},
      {"a packet of the session from a new address",
       [&](Fixture& f) { f.route(f.pair.packet(0x0A01, {Bytes{1}}), elsewhere); }, elsewhere, true},
      {"a heartbeat that does not open",
       [&](Fixture& f) {
         Bytes hb = f.pair.heartbeat();
         hb[40] ^= 1;
         f.route(hb, elsewhere);
       },
       elsewhere, false},
      {"a heartbeat replayed from another address",
       [&](Fixture& f) {
         const Bytes hb = f.pair.heartbeat();
         f.route(hb);
         f.route(hb, elsewhere);
       },
       elsewhere, false},
      {"a packet of a session this node does not hold",
       [&](Fixture& f) {
         SessionPair stranger{0x7002};
         f.route(stranger.packet(0x0A01, {Bytes{1}}), elsewhere);
       },
       elsewhere, false},
      {"a message 1 without the key",
       [&](Fixture& f) {
         PacketBuilder b;
         const RoutingHeader h = RoutingHeader::originate(0x7003, kOwnId, kHandshakeTtl);
         f.route(write_handshake_packet(b, &h, Bytes(56, 0x42)).to_bytes(), elsewhere);
       },
       elsewhere, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Fixture f;
    ManualClock clock;
    f.node.clock = &clock;
    f.node.handshake_budget = std::make_shared<HandshakeWorkBudget>(64, std::chrono::seconds(30));
    r.send(f);
    EXPECT_EQ(f.node.handshake_budget->known(r.asked, f.node.mono_now()), r.known);
    // Known for the session timeout after the last proof, no longer.
    clock.advance(std::chrono::seconds(31));
    EXPECT_FALSE(f.node.handshake_budget->known(r.asked, f.node.mono_now()));
  }
}

TEST(RouteInbound, PartitionedSourcesAreDroppedFirst) {
  Fixture f;
  f.node.partitioned->insert(kPeerAddr, Unit{});
  f.route(f.pair.packet(0x0A01, {Bytes{1}}));
  f.route(f.pair.heartbeat());
  EXPECT_EQ(f.arm->size(), 0u);
  EXPECT_EQ(f.egress->count_heartbeats(), 0u);
}

TEST(RouteInbound, SeventyTwoByteDatagramsAreToldApart) {
  Fixture f;
  f.node.sessions->addr_owners->insert(kPeerAddr, kPeer);
  f.route(f.pair.heartbeat());
  // 72 bytes that start with the packet tag are a mesh packet, never a pingwave.
  Bytes mesh72(72, 0);
  le::store16(mesh72.data(), kPacketMagic);
  f.route(mesh72);
  EXPECT_EQ(f.node.proximity->pingwaves_received.load(), 0u);

  // Byte 63 above 3 with the route-hop tag goes to the envelope path.
  Bytes envelope = bytes_of(wave_from(0x9000));
  le::store16(envelope.data(), kRouteHopMagic);
  envelope[63] = 4;
  f.route(envelope);
  EXPECT_EQ(f.node.proximity->pingwaves_received.load(), 0u);

  // A real pingwave from a known address is taken in.
  f.route(bytes_of(wave_from(0x9000)));
  EXPECT_EQ(f.node.proximity->pingwaves_received.load(), 1u);
  ASSERT_EQ(f.egress->offers.size(), 1u);
  EXPECT_EQ(f.egress->offers[0].dest, 0x9000u);
  EXPECT_EQ(f.egress->offers[0].metric, 3u);  // received hop count 1 + 2

  // Refused before intake: too many hops, our own origin, unknown sender.
  f.route(bytes_of(wave_from(0x9001, 16)));
  f.route(bytes_of(wave_from(kOwnId)));
  f.route(bytes_of(wave_from(0x9002)), udp_addr(6500));
  EXPECT_EQ(f.node.proximity->pingwaves_received.load(), 1u);
}

TEST(RouteInbound, PingwaveIsPassedOnButNeverBackNorTowardsItsOrigin) {
  Fixture f;
  f.node.sessions->addr_owners->insert(kPeerAddr, kPeer);
  SessionPair b{0x7002}, c{0x7003}, d{0x7004};
  install_peer(f.node, 0x7002, b.ours, udp_addr(6002));
  install_peer(f.node, 0x7003, c.ours, udp_addr(6003));
  install_peer(f.node, 0x7004, d.ours, udp_addr(6004));
  f.node.partitioned->insert(udp_addr(6004), Unit{});
  f.node.sessions->addr_owners->insert(udp_addr(6002), 0x7002);
  f.route(f.pair.heartbeat());
  f.route(b.heartbeat(), udp_addr(6002));
  f.egress->next_hops[0x9000] = udp_addr(6003);
  f.route(bytes_of(wave_from(0x9000)));
  ASSERT_EQ(f.egress->tried.size(), 1u);
  EXPECT_EQ(f.egress->tried[0].to, udp_addr(6002));
  Pingwave passed = Pingwave::decode(f.egress->tried[0].bytes);
  EXPECT_EQ(passed.hop_count, 2);
  EXPECT_EQ(passed.forward_budget, 1);
  // The same wave again is a duplicate and goes nowhere.
  f.route(bytes_of(wave_from(0x9000)), udp_addr(6002));
  EXPECT_EQ(f.egress->tried.size(), 1u);
}

// The peers a wave may go to are kept between waves: a peer that came or
// went since the last wave is counted in or out for the next.
TEST(RouteInbound, PingwavePassOnFollowsThePeerTable) {
  Fixture f;
  f.node.sessions->addr_owners->insert(kPeerAddr, kPeer);
  SessionPair b{0x7002}, c{0x7003};
  install_peer(f.node, 0x7002, b.ours, udp_addr(6002));
  f.route(f.pair.heartbeat());
  uint64_t sequence = 40;
  auto reached = [&] {
    Pingwave p = wave_from(0x9000);
    p.sequence = sequence++;
    f.egress->tried.clear();
    f.route(bytes_of(p));
    std::set<uint16_t> ports;
    for (const auto& t : f.egress->tried) ports.insert(t.to.socket_addr().port);
    return ports;
  };
  EXPECT_EQ(reached(), (std::set<uint16_t>{6002}));
  install_peer(f.node, 0x7003, c.ours, udp_addr(6003));
  EXPECT_EQ(reached(), (std::set<uint16_t>{6002, 6003}));
  f.node.sessions->peers->remove(0x7002);
  EXPECT_EQ(reached(), (std::set<uint16_t>{6003}));
}

TEST(RouteInbound, PingwavePassOnIsBoundedAndItsWindowReachesEveryPeerInTurn) {
  struct Case {
    size_t peers;  // besides the one the waves come from
    size_t bound;  // 0: every peer
    size_t cover;  // waves that must reach every peer (0: the bound alone)
    size_t per_wave;
  };
  const Case cases[] = {{5, 16, 0, 5},      {16, 16, 0, 16},  {17, 16, 0, 16},  {100, 16, 0, 16},
                        {40, 7, 0, 7},      {100, 0, 0, 100}, {100, 16, 17, 16}, {272, 16, 17, 16},
                        {273, 16, 17, 17},  {300, 16, 17, 18}, {1000, 16, 17, 59}, {1000, 0, 17, 1000},
                        {10, 16, 17, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE("peers " + std::to_string(c.peers) + ", bound " + std::to_string(c.bound) +
                 ", cover " + std::to_string(c.cover));
    Fixture f;
    ProximitySettings ps;
    ps.own_identity = proximity_id_of(kOwnId);
    ps.pass_on_peers = c.bound;
    ps.pass_on_cover_waves = c.cover;
    f.node.proximity = std::make_shared<ProximityGraph>(ps);
    f.node.sessions->addr_owners->insert(kPeerAddr, kPeer);
    std::vector<SessionPair> others;
    others.reserve(c.peers);
    for (size_t i = 0; i < c.peers; ++i) {
      const NodeId id = 0x7100 + i;
      others.emplace_back(id);
      install_peer(f.node, id, others.back().ours, udp_addr(static_cast<uint16_t>(7000 + i)));
    }
    f.route(f.pair.heartbeat());
    const size_t per_wave = c.per_wave;
    const size_t waves = (c.peers + per_wave - 1) / per_wave;
    if (c.cover > 0) {
      EXPECT_LE(waves, c.cover);
    }
    std::set<uint16_t> reached;
    for (size_t w = 0; w < waves; ++w) {
      Pingwave p = wave_from(0x9000);
      p.sequence = 40 + w;
      f.egress->tried.clear();
      f.route(bytes_of(p));
      ASSERT_EQ(f.egress->tried.size(), per_wave) << "wave " << w;
      std::set<uint16_t> this_wave;
      for (const auto& t : f.egress->tried) {
        EXPECT_NE(t.to, kPeerAddr);
        this_wave.insert(t.to.socket_addr().port);
      }
      EXPECT_EQ(this_wave.size(), per_wave) << "a peer twice in wave " << w;
      reached.insert(this_wave.begin(), this_wave.end());
    }
    EXPECT_EQ(reached.size(), c.peers);
  }
}

TEST(RouteInbound, PingwaveIsTakenOnlyFromAnAddressItsPeerLatelyAuthenticatedFrom) {
  const PeerAddr moved = udp_addr(6099), claimed = udp_addr(6500);
  const WideDuration timeout = WideDuration::from_secs(30);
  struct Case {
    const char* name;
    bool heartbeat;                 // a heartbeat from the peer's address first
    std::optional<PeerAddr> data;   // an authenticated packet from here first
    Duration wait;                  // then this long of silence
    PeerAddr wave_from;
    bool taken;
  };
  const Case cases[] = {
      {"nothing authenticated yet", false, std::nullopt, Duration{}, kPeerAddr, false},
      {"heartbeat from the address", true, std::nullopt, Duration{}, kPeerAddr, true},
      {"packet from the address", false, kPeerAddr, Duration{}, kPeerAddr, true},
      {"at three session timeouts", true, std::nullopt, std::chrono::seconds(90), kPeerAddr, true},
      {"past three session timeouts", true, std::nullopt, std::chrono::seconds(91), kPeerAddr,
       false},
      {"peer lately heard from elsewhere", true, moved, Duration{}, kPeerAddr, false},
      {"address is not the peer's current one", true, std::nullopt, Duration{}, claimed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ManualClock clock;
    f.node.clock = &clock;
    f.node.settings.session_timeout = timeout;
    f.node.sessions->addr_owners->insert(kPeerAddr, kPeer);
    f.node.sessions->addr_owners->insert(claimed, kPeer);  // a spoofer's claim
    if (c.heartbeat) f.route(f.pair.heartbeat());
    if (c.data) f.route(f.pair.packet(0x0A01, {Bytes{1}}), *c.data);
    clock.advance(c.wait);
    f.route(bytes_of(wave_from(0x9000)), c.wave_from);
    EXPECT_EQ(f.node.proximity->pingwaves_received.load(), c.taken ? 1u : 0u);
    EXPECT_EQ(f.node.proximity->pingwaves_unvouched.load(), c.taken ? 0u : 1u);
    EXPECT_EQ(f.egress->offers.size(), c.taken ? 1u : 0u);
    if (!c.taken) {
      EXPECT_FALSE(f.node.proximity->node(proximity_id_of(0x9000)).has_value());
    }
  }
}

TEST(RouteInbound, KeepAliveWithoutObserverLogsOnly) {
  Fixture f;
  LogCapture logs;
  RendezvousKeepAlive k{kPeer, 0};
  auto b = k.encode();
  f.route(Bytes(b.begin(), b.end()));
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs.records()[0].field("claimed_sender"), "0x7001");
  EXPECT_EQ(f.arm->size(), 0u);
}

TEST(RouteInbound, RoutedPacketsAddressedHere) {
  Fixture f;
  f.route(f.routed(f.pair.packet(0x0A01, {Bytes{4}})));
  ASSERT_EQ(f.arm->size(), 1u);
  EXPECT_EQ(f.arm->frames()[0].events[0], Bytes{4});
  // A routed peer's heartbeat behind a routing header is verified and
  // recorded (after the refresh of the packet above); a forged one is not.
  f.route(f.routed(f.pair.heartbeat()));
  ASSERT_EQ(f.egress->count_heartbeats(), 2u);
  EXPECT_EQ(f.egress->heartbeats[1].peer, kPeer);
  EXPECT_EQ(f.egress->heartbeats[1].session, f.pair.id());
  Bytes forged = f.routed(f.pair.heartbeat());
  forged.back() ^= 0x01;
  f.route(forged);
  EXPECT_EQ(f.egress->count_heartbeats(), 2u);
  EXPECT_EQ(f.arm->size(), 1u);
  // Shorter than a routing header and a packet header: dropped.
  Bytes tiny = f.routed(f.pair.packet(0x0A01, {}));
  tiny.resize(85);
  f.route(tiny);
  EXPECT_EQ(f.arm->size(), 1u);
}

TEST(RouteInbound, DirectHandshakePacketsGoToTheWaitingInbox) {
  Fixture f;
  auto inbox = std::make_shared<HandshakeInbox>();
  f.node.handshake_inboxes->insert(kPeerAddr, inbox);
  auto handshake = [](uint8_t marker) {
    Bytes p(kPacketHeaderSize + 3, 0);
    PacketHeader h;
    h.flags = packet_flags::kHandshake;
    h.payload_len = 3;
    h.encode(p.data());
    p[kPacketHeaderSize] = marker;
    return p;
  };
  for (uint8_t i = 1; i <= 9; ++i) f.route(handshake(i));
  EXPECT_EQ(inbox->queued(), 8u);
  EXPECT_EQ((*inbox->take())[0], 2);  // the first was pushed out by the ninth
  f.route(handshake(10), udp_addr(6555));  // no inbox for that address
  EXPECT_EQ(inbox->queued(), 7u);
  inbox->close();
  f.route(handshake(11));
  EXPECT_EQ(inbox->queued(), 0u);
}

}  // namespace
}  // namespace route_inbound_test
}  // namespace zev
