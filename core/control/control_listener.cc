#include "core/control/control_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/control/control_socket.h"
#include "platform/random.h"

namespace zev {
namespace {

ControlIoError auth_error() { return ControlIoError{ControlIoError::Kind::PermissionDenied, {}}; }

void wipe_string(std::string& s) {
  secure_wipe(s.data(), s.size());
  s.clear();
}

}  // namespace

Status<ControlIoError> handle_control_connection(ControlStream& stream, const ControlSecret& secret,
                                                 const ControlHandler& handler) {
  ControlNonce sn;
  random_bytes(sn, "operating-system CSPRNG unavailable (os error {})");
  uint8_t challenge[36];
  std::memcpy(challenge, "RMCT", 4);
  std::memcpy(challenge + 4, sn.data(), 32);
  ZEV_TRY(stream.write_all(ByteSpan(challenge, 36)));

  uint8_t response[64];
  ZEV_TRY(stream.read_exact(MutableByteSpan(response, 64)));
  ControlNonce cn;
  std::memcpy(cn.data(), response, 32);
  auto want = control_proof(secret, kControlClientLabel, sn, cn);
  if (!bytes_equal_ct(want, ByteSpan(response + 32, 32))) return err(auth_error());
  ZEV_TRY(stream.write_all(control_proof(secret, kControlNodeLabel, sn, cn)));

  ControlSession session = control_session_keys(secret, sn, cn);
  ZEV_TRY_ASSIGN(SecretBuffer body, control_read_frame(stream, session, ControlDirection::ToNode, 0));
  std::string request(as_chars(body.span()));
  body.reset();
  nlohmann::json parsed = nlohmann::json::parse(request, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) {
    wipe_string(request);
    request = "null";
  }
  std::string op;
  if (parsed.is_object()) {
    auto it = parsed.find("op");
    if (it != parsed.end() && it->is_string()) op = it->get<std::string>();
  }
  ControlAnswer answer = handler(op, request);
  auto wrote = control_write_frame(stream, session, ControlDirection::ToClient, 0,
                                   as_bytes(answer.reply));
  wipe_string(answer.reply);
  wipe_string(request);
  // A stop asked for is raised even when its reply could not be written:
  // otherwise the node would stay draining for good.
  if (answer.after_reply) answer.after_reply();
  return wrote;
}

Result<std::unique_ptr<ControlListener>, std::string> ControlListener::start(
    ControlSecret secret, ControlHandler handler, ControlListenerOptions options) {
  std::unique_ptr<ControlListener> l(new ControlListener());
  l->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l->fd_ < 0) return err(std::string("control socket: ") + strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(l->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(l->fd_, 64) != 0 ||
      ::getsockname(l->fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(l->wake_, O_CLOEXEC) != 0) {
    return err(std::string("control socket: ") + strerror(errno));
  }
  l->port_ = ntohs(addr.sin_port);
  l->shared_->secret = std::move(secret);
  l->shared_->handler = std::move(handler);
  l->options_ = options;
  l->accept_thread_ = std::thread([raw = l.get()] { raw->accept_loop(); });
  return l;
}

void ControlListener::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (stopped_.load()) return;
    if (r <= 0) continue;
    if (!(fds[0].revents & POLLIN)) continue;
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      std::this_thread::sleep_for(kControlAcceptPause);
      continue;
    }
    auto deadline = std::chrono::steady_clock::now() + options_.connection_limit;
    std::lock_guard lock(shared_->mu);
    if (shared_->in_use >= options_.permits) {
      ::close(conn);
      continue;
    }
    ++shared_->in_use;
    shared_->queue.emplace_back(conn, deadline);
    // A new thread only when the waiting ones are all spoken for: threads
    // never outnumber the permits.
    if (static_cast<int>(shared_->queue.size()) > shared_->waiting) {
      std::thread(serve_connections, shared_).detach();
    } else {
      shared_->work.notify_one();
    }
  }
}

void ControlListener::serve_connections(std::shared_ptr<Shared> shared) {
  std::unique_lock lock(shared->mu);
  for (;;) {
    if (shared->queue.empty()) {
      if (shared->stopping) return;
      ++shared->waiting;
      const bool woken = shared->work.wait_for(lock, kControlConnectionLimit, [&] {
        return !shared->queue.empty() || shared->stopping;
      });
      --shared->waiting;
      if (!woken) return;  // idle long enough
      continue;
    }
    auto [conn, deadline] = shared->queue.front();
    shared->queue.pop_front();
    lock.unlock();
    {
      ControlSocket stream(conn, deadline);
      (void)handle_control_connection(stream, shared->secret, shared->handler);
    }
    lock.lock();
    --shared->in_use;
  }
}

void ControlListener::stop() {
  if (stopped_.exchange(true)) return;
  char b = 0;
  (void)!::write(wake_[1], &b, 1);
  if (accept_thread_.joinable()) accept_thread_.join();
  ::close(fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  // Waiting threads end now; the secret goes with the last of them.
  std::lock_guard lock(shared_->mu);
  shared_->stopping = true;
  shared_->work.notify_all();
}

ControlListener::~ControlListener() { stop(); }

}  // namespace zev
