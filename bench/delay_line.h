// A long link on loopback, where the kernel has no netem: one UDP socket
// that passes every datagram from its client on to the target and every
// one from the target back to the client, each held `delay` first. Once
// set_loss gives it a probability above 0, each datagram, either way, is
// lost with that probability, drawn from a generator seeded with `seed`.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "platform/socket_addr.h"

namespace zev {

class DelayLine {
 public:
  DelayLine(const SocketAddr& target, std::chrono::microseconds delay, uint64_t seed = 1);
  DelayLine(const DelayLine&) = delete;
  DelayLine& operator=(const DelayLine&) = delete;
  ~DelayLine();
  bool ok() const { return fd_ >= 0; }
  SocketAddr addr() const { return SocketAddr::v4_loopback(port_); }
  // From now on (a benchmark connects over a clean line first).
  void set_loss(double probability) { loss_.store(probability); }
  // Datagrams dropped because the line held too much, and lost by `loss`.
  uint64_t dropped() const { return dropped_.load(); }
  uint64_t lost() const { return lost_.load(); }

 private:
  struct Held {
    std::chrono::steady_clock::time_point due;
    sockaddr_storage to;
    socklen_t to_len;
    std::vector<uint8_t> data;
  };
  // More than this held at once is dropped, as a queue on a real link does.
  static constexpr size_t kMaxHeldBytes = size_t{64} << 20;

  void receive_loop();
  void send_loop();

  std::chrono::microseconds delay_;
  std::atomic<double> loss_{0.0};
  std::mt19937_64 draw_;  // receive thread only
  int fd_ = -1;
  uint16_t port_ = 0;
  sockaddr_storage target_{};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Held> queue_;
  size_t held_bytes_ = 0;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> lost_{0};
  std::atomic<bool> stop_{false};
  std::thread rx_, tx_;
};

// The kernel's stock net.core.rmem_max: what a socket gets on a machine
// nobody tuned.
inline constexpr int kStockRmemMax = 212'992;

}  // namespace zev
