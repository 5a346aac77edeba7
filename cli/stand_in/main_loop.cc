/*
 * Runs one coroutine on an event loop driven by the calling thread and returns its status, or
 * rethrows the exception it ended with.
 */
#include "cli/stand_in/main_loop.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <exception>
#include <optional>

namespace zev::stand_in {

namespace {

// When the body throws, co_spawn still passes the handler a default-constructed value; the
// optional supplies one without asking that of Status.
asio::awaitable<std::optional<Status<CliError>>> boxed(asio::awaitable<Status<CliError>> body) {
  co_return co_await std::move(body);
}

}  // namespace

Status<CliError> run_on_main_thread(asio::awaitable<Status<CliError>> body) {
  asio::io_context loop(1);
  std::optional<Status<CliError>> out;
  std::exception_ptr failure;
  asio::co_spawn(loop, boxed(std::move(body)),
                 [&](std::exception_ptr e, std::optional<Status<CliError>> r) {
                   failure = e;
                   out = std::move(r);
                 });
  // Returns once no work is left, so the locals captured by reference outlive the handler.
  loop.run();
  if (failure) std::rethrow_exception(failure);
  if (!out) return err(cli_error("command ended without a result", kExitFailure));
  return std::move(*out);
}

}  // namespace zev::stand_in
