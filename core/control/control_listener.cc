#include "core/control/control_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/control/control_socket.h"
#include "platform/log.h"
#include "platform/log_rate.h"
#include "platform/random.h"

namespace zev {
namespace {

constexpr const char* kControlLogTarget = "zez_control::listener";

ControlIoError auth_error() { return ControlIoError{ControlIoError::Kind::PermissionDenied, {}}; }

// A bound that bites is counted; the log hears of it at powers of two.
void count_refusal(std::atomic<uint64_t>& counter, const char* what) {
  const uint64_t n = counter.fetch_add(1, std::memory_order_relaxed) + 1;
  if (LogPowersOfTwo::hits(n)) ZEV_LOG_WARN(kControlLogTarget, what, log_field("count", n));
}

void wipe_string(std::string& s) {
  secure_wipe(s.data(), s.size());
  s.clear();
}

// The largest accept backlog the system grants: a flood of connections from
// another local user must not make the owner's commands wait for SYN
// retransmits. The kernel caps a larger request at net.core.somaxconn.
int control_listen_backlog() {
  int backlog = SOMAXCONN;
  if (FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "re")) {
    int configured = 0;
    if (std::fscanf(f, "%d", &configured) == 1 && configured > backlog) backlog = configured;
    std::fclose(f);
  }
  return backlog;
}

}  // namespace

ControlChallenge control_challenge(const ControlNonce& server_nonce) {
  ControlChallenge c{};
  std::memcpy(c.data(), "RMCT", 4);
  std::memcpy(c.data() + 4, server_nonce.data(), 32);
  return c;
}

bool control_response_verifies(const ControlSecret& secret, const ControlNonce& server_nonce,
                               ByteSpan response, ControlNonce& client_nonce) {
  if (response.size() != 64) return false;
  std::memcpy(client_nonce.data(), response.data(), 32);
  auto want = control_proof(secret, kControlClientLabel, server_nonce, client_nonce);
  return bytes_equal_ct(want, response.subspan(32, 32));
}

bool ControlOperationGate::enter() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++running_;
  return true;
}

void ControlOperationGate::leave() {
  std::lock_guard lock(mu_);
  if (--running_ == 0) idle_.notify_all();
}

void ControlOperationGate::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

bool ControlOperationGate::wait_idle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return idle_.wait_until(lock, deadline, [&] { return running_ == 0; });
}

int ControlOperationGate::in_flight() const {
  std::lock_guard lock(mu_);
  return running_;
}

Status<ControlIoError> serve_control_request(ControlStream& stream, const ControlSecret& secret,
                                             const ControlNonce& sn, const ControlNonce& cn,
                                             const ControlHandler& handler,
                                             ControlOperationGate* gate) {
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
  // What the operations use goes with the node's stop: none starts after
  // it, and the stop waits for those running.
  if (gate && !gate->enter()) {
    wipe_string(request);
    return {};
  }
  ControlAnswer answer = handler(op, request);
  if (gate) gate->leave();
  if (answer.reply.size() > kControlBodyMax) {
    // One frame is all the client reads: say how large the reply was
    // instead of sending what it must refuse.
    const size_t size = answer.reply.size();
    wipe_string(answer.reply);
    answer.reply = nlohmann::json{{"error", "the control reply is " + std::to_string(size) +
                                                " bytes; one control message holds at most " +
                                                std::to_string(kControlBodyMax)}}
                       .dump();
  }
  auto wrote = control_write_frame(stream, session, ControlDirection::ToClient, 0,
                                   as_bytes(answer.reply));
  wipe_string(answer.reply);
  wipe_string(request);
  // A stop asked for is raised even when its reply could not be written:
  // otherwise the node would stay draining for good.
  if (answer.after_reply) answer.after_reply();
  return wrote;
}

