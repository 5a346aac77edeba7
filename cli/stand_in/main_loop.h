// Private stand-in until the shared async runtime lands: drives one
// coroutine to completion on the calling (main) thread with an event loop
// that has I/O and timers. Nothing is spawned on worker threads yet.
#pragma once

// A standard header first: asio decides how it aligns allocations from the
// library's configuration macros, and every file must decide alike.
#include <cstddef>

#include <asio/awaitable.hpp>

#include "cli/cli_error.h"
#include "platform/result.h"

namespace zev::stand_in {

Status<CliError> run_on_main_thread(asio::awaitable<Status<CliError>> body);

}  // namespace zev::stand_in
