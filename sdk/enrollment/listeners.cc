#include "sdk/enrollment/listeners.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "core/relay/tunnel_frame.h"
#include "platform/as_tuple.h"
#include "platform/runtime.h"

namespace zev {
namespace {

using asio::ip::tcp;

// One accept as a value, so that the shutdown race can cancel it.
struct Accepted {
  std::error_code ec;
  tcp::socket socket;
};

asio::awaitable<Accepted> accept_one(std::shared_ptr<tcp::acceptor> listener) {
  auto [ec, socket] = co_await listener->async_accept(kAsTuple);
  co_return Accepted{ec, std::move(socket)};
}

// Cancels the refresh task with the listener that started it.
struct AbortOnExit {
  JoinHandle<void> task;
  ~AbortOnExit() { task.abort(); }
};

void record_relay_failure(RelayListenerStatus& status, std::string error) {
  std::lock_guard lock(status.mu);
  status.registered = false;
  status.error = std::move(error);
}

// The session keeps its ticket (its source's count) until it ends; the
// permit goes back inside the session itself.
asio::awaitable<void> serve_ticketed(tcp::socket socket, EnrollmentSessionLimit::Ticket ticket,
                                     std::shared_ptr<const EnrollmentService> service) {
  SemaphorePermit permit = ticket.take_permit();
  auto serving = serve_enrollment_session(std::move(socket), std::move(permit), std::move(service));
  co_await std::move(serving);
}

std::optional<EnrollmentSessionLimit::Ticket> admit_connection(EnrollmentSessionLimit& limit,
                                                               EnrollmentWay way,
                                                               tcp::socket& socket) {
  if (way == EnrollmentWay::Relayed) return limit.admit_relayed();
  std::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return std::nullopt;  // already gone
  return limit.admit_direct(socket_addr_of(peer));
}

}  // namespace

EnrollmentSessionLimit::Ticket::Ticket(Ticket&& o) noexcept
    : limit_(std::move(o.limit_)), permit_(std::move(o.permit_)), source_(o.source_) {
  o.source_.reset();
}

EnrollmentSessionLimit::Ticket& EnrollmentSessionLimit::Ticket::operator=(Ticket&& o) noexcept {
  if (this != &o) {
    release_source();
    limit_ = std::move(o.limit_);
    permit_ = std::move(o.permit_);
    source_ = o.source_;
    o.source_.reset();
  }
  return *this;
}

EnrollmentSessionLimit::Ticket::~Ticket() { release_source(); }

void EnrollmentSessionLimit::Ticket::release_source() {
  if (source_ && limit_) limit_->release(*source_);
  source_.reset();
  limit_.reset();
}

EnrollmentSessionLimit::EnrollmentSessionLimit(size_t total, size_t relayed, size_t per_source)
    : direct_(total - std::min(relayed, total)),
      relayed_(std::min(relayed, total)),
      per_source_(per_source) {}

std::shared_ptr<EnrollmentSessionLimit> EnrollmentSessionLimit::standard() {
  return std::make_shared<EnrollmentSessionLimit>(kMaxEnrollmentSessions, kRelayedEnrollmentSessions,
                                                  kEnrollmentSessionsPerSource);
}

EnrollmentSessionLimit::SourceKey EnrollmentSessionLimit::source_key(const SocketAddr& source) {
  const auto& ip = source.ip;
  uint64_t bits = 0;
  if (!source.is_v6()) {
    for (size_t i = 0; i < 4; ++i) bits = (bits << 8) | ip[i];
    return {4, bits};
  }
  constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), ip.begin())) {
    for (size_t i = 12; i < 16; ++i) bits = (bits << 8) | ip[i];
    return {4, bits};
  }
  for (size_t i = 0; i < 8; ++i) bits = (bits << 8) | ip[i];  // the /64
  return {6, bits};
}

std::optional<EnrollmentSessionLimit::Ticket> EnrollmentSessionLimit::admit_direct(
    const SocketAddr& source) {
  const SourceKey key = source_key(source);
  Ticket ticket;
  {
    std::lock_guard lock(mu_);
    auto it = sources_.find(key);
    if (it != sources_.end() && it->second >= per_source_) return std::nullopt;
    std::optional<SemaphorePermit> permit = direct_.try_acquire();
    if (!permit) return std::nullopt;
    ++sources_[key];
    ticket.permit_ = std::move(*permit);
  }
  ticket.limit_ = shared_from_this();
  ticket.source_ = key;
  return ticket;
}

