// with_deadline: bounds one asynchronous step by the optional --timeout
// deadline. Exposes asio; include only where steps are awaited.
#pragma once

// A standard header first: asio decides how it aligns allocations from the
// library's configuration macros, and every file must decide alike.
#include <cstddef>

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <optional>
#include <utility>
#include <variant>

#include "cli/cli_error.h"
#include "cli/deadline.h"
#include "platform/result.h"

namespace zev {

// The monotonic clock and its timer, replaceable in tests.
class DeadlineClock {
 public:
  virtual ~DeadlineClock() = default;
  virtual Deadline now() = 0;
  // Completes once now() has reached `at`; cancellable.
  virtual asio::awaitable<void> wait_until(Deadline at) = 0;
};

// The steady clock with a runtime timer.
DeadlineClock& steady_deadline_clock();

namespace deadline_detail {
// Spawned awaitables need default-constructible values; a Result is not.
template <class T>
asio::awaitable<std::optional<Result<T, CliError>>> boxed(asio::awaitable<Result<T, CliError>> step) {
  co_return co_await std::move(step);
}
}  // namespace deadline_detail

// GCC 12 misreads asio's paired frame allocator in coroutines built with
// sanitizers as a mismatched new/delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The step's own result when it finishes in time (its failures unchanged);
// otherwise the timeout failure (code 7). With the deadline already passed
// the step is dropped without running; with no deadline no timer exists.
// When the deadline passes first the step is abandoned at its waiting point.
template <class T>
asio::awaitable<Result<T, CliError>> with_deadline(std::optional<Deadline> deadline,
                                                   asio::awaitable<Result<T, CliError>> step,
                                                   DeadlineClock& clock = steady_deadline_clock()) {
  if (!deadline) co_return co_await std::move(step);
  if (clock.now() >= *deadline) co_return err(timeout_exceeded_error());
  using namespace asio::experimental::awaitable_operators;
  // The step is started first, so a step that is already done wins a tie.
  std::variant<std::optional<Result<T, CliError>>, std::monostate> first =
      co_await (deadline_detail::boxed<T>(std::move(step)) || clock.wait_until(*deadline));
  if (first.index() == 0) co_return std::move(*std::get<0>(first));
  co_return err(timeout_exceeded_error());
}

#pragma GCC diagnostic pop

}  // namespace zev
