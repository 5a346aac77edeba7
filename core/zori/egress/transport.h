// The bottom of the egress path: the node's UDP socket and its table of TCP
// tunnels to blind relays. Every datagram for a peer leaves through here,
// handshakes included, directly by UDP, through an open relay tunnel, or
// wrapped for a relay and sent to it by UDP; every send is counted and
// passes the injected faults. Every send that fails says why with a
// TransportError.
//
// This header exposes asio (the sends are coroutines); include it only where
// datagrams are sent.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "core/zori/peer_addr.h"
#include "core/zori/transport_error.h"
#include "platform/bytes.h"
#include "platform/channel.h"
#include "platform/clock.h"
#include "platform/result.h"
#include "platform/sharded_map.h"
#include "platform/socket_addr.h"
#include "platform/udp_endpoint.h"
#include "wire/relay_frame.h"

namespace zev {

// Every deadline-bounded datagram send gets this long.
inline constexpr Duration kDatagramSendDeadline = std::chrono::seconds(5);

// The display form of a path in error texts: the socket address, or
// "relay:{relay}#{channel}".
std::string peer_addr_display(const PeerAddr& addr);

// The error of a send on a relay tunnel whose task has ended: a broken pipe
// whose message is "relay tunnel closed".
std::error_code relay_tunnel_closed_error();

// Open tunnels to blind relays, by the relay's socket address. The relay
// client adds a tunnel's queue when the tunnel opens and removes it when it
// ends; senders only look queues up. The tunnel task writes each queued
// relay frame to the TCP stream.
class RelayTunnels {
 public:
  using Sender = BoundedSender<Bytes>;

  void insert(const SocketAddr& relay, Sender queue) { map_.insert(relay, std::move(queue)); }
  void remove(const SocketAddr& relay) { map_.remove(relay); }
  // Removes the entry only while its queue is closed: an ended tunnel never
  // removes a newer one registered under the same address.
  void remove_closed(const SocketAddr& relay) {
    map_.remove_if(relay, [](const Sender& s) { return s.is_closed(); });
  }
  // A clone of the queue's sender; released when the send that asked ends.
  std::optional<Sender> get(const SocketAddr& relay) const { return map_.get(relay); }
  size_t size() const { return map_.size(); }

 private:
  ShardedMap<SocketAddr, Sender> map_;
};

// Faults injected into outgoing UDP datagrams, for loss and reordering tests
// and recovery benchmarks. A production transport has none.
class SendFaults {
 public:
  struct Action {
    // Full: the socket reports its buffer full for this datagram, so the
    // send waits for it to be writable (a batch stops there and sends the
    // rest one by one); a non-waiting send drops it.
    enum class Kind : uint8_t { Pass, Drop, Delay, Full } kind = Kind::Pass;
    Duration delay{0};  // kDelay: sent this much later (so overtaken)
  };
  virtual ~SendFaults() = default;
  virtual Action decide(const SocketAddr& target, ByteSpan datagram) = 0;
};

struct TransportCounters {
  std::atomic<uint64_t> udp_sent{0};
  std::atomic<uint64_t> tunnel_sent{0};
  // Non-waiting sends that found the socket or a tunnel queue full.
  std::atomic<uint64_t> dropped_full{0};
  // Sends suppressed because the path is cut off (test partitions).
  std::atomic<uint64_t> partitioned{0};
  std::atomic<uint64_t> fault_dropped{0};
  // Batched sends: sendmmsg calls that took datagrams, and the messages
  // among them that the kernel split into datagrams (UDP GSO).
  std::atomic<uint64_t> udp_batches{0};
  std::atomic<uint64_t> udp_segmented{0};
};

// The bytes of the datagram sent (unwrapped, for a relayed path), or why
// it was not.
using SendResult = Result<size_t, TransportError>;

// How far a run of datagrams got: the first `sent` were handed over (or
// dropped by the faults), in order; the rest were not, for `status`'s
// reason.
struct BatchSendResult {
  size_t sent = 0;
  Status<TransportError> status;
};

// Shared by every sending task; copies share the socket, the tunnels and the
// counters.
class Transport {
 public:
  // Puts the socket in non-blocking mode (once, before anyone shares it) so
  // that try_send_to_peer never waits and concurrent async sends never race
  // to set it.
  Transport(std::shared_ptr<asio::ip::udp::socket> socket, std::shared_ptr<RelayTunnels> tunnels,
            Clock& clock);
  // A placeholder to assign a real transport to later; it cannot send.
  Transport();

