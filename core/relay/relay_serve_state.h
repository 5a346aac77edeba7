// What `relay serve` shares between its UDP loop, its accept loop and every
// TCP session: the server, the permits, the tunnel registry and the splice
// waiters; and the TCP session itself, which serves a datagram tunnel or
// hands the connection to a splice.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/relay/blind_relay_server.h"
#include "core/relay/tunnel_frame.h"
#include "platform/async_semaphore.h"
#include "platform/bytes.h"
#include "platform/channel.h"
#include "platform/clock.h"
#include "platform/keyed_hash.h"
#include "platform/oneshot.h"
#include "platform/opening_pool.h"
#include "platform/socket_addr.h"

namespace zev {

inline constexpr Duration kRelayOpeningDeadline = std::chrono::seconds(5);
inline constexpr Duration kSpliceOfferRepeat = std::chrono::seconds(1);
inline constexpr size_t kSpliceCopyBuffer = 8192;

// Bytes waiting in tunnel queues, one tunnel's or the whole relay's, under a
// limit. A tunnel's count takes its bytes from the relay-wide one as well.
class TunnelQueueBytes {
 public:
  explicit TunnelQueueBytes(uint64_t limit, std::shared_ptr<TunnelQueueBytes> relay = nullptr);
  // Takes `n` bytes here and relay-wide, or nothing when either limit would
  // be passed.
  bool take(uint64_t n);
  void give_back(uint64_t n);
  uint64_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> held_{0};
  const uint64_t limit_;
  const std::shared_ptr<TunnelQueueBytes> relay_;
};

// A datagram in a tunnel's queue. Its bytes count against the bounds until
// it is written or dropped, wherever that happens.
class TunnelDatagram {
 public:
  // `bytes.size()` is already taken from `held`.
  TunnelDatagram(Bytes bytes, std::shared_ptr<TunnelQueueBytes> held);
  TunnelDatagram(TunnelDatagram&&) noexcept = default;
  TunnelDatagram& operator=(TunnelDatagram&& o) noexcept;
  ~TunnelDatagram() { give_back(); }
  const Bytes& bytes() const { return bytes_; }

 private:
  void give_back();
  Bytes bytes_;
  uint64_t size_ = 0;
  std::shared_ptr<TunnelQueueBytes> held_;
};

class RelayServeState {
 public:
  RelayServeState(std::shared_ptr<asio::ip::udp::socket> udp, std::unique_ptr<BlindRelayServer> server,
                  Clock& clock);

  BlindRelayServer& server() { return *server_; }
  Clock& clock() { return clock_; }
  // Every TCP connection's place, from its accept to its end; one that has
  // not proven itself gives way to a newcomer finding its share full, and
  // so does a proven tunnel that has carried only keep-alives for longest.
  OpeningPool& tcp_pool() { return *tcp_pool_; }
  AsyncSemaphore& splice_permits() { return splice_permits_; }
  // The wall clock in whole seconds, 0 before 1970.
  uint64_t unix_secs() const;

  // Delivers one datagram: into a tunnel's queue without waiting for a
  // tunnel address (dropped when there is no such tunnel, or counted and
  // dropped when its queue is at its count or bytes or the relay at its
  // tunnel byte budget), else by UDP. Errors are the caller's to ignore.
  asio::awaitable<std::error_code> send(SocketAddr to, Bytes datagram);

  // Tunnel registry. A new tunnel takes the next tunnel address; its session
  // reads the queue. Channels opened through it count against `peer`'s
  // host, the address its TCP connection comes from, while it is listed.
  struct Tunnel {
    SocketAddr addr;
    BoundedReceiver<TunnelDatagram> queue;
  };
  Tunnel add_tunnel(std::optional<SocketAddr> peer = std::nullopt);
  void remove_tunnel(const SocketAddr& addr);
  size_t tunnel_count() const;
  // Bytes waiting in all tunnel queues.
  uint64_t tunnel_queue_bytes() const { return tunnel_bytes_->held(); }

  // Splice waiters, by token.
  void put_splice_waiter(const RelaySpliceToken& token, OneshotSender<asio::ip::tcp::socket> waiter);
  std::optional<OneshotSender<asio::ip::tcp::socket>> take_splice_waiter(const RelaySpliceToken& token);

 private:
  struct TunnelEntry {
    BoundedSender<TunnelDatagram> queue;
    std::shared_ptr<TunnelQueueBytes> bytes;
  };
  void count_tunnel_drop(const SocketAddr& tunnel);

  std::shared_ptr<asio::ip::udp::socket> udp_;
  std::unique_ptr<BlindRelayServer> server_;
  Clock& clock_;
  AsyncSemaphore splice_permits_;
  std::shared_ptr<OpeningPool> tcp_pool_;
  mutable std::mutex tunnels_mu_;
  std::unordered_map<SocketAddr, TunnelEntry, KeyedHash<SocketAddr>> tunnels_;
  const std::shared_ptr<TunnelQueueBytes> tunnel_bytes_;
  std::atomic<uint64_t> tunnel_numbering_{0};
  std::mutex waiters_mu_;
  std::unordered_map<RelaySpliceToken, OneshotSender<asio::ip::tcp::socket>, KeyedHash<RelaySpliceToken>>
      splice_waiters_;
};

// Serves one accepted connection to its end: reads the 17-byte opening (its
// first byte within the configured first-byte deadline, all of it within
// 5 s), then a tunnel, a splice request or a dial-back. A splice's opening
// marks the ticket opened; a tunnel's proof marks it proven (see
// kRelayTunnelProofDeadline), counted under the key that registered through
// it and kept while it works; the place goes back when the session ends.
asio::awaitable<void> relay_tcp_session(std::shared_ptr<RelayServeState> state,
                                        asio::ip::tcp::socket socket, OpeningPool::Ticket ticket);

}  // namespace zev