std::optional<EnrollmentSessionLimit::Ticket> EnrollmentSessionLimit::admit_relayed() {
  std::optional<SemaphorePermit> permit = relayed_.try_acquire();
  if (!permit) return std::nullopt;
  Ticket ticket;
  ticket.permit_ = std::move(*permit);
  return ticket;
}

void EnrollmentSessionLimit::release(const SourceKey& key) {
  std::lock_guard lock(mu_);
  auto it = sources_.find(key);
  if (it == sources_.end()) return;
  if (--it->second == 0) sources_.erase(it);
}

size_t EnrollmentSessionLimit::available() const {
  return direct_.available() + relayed_.available();
}

size_t EnrollmentSessionLimit::available(EnrollmentWay way) const {
  return way == EnrollmentWay::Direct ? direct_.available() : relayed_.available();
}

size_t EnrollmentSessionLimit::sessions_from(const SocketAddr& source) const {
  std::lock_guard lock(mu_);
  auto it = sources_.find(source_key(source));
  return it == sources_.end() ? 0 : it->second;
}

void handle_enrollment_connection(tcp::socket socket, EnrollmentWay way,
                                  std::shared_ptr<const EnrollmentService> service,
                                  const std::shared_ptr<EnrollmentSessionLimit>& limit) {
  std::optional<EnrollmentSessionLimit::Ticket> ticket = admit_connection(*limit, way, socket);
  if (!ticket) {
    close_tcp(socket);
    return;
  }
  spawn(serve_ticketed(std::move(socket), std::move(*ticket), std::move(service)));
}

asio::awaitable<void> run_enrollment_accept_loop(std::shared_ptr<tcp::acceptor> listener,
                                                 std::shared_ptr<const EnrollmentService> service,
                                                 std::shared_ptr<EnrollmentSessionLimit> limit,
                                                 std::shared_ptr<ShutdownSignal> shutdown) {
  for (;;) {
    auto accepting = accept_one(listener);
    auto raced = shutdown->until(std::move(accepting));
    Result<Accepted, ShutdownRequested> next = co_await std::move(raced);
    if (!next.ok()) co_return;
    if (next->ec) {
      if (!listener->is_open()) co_return;
      auto pause = service->clock->sleep(kAcceptErrorPause);
      auto paused = shutdown->until(std::move(pause));
      Result<void, ShutdownRequested> waited = co_await std::move(paused);
      if (!waited.ok()) co_return;
      continue;
    }
    handle_enrollment_connection(std::move(next->socket), EnrollmentWay::Direct, service, limit);
  }
}

asio::awaitable<void> run_relay_enrollment_listener(std::string relay_text, RelayListenerEnv env,
                                                    std::shared_ptr<const EnrollmentService> service,
                                                    std::shared_ptr<EnrollmentSessionLimit> limit,
                                                    std::shared_ptr<RelayListenerStatus> status,
                                                    std::function<void()> first_attempt,
                                                    std::shared_ptr<ShutdownSignal> shutdown) {
  auto attempted = [&first_attempt] {
    if (!first_attempt) return;
    std::function<void()> once = std::move(first_attempt);
    first_attempt = nullptr;
    once();
  };
  std::shared_ptr<BlindRelayClient> client;
  AbortOnExit refresh;
  for (;;) {
    std::vector<SocketAddr> addrs = env.lookup(relay_text);
    if (addrs.empty()) {
      record_relay_failure(*status, relay_text + " does not resolve");
    } else {
      client = env.client_for(addrs.front());
      auto registering = client->register_node(*env.keypair);
      auto raced = shutdown->until(std::move(registering));
      auto registered = co_await std::move(raced);
      if (!registered.ok()) co_return;
      if (registered->ok()) {
        refresh.task = spawn(relay_refresh_task(client, env.keypair,
                                                relay_refresh_interval(**registered)));
        std::lock_guard lock(status->mu);
        status->registered = true;
        status->error.reset();
        status->relay = addrs.front();
        break;
      }
      record_relay_failure(*status, "relay " + relay_text + ": " + registered->error().message());
    }
    attempted();
    auto pause = service->clock->sleep(kRelayListenerRetry);
    auto paused = shutdown->until(std::move(pause));
    Result<void, ShutdownRequested> waited = co_await std::move(paused);
    if (!waited.ok()) co_return;
  }
  attempted();
  BoundedReceiver<tcp::socket> splices = client->listen_for_splices();
  for (;;) {
    auto receiving = splices.recv();
    auto raced = shutdown->until(std::move(receiving));
    Result<std::optional<tcp::socket>, ShutdownRequested> next = co_await std::move(raced);
    if (!next.ok() || !*next) co_return;
    handle_enrollment_connection(std::move(**next), EnrollmentWay::Relayed, service, limit);
  }
}

}  // namespace zev