  const std::shared_ptr<asio::ip::udp::socket>& socket() const { return socket_; }
  const std::shared_ptr<RelayTunnels>& tunnels() const { return tunnels_; }
  TransportCounters& counters() const { return *counters_; }
  Clock& clock() const { return *clock_; }
  // Faults for every copy of this transport; may be swapped (or cleared with
  // null) while sends run. Their decisions are taken one at a time.
  void set_faults(std::shared_ptr<SendFaults> faults);

  // One send-to on the node socket; waits only for the socket to be writable.
  asio::awaitable<SendResult> send_udp(SocketAddr target, ByteSpan bytes) const;

  // One datagram along a path, without a deadline: UDP, an open tunnel
  // (waiting for room in its queue), or a relay frame by UDP to the relay.
  // Counts the bytes of the unwrapped datagram. Handshakes start their own
  // timeout only once it has completed: a slow queue is no silent peer.
  asio::awaitable<SendResult> send_to_peer(ByteSpan bytes, PeerAddr path) const;

  // send_to_peer for sends that must not be held up by one peer: a relay
  // tunnel whose queue is full drops the datagram (counted in dropped_full)
  // and reports would_block; UDP still waits for the node's socket.
  asio::awaitable<SendResult> send_unblocked(ByteSpan bytes, PeerAddr path) const;

  // The send of a UDP path done at once when the socket has room; nothing
  // when it must wait (or the path is not plain UDP), so the caller can fall
  // back to send_to_peer without a task switch on the common path.
  std::optional<SendResult> send_now(ByteSpan bytes, const PeerAddr& path) const;

  // send_to_peer that never waits: a full socket buffer or tunnel queue
  // drops the datagram (counted in dropped_full) and reports would_block.
  SendResult try_send_to_peer(ByteSpan bytes, const PeerAddr& path) const;

  // send_udp to `target` bounded by `deadline`; `path` names the send in
  // the error texts.
  asio::awaitable<Status<TransportError>> send_with_deadline(SocketAddr target, ByteSpan bytes,
                                                             PeerAddr path,
                                                             Duration deadline) const;

  // A sealed packet along a path under kDatagramSendDeadline, tunnel waits
  // included. The error's message is "send to {} exceeded the {} datagram
  // deadline" or "send failed: {}" (as AdapterError: its Connection variant).
  asio::awaitable<Status<TransportError>> send_datagram(ByteSpan packet, PeerAddr path) const;
  asio::awaitable<Status<TransportError>> send_datagram(ByteSpan packet, PeerAddr path,
                                                        Duration deadline) const;

  // send_datagram for a run of packets along one path, in order, stopping
  // at the first that fails. On a UDP path the socket takes them in one
  // sendmmsg while it has room, a run of packets of one size as one UDP GSO
  // send where the kernel and the path allow it; from the first packet the
  // socket refuses (full, or any other error) the rest go one by one,
  // waiting for room under `deadline` each as send_datagram does. A relayed
  // path sends them one by one.
  asio::awaitable<BatchSendResult> send_datagrams(std::span<const ByteSpan> packets, PeerAddr path,
                                                  Duration deadline = kDatagramSendDeadline) const;
  // The part of send_datagrams that needs no waiting: on a plain UDP path,
  // how many from the front the socket took at once (or the faults
  // dropped); none on a relayed path. The rest are left to the caller.
  size_t send_datagrams_now(std::span<const ByteSpan> packets, const PeerAddr& path) const;

  // Whether batches may use UDP GSO: the kernel has it and no path has
  // refused it yet.
  bool segmentation_usable() const;

 private:
  struct FaultSlot;
  struct BatchState;
  struct BatchProgress;

  asio::awaitable<SendResult> send_path(ByteSpan bytes, PeerAddr path) const;
  asio::awaitable<SendResult> udp_core(asio::ip::udp::endpoint ep, ByteSpan bytes) const;
  // send_udp once the faults have decided.
  asio::awaitable<SendResult> udp_as_decided(SocketAddr target, ByteSpan bytes,
                                             SendFaults::Action action) const;
  // The part of a batch the socket takes without waiting.
  BatchProgress send_batch_now(std::span<const ByteSpan> packets, const SocketAddr& target) const;
  // sendmmsg of packets the faults passed; returns how many the socket took.
  size_t sendmmsg_run(std::span<const ByteSpan> packets, const asio::ip::udp::endpoint& ep) const;
  bool has_faults() const;
  // What the faults make of a datagram; pass when there are none.
  SendFaults::Action fault_for(const SocketAddr& target, ByteSpan bytes) const;

  std::shared_ptr<asio::ip::udp::socket> socket_;
  std::shared_ptr<RelayTunnels> tunnels_;
  std::shared_ptr<TransportCounters> counters_;
  std::shared_ptr<FaultSlot> faults_;
  std::shared_ptr<BatchState> batch_;
  Clock* clock_;
};

}  // namespace zev
