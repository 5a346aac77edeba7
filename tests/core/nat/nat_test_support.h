// A NatNode over tables of its own, for the NAT tests that need no live
// node: peers are entries of its peer table, time is a manual clock.
#pragma once

#include <memory>
#include <vector>

#include "core/capabilities/capability_fold.h"
#include "core/relay/relay_serve_state.h"
#include "core/zori/inbound/live_node_support.h"
#include "core/nat/nat_traversal.h"
#include "platform/clock.h"
#include "platform/runtime.h"

namespace zev::nat_test {

// A signed announcement by `publisher` with `tags` and, when given, a reflex,
// as a peer's fold would hold it.
CapabilityPayload nat_announcement(NodeId publisher, const std::vector<std::string>& tags,
                                   std::optional<SocketAddr> reflex, uint64_t generation = 1);

struct NatFixture {
  explicit NatFixture(Runtime& rt, NodeId own = 1, SocketAddr bound = *SocketAddr::parse("10.0.0.2:4000"),
                      NatTraversalSettings settings = {});

  // A peer reached straight at `addr` (an entry with no session).
  void add_peer(NodeId id, const SocketAddr& addr);
  // The peer announces `tags` and, when given, a reflex.
  void announce(NodeId id, std::vector<std::string> tags, std::optional<SocketAddr> reflex);

  ManualClock clock;
  std::shared_ptr<CapabilityFold> fold;
  NatNode node;
};

// A relay running the loops `relay serve` runs, on loopback unless told.
struct InProcessRelay {
  explicit InProcessRelay(Runtime& rt, SocketAddr bind = SocketAddr::v4_loopback(0));
  std::shared_ptr<RelayServeState> state;
  SocketAddr addr;
  JoinHandle<void> task;
};

// `target` registers with the relay, `opener` opens a channel to it and
// handshakes over it: the relayed path, or nothing on a failure.
std::optional<PeerAddr> open_relayed(Runtime& rt, InProcessRelay& relay,
                                     inbound_test::LiveNode& opener,
                                     inbound_test::LiveNode& target);
// The same with each node's relay client on the node's own runtime.
std::optional<PeerAddr> open_relayed(Runtime& opener_rt, Runtime& target_rt, InProcessRelay& relay,
                                     inbound_test::LiveNode& opener,
                                     inbound_test::LiveNode& target);

}  // namespace zev::nat_test
