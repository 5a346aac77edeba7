// What a receive loop runs with: shared handles to the node's tables and to
// the services of its neighbours, and the settings the inbound path and the
// frame dispatcher read, copied or derived from the configuration once.
// Each receive loop owns its own copy; copying shares the tables, it never
// copies them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/identity/entity.h"
#include "core/identity/identity_proof.h"
#include "core/zori/frame_arms.h"
#include "core/zori/inbound/blob_transfer_arm.h"
#include "core/zori/inbound/fold_arm.h"
#include "core/zori/inbound/handshake_inbox.h"
#include "core/zori/inbound/keepalive_observers.h"
#include "core/zori/inbound/meshdb_arm.h"
#include "core/zori/inbound/protected_forward.h"
#include "core/zori/inbound/relay_unwrap.h"
#include "core/zori/config.h"
#include "platform/duration.h"
#include "core/zori/peer_addr.h"
#include "core/zori/pending_handshakes.h"
#include "core/zori/proximity_graph.h"
#include "core/zori/session_tables.h"
#include "core/zori/session_work.h"
#include "platform/clock.h"
#include "platform/secure_bytes.h"
#include "platform/sharded_map.h"
#include "wire/noise.h"

namespace zev {

class DeliveryHint;
struct EgressNode;
class HandshakeWorkBudget;
class InboundEgress;
class Router;
class Runtime;

struct DispatchSettings {
  NodeId node_id = 0;
  uint32_t effective_subnet = 0;
  // The routed-handshake rotation gate compares a session's silence with it.
  WideDuration session_timeout = WideDuration::from_secs(30);
  // How long a session held aside may take to prove its peer's entity:
  // identity_proof_timeout x max(1, identity_proof_attempts).
  WideDuration held_session_lifetime = WideDuration::from_secs(6);
  // The caps on what message 1s may make the node hold (configuration).
  uint64_t max_sessions = 4096;
  uint64_t max_handshake_replies = 256;
  uint64_t max_sessions_per_addr = 4;
  // A peer silent this long is suspected by the failure detector (its
  // suspect threshold of session timeouts): its session no longer defers a
  // newcomer under the peer's id, whatever streams it holds.
  WideDuration suspicion_window = WideDuration::from_secs(60);
  // A session quiet for less than this with streams open is busy.
  WideDuration stream_idle_timeout = WideDuration::from_secs(300);
  // min(session_timeout, 3 x heartbeat_interval), the product saturating.
  WideDuration silence_window = WideDuration::from_secs(15);
  // Twice the configuration's 5-second value.
  WideDuration doubled_short = WideDuration::from_secs(10);
  WideDuration liveness_window = WideDuration::from_secs(30);
  WideDuration dispatch_long = WideDuration::from_secs(60);
  WideDuration dispatch_window = WideDuration::from_secs(30);
  // Copied from the configuration as they are.
  uint64_t dispatch_count = 1024;
  uint32_t count_value = 3;
  uint8_t dispatch_byte = 1;
  uint16_t dispatch_u16 = 16;
  std::array<uint8_t, 3> flag_bytes{1, 0, 1};
  bool sensing_switch = false;
  // Streams created by arriving packets are reliable whatever the packet says.
  bool force_reliable = false;
  uint32_t transfer_receive_polls = kDefaultTransferReceivePolls;
  NatTraversalSettings nat;
};

// The settings of a node with this id and configuration.
DispatchSettings dispatch_settings(NodeId node_id, const ZoriNodeConfig& config);

// min(session_timeout, 3 x heartbeat_interval).
WideDuration silence_window(WideDuration session_timeout, WideDuration heartbeat_interval);

// A pointer to a receive loop's hint (core/zori/inbound/delivery_hint.h)
// that a copy does not carry: copies of the loop's context go to tasks that
// run on other threads.
class DeliveryHintRef {
 public:
  DeliveryHintRef() = default;
  explicit DeliveryHintRef(DeliveryHint* hint) : hint_(hint) {}
  DeliveryHintRef(const DeliveryHintRef&) {}
  DeliveryHintRef& operator=(const DeliveryHintRef&) {
    hint_ = nullptr;
    return *this;
  }
  DeliveryHint* get() const { return hint_; }
  void reset(DeliveryHint* hint) { hint_ = hint; }

