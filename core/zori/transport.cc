#include "core/zori/transport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/log.h"
#include "platform/udp_gro.h"

namespace zev {

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() != std::system_category() && ec.category() != std::generic_category()) {
    return ec.message();
  }
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

namespace {

std::string os_errno_text(int e) { return os_error_text(std::error_code(e, std::system_category())); }

// The sockets set aside for a later bind, by local address (flow
// information aside). Few at a time: a list.
struct SetAsideSockets {
  std::mutex mu;
  std::vector<std::pair<SocketAddr, UniqueFd>> held;
};

SetAsideSockets& set_aside_sockets() {
  static SetAsideSockets sockets;
  return sockets;
}

SocketAddr set_aside_key(SocketAddr a) {
  a.flowinfo = 0;
  return a;
}

// The socket set aside for exactly `addr`, taken out; none when there is
// none (or for port 0, which no bound socket has).
UniqueFd take_set_aside(const SocketAddr& addr) {
  if (addr.port == 0) return UniqueFd();
  SetAsideSockets& table = set_aside_sockets();
  const SocketAddr key = set_aside_key(addr);
  std::lock_guard lock(table.mu);
  for (auto it = table.held.begin(); it != table.held.end(); ++it) {
    if (it->first != key) continue;
    UniqueFd fd = std::move(it->second);
    table.held.erase(it);
    return fd;
  }
  return UniqueFd();
}

}  // namespace

Result<HeldUdpSocket, std::string> HeldUdpSocket::set_aside(UniqueFd socket) {
  const int fd = socket.get();
  int type = 0;
  socklen_t tlen = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) != 0) return err(os_errno_text(errno));
  if (type != SOCK_DGRAM) return err(os_errno_text(EPROTOTYPE));
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen) != 0) {
    return err(os_errno_text(errno));
  }
  auto local = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&bound), blen);
  if (!local) return err(os_errno_text(EAFNOSUPPORT));
  if (local->port == 0) return err(os_errno_text(EINVAL));  // never bound
  const SocketAddr key = set_aside_key(*local);
  SetAsideSockets& table = set_aside_sockets();
  std::lock_guard lock(table.mu);
  for (const auto& entry : table.held) {
    if (entry.first == key) return err(os_errno_text(EADDRINUSE));
  }
  table.held.emplace_back(key, std::move(socket));
  return HeldUdpSocket(key);
}

HeldUdpSocket::~HeldUdpSocket() {
  if (held_) (void)take_set_aside(addr_);  // closed here when no bind took it
}

bool HeldUdpSocket::waiting() const {
  if (!held_) return false;
  SetAsideSockets& table = set_aside_sockets();
  std::lock_guard lock(table.mu);
  for (const auto& entry : table.held) {
    if (entry.first == addr_) return true;
  }
  return false;
}

NodeTransport::NodeTransport(asio::io_context& io, SocketAddr local)
    : socket_(io), local_(local) {}

NodeTransport::~NodeTransport() = default;

namespace {

// Requested as 32-bit option values; the kernel may cap them, so the size
// obtained is logged.
bool size_buffers(int fd, uint64_t recv_buffer_size, uint64_t send_buffer_size) {
  int rcv = static_cast<int>(static_cast<uint32_t>(recv_buffer_size));
  int snd = static_cast<int>(static_cast<uint32_t>(send_buffer_size));
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd) == 0;
}

}  // namespace

Result<std::shared_ptr<NodeTransport>, std::string> NodeTransport::bind(
    asio::io_context& io, const SocketAddr& addr, uint64_t recv_buffer_size,
    uint64_t send_buffer_size) {
  if (UniqueFd held = take_set_aside(addr); held.valid()) {
    return adopt(io, std::move(held), recv_buffer_size, send_buffer_size);
  }
  const int family = addr.is_v6() ? AF_INET6 : AF_INET;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
  if (fd < 0) return err(os_errno_text(errno));
  auto fail = [&](int e) {
    ::close(fd);
    return err(os_errno_text(e));
  };
  if (!size_buffers(fd, recv_buffer_size, send_buffer_size)) return fail(errno);
  // No SO_REUSEADDR: a second node must not be able to bind the same port
  // and take half of the traffic.
  sockaddr_storage ss;
  unsigned len = addr.to_sockaddr(ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail(errno);
  auto t = registered(io, fd);
  if (!t.ok()) ::close(fd);
  return t;
}

Result<std::shared_ptr<NodeTransport>, std::string> NodeTransport::adopt(
    asio::io_context& io, UniqueFd socket, uint64_t recv_buffer_size, uint64_t send_buffer_size) {
  const int fd = socket.get();
  const int fd_flags = ::fcntl(fd, F_GETFD);
  const int status = ::fcntl(fd, F_GETFL);
  if (fd_flags < 0 || status < 0 || ::fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC) != 0 ||
      ::fcntl(fd, F_SETFL, status | O_NONBLOCK) != 0) {
    return err(os_errno_text(errno));
  }
  if (!size_buffers(fd, recv_buffer_size, send_buffer_size)) return err(os_errno_text(errno));
  auto t = registered(io, fd);
  if (t.ok()) (void)socket.release();  // the asio socket owns it now
  return t;
}

Result<std::shared_ptr<NodeTransport>, std::string> NodeTransport::registered(asio::io_context& io,
                                                                              int fd) {
  sockaddr_storage bound;
  socklen_t blen = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen) != 0) {
    return err(os_errno_text(errno));
  }
  auto local = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&bound), blen);
  if (!local) return err(os_errno_text(EAFNOSUPPORT));

  int got_rcv = 0, got_snd = 0;
  socklen_t ol = sizeof got_rcv;
  ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got_rcv, &ol);
  ol = sizeof got_snd;
  ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &got_snd, &ol);
  // Runs of datagrams a peer sent in one GSO send then arrive in one
  // receive (the receive batch cuts them apart); a kernel that refuses it
  // delivers them one by one as before.
  const bool coalescing = enable_udp_gro(fd);
  ZEV_LOG_DEBUG("zez_zori::transport", "udp socket bound", log_field("addr", local->to_string()),
                log_field("recv_buffer", got_rcv), log_field("send_buffer", got_snd),
                log_field("coalesced_receive", coalescing));

  std::shared_ptr<NodeTransport> t(new NodeTransport(io, *local));
  std::error_code ec;
  t->socket_.assign(bound.ss_family == AF_INET6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd, ec);
  if (ec) return err(os_errno_text(ec.value()));
  return t;
}

int NodeTransport::native_handle() { return socket_.native_handle(); }

void NodeTransport::close() {
  std::error_code ec;
  socket_.close(ec);
}

void NodeTransport::raise_receive_buffer(int bytes) {
  int asked = raised_to_.load(std::memory_order_relaxed);
  do {
    if (asked >= bytes) return;
  } while (!raised_to_.compare_exchange_weak(asked, bytes, std::memory_order_relaxed));
  const int fd = socket_.native_handle();
  int have = 0;
  socklen_t len = sizeof have;
  // Linux reports twice the size asked for (the rest is its bookkeeping).
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &have, &len) != 0 || have / 2 >= bytes) return;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) return;
  len = sizeof have;
  (void)::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &have, &len);
  ZEV_LOG_DEBUG("zez_zori::transport", "udp socket receive buffer raised", log_field("requested", bytes),
                log_field("granted", have));
}

}  // namespace zev
