// Runs the chosen command's body and yields success or its failure.
// Exposes asio: included by the entry only.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>

#include "cli/cli_args.h"
#include "cli/cli_error.h"
#include "cli/deadline.h"
#include "cli/timeout_rules.h"
#include "platform/result.h"

namespace zev {

// What the --timeout acceptance check reads of the parsed command.
TimeoutProbe timeout_probe(const Command& c);

// How a command's body runs: on the calling thread, needing no runtime, or
// awaited on the runtime.
enum class BodyMode : uint8_t { Inline, OnRuntime };
BodyMode body_mode(const Command& c);
// Worker threads for an OnRuntime body; 0: one per hardware thread. A
// temporary supervisor is one loop and one executor, and a process that ends
// after one command pays for starting and joining every thread it has.
unsigned runtime_workers(const Command& c);

// Runs an Inline command once on the calling thread: the profile pre-check
// (when a profile file or name was named), then its body.
Status<CliError> dispatch_inline(const Cli& cli);

// Runs the chosen command once. The deadline is handed only to commands that
// bound their own steps; an explicitly named profile is loaded first, bounded
// by it.
asio::awaitable<Status<CliError>> dispatch_command(Cli cli, std::optional<Deadline> deadline);

}  // namespace zev
