/*
 * Relays UDP datagrams through one loopback socket with a receiving and a sending thread. The
 * receiver decides on loss, stamps each datagram with a due time and a destination, and queues it;
 * the sender waits for that time and passes it on. mu_ guards the queue and its byte count, and
 * cv_ tells the sender of new work. The delay is the same for every datagram, so the queue is
 * already in due order and only its front needs watching.
 */
#include "bench/delay_line.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>

namespace zev {

// On failure fd_ is left at -1 and no thread runs, so callers must check ok() before they use the
// address.
DelayLine::DelayLine(const SocketAddr& target, std::chrono::microseconds delay, uint64_t seed)
    : delay_(delay), draw_(seed) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // As much as the kernel allows: a window in flight each way sits here.
  const int want = 4 << 20;
  (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
  (void)::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &want, sizeof want);
  timeval tick{0, 50'000};  // the receiver looks at stop_ this often
  (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  sockaddr_in bind_to{};
  bind_to.sin_family = AF_INET;
  bind_to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof bind_to;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&bind_to), sizeof bind_to) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bind_to), &len) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  port_ = ntohs(bind_to.sin_port);
  // The threads start last because they read target_ without a lock.
  target.to_sockaddr(target_);
  rx_ = std::thread([this] { receive_loop(); });
  tx_ = std::thread([this] { send_loop(); });
}

DelayLine::~DelayLine() {
  stop_ = true;
  cv_.notify_all();
  // Both threads use the socket, so it is closed only after they are joined. The receiver may take
  // up to 50 ms, its receive timeout, to see the flag.
  if (rx_.joinable()) rx_.join();
  if (tx_.joinable()) tx_.join();
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Reads both addresses as IPv4, so the target has to be an IPv4 one.
bool same(const sockaddr_storage& a, const sockaddr_storage& b) {
  const auto& x = reinterpret_cast<const sockaddr_in&>(a);
  const auto& y = reinterpret_cast<const sockaddr_in&>(b);
  return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
}

}  // namespace

void DelayLine::receive_loop() {
  std::vector<uint8_t> buf(65536);
  sockaddr_storage client{};
  socklen_t client_len = 0;
  while (!stop_) {
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    // The timeout also ends up here, which leads back to the test of stop_.
    if (n < 0) continue;
    const double loss = loss_.load(std::memory_order_relaxed);
    // Nothing is drawn while the loss is 0, so the seeded sequence begins with the first datagram
    // after set_loss. At 0.01 about one in a hundred is lost.
    if (loss > 0 && std::uniform_real_distribution<double>(0.0, 1.0)(draw_) < loss) {
      lost_.fetch_add(1);
      continue;
    }
    Held h{std::chrono::steady_clock::now() + delay_, {}, 0, std::vector<uint8_t>(buf.begin(), buf.begin() + n)};
    if (same(from, target_)) {
      // The target spoke before any client did: there is nobody to pass this to.
      if (client_len == 0) continue;
      h.to = client;
      h.to_len = client_len;
    } else {
      // The latest sender that isn't the target counts as the client, and replies go to it.
      client = from;
      client_len = from_len;
      h.to = target_;
      h.to_len = sizeof(sockaddr_in);
    }
    std::lock_guard lock(mu_);
    if (held_bytes_ + h.data.size() > kMaxHeldBytes) {
      dropped_.fetch_add(1);
      continue;
    }
    held_bytes_ += h.data.size();
    queue_.push_back(std::move(h));
    cv_.notify_one();
  }
}

void DelayLine::send_loop() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (queue_.empty()) {
      cv_.wait(lock);
      continue;
    }
    const auto due = queue_.front().due;
    if (std::chrono::steady_clock::now() < due) {
      // Every wake-up goes back to the top, so an early one just waits again.
      cv_.wait_until(lock, due);
      continue;
    }
    Held h = std::move(queue_.front());
    queue_.pop_front();
    held_bytes_ -= h.data.size();
    // Sending without the lock lets the receiver go on queueing; the datagram has already left the
    // queue.
    lock.unlock();
    (void)::sendto(fd_, h.data.data(), h.data.size(), 0, reinterpret_cast<const sockaddr*>(&h.to), h.to_len);
    lock.lock();
  }
}

}  // namespace zev
