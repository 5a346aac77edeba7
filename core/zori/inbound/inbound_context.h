// Everything the inbound path works with: shared handles to the node's
// tables and to the services of its neighbours. Each receive loop holds its
// own copy; copying shares the tables, it never copies them.
#pragma once

#include <cstdint>
#include <memory>

#include "core/identity/entity.h"
#include "core/identity/identity_proof.h"
#include "core/zori/inbound/counted_map.h"
#include "core/zori/inbound/frame_arms.h"
#include "core/zori/inbound/handshake_inbox.h"
#include "core/zori/inbound/keepalive_observers.h"
#include "core/zori/inbound/protected_forward.h"
#include "core/zori/inbound/proximity_graph.h"
#include "core/zori/inbound/relay_unwrap.h"
#include "core/zori/peer_addr.h"
#include "core/zori/pending_handshakes.h"
#include "core/zori/session_tables.h"
#include "platform/clock.h"
#include "platform/secure_bytes.h"
#include "platform/sharded_map.h"

namespace zev {

class InboundEgress;
class Runtime;

// Addresses cut off from this node: nothing is taken from them or sent to them.
using PartitionedPeers = ShardedMap<PeerAddr, Unit>;

struct InboundSettings {
  NodeId node_id = 0;
  Duration session_timeout = std::chrono::seconds(30);
  Duration stream_idle_timeout = std::chrono::seconds(300);
  // Streams created by arriving packets are reliable whatever the packet says.
  bool force_reliable = false;
};

// The node's static Noise key and the mesh pre-shared key.
struct HandshakeSecrets {
  SecretBytes<32> static_secret;
  SecretBytes<32> psk;
};

struct InboundContext {
  InboundSettings settings;
  std::shared_ptr<const HandshakeSecrets> secrets;
  std::shared_ptr<SessionLayer> sessions;
  std::shared_ptr<PartitionedPeers> partitioned = std::make_shared<PartitionedPeers>();
  std::shared_ptr<HandshakeInboxes> handshake_inboxes = std::make_shared<HandshakeInboxes>();
  // Routed handshakes this node initiated, waiting for message 2.
  std::shared_ptr<PendingHandshakes> pending_handshakes = std::make_shared<PendingHandshakes>();
  std::shared_ptr<KeepAliveObservers> keepalives = std::make_shared<KeepAliveObservers>();
  std::shared_ptr<RelayRegistry> relays = std::make_shared<RelayRegistry>();
  std::shared_ptr<ProximityGraph> proximity;
  std::shared_ptr<ProtectedForwarding> protected_forwarding =
      std::make_shared<ProtectedForwarding>();
  std::shared_ptr<InboundEgress> egress;
  std::shared_ptr<FrameArms> arms = std::make_shared<FrameArms>();
  // Runs the tasks the inbound path spawns (message 2 sends, replies).
  Runtime* runtime = nullptr;
  const Clock* clock = nullptr;  // monotonic and wall time; the system clock when null

  Instant mono_now() const;
  // Unix nanoseconds for session stamps: the coarse per-thread clock, or the
  // given clock's wall time when one is set.
  uint64_t stamp_now_ns() const;
  // Unix microseconds and whole seconds from the wall clock (0 before 1970).
  uint64_t wall_now_us() const;
  uint64_t wall_now_secs() const;
};

}  // namespace zev
