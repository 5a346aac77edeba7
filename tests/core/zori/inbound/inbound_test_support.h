// Fakes and builders shared by the inbound path tests.
#pragma once

#include <asio/awaitable.hpp>

#include <condition_variable>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/identity/identity_proof.h"
#include "core/zori/dispatch_context.h"
#include "core/zori/egress_calls.h"
#include "core/zori/frame_arms.h"
#include "core/zori/peer_session.h"
#include "wire/packet_builder.h"
#include "wire/session_keys.h"
#include "support/heap_in_use.h"

namespace zev::inbound_test {

// Records every call the inbound path makes on the egress side.
class RecordingEgress final : public InboundEgress {
 public:
  struct Sent {
    Bytes bytes;
    PeerAddr to;
  };
  struct Heartbeat {
    NodeId peer;
    PeerAddr source;
    SessionId session;
  };
  struct Offer {
    NodeId dest;
    PeerAddr via;
    uint16_t metric;
  };
  struct Control {
    NodeId peer;
    SubprotocolId subprotocol;
    Bytes event;
  };
  struct Grant {
    SessionId session;
    StreamId stream;
    uint64_t consumed;
    PeerAddr to;
    GrantTiming timing;
    uint64_t grants_sent_before = 0;  // with `grants_sent` set
  };

  Status<TransportError> try_send_to_peer(ByteSpan datagram, const PeerAddr& to) override;
  asio::awaitable<Status<TransportError>> send_to_peer(Bytes datagram, PeerAddr to) override;
  void spawn_control_frame(NodeId peer, SubprotocolId subprotocol, Bytes event) override;
  std::optional<PeerAddr> next_hop(NodeId dest) override;
  std::optional<std::pair<NodeId, PeerAddr>> next_hop_node(NodeId dest) override;
  void offer_route_candidate_by_addr(NodeId dest, const PeerAddr& via, uint16_t metric) override;
  uint64_t update_direct_adjacency_routes(NodeId peer, const PeerAddr& addr) override;
  void withdraw_direct_route(NodeId peer, uint64_t token) override;
  void refresh_peer_route(NodeId peer) override;
  bool liveness_is_current(NodeId peer, const PeerAddr& source, SessionId session) override;
  void record_heartbeat(NodeId peer, const PeerAddr& source, SessionId session) override;
  std::optional<PeerLiveness> peer_liveness(NodeId peer) override;
  void queue_window_grant(const std::shared_ptr<PeerSession>& session, StreamId stream,
                          uint64_t consumed, const PeerAddr& to, uint64_t window,
                          GrantTiming timing) override;

  // Settings.
  std::map<NodeId, PeerAddr> next_hops;
  std::map<NodeId, std::pair<NodeId, PeerAddr>> next_hop_nodes;
  std::optional<TransportError> try_send_failure;
  std::optional<TransportError> send_failure;
  bool liveness_current = false;
  // What the failure detector says of every peer (nothing: no record).
  std::optional<PeerLiveness> liveness;
  // Set: queued grants also go to this table, as the node's egress queues
  // them, and each record notes `grants_sent` as it stood then.
  std::shared_ptr<PendingGrants> grant_table;
  const std::atomic<uint64_t>* grants_sent = nullptr;

  // Records (guarded by mu).
  mutable std::mutex mu;
  std::vector<Sent> tried, sent;
  std::vector<Heartbeat> heartbeats;
  std::vector<Offer> offers;
  std::vector<Control> controls;
  std::vector<Grant> grants;
  std::vector<std::pair<NodeId, PeerAddr>> direct_routes;
  std::vector<std::pair<NodeId, uint64_t>> withdrawn;
  std::vector<NodeId> refreshed;
  uint64_t next_token = 1;

  size_t count_tried() const;
  size_t count_heartbeats() const;
};

// The identity-proof verifier's host over a context: sessions from its
// session layer, replies recorded in the egress's `controls`.
class RecordingIdentityHost final : public IdentityProofHost {
 public:
  RecordingIdentityHost(std::shared_ptr<SessionLayer> sessions,
                        std::shared_ptr<RecordingEgress> egress, const Clock& clock)
      : sessions_(std::move(sessions)), egress_(std::move(egress)), clock_(clock) {}
  std::optional<SessionId> peer_session(NodeId peer) override;
  void send_reply_frame(NodeId peer, Bytes message) override;
  void with_install_lock(const std::function<void()>& fn) override;
  std::optional<uint64_t> org_routing_session_change() override;
  void org_routing_notify(std::optional<uint64_t> generation) override;
  uint64_t now_ns() override;

 private:
  std::shared_ptr<SessionLayer> sessions_;
  std::shared_ptr<RecordingEgress> egress_;
  const Clock& clock_;
};

// Records every frame an arm receives.
class RecordingArm final : public FrameArm {
 public:
  struct Frame {
    PacketHeader header;
    NodeId from;
    PeerAddr source;
    std::vector<Bytes> events;
    bool pre_ordered;
  };
  void on_frame(const DispatchFrame& f) override;
  std::vector<Frame> frames() const;
  size_t size() const;
  // A receiver too busy to read its socket: from stall() until release(),
  // each frame holds the receive loop that hands it over.
  void stall();
  void release();
  // Frames holding their receive loops right now.
  size_t stalled_frames() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable released_;
  bool stalled_ = false;
  size_t waiting_ = 0;
  std::vector<Frame> frames_;
};

// Both halves of one real session: ours (the receiving node's) and the
// peer's, which seals packets towards us.
struct SessionPair {
  SessionKeys ours;
  SessionKeys theirs;
  NonceCounter counter = std::make_shared<std::atomic<uint64_t>>(0);
  PacketBuilder builder;

  explicit SessionPair(NodeId peer = 0x7001, NodeId own = 0x1001);
  SessionId id() const { return ours.session_id; }
  // One sealed packet of the peer, as bytes.
  Bytes packet(SubprotocolId subprotocol, std::vector<Bytes> events, StreamId stream = kNoStream,
               uint64_t seq = 0, uint8_t flags = 0);
  Bytes heartbeat();
};

inline constexpr NodeId kOwnId = 0x1001;

// A context for unit tests: its own session layer, a recording egress, a
// proximity graph for kOwnId, no runtime.
DispatchContext make_context(std::shared_ptr<RecordingEgress> egress, NodeId own = kOwnId);

// Installs `keys` (our half) as the peer's session reached at `addr`.
std::shared_ptr<PeerSession> install_peer(DispatchContext& node, NodeId peer, const SessionKeys& keys,
                                          const PeerAddr& addr);

PeerAddr udp_addr(uint16_t port);

// A datagram as the receive loop hands it on: a slice of a whole receive slot.
SharedBytes in_receive_slot(const Bytes& datagram);

// The one peer most tests talk to, and where its packets come from.
inline constexpr NodeId kPeer = 0x7001;
inline const PeerAddr kPeerAddr = udp_addr(6001);

// A node holding one session with kPeer, whose frames for `arm_ids` land in
// `arm`.
struct OnePeerNode {
  std::shared_ptr<RecordingEgress> egress = std::make_shared<RecordingEgress>();
  DispatchContext node = make_context(egress);
  SessionPair pair{kPeer};
  std::shared_ptr<PeerSession> session;
  std::shared_ptr<RecordingArm> arm = std::make_shared<RecordingArm>();

  explicit OnePeerNode(std::initializer_list<SubprotocolId> arm_ids);
  void route(const Bytes& datagram, const PeerAddr& from = kPeerAddr, bool exclusive = true);
};

}  // namespace zev::inbound_test
