// The node's NAT traversal state, shared by the reflex and rendezvous arms,
// the classification sweep, the upgrade task and the punch tasks: the NAT
// state, the probe, punch and ack waiters, the rendezvous budgets and the
// upgrade bookkeeping. NatNode is what these read of the rest of the node.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/identity/entity.h"
#include "core/nat/nat_state.h"
#include "core/nat/rate_budget.h"
#include "core/nat/rendezvous_message.h"
#include "core/nat/upgrade_states.h"
#include "core/zori/config.h"
#include "core/zori/inbound/keepalive_observers.h"
#include "core/zori/peer_addr.h"
#include "core/zori/session_tables.h"
#include "platform/duration.h"
#include "platform/oneshot.h"
#include "platform/result.h"
#include "platform/sharded_map.h"

namespace zev {

class CapabilityFold;
class ZoriNode;
struct PortMapStatus;
struct EgressNode;
class Runtime;

struct ReflexProbeWaiter {
  uint64_t probe = 0;
  OneshotSender<SocketAddr> done;
};

// What a punch request of this node waits for: the coordinator's
// introduction or its refusal.
using PunchOutcome = std::variant<PunchIntroduce, PunchRejectReason>;
struct PunchWaiter {
  NodeId coordinator = 0;
  uint32_t punch_id = 0;
  OneshotSender<PunchOutcome> done;
};
struct AckWaiter {
  NodeId coordinator = 0;
  OneshotSender<PunchAck> done;
};

struct NatTraversal {
  NatTraversal(NodeId own, Clock& clock, const NatTraversalSettings& settings,
               std::optional<SocketAddr> reflex_override_addr,
               std::shared_ptr<KeepAliveObservers> keepalive_observers);

  NatTraversalSettings settings;
  NatState state;
  std::shared_ptr<UpgradeStates> upgrade_states;
  ShardedMap<NodeId, ReflexProbeWaiter> reflex_probe_waiters;
  // Punch requests per requester; unsolicited introductions per coordinator.
  RateBudget request_budget;
  RateBudget train_budget;
  std::atomic<uint64_t> active_trains{0};
  ShardedMap<NodeId, PunchWaiter> punch_waiters;
  ShardedMap<NodeId, AckWaiter> ack_waiters;
  std::shared_ptr<KeepAliveObservers> keepalive_observers;
  // Zeroed at build; the port-mapper task writes it.
  std::shared_ptr<PortMapStatus> port_map_status;

  // The reflex of the announcement this node last published: nothing before
  // the first announcement, else its optional reflex.
  std::function<std::optional<std::optional<SocketAddr>>()> published_reflex;
  // The periodic signed re-announce of the current set with `ttl`; the
  // failure's text.
  std::function<asio::awaitable<Status<std::string>>(WideDuration ttl)> reannounce;
  // Told when the port mapper changes the pair, so the peers learn of it
  // before the next periodic re-announce.
  std::function<void()> nat_changed;
};

// What the NAT code reads of its node. Copies share the tables.
struct NatNode {
  NodeId node_id = 0;
  SocketAddr bound;
  Clock* clock = nullptr;
  Runtime* runtime = nullptr;
  std::shared_ptr<NatTraversal> nat;
  std::shared_ptr<SessionLayer> sessions;
  std::shared_ptr<PartitionedPeers> blocked;
  std::weak_ptr<EgressNode> egress;
  std::weak_ptr<CapabilityFold> capabilities;

  // The peer's recorded path address when the peer is reached straight by
  // UDP: no next hop, no routing header, not through a relay.
  std::optional<SocketAddr> direct_addr_of(NodeId peer) const;
  // The reflex of the first announcement held for the peer that has one.
  std::optional<SocketAddr> announced_reflex_of(NodeId peer) const;
  // The Noise static key the peer announced, if it announced one.
  std::optional<ByteArray<32>> announced_noise_key_of(NodeId peer) const;
  // From the "nat:" tags of the peer's announcements.
  NatClass peer_nat_class(NodeId peer) const;
  bool is_blocked(const PeerAddr& a) const;
};

NatNode nat_node_of(const ZoriNode& node);

// The address of a path when it leads straight to the peer over UDP.
std::optional<SocketAddr> direct_udp_addr(const PeerPath& path);

// The one-event packet of `subprotocol` to a peer over its session (the
// send-task shape shared by the reflex and rendezvous sends); the send's
// failure text.
asio::awaitable<Status<std::string>> send_nat_event(std::weak_ptr<EgressNode> egress, NodeId peer,
                                                    SubprotocolId subprotocol, Bytes event);
// The same from a task of its own; the result is dropped.
void spawn_nat_event(const NatNode& node, NodeId peer, SubprotocolId subprotocol, Bytes event);

}  // namespace zev