 private:
  DeliveryHint* hint_ = nullptr;
};

struct DispatchContext {
  DispatchSettings settings;
  // The responder's static key and the mesh pre-shared key (the node's own
  // copies, shared).
  std::shared_ptr<const noise::KeyPair> noise_keypair;
  std::shared_ptr<const SecretBytes<32>> psk;
  // Peer table, address tables, session index, install locks, route table.
  std::shared_ptr<SessionLayer> sessions;
  std::shared_ptr<PartitionedPeers> partitioned = std::make_shared<PartitionedPeers>();
  std::shared_ptr<HandshakeInboxes> handshake_inboxes = std::make_shared<HandshakeInboxes>();
  // The node-wide budget of message 1s answered; none: no bound.
  std::shared_ptr<HandshakeWorkBudget> handshake_budget;
  // Routed handshakes this node initiated, waiting for message 2.
  std::shared_ptr<PendingHandshakes> pending_handshakes = std::make_shared<PendingHandshakes>();
  std::shared_ptr<Router> router;
  std::shared_ptr<KeepAliveObservers> keepalives = std::make_shared<KeepAliveObservers>();
  std::shared_ptr<RelayRegistry> relays = std::make_shared<RelayRegistry>();
  std::shared_ptr<ProximityGraph> proximity;
  std::shared_ptr<ProtectedForwarding> protected_forwarding =
      std::make_shared<ProtectedForwarding>();
  std::shared_ptr<InboundEgress> egress;
  std::shared_ptr<FrameArms> arms = std::make_shared<FrameArms>();
  // The node's fold registry, read by the 0x1000 arm.
  std::shared_ptr<FoldRegistrySlot> fold_registry = std::make_shared<FoldRegistrySlot>();
  // The node's mesh-database server, read by the 0x0F00 arm; empty unless
  // a server is installed.
  std::shared_ptr<ZoriDbServerSlot> zori_db = std::make_shared<ZoriDbServerSlot>();
  // The node's blob transfer engine, read by the 0x1100 arm, the transfer
  // branch of the 0x0000 arm and stream resets; empty until one is served.
  std::shared_ptr<BlobTransferServiceSlot> blob_transfer = std::make_shared<BlobTransferServiceSlot>();
  // What the stream users (RPC) say of replacing a session: the busy test
  // of the direct-path upgrade and of a routed key rotation asks them.
  std::shared_ptr<SessionWorkProbes> session_work = std::make_shared<SessionWorkProbes>();
  // A session was installed for a peer: announce to it (and, when `replay`,
  // send it the stored announcements). Empty: nothing.
  std::function<void(NodeId peer, bool replay)> on_session_installed;
  // Runs the tasks the inbound path spawns (message 2 sends, replies).
  Runtime* runtime = nullptr;
  const Clock* clock = nullptr;  // monotonic and wall time; the system clock when null
  // Set by a receive loop on its own copy; null in every other.
  DeliveryHintRef delivery_hint;

  Instant mono_now() const;
  // Monotonic nanoseconds for session stamps, on the sessions' own base (the
  // clock's monotonic time).
  uint64_t stamp_now_ns() const;
  // Unix microseconds and whole seconds from the wall clock (0 before 1970).
  uint64_t wall_now_us() const;
  uint64_t wall_now_secs() const;
};

// Joins the context to the node's egress side: the tables they share (the
// session layer, the cut-off addresses, the proximity graph and the router),
// the calls the inbound path makes on the egress side, and the frame arms
// the egress side owns (stream control, route withdrawal).
void join_egress(DispatchContext& context, const std::shared_ptr<EgressNode>& egress);

}  // namespace zev
