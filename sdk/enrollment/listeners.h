// The ways devices reach the enrollment responder: the TCP accept loop (and,
// through handle_enrollment_connection, every other way in) under one limit
// of concurrent sessions shared by all of them.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/relay/relay_client.h"
#include "platform/async_semaphore.h"
#include "platform/clock.h"
#include "platform/shutdown_signal.h"
#include "sdk/enrollment/session.h"

namespace zev {

inline constexpr size_t kMaxEnrollmentSessions = 256;
inline constexpr Duration kAcceptErrorPause = std::chrono::milliseconds(50);

// Starts one session for `socket` when a permit is free; otherwise closes it
// at once, so the peer sees the connection close without a byte. Never waits.
void handle_enrollment_connection(asio::ip::tcp::socket socket,
                                  std::shared_ptr<const EnrollmentService> service,
                                  const std::shared_ptr<AsyncSemaphore>& limit);

// Accepts until `shutdown` is set (or the task is cancelled). An accept error
// pauses 50 ms on the service's clock; none is reported.
asio::awaitable<void> run_enrollment_accept_loop(std::shared_ptr<asio::ip::tcp::acceptor> listener,
                                                 std::shared_ptr<const EnrollmentService> service,
                                                 std::shared_ptr<AsyncSemaphore> limit,
                                                 std::shared_ptr<ShutdownSignal> shutdown);

inline constexpr Duration kRelayListenerRetry = std::chrono::seconds(15);

// The latest relay attempt, read for the node's enrollment report.
struct RelayListenerStatus {
  mutable std::mutex mu;
  bool registered = false;
  std::optional<std::string> error;
  std::optional<SocketAddr> relay;  // the address registered with
};

// Where the relay listener finds its relay: the name looked up, and the
// node's client for the address.
struct RelayListenerEnv {
  std::function<std::vector<SocketAddr>(std::string_view)> lookup;
  std::function<std::shared_ptr<BlindRelayClient>(const SocketAddr&)> client_for;
  EntityKeypairHandle keypair;
};

// Registers with the relay (again every 15 s until it works), keeps the
// registration fresh and serves every spliced stream under the shared
// limit. `first_attempt` runs once, after the first attempt, whatever its
// outcome. Ends when the client stops delivering streams or at `shutdown`.
asio::awaitable<void> run_relay_enrollment_listener(std::string relay_text, RelayListenerEnv env,
                                                    std::shared_ptr<const EnrollmentService> service,
                                                    std::shared_ptr<AsyncSemaphore> limit,
                                                    std::shared_ptr<RelayListenerStatus> status,
                                                    std::function<void()> first_attempt,
                                                    std::shared_ptr<ShutdownSignal> shutdown);

}  // namespace zev
