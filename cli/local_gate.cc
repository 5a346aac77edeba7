/*
 * Lets a command work on local state only when --local was given. open_local_gate refuses without
 * it, loads the profile, then either prints the scope report and stops or writes a notice and
 * builds the CliContext. local_read_request fills the request for commands that can do without an
 * identity, and GateSinks picks the output and notice sinks.
 */
#include "cli/local_gate.h"

#include <unistd.h>

#include "cli/config.h"
#include "cli/local_scope.h"
#include "cli/output/printer.h"
#include "cli/profile_load.h"
#include "cli/scope.h"
#include "platform/runtime.h"

namespace zev {

// The result may refer to the sink in `owned`, so `owned` must live as long as the reference is
// used. For a given sink or standard output, `owned` is left untouched.
OutputSink& sink_or_fd(OutputSink* sink, std::unique_ptr<OutputSink>& owned, int fd) {
  if (sink != nullptr) return *sink;
  if (fd == STDOUT_FILENO) return stdout_sink();
  owned = make_fd_sink(fd);
  return *owned;
}

CliError local_only_refusal(std::string_view label) {
  return cli_error("`" + std::string(label) +
                       "` cannot read a running deployment or administer it. Pass --local only for development use. " +
                       kLocalHelp +
                       " Remote Vesk administration is not implemented; remote aggregator RPC is a separate, "
                       "explicitly targeted operation.",
                   kExitUsage);
}

// The request is held by value in the coroutine frame, but both sinks are references the caller
// must keep alive until the awaitable finishes.
asio::awaitable<Result<std::optional<CliContext>, CliError>> open_local_gate(LocalGateRequest request, OutputSink& out,
                                                                             OutputSink& notices) {
  // Refused before the profile is loaded, so a missing flag is reported ahead of any configuration
  // error.
  if (!request.local) co_return err(local_only_refusal(request.label));
  auto loading = load_profile_async(request.profile_name, request.config);
  Result<Profile, CliError> loaded = co_await std::move(loading);
  if (!loaded.ok()) co_return err(std::move(loaded).error());
  Profile profile = std::move(loaded).value();
  if (request.inspect_target) {
    Status<CliError> printed = print_scope_report(profile, request.identity, request.node, request.format,
                                                  request.require_identity, out);
    if (!printed.ok()) co_return err(std::move(printed).error());
    // An empty optional is success with nothing left to run; callers must test for it before using
    // the context. The notice is not written on this path.
    co_return std::optional<CliContext>();
  }
  // The notice is a diagnostic: a closed standard error does not stop the command.
  (void)notices.write_all(kLocalNotice);
  auto building = CliContext::build(std::move(profile), std::move(request.identity), request.node,
                                    request.require_identity);
  Result<CliContext, CliError> ctx = co_await std::move(building);
  if (!ctx.ok()) co_return err(std::move(ctx).error());
  co_return std::optional<CliContext>(std::move(ctx).value());
}

LocalGateRequest local_read_request(std::string label, const InspectableLocalScope& scope,
                                    const std::optional<std::string>& identity, uint64_t node,
                                    std::string profile_name, std::optional<std::string> config,
                                    std::optional<OutputFormat> format) {
  LocalGateRequest r;
  r.label = std::move(label);
  r.local = scope.local;
  r.inspect_target = scope.inspect_target;
  r.profile_name = std::move(profile_name);
  r.config = std::move(config);
  r.identity = identity;
  r.node = node;
  // Reading commands go ahead without an identity; a given one is still passed on.
  r.require_identity = false;
  r.format = format;
  return r;
}

// Each pointer may refer to a sink held by this object's own unique_ptr. The owned members must
// therefore be declared before the pointers: initialised later, they would be reset after
// sink_or_fd had filled them.
GateSinks::GateSinks(OutputSink* given_out, OutputSink* given_notices)
    : out(&sink_or_fd(given_out, owned_out, STDOUT_FILENO)),
      notices(&sink_or_fd(given_notices, owned_notices, STDERR_FILENO)) {}

}  // namespace zev
