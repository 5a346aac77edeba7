/*
 * Gives a non-blocking TCP descriptor blocking reads and writes with a time limit. Each transfer
 * tries the system call first and goes to wait() only when the kernel has nothing to offer, then
 * tries again. Since wait() measures from `deadline_` each time, a peer that sends one byte at a
 * time cannot stretch an exchange.
 */
#include "core/control/control_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zev {

using SteadyClock = std::chrono::steady_clock;

ControlSocket::ControlSocket(int fd, Deadline deadline) : deadline_(deadline), fd_(fd) {
  int flags = ::fcntl(fd_, F_GETFL);
  // Without O_NONBLOCK, recv() and send() could block past the deadline without ever reaching
  // wait().
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

ControlSocket::~ControlSocket() {
  if (fd_ >= 0) ::close(fd_);
}

// Expects an object that holds no descriptor yet, because `fd_` is overwritten.
Status<ControlIoError> ControlSocket::connect_loopback(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return io_error();
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return {};
  if (errno != EINPROGRESS) return io_error();
  ZEV_TRY(wait(POLLOUT));
  // A connect that failed also makes the socket writable, so the real outcome has to be read from
  // SO_ERROR.
  int so_error = 0;
  socklen_t len = sizeof so_error;
  ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &so_error, &len);
  if (so_error != 0) return err(ControlIoError{ControlIoError::Kind::Io, strerror(so_error)});
  return {};
}

// On an error `out` may be partly filled. An empty span succeeds without touching the socket.
Status<ControlIoError> ControlSocket::read_exact(MutableByteSpan out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::recv(fd_, out.data() + done, out.size() - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0) {
      return err(ControlIoError{ControlIoError::Kind::UnexpectedEof, {}});
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      ZEV_TRY(wait(POLLIN));
    } else if (errno != EINTR) {
      return io_error();
    }
  }
  return {};
}

Status<ControlIoError> ControlSocket::write_all(ByteSpan data) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end the
    // process.
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0) {
      return err(ControlIoError{ControlIoError::Kind::WriteZero, {}});
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      ZEV_TRY(wait(POLLOUT));
    } else if (errno != EINTR) {
      return io_error();
    }
  }
  return {};
}

Status<ControlIoError> ControlSocket::wait(short events) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - SteadyClock::now());
    if (left.count() <= 0) return err(ControlIoError{ControlIoError::Kind::TimedOut, {}});
    pollfd p{fd_, events, 0};
    // The cast rounds down, so 2.7 ms left counts as 2 and polls for 3, not waking early. The cap
    // keeps the value within int; the loop covers any longer wait.
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30)));
    if (r > 0) return {};
    if (r < 0 && errno != EINTR) return io_error();
  }
}
// Reads errno, so it must be called before anything else can change it.
Status<ControlIoError> ControlSocket::io_error() {
  return err(ControlIoError{ControlIoError::Kind::Io, strerror(errno)});
}

}  // namespace zev