Status<ControlIoError> handle_control_connection(ControlStream& stream, const ControlSecret& secret,
                                                 const ControlHandler& handler) {
  ControlNonce sn;
  random_bytes(sn, "operating-system CSPRNG unavailable (os error {})");
  ZEV_TRY(stream.write_all(control_challenge(sn)));
  ByteArray<64> response;
  ZEV_TRY(stream.read_exact(response));
  ControlNonce cn;
  if (!control_response_verifies(secret, sn, response, cn)) return err(auth_error());
  return serve_control_request(stream, secret, sn, cn, handler);
}

Result<std::unique_ptr<ControlListener>, std::string> ControlListener::start(
    ControlSecret secret, ControlHandler handler, ControlListenerOptions options) {
  std::unique_ptr<ControlListener> l(new ControlListener());
  l->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (l->fd_ < 0) return err(std::string("control socket: ") + strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(l->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(l->fd_, control_listen_backlog()) != 0 ||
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
  std::vector<pollfd> fds;
  for (;;) {
    const Deadline now = std::chrono::steady_clock::now();
    // Oldest first, so the expired ones lead.
    while (!pending_.empty() && pending_.front().deadline <= now) {
      count_refusal(shared_->counters.expired, "control: handshake ran out of time");
      ::close(pending_.front().fd);
      pending_.pop_front();
    }
    fds.assign({{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}});
    for (const Handshake& h : pending_) fds.push_back({h.fd, POLLIN, 0});
    int timeout = -1;
    if (!pending_.empty()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(pending_.front().deadline - now);
      timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
    }
    int r = ::poll(fds.data(), fds.size(), timeout);
    if (stopped_.load()) break;
    if (r <= 0) continue;
    // Responses first: a proved client leaves the pending list before new
    // connections can push it out.
    size_t i = 2;
    for (auto it = pending_.begin(); it != pending_.end(); ++i) {
      if (fds[i].revents == 0 || advance(*it) == Step::Waiting) {
        ++it;
      } else {
        it = pending_.erase(it);
      }
    }
    if (!(fds[0].revents & POLLIN)) continue;
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        std::this_thread::sleep_for(kControlAcceptPause);
      }
      continue;
    }
    admit(conn);
  }
  for (const Handshake& h : pending_) ::close(h.fd);
  pending_.clear();
}

void ControlListener::admit(int conn) {
  // Full: the oldest pending handshake makes room, so that silent
  // connections cannot keep a client with the secret out.
  if (static_cast<int>(pending_.size()) >= std::max(options_.pending_handshakes, 1)) {
    count_refusal(shared_->counters.evicted, "control: closed the oldest pending handshake");
    ::close(pending_.front().fd);
    pending_.pop_front();
  }
  Handshake h;
  h.fd = conn;
  h.deadline = std::chrono::steady_clock::now() + options_.handshake_limit;
  random_bytes(h.server_nonce, "operating-system CSPRNG unavailable (os error {})");
  const ControlChallenge challenge = control_challenge(h.server_nonce);
  // 36 bytes always fit a new socket's send buffer; anything else ends it.
  if (::send(conn, challenge.data(), challenge.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(challenge.size())) {
    ::close(conn);
    return;
  }
  pending_.push_back(h);
}

ControlListener::Step ControlListener::advance(Handshake& h) {
  ssize_t n = ::recv(h.fd, h.response.data() + h.received, h.response.size() - h.received, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Step::Waiting;
  if (n <= 0) {
    ::close(h.fd);
    return Step::Closed;
  }
  h.received += static_cast<size_t>(n);
  if (h.received < h.response.size()) return Step::Waiting;
  Proved p;
  if (!control_response_verifies(shared_->secret, h.server_nonce, h.response, p.client_nonce)) {
    ::close(h.fd);
    return Step::Closed;
  }
  p.fd = h.fd;
  p.server_nonce = h.server_nonce;
  p.deadline = std::chrono::steady_clock::now() + options_.connection_limit;
  std::list<Worker> finished;
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->in_use >= options_.permits) {
      count_refusal(shared_->counters.no_permit, "control: every permit taken; closed a client");
      ::close(p.fd);
      return Step::Closed;
    }
    ++shared_->in_use;
    shared_->queue.push_back(p);
    // A new thread only when the waiting ones are all spoken for: threads
    // never outnumber the permits.
    if (static_cast<int>(shared_->queue.size()) > shared_->waiting) {
      start_worker_locked(finished);
    } else {
      shared_->work.notify_one();
    }
  }
  for (Worker& w : finished) w.thread.join();
  return Step::HandedOver;
}

