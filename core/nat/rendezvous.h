// Rendezvous over subprotocol 0x0D01: as coordinator a node checks punch
// requests, introduces both ends and passes acknowledgements on; as an end
// it admits introductions, arms the keep-alive observer, sends its
// keep-alive train and reports the counterpart's keep-alive.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/nat/nat_traversal.h"
#include "core/zori/peer_session.h"

namespace zev {

// The right of one unsolicited punch to count in active_trains; given back
// when it goes.
class TrainSlot {
 public:
  explicit TrainSlot(std::shared_ptr<NatTraversal> nat) : nat_(std::move(nat)) {}
  ~TrainSlot();
  TrainSlot(TrainSlot&&) noexcept = default;
  TrainSlot& operator=(TrainSlot&&) = delete;

 private:
  std::shared_ptr<NatTraversal> nat_;
};

struct IntroduceAdmission {
  bool admitted = false;
  std::optional<TrainSlot> slot;
};

// Decodes each event and hands it to its handler; malformed events and
// packets from sender 0 are dropped without a line.
void handle_rendezvous_packet(const NatNode& node, NodeId sender,
                              const std::vector<ByteSpan>& events);

void handle_punch_request(const NatNode& node, NodeId requester, const PunchRequest& r);
// Only an ack whose sender is its `from` is passed on: any other session
// peer could claim a punch succeeded.
void forward_punch_ack(const NatNode& node, NodeId sender, const PunchAck& a);
void handle_punch_introduce(const NatNode& node, NodeId coordinator, const PunchIntroduce& i);
// Anti-reflection against the counterpart's announced reflex (a counterpart
// that announced none is refused), the per-coordinator budget, then the
// ceiling of concurrent trains.
IntroduceAdmission admit_unsolicited_introduce(const NatNode& node, NodeId coordinator,
                                      const PunchIntroduce& i);
void schedule_punch(const NatNode& node, NodeId coordinator, const PunchIntroduce& i,
                    std::optional<TrainSlot> slot);
void handle_punch_ack(const NatNode& node, NodeId sender, const PunchAck& a);
void handle_punch_reject(const NatNode& node, NodeId sender, const PunchReject& r);

// Sends one keep-alive datagram; the failure's text.
using DatagramSend = std::function<asio::awaitable<Status<std::string>>(SocketAddr to, Bytes d)>;
// The node's UDP socket as a DatagramSend.
DatagramSend udp_send_of(const NatNode& node);

// Three openers at the offsets, then one datagram every 250 ms until
// punch_deadline has passed since the task started.
asio::awaitable<void> rendezvous_keepalive_burst(std::array<Duration, 3> offsets,
                                                 Duration punch_deadline, SocketAddr dest,
                                                 Bytes datagram, Clock& clock, DatagramSend send);

// Waits for the counterpart's keep-alive until punch_deadline, then acks it
// to the coordinator; gives its slot back when it ends.
asio::awaitable<void> rendezvous_observer_task(NatNode node, Duration punch_deadline,
                                               NodeId counterpart, SocketAddr observing,
                                               NodeId coordinator, PeerAddr coordinator_addr,
                                               OneshotReceiver<RendezvousKeepAlive> fired,
                                               std::optional<TrainSlot> slot);

// Milliseconds since the Unix epoch of `wall` plus `lead`, saturating;
// nothing before the epoch.
std::optional<uint64_t> fire_at_ms(WallTime wall, Duration lead);

}  // namespace zev
