/*
 * Builds the two settings the NAT tests run in: a NatNode over in-memory tables, and a relay that
 * live nodes reach each other through. In the first, peers and announcements are written straight
 * into the tables, so no packet is sent. In the second, the relay must be up before open_relayed
 * runs, which registers the target, opens a channel to it and then handshakes over that channel,
 * giving up at the first step that fails.
 */
#include "nat_test_support.h"

#include <gtest/gtest.h>

#include "core/identity/relay_registration.h"
#include "core/relay/blind_relay_server.h"
#include "core/relay/relay_client.h"
#include "core/relay/relay_service.h"

namespace zev::nat_test {

// The node holds raw pointers to the fixture's own clock and to the runtime, so the fixture must
// stay where it was built and the runtime must outlive it. The clock is declared before the fold
// because the fold is constructed from it.
NatFixture::NatFixture(Runtime& rt, NodeId own, SocketAddr bound, NatTraversalSettings settings)
    : fold(std::make_shared<CapabilityFold>(clock)) {
  node.node_id = own;
  node.bound = bound;
  node.clock = &clock;
  node.runtime = &rt;
  node.sessions = std::make_shared<SessionLayer>(clock);
  node.blocked = std::make_shared<PartitionedPeers>();
  node.nat = std::make_shared<NatTraversal>(own, clock, settings, std::nullopt,
                                            std::make_shared<KeepAliveObservers>());
  node.capabilities = fold;
}

// Both tables are filled so that lookups by id and by address agree; an entry in one alone would
// describe a peer that is known in one direction only.
void NatFixture::add_peer(NodeId id, const SocketAddr& addr) {
  node.sessions->peers->insert(
      id, PeerEntry{PeerPath::direct(PeerAddr::udp(addr)), nullptr, id, {}, std::nullopt, std::nullopt});
  node.sessions->addr_owners->insert(PeerAddr::udp(addr), id);
}

CapabilityPayload nat_announcement(NodeId publisher, const std::vector<std::string>& tags,
                                   std::optional<SocketAddr> reflex, uint64_t generation) {
  CapabilityPayload p;
  for (const auto& t : tags) p.attributes.tags.push_back(std::make_shared<const std::string>(t));
  p.attributes.reflex_addr = reflex;
  p.attributes.is_signed = true;
  p.publisher = publisher;
  p.generation = generation;
  p.ttl_secs = 3600;
  return p;
}

void NatFixture::announce(NodeId id, std::vector<std::string> tags,
                          std::optional<SocketAddr> reflex) {
  // The result is dropped, so a refused payload shows up only in later reads. The generation is
  // left at its default of 1, also when the same peer announces again.
  auto r = fold->apply_payload(nat_announcement(id, tags, reflex));
  (void)r;
}

InProcessRelay::InProcessRelay(Runtime& rt, SocketAddr bind) {
  auto bound = bind_relay_sockets(rt.executor(), bind);
  EXPECT_TRUE(bound.ok());
  addr = bind;
  // With the default bind port of 0 the system picks the port, so the real one is copied back for
  // clients to dial.
  addr.port = bound->udp->local_endpoint().port();
  auto server = BlindRelayServer::create({});
  state = std::make_shared<RelayServeState>(bound->udp, std::move(server).value(),
                                            SystemClock::instance());
  task = spawn(rt, serve_relay(state, *bound));
}

std::optional<PeerAddr> open_relayed(Runtime& rt, InProcessRelay& relay,
                                     inbound_test::LiveNode& opener,
                                     inbound_test::LiveNode& target) {
  return open_relayed(rt, rt, relay, opener, target);
}

std::optional<PeerAddr> open_relayed(Runtime& opener_rt, Runtime& target_rt, InProcessRelay& relay,
                                     inbound_test::LiveNode& opener,
                                     inbound_test::LiveNode& target) {
  Runtime& rt = opener_rt;
  RelayClients target_clients = RelayClients::of_node(*target.node, target_rt);
  RelayClients opener_clients = RelayClients::of_node(*opener.node, opener_rt);
  auto tc = target_clients.get_or_create(relay.addr);
  auto oc = opener_clients.get_or_create(relay.addr);
  // Registration comes first because the opener asks for the target by the id derived from its
  // keypair. Capturing locals by reference works since block_on waits for the coroutine.
  auto lifetime = target_rt.block_on([&]() -> asio::awaitable<Result<Duration, RelayClientError>> {
    co_return co_await tc->register_node(*target.node->keypair());
  });
  // The outer check covers block_on itself, the inner one the relay's answer; the same pair guards
  // the two later steps.
  if (!lifetime.ok() || !lifetime->ok()) return std::nullopt;
  const RelayRegistrationId id = registration_id(target.node->keypair()->entity_id().bytes);
  auto channel = rt.block_on([&]() -> asio::awaitable<Result<uint32_t, RelayClientError>> {
    co_return co_await oc->open(id);
  });
  if (!channel.ok() || !channel->ok()) return std::nullopt;
  const PeerAddr path = PeerAddr::relayed(relay.addr, **channel);
  auto connected = rt.block_on([&]() -> asio::awaitable<Result<NodeId, AdapterError>> {
    co_return co_await opener.node->connect_via(path, target.node->noise_public_key(), target.id());
  });
  if (!connected.ok() || !connected->ok()) return std::nullopt;
  return path;
}

}  // namespace zev::nat_test
