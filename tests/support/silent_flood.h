// Connections that never send a byte, as an attacker keeping a listener full
// would open them: shared by the process tests and the relay benchmark, so
// both flood the same way.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/bytes.h"
#include "platform/socket_addr.h"

namespace zev::testing {

// One connection from each of `sources` (port 0: the kernel picks one at
// connect), each opened again as soon as its peer closes it, by a thread of
// its own until the flood is dropped. The first connections are spread over
// `ramp`, as a steady attacker's are, so that the listener's deadlines never
// free them all at once. Each connection sends `opening` once as soon as it
// is up (nothing when empty) and then nothing more.
class SilentFlood {
 public:
  SilentFlood(const SocketAddr& to, std::vector<SocketAddr> sources,
              std::chrono::milliseconds ramp = std::chrono::milliseconds(0), Bytes opening = {});
  ~SilentFlood();
  SilentFlood(const SilentFlood&) = delete;
  SilentFlood& operator=(const SilentFlood&) = delete;

  // Connections the peer closed and the flood opened again.
  uint64_t reopened() const { return reopened_.load(); }
  // Whether every first connection has been opened.
  bool ramped() const { return ramped_.load(); }

 private:
  int open_from(size_t i);
  void keep();

  sockaddr_storage to_{};
  socklen_t to_len_ = 0;
  std::vector<SocketAddr> sources_;
  const std::chrono::milliseconds ramp_;
  const Bytes opening_;
  std::vector<pollfd> idle_;
  std::atomic<bool> done_{false};
  std::atomic<bool> ramped_{false};
  std::atomic<uint64_t> reopened_{0};
  std::thread keeper_;
};

}  // namespace zev::testing
