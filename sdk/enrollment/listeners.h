// The ways devices reach the enrollment responder: the TCP accept loop (and,
// through handle_enrollment_connection, every other way in) under one limit
// of concurrent sessions shared by all of them.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <memory>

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

}  // namespace zev
