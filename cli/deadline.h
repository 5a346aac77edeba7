// The --timeout deadline: one absolute instant on the monotonic clock that
// every bounded step of a command is measured against.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "cli/cli_error.h"
#include "cli/parsers.h"
#include "platform/result.h"

namespace zev {

// An instant of the monotonic clock (the platform's Instant).
using Deadline = std::chrono::steady_clock::time_point;

inline constexpr std::string_view kTimeoutExceeded =
    "operation exceeded --timeout; a remote effect may have committed. Timeout does not prove "
    "cancellation; the CLI did not retry the operation";

CliError timeout_exceeded_error();
// The same failure naming the step it cut short: "...; it was waiting for X".
CliError timeout_exceeded_error(std::string_view waiting_for);

// `now` + `timeout`, or "--timeout is too large for this platform" (code 2)
// when the instant cannot be represented.
Result<Deadline, CliError> timeout_deadline(Deadline now, WideDuration timeout);

// True when a step bounded by `deadline` may still start at `now`.
inline bool deadline_open(const std::optional<Deadline>& deadline, Deadline now) {
  return !deadline || now < *deadline;
}

}  // namespace zev
