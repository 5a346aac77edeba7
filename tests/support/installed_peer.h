// A peer's session put straight into a node's tables, with the peer's end
// kept to send heartbeats with: a link a test makes live or silent on the
// node's own clock without a second node.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/announce/announcement_tables.h"
#include "core/zori/announce_node.h"
#include "core/zori/install.h"
#include "core/zori/node.h"
#include "core/zori/peer_session.h"
#include "platform/runtime.h"
#include "support/handshake_keys.h"

namespace zev::testing {

// A node of its own on `clock` (the default heartbeat, 5 s, and session
// timeout, 30 s), bound to a loopback port the system picks, under the
// pre-shared key secret_of(`psk_fill`); none when it could not be built.
inline std::shared_ptr<ZoriNode> node_on_clock(Runtime& rt, Clock& clock, uint8_t psk_fill = 0x33) {
  ZoriNodeConfig config;
  config.bind_addr = SocketAddr::v4_loopback(0);
  config.psk = secret_of(psk_fill);
  config.builder_pool_size = 4;
  NodeEnvironment env;
  env.clock = &clock;
  auto built = rt.block_on(ZoriNode::build(EntityKeypair::generate(), std::move(config), std::move(env)));
  if (!built.ok() || !built->ok()) return nullptr;
  return std::move(*built).value();
}

class InstalledPeer {
 public:
  InstalledPeer(NodeId peer, Clock& clock) : peer_(peer), clock_(clock) {}

  // Installs a new session with the peer, as a finished handshake would,
  // straight at loopback port 4100 unless given another path.
  SessionId handshake(ZoriNode& node, std::optional<PeerPath> on = std::nullopt) {
    const HandshakeKeys keys = handshake_keys(++handshakes_, peer_);
    end_ = std::make_unique<WireSession>(keys.responder, 2, false, clock_);
    const PeerPath path =
        on ? *on : PeerPath::forwarded(std::nullopt, PeerAddr::udp(SocketAddr::v4_loopback(4100)), false);
    (void)install_session(node.sessions(), peer_, path, keys.initiator, std::nullopt, std::nullopt);
    return keys.initiator.session_id;
  }
  // The peer's next heartbeat, taken by the node's current session.
  bool heard(ZoriNode& node) {
    const ByteArray<kHeartbeatPacketSize> beat = end_->heartbeat();
    return node.sessions().session_of(peer_)->verify_heartbeat(beat);
  }
  // The node holds the peer's announcement of `version`, as if it came
  // straight from the peer.
  void announce(ZoriNode& node, uint64_t version) {
    constexpr uint32_t kLifetimeSecs = 300;
    StoredAnnouncement a;
    a.origin = peer_;
    a.version = version;
    a.ttl_secs = kLifetimeSecs;
    a.hop_count = 1;
    (void)node.announcements()->store->offer(std::move(a), kLifetimeSecs, clock_.now());
  }
  const uint64_t& handshakes() const { return handshakes_; }

 private:
  NodeId peer_;
  Clock& clock_;
  std::unique_ptr<WireSession> end_;
  uint64_t handshakes_ = 0;
};

}  // namespace zev::testing
