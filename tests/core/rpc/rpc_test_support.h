// Helpers of the RPC suite: serving from the runtime's blocking pool (where
// serve_rpc may wait for the announce lock), and a UDP relay between one
// client and one node that can drop what the node sends back.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "core/rpc/serve_rpc.h"
#include "platform/runtime.h"
#include "platform/socket_addr.h"

namespace zev::rpc_test {

// serve_rpc on a blocking-pool thread of `rt`, from a thread outside it.
Result<ServeHandle, ServeError> serve_on_pool(Runtime& rt, std::shared_ptr<ZoriNode> node,
                                              std::string service,
                                              std::shared_ptr<RpcHandler> handler);

// Relays datagrams between the first client that writes to `front()` and
// `server` (IPv4 loopback). While dropping, what the server sends back is
// counted and discarded; one datagram of the client's on a chosen stream
// can be lost too, or a share of the datagrams both ways.
class UdpDropProxy {
 public:
  explicit UdpDropProxy(SocketAddr server);
  ~UdpDropProxy();
  UdpDropProxy(const UdpDropProxy&) = delete;
  UdpDropProxy& operator=(const UdpDropProxy&) = delete;

  bool ok() const { return front_fd_ >= 0 && back_fd_ >= 0; }
  const SocketAddr& front() const { return front_; }
  void set_dropping(bool on) { dropping_.store(on); }
  // Drops only what the server sends back that is longer than `bytes` (0:
  // nothing): stream data goes, small control frames and heartbeats pass.
  void set_dropping_larger_than(size_t bytes) { dropping_above_.store(bytes); }
  uint64_t dropped() const { return dropped_.load(); }
  // Loses the next datagram the client sends on `stream`, once.
  void drop_next_on_stream(uint64_t stream) {
    drop_stream_.store(stream);
    drop_armed_.store(true);
  }
  bool dropped_on_stream() const { return !drop_armed_.load() && drop_stream_.load() != 0; }
  // Loses one datagram in `n` each way at random (0: none), as a lossy path
  // would.
  void set_loss_every(uint64_t n) { loss_every_.store(n); }
  uint64_t lost() const { return lost_.load(); }
  // Passes `n` more datagrams longer than `counting_longer_than` bytes each
  // way (shorter ones pass uncounted), then nothing either way: a path that
  // goes dead in the middle of a transfer. Counting only data-sized
  // datagrams keeps the cut inside the transfer however many handshakes,
  // proofs and heartbeats a slow machine sends before it starts.
  void cut_after(uint64_t n, size_t counting_longer_than = 0) {
    cut_longer_than_.store(counting_longer_than);
    cut_forward_.store(n);
    cut_back_.store(n);
    cut_dead_.store(false);
    cut_armed_.store(true);
  }

 private:
  void run();

  SocketAddr server_;
  SocketAddr front_;
  int front_fd_ = -1;
  int back_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> dropping_{false};
  std::atomic<size_t> dropping_above_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> drop_stream_{0};
  std::atomic<bool> drop_armed_{false};
  std::atomic<uint64_t> loss_every_{0};
  std::atomic<uint64_t> lost_{0};
  std::atomic<bool> cut_armed_{false};
  std::atomic<bool> cut_dead_{false};
  std::atomic<size_t> cut_longer_than_{0};
  std::atomic<uint64_t> cut_forward_{0};
  std::atomic<uint64_t> cut_back_{0};
  std::thread thread_;
};

}  // namespace zev::rpc_test
