#include "cli/dispatch.h"

#include "cli/commands/completion.h"
#include "cli/commands/down.h"
#include "cli/commands/man.h"
#include "cli/commands/version.h"
#include "cli/config.h"
#include "cli/deadline_await.h"
#include "cli/output/printer.h"
#include "cli/root.h"
#include "platform/log.h"
#include "platform/runtime.h"

namespace zev {

TimeoutProbe timeout_probe(const Command& c) {
  TimeoutProbe p;
  p.command = command_name(c);
  return p;
}

namespace {

// The file is read on the blocking pool. Not a coroutine: the job's captures
// are made in an ordinary frame.
asio::awaitable<Result<Result<Profile, CliError>, JoinError>> read_profile_on_pool(
    std::string name, std::optional<std::string> path) {
  return spawn_blocking(
      [name = std::move(name), path = std::move(path)] { return load_profile_config(name, path); });
}

asio::awaitable<Result<Profile, CliError>> load_profile_step(std::string name, std::optional<std::string> path) {
  Result<Result<Profile, CliError>, JoinError> r = co_await read_profile_on_pool(std::move(name), std::move(path));
  if (!r.ok()) co_return err(cli_error("config load: read task failed: " + r.error().message, kExitInvalidData));
  co_return std::move(r).value();
}

}  // namespace

asio::awaitable<Status<CliError>> dispatch_command(Cli cli, std::optional<Deadline> deadline) {
  ZEV_LOG_DEBUG("zez_cli::dispatch", "dispatching command",
                log_field("command", command_name(cli.command)), log_field("deadline", deadline.has_value()));
  // An explicitly named profile file or profile is checked before anything runs.
  if (cli.config || cli.profile) {
    Result<Profile, CliError> profile = co_await with_deadline<Profile>(deadline, load_profile_step(cli.profile.value_or("default"), cli.config));
    if (!profile.ok()) co_return err(std::move(profile).error());
  }
  struct Run {
    const Cli& cli;
    Status<CliError> operator()(const VersionCmd&) const { return run_version(cli.output, stdout_sink()); }
    Status<CliError> operator()(const DownArgs& a) const {
      return run_down(a, cli.profile.value_or("default"), cli.output, stdout_sink());
    }
    Status<CliError> operator()(const CompletionArgs& a) const {
      return run_completion(a, root_definition(), stdout_sink());
    }
    Status<CliError> operator()(const ManCmd&) const { return man_command(root_definition(), stdout_sink()); }
  };
  co_return std::visit(Run{cli}, cli.command);
}

}  // namespace zev
