/*
 * Gives the RPC tests a way to serve from a pool thread and a lossy UDP path. The relay owns two
 * loopback sockets, one facing the client and one facing the server, and a single thread that
 * moves datagrams between them. Tests steer it through atomics, which that thread reads again for
 * each datagram, so a setting takes effect while traffic flows.
 */
#include "rpc_test_support.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <random>

#include "wire/packet.h"

namespace zev::rpc_test {

Result<ServeHandle, ServeError> serve_on_pool(Runtime& rt, std::shared_ptr<ZoriNode> node,
                                              std::string service,
                                              std::shared_ptr<RpcHandler> handler) {
  // Capturing by reference is enough, since block_on holds this frame until the awaited job is
  // done.
  auto fn = [&] { return serve_rpc(node, service, handler); };
  auto joined = rt.block_on([&]() -> asio::awaitable<Result<Result<ServeHandle, ServeError>, JoinError>> {
                    auto job = rt.spawn_blocking(fn);
                    co_return co_await std::move(job);
                  }).value();
  // Unwraps only the join result; a ServeError stays inside for the caller to check.
  return std::move(joined).value();
}

namespace {

int bound_loopback_socket(SocketAddr& bound) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage ss{};
  // Port 0 lets the kernel choose a free port, which getsockname reads back below.
  const unsigned len = SocketAddr::v4_loopback(0).to_sockaddr(ss);
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    close(fd);
    return -1;
  }
  socklen_t got = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &got);
  bound = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), got).value();
  return fd;
}

}  // namespace

UdpDropProxy::UdpDropProxy(SocketAddr server) : server_(server) {
  SocketAddr back;
  front_fd_ = bound_loopback_socket(front_);
  back_fd_ = bound_loopback_socket(back);
  if (ok()) thread_ = std::thread([this] { run(); });
}

UdpDropProxy::~UdpDropProxy() {
  stop_.store(true);
  // Joined before the sockets close, so the thread cannot poll a closed or reused descriptor. The
  // 20 ms poll timeout bounds how long an idle loop takes to see the stop.
  if (thread_.joinable()) thread_.join();
  if (front_fd_ >= 0) close(front_fd_);
  if (back_fd_ >= 0) close(back_fd_);
}

void UdpDropProxy::run() {
  sockaddr_storage server{};
  const unsigned server_len = server_.to_sockaddr(server);
  std::optional<sockaddr_storage> client;
  socklen_t client_len = 0;
  uint8_t buf[65536];
  std::minstd_rand dice(7);
  // Whether the cut or the random loss takes this datagram of one direction.
  auto lose = [this, &dice](std::atomic<uint64_t>& cut_left, ssize_t size) {
    if (cut_armed_.load()) {
      if (cut_dead_.load()) {
        lost_.fetch_add(1);
        return true;
      }
      if (static_cast<size_t>(size) > cut_longer_than_.load()) {
        // The budget is per direction but the dead flag is shared. After cut_after(2), two counted
        // datagrams pass one way, the third is lost, and from then on both directions lose
        // everything, short ones included.
        if (cut_left.load() == 0) {
          cut_dead_.store(true);
          lost_.fetch_add(1);
          return true;
        }
        cut_left.fetch_sub(1);
      }
    }
    const uint64_t every = loss_every_.load();
    // At random rather than every n-th: a fixed beat can fall in step with
    // a retransmission round and lose the same packet every time.
    if (every == 0 || dice() % every != 0) return false;
    lost_.fetch_add(1);
    return true;
  };
  while (!stop_.load()) {
    pollfd fds[2] = {{front_fd_, POLLIN, 0}, {back_fd_, POLLIN, 0}};
    if (poll(fds, 2, 20) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      const ssize_t n =
          recvfrom(front_fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n >= 0) {
        // Refreshed by each client datagram; until the first one, anything from the server is read
        // and discarded.
        client = from;
        client_len = from_len;
        if (drop_armed_.load()) {
          auto h = PacketHeader::parse(ByteSpan(buf, static_cast<size_t>(n)));
          if (h && h->stream_id == drop_stream_.load()) {
            // Disarming is what makes dropped_on_stream() report the loss. This datagram is not
            // added to lost_.
            drop_armed_.store(false);
            continue;
          }
        }
        // Skipping the rest of the round loses nothing on the other socket: its data stays
        // readable for the next poll.
        if (lose(cut_forward_, n)) continue;
        sendto(back_fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&server),
               server_len);
      }
    }
    if (fds[1].revents & POLLIN) {
      const ssize_t n = recv(back_fd_, buf, sizeof buf, 0);
      if (n < 0 || !client) continue;
      const size_t above = dropping_above_.load();
      if (dropping_.load() || (above != 0 && static_cast<size_t>(n) > above)) {
        dropped_.fetch_add(1);
        continue;
      }
      if (lose(cut_back_, n)) continue;
      sendto(front_fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&*client),
             client_len);
    }
  }
}

}  // namespace zev::rpc_test
