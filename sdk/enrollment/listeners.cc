#include "sdk/enrollment/listeners.h"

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

}  // namespace

void handle_enrollment_connection(tcp::socket socket,
                                  std::shared_ptr<const EnrollmentService> service,
                                  const std::shared_ptr<AsyncSemaphore>& limit) {
  std::optional<SemaphorePermit> permit = limit->try_acquire();
  if (!permit) {
    close_tcp(socket);
    return;
  }
  spawn(serve_enrollment_session(std::move(socket), std::move(*permit), std::move(service)));
}

asio::awaitable<void> run_enrollment_accept_loop(std::shared_ptr<tcp::acceptor> listener,
                                                 std::shared_ptr<const EnrollmentService> service,
                                                 std::shared_ptr<AsyncSemaphore> limit,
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
    handle_enrollment_connection(std::move(next->socket), service, limit);
  }
}

}  // namespace zev
