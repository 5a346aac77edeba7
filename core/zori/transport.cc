#include "core/zori/transport.h"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/log.h"

namespace zev {

namespace {
std::string errno_text(int e) { return std::system_category().message(e) + " (os error " + std::to_string(e) + ")"; }
}  // namespace

NodeTransport::NodeTransport(asio::io_context& io, InetAddr local)
    : socket_(io), local_(local) {}

NodeTransport::~NodeTransport() = default;

Result<std::shared_ptr<NodeTransport>, std::string> NodeTransport::bind(
    asio::io_context& io, const InetAddr& addr, uint64_t recv_buffer_size,
    uint64_t send_buffer_size) {
  const int family = addr.is_v6() ? AF_INET6 : AF_INET;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
  if (fd < 0) return err(errno_text(errno));
  auto fail = [&](int e) {
    ::close(fd);
    return err(errno_text(e));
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
  auto local = InetAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&bound), blen);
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

asio::awaitable<Status<std::string>> NodeTransport::send_to(const InetAddr& to, ByteSpan datagram) {
  sockaddr_storage ss;
  unsigned len = to.to_sockaddr(ss);
  for (;;) {
    if (!socket_.is_open()) co_return err(errno_text(EBADF));
    // sendto on the descriptor is safe beside the receive loop's pending
    // receive on the same socket.
    ssize_t n = ::sendto(socket_.native_handle(), datagram.data(), datagram.size(),
                         MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), len);
    if (n >= 0) co_return Status<std::string>();
    int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) co_return err(errno_text(e));
    std::error_code ec;
    co_await socket_.async_wait(asio::ip::udp::socket::wait_write,
                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return err(ec.message());
  }
}

asio::awaitable<Status<std::string>> NodeTransport::send_to_peer(const PeerAddr& to,
                                                                 ByteSpan datagram) {
  const auto* relayed = to.relayed_part();
  if (relayed == nullptr) co_return co_await send_to(to.socket_addr(), datagram);
  Bytes frame(5 + datagram.size());
  frame[0] = kRelayDataFrame;
  frame[1] = static_cast<uint8_t>(relayed->channel >> 24);
  frame[2] = static_cast<uint8_t>(relayed->channel >> 16);
  frame[3] = static_cast<uint8_t>(relayed->channel >> 8);
  frame[4] = static_cast<uint8_t>(relayed->channel);
  std::memcpy(frame.data() + 5, datagram.data(), datagram.size());
  co_return co_await send_to(relayed->relay, frame);
}

}  // namespace zev
