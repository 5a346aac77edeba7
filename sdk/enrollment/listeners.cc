/*
 * Direct connections from the accept loop and streams spliced through the relay both end in
 * handle_enrollment_connection, which takes a ticket from the shared EnrollmentSessionLimit before
 * it spawns a session. The limit is split in advance into two pools, so a full direct share leaves
 * the relayed share untouched, and the reverse. The ticket moves into the session's coroutine and
 * lives as long as that does. Both listener loops race their waits against the shutdown signal and
 * return when it wins; sessions already spawned run on as tasks of their own.
 */
#include "sdk/enrollment/listeners.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "core/relay/tunnel_frame.h"
#include "platform/abort_latch.h"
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

// The acceptor is taken by value so that the coroutine's frame keeps it alive while the accept is
// suspended. An accept error comes back in `ec` instead of being thrown.
asio::awaitable<Accepted> accept_one(std::shared_ptr<tcp::acceptor> listener) {
  auto [ec, socket] = co_await listener->async_accept(kAsTuple);
  co_return Accepted{ec, std::move(socket)};
}

// Cancels the refresh task with the listener that started it.
struct AbortOnExit {
  // Stays default-constructed until a registration succeeds, and the destructor calls abort() on
  // it even then.
  JoinHandle<void> task;
  ~AbortOnExit() { task.abort(); }
};

// Both fields change under one lock, so a reader holding `mu` never sees a new error beside an old
// `registered`.
void record_relay_failure(RelayListenerStatus& status, std::string error) {
  std::lock_guard lock(status.mu);
  status.registered = false;
  status.error = std::move(error);
}

