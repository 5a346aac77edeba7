// Sends one control frame of a subprotocol to a peer: sealed with a pooled
// builder of the peer's session, charged to the session's control stream of
// that subprotocol, behind a routing header when the peer's path needs one,
// and handed to the node's egress.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/bytes.h"
#include "platform/result.h"
#include "wire/adapter_error.h"
#include "wire/packet.h"
#include "wire/session.h"
#include "wire/shared_bytes.h"
#include "wire/stream.h"

namespace zev {

// What the node knows of a peer when a control frame goes out.
struct ControlPeer {
  std::shared_ptr<WireSession> session;
  // The path is a forwarded one whose packets carry a routing header.
  bool routed = false;
  // The path's address is reached through a relay tunnel.
  bool relayed = false;
};

// How far a batch of datagrams got: the first `sent` were handed over, in
// order; the rest were not, for `status`'s reason.
struct DatagramsSent {
  size_t sent = 0;
  Status<AdapterError> status;
};

// The part of the node and its egress that a control send uses.
class ControlEgress {
 public:
  virtual ~ControlEgress() = default;

  virtual uint64_t local_node_id() const = 0;
  virtual std::optional<ControlPeer> find_peer(uint64_t peer_node_id) = 0;
  // Sends a datagram along the peer's path (by UDP to its address or its
  // next hop) under the egress deadline.
  virtual asio::awaitable<Status<AdapterError>> send_datagram(uint64_t peer_node_id,
                                                              SharedBytes datagram) = 0;
  // Sends a datagram through the relay tunnel of the peer's path; fails when
  // the peer has no relay path.
  virtual asio::awaitable<Status<AdapterError>> send_relayed(uint64_t peer_node_id,
                                                             SharedBytes datagram) = 0;
  // send_datagram for several datagrams, in order, stopping at the first
  // that fails. An egress that can hand many to the socket at once does;
  // this one sends them one by one.
  virtual asio::awaitable<DatagramsSent> send_datagrams(uint64_t peer_node_id,
                                                        std::vector<SharedBytes> datagrams);
};

// The frames of a batched send, each written straight into its packet, so
// that a frame is never staged in a buffer of its own.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual size_t count() const = 0;
  virtual size_t size(size_t i) const = 0;
  // Fills `out`, exactly size(i) bytes.
  virtual void write(size_t i, MutableByteSpan out) const = 0;
};

// Bytes charged to the control stream for a frame: payload + 88 (header, tag
// and one length prefix) for the subprotocols that are flow controlled, 0
// for the others (the stream-control frames among them).
uint32_t control_credit_charge(SubprotocolId subprotocol, size_t payload_len);

// Frames sealed for one peer and charged to its control stream of the
// subprotocol, in order, not yet sent: each guard gives its frame's charge
// back unless disarmed.
struct SealedControlFrames {
  std::shared_ptr<WireSession> session;
  bool relayed = false;
  std::vector<StreamCreditGuard> guards;  // one per frame, in order
  std::vector<SharedBytes> datagrams;
};

// The sealing of send_subprotocol_frames alone, for a caller that sends the
// datagrams itself; the same refusals.
Result<SealedControlFrames, AdapterError> seal_subprotocol_frames(ControlEgress& node,
                                                                 uint64_t peer_node_id,
                                                                 SubprotocolId subprotocol,
                                                                 std::span<const Bytes> payloads);

// Completes once the datagram has been handed to the egress. Fails with
// Fatal when the payload does not fit one packet (kMaxChunk bytes; nothing
// is charged), Connection "unknown peer" when the peer has no session,
// otherwise with what the egress reports; a failed send gives its credit
// back.
asio::awaitable<Status<AdapterError>> send_subprotocol_frame(ControlEgress& node,
                                                             uint64_t peer_node_id,
                                                             SubprotocolId subprotocol,
                                                             Bytes payload);

// send_subprotocol_frame for several frames to one peer, in order, handed
// to the egress together: every frame is checked first (an oversized one
// fails the batch before anything is charged or sent), then each is charged
// and sealed as a single send would, and the datagrams leave in as few
// system calls as the peer's path allows. When the egress stops at a frame,
// the frames before it are sent and that frame and the later ones give
// their credit back; the error is the egress's.
asio::awaitable<Status<AdapterError>> send_subprotocol_frames(ControlEgress& node,
                                                              uint64_t peer_node_id,
                                                              SubprotocolId subprotocol,
                                                              std::vector<Bytes> payloads);
asio::awaitable<Status<AdapterError>> send_subprotocol_frames(ControlEgress& node,
                                                              uint64_t peer_node_id,
                                                              SubprotocolId subprotocol,
                                                              const FrameSource& frames);

}  // namespace zev
