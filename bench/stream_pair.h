// Two endpoints on loopback with the node's real stream-control tasks (the
// receiver's grant task, the sender's acknowledgement task) and one reliable
// stream from `a` to `b`: what the stream benchmarks drive, directly or with
// their addresses pointed through a relay.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/zori/egress/pending_grants.h"
#include "core/zori/egress/stream_control.h"
#include "core/zori/inbound_datagram.h"
#include "core/zori/peer_addr.h"
#include "core/zori/peer_session.h"
#include "platform/channel.h"
#include "platform/notify.h"
#include "platform/runtime.h"
#include "platform/shutdown_signal.h"
#include "platform/socket_addr.h"
#include "wire/session_keys.h"
#include "wire/stream.h"

namespace zev {

// One 8104-byte event a packet: 8192-byte datagrams.
inline constexpr size_t kPairChunk = kMaxChunk;
inline constexpr StreamId kPairStream = 0x4242;

// A loopback UDP socket with 4 MiB kernel buffers, so a burst at full credit
// is not lost in the kernel.
std::shared_ptr<asio::ip::udp::socket> bench_udp_socket(Runtime& rt);

struct StreamSide {
  std::shared_ptr<asio::ip::udp::socket> socket;
  std::shared_ptr<StreamControlContext> ctx;
  std::shared_ptr<PendingGrants> grants = std::make_shared<PendingGrants>();
  std::shared_ptr<PeerSession> session;
  PeerAddr addr;
  PeerAddr peer_addr;
  // Set when datagrams arrive from a relay tunnel's task instead of the socket.
  std::optional<BoundedReceiver<InboundDatagram>> tunnel_in;
};

class StreamPair {
 public:
  // Binds both sockets; each side's peer is the other's socket.
  StreamPair();
  // Every task ends before the sockets close: the loops still send on them.
  ~StreamPair();
  StreamPair(const StreamPair&) = delete;
  StreamPair& operator=(const StreamPair&) = delete;

  // Sessions on a fixed key schedule (no handshake) to each side's
  // `peer_addr`, then `before_tasks` (faults, tunnels), the stream, and the
  // tasks. Call once, after the addresses are final.
  void start(const std::function<void()>& before_tasks = nullptr);

  // Sends `count` chunks as fast as credit and the congestion window allow;
  // completes once the receiver has all of them in order.
  asio::awaitable<void> transfer(uint64_t count);

  std::unique_ptr<Runtime> rt;
  StreamSide a, b;  // a sends data to b
  std::shared_ptr<ShutdownSignal> stop = std::make_shared<ShutdownSignal>();
  std::vector<JoinHandle<void>> tasks;
  std::atomic<uint64_t> delivered_seq{0};
  // Told of every sequence number the receiver accepts (from its loop).
  std::function<void(uint64_t)> on_accepted;
  // A relay whose tunnels the sides use; they are dropped first at the end,
  // which ends the tunnels' tasks and the loops reading from them.
  std::optional<SocketAddr> tunnel_relay;

 private:
  void setup(StreamSide& s, NodeId id, const SessionKeys& k);
  asio::awaitable<void> receive_loop(StreamSide* s, bool data);
  void handle(StreamSide* s, bool data, uint8_t* start, size_t n, uint64_t& consumed);

  Notify acked_;
};

}  // namespace zev