// The session keeps its ticket (its source's count) until it ends; the
// permit goes back inside the session itself. Its first handshake message
// ends its time as a silent session that a newcomer may cut.
asio::awaitable<void> serve_ticketed(tcp::socket socket, EnrollmentSessionLimit::Ticket ticket,
                                     std::shared_ptr<const EnrollmentService> service) {
  SemaphorePermit permit = ticket.take_permit();
  // The callback refers to `ticket` in this frame. That holds because the session is awaited here;
  // were it detached, the callback could outlive the ticket.
  auto serving = serve_enrollment_session(std::move(socket), std::move(permit), std::move(service),
                                          [&ticket] { ticket.opened(); });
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

// Clamping `relayed` to `total` keeps the unsigned subtraction from wrapping. A total of 256 with
// 64 relayed gives 192 direct and 64 relayed places; a total of 10 with 64 relayed gives 0 and 10.
EnrollmentSessionLimit::EnrollmentSessionLimit(size_t total, size_t relayed, size_t per_source,
                                               size_t per_site)
    : direct_(std::make_shared<OpeningPool>(
          OpeningPoolLimits{total - std::min(relayed, total), per_source, per_site})),
      relayed_(std::min(relayed, total)) {}

std::shared_ptr<EnrollmentSessionLimit> EnrollmentSessionLimit::standard() {
  return std::make_shared<EnrollmentSessionLimit>(kMaxEnrollmentSessions, kRelayedEnrollmentSessions,
                                                  kEnrollmentSessionsPerSource,
                                                  kEnrollmentSessionsPerSite);
}

std::optional<EnrollmentSessionLimit::Ticket> EnrollmentSessionLimit::admit_direct(
    const SocketAddr& source) {
  std::optional<OpeningPool::Ticket> place = direct_->admit(source);
  if (!place) return std::nullopt;
  Ticket ticket;
  ticket.direct_ = std::move(*place);
  return ticket;
}

// Only tries for a permit: a full relayed share refuses the newcomer and cuts no running session,
// unlike the direct share.
std::optional<EnrollmentSessionLimit::Ticket> EnrollmentSessionLimit::admit_relayed() {
  std::optional<SemaphorePermit> permit = relayed_.try_acquire();
  if (!permit) return std::nullopt;
  Ticket ticket;
  ticket.permit_ = std::move(*permit);
  return ticket;
}

// The two counts are read one after the other, so with admissions under way the sum may match no
// single moment.
size_t EnrollmentSessionLimit::available() const {
  return direct_->available() + relayed_.available();
}

size_t EnrollmentSessionLimit::available(EnrollmentWay way) const {
  return way == EnrollmentWay::Direct ? direct_->available() : relayed_.available();
}

size_t EnrollmentSessionLimit::sessions_from(const SocketAddr& source) const {
  return direct_->held_by_host(source);
}

void handle_enrollment_connection(tcp::socket socket, EnrollmentWay way,
                                  std::shared_ptr<const EnrollmentService> service,
                                  const std::shared_ptr<EnrollmentSessionLimit>& limit) {
  // The socket is passed by reference and stays owned here, so that a refusal can still close it.
  std::optional<EnrollmentSessionLimit::Ticket> ticket = admit_connection(*limit, way, socket);
  if (!ticket) {
    close_tcp(socket);
    return;
  }
  // The ticket travels with the session; its cut ends the session's task.
  auto cut = std::make_shared<AbortLatch>();
  // Both hooks must be set before the ticket moves into the session. The task does not exist yet,
  // so the hook holds a shared latch instead of a task handle, and a cut may come before arm()
  // below.
  ticket->on_cut([cut] { cut->abort(); });
  // A device that spoke at once keeps its place while a flood of newcomers
  // cuts silent ones faster than a loaded node reads what it sent. The
  // ticket is given back right after the session closes the socket.
  ticket->on_spoken([fd = socket.native_handle()] {
    int queued = 0;
    return ::ioctl(fd, FIONREAD, &queued) == 0 && queued > 0;
  });
  cut->arm(spawn(serve_ticketed(std::move(socket), std::move(*ticket), std::move(service))));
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
      // A closed acceptor cannot recover, so the loop ends. Other errors, such as running out of
      // descriptors, may pass; the pause keeps them from spinning the loop, at about 20 tries a
      // second.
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
  // Empties `first_attempt` before calling it, so later calls do nothing. The explicit nullptr is
  // needed because a moved-from std::function is left in an unspecified state.
  auto attempted = [&first_attempt] {
    if (!first_attempt) return;
    std::function<void()> once = std::move(first_attempt);
    first_attempt = nullptr;
    once();
  };
  std::shared_ptr<BlindRelayClient> client;
  // Declared outside the loop so that the refresh task lasts through the splice loop below, and
  // after `client`, so that it is aborted before this frame drops its client.
  AbortOnExit refresh;
  for (;;) {
    // Looked up again on each try, so a changed address is picked up at the next retry. Only the
    // first address is used.
    std::vector<SocketAddr> addrs = env.lookup(relay_text);
    if (addrs.empty()) {
      record_relay_failure(*status, relay_text + " does not resolve");
    } else {
      client = env.client_for(addrs.front());
      auto registering = client->register_node(*env.keypair);
      auto raced = shutdown->until(std::move(registering));
      auto registered = co_await std::move(raced);
      // The outer result tells of shutdown, the inner one of the registration. Shutdown here
      // returns without running `first_attempt`.
      if (!registered.ok()) co_return;
      if (registered->ok()) {
        refresh.task = spawn(relay_refresh_task(client, env.keypair,
                                                relay_refresh_interval(**registered)));
        // The lock is confined to this block and released by the break; it must not be held across
        // a co_await.
        std::lock_guard lock(status->mu);
        status->registered = true;
        status->error.reset();
        status->relay = addrs.front();
        break;
      }
      record_relay_failure(*status, "relay " + relay_text + ": " + registered->error().message());
    }
    // Runs before the pause, so whoever waits for the first attempt is not held up by the retry
    // delay.
    attempted();
    auto pause = service->clock->sleep(kRelayListenerRetry);
    auto paused = shutdown->until(std::move(pause));
    Result<void, ShutdownRequested> waited = co_await std::move(paused);
    if (!waited.ok()) co_return;
  }
  // Reports a first try that succeeded. After an earlier failure the callback is already spent and
  // this does nothing.
  attempted();
  BoundedReceiver<tcp::socket> splices = client->listen_for_splices();
  for (;;) {
    auto receiving = splices.recv();
    auto raced = shutdown->until(std::move(receiving));
    Result<std::optional<tcp::socket>, ShutdownRequested> next = co_await std::move(raced);
    // An empty optional means the client delivers no more streams. Returning destroys `refresh`,
    // which stops the refresh task.
    if (!next.ok() || !*next) co_return;
    handle_enrollment_connection(std::move(**next), EnrollmentWay::Relayed, service, limit);
  }
}

}  // namespace zev
