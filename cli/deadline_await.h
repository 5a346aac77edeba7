// with_deadline for command steps: the platform's deadline rule with the
// command line's timeout failure. Exposes asio; include only where steps are
// awaited.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <utility>

#include "cli/cli_error.h"
#include "cli/deadline.h"
#include "platform/clock.h"
#include "platform/result.h"

// GCC 12 misreads asio's paired frame allocator in coroutines built with
// sanitizers as a mismatched new/delete; the templates below and the
// platform's deadline template are instantiated from here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "platform/timeout.h"

namespace zev {

// The step's own result when it finishes in time (its failures unchanged,
// also when it finishes exactly at the deadline); otherwise the timeout
// failure (code 7). With the deadline already passed the step is dropped
// without running; with no deadline no timer exists. When the deadline passes
// first the step is abandoned at its waiting point and nothing is retried.
template <class T>
asio::awaitable<Result<T, CliError>> with_deadline(std::optional<Deadline> deadline,
                                                   asio::awaitable<Result<T, CliError>> step,
                                                   Clock& clock = SystemClock::instance()) {
  Result<Result<T, CliError>, TimedOut> bounded = co_await with_deadline(clock, deadline, std::move(step));
  if (!bounded.ok()) co_return err(timeout_exceeded_error());
  co_return std::move(bounded).value();
}

}  // namespace zev

#pragma GCC diagnostic pop
