#include "core/zori/transport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/log.h"

namespace zev {

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() != std::system_category() && ec.category() != std::generic_category()) {
    return ec.message();
  }
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

namespace {
std::string os_errno_text(int e) { return os_error_text(std::error_code(e, std::system_category())); }
}  // namespace

NodeTransport::NodeTransport(asio::io_context& io, SocketAddr local)
    : socket_(io), local_(local) {}

NodeTransport::~NodeTransport() = default;

Result<std::shared_ptr<NodeTransport>, std::string> NodeTransport::bind(
    asio::io_context& io, const SocketAddr& addr, uint64_t recv_buffer_size,
    uint64_t send_buffer_size) {
  const int family = addr.is_v6() ? AF_INET6 : AF_INET;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
  if (fd < 0) return err(os_errno_text(errno));
  auto fail = [&](int e) {
    ::close(fd);
    return err(os_errno_text(e));
  };
  // Requested as 32-bit option values; the kernel may cap them, so the size
  // obtained is logged.
  int rcv = static_cast<int>(static_cast<uint32_t>(recv_buffer_size));
  int snd = static_cast<int>(static_cast<uint32_t>(send_buffer_size));
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv) != 0) return fail(errno);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd) != 0) return fail(errno);
  // No SO_REUSEADDR: a second node must not be able to bind the same port
  // and take half of the traffic.
  sockaddr_storage ss;
  unsigned len = addr.to_sockaddr(ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail(errno);

  sockaddr_storage bound;
  socklen_t blen = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen) != 0) return fail(errno);
  auto local = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&bound), blen);
  if (!local) return fail(EAFNOSUPPORT);

  int got_rcv = 0, got_snd = 0;
  socklen_t ol = sizeof got_rcv;
  ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got_rcv, &ol);
  ol = sizeof got_snd;
  ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &got_snd, &ol);
  ZEV_LOG_DEBUG("zez_zori::transport", "udp socket bound", log_field("addr", local->to_string()),
                log_field("recv_buffer", got_rcv), log_field("send_buffer", got_snd));

  std::shared_ptr<NodeTransport> t(new NodeTransport(io, *local));
  std::error_code ec;
  t->socket_.assign(addr.is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd, ec);
  if (ec) return fail(ec.value());
  return t;
}

int NodeTransport::native_handle() { return socket_.native_handle(); }

void NodeTransport::close() {
  std::error_code ec;
  socket_.close(ec);
}

}  // namespace zev