void ControlListener::start_worker_locked(std::list<Worker>& finished) {
  for (auto it = shared_->workers.begin(); it != shared_->workers.end();) {
    auto next = std::next(it);
    if (it->done) finished.splice(finished.end(), shared_->workers, it);
    it = next;
  }
  Worker& w = shared_->workers.emplace_back();
  w.thread = std::thread(serve_connections, shared_.get(), &w);
}

void ControlListener::serve_connections(Shared* shared, Worker* self) {
  // A stop raises it: the operation's waits on the runtime give up.
  AbandonScope abandon(shared->abandon);
  std::unique_lock lock(shared->mu);
  for (;;) {
    if (shared->stopping) break;
    if (shared->queue.empty()) {
      ++shared->waiting;
      const bool woken = shared->work.wait_for(lock, kControlConnectionLimit, [&] {
        return !shared->queue.empty() || shared->stopping;
      });
      --shared->waiting;
      if (!woken) break;  // idle long enough
      continue;
    }
    Proved p = shared->queue.front();
    shared->queue.pop_front();
    shared->serving.push_back(p.fd);
    lock.unlock();
    {
      ControlSocket stream(p.fd, p.deadline);
      (void)serve_control_request(stream, shared->secret, p.server_nonce, p.client_nonce,
                                  shared->handler, &shared->gate);
      // Out of the list before the descriptor closes: a stop shuts down
      // only descriptors that are still this connection's.
      lock.lock();
      std::erase(shared->serving, p.fd);
    }
    --shared->in_use;
  }
  self->done = true;
  shared->ended.notify_all();
}

void ControlListener::stop() {
  shared_->gate.close();
  if (stopped_.exchange(true)) return;
  char b = 0;
  (void)!::write(wake_[1], &b, 1);
  if (accept_thread_.joinable()) accept_thread_.join();
  ::close(fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  {
    // Queued connections close unserved; served ones see their socket end,
    // whatever step they are at.
    std::lock_guard lock(shared_->mu);
    shared_->stopping = true;
    for (const Proved& p : shared_->queue) ::close(p.fd);
    shared_->in_use -= static_cast<int>(shared_->queue.size());
    shared_->queue.clear();
    for (int fd : shared_->serving) ::shutdown(fd, SHUT_RDWR);
    shared_->work.notify_all();
  }
  shared_->abandon.raise();
  std::list<Worker> workers;
  {
    std::unique_lock lock(shared_->mu);
    auto all_done = [&] {
      return std::all_of(shared_->workers.begin(), shared_->workers.end(),
                         [](const Worker& w) { return w.done; });
    };
    if (!shared_->ended.wait_for(lock, kControlStopLimit, all_done)) {
      // An operation waits on something that does not give up: the stop
      // still joins it, as nothing it holds may outlive the listener.
      ZEV_LOG_WARN(kControlLogTarget, "control: an operation did not give up at the stop; waiting for it",
                   log_field("limit_ms", static_cast<uint64_t>(kControlStopLimit.count())));
    }
    workers.splice(workers.end(), shared_->workers);
  }
  const std::thread::id self = std::this_thread::get_id();
  for (Worker& w : workers) {
    // A stop asked for on a connection thread leaves that one thread to end
    // by itself: it has nothing left to run but its return.
    if (w.thread.get_id() == self) {
      w.thread.detach();
    } else {
      w.thread.join();
    }
  }
}

bool ControlListener::wait_for_operations(std::chrono::steady_clock::time_point deadline) {
  return shared_->gate.wait_idle(deadline);
}

int ControlListener::operations_in_flight() const { return shared_->gate.in_flight(); }

ControlListener::~ControlListener() { stop(); }

}  // namespace zev
