#include "cli/entry.h"

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include "cli/cli_args.h"
#include "cli/config.h"
#include "cli/deadline.h"
#include "cli/deadline_await.h"
#include "cli/dispatch.h"
#include "cli/output/printer.h"
#include "cli/root.h"
#include "cli/timeout_rules.h"
#include "platform/debug_quote.h"
#include "platform/log.h"
#include "platform/panic.h"
#include "platform/runtime.h"

namespace zev {

namespace {

OutputSink& stderr_sink() {
  static std::unique_ptr<OutputSink> sink = make_fd_sink(STDERR_FILENO);
  return *sink;
}

// Nothing more can be reported when standard error itself fails.
void write_out(bool to_stdout, const std::string& text) {
  std::lock_guard<std::mutex> hold(stdout_lock());
  (void)(to_stdout ? stdout_sink() : stderr_sink()).write_all(text);
}

// A given --timeout: refused unless the command accepts it, then its mode
// and instant.
struct TimeoutPlan {
  DeadlineMode mode;
  Deadline deadline;
};

Result<std::optional<TimeoutPlan>, CliError> timeout_plan(const Cli& cli) {
  if (!cli.timeout) return std::optional<TimeoutPlan>();
  std::optional<DeadlineMode> mode = timeout_mode(timeout_probe(cli.command));
  if (!mode) return err(cli_error(std::string(kTimeoutUnsupported), kExitUsage));
  Result<Deadline, CliError> deadline = timeout_deadline(Deadline::clock::now(), *cli.timeout);
  if (!deadline.ok()) return err(std::move(deadline).error());
  return std::optional<TimeoutPlan>(TimeoutPlan{*mode, *deadline});
}

asio::awaitable<Status<CliError>> command_phase(Cli cli, std::optional<TimeoutPlan> plan) {
  if (!plan) co_return co_await dispatch_command(std::move(cli), std::nullopt);
  if (plan->mode == DeadlineMode::PassedToCommand) co_return co_await dispatch_command(std::move(cli), plan->deadline);
  co_return co_await with_deadline<void>(plan->deadline, dispatch_command(std::move(cli), std::nullopt));
}

Status<CliError> run_command(Cli cli, LazyRuntime& rt) {
  Result<std::optional<TimeoutPlan>, CliError> plan = timeout_plan(cli);
  if (!plan.ok()) return err(std::move(plan).error());
  if (!*plan && body_mode(cli.command) == BodyMode::Inline) return dispatch_inline(cli);
  const unsigned workers = runtime_workers(cli.command);
  // A short command on a small runtime: one malloc arena spares each new
  // thread mapping and faulting in an arena of its own.
  if (workers != 0) mallopt(M_ARENA_MAX, 1);
  Result<Status<CliError>, JoinError> joined = rt.get(workers).block_on(command_phase(std::move(cli), *plan));
  if (!joined.ok()) return err(cli_error("command task failed: " + joined.error().message, kExitFailure));
  return std::move(joined).value();
}

}  // namespace

LazyRuntime::LazyRuntime() = default;

LazyRuntime::~LazyRuntime() { stop(); }

Runtime& LazyRuntime::get(unsigned workers) {
  if (!rt_) {
    RuntimeOptions options;
    options.worker_threads = workers;
    options.max_blocking_threads = 512;
    Result<std::unique_ptr<Runtime>, std::string> rt = Runtime::create(options);
    if (!rt.ok()) fatal("Failed building the Runtime: " + rt.error());
    rt_ = std::move(rt).value();
  }
  return *rt_;
}

void LazyRuntime::stop() {
  if (rt_) rt_->stop();
}

uint8_t async_main(const std::vector<std::string>& argv, const grammar::EnvLookup& env, LazyRuntime& rt) {
  // The tree is completed in place; a read-back refusal, which is rare,
  // builds it again for its usage text.
  Result<grammar::ArgMatches, grammar::ParseExit> parsed = grammar::parse_args(root_definition(), argv, env);
  if (!parsed.ok()) {
    const grammar::ParseExit& e = parsed.error();
    write_out(e.to_stdout, e.text);
    return static_cast<uint8_t>(e.exit_code);
  }
  Result<Cli, grammar::ReadError> read = cli_from_matches(*parsed);
  if (!read.ok()) {
    grammar::ParseExit e = grammar::usage_error(root_definition(), grammar::ErrorKind::MissingRequiredArgument,
                                                read.error().message);
    write_out(false, e.text);
    return static_cast<uint8_t>(e.exit_code);
  }
  Cli cli = std::move(read).value();
  set_insecure_config_permissions(cli.insecure_config_permissions);
  // The log filter: ZEZ_ZORI_LOG when it parses, else the -q/-v default.
  const LogLevel level = level_from_counts(cli.quiet, cli.verbose);
  const std::optional<std::string> filter_text = env("ZEZ_ZORI_LOG");
  const std::optional<std::string> no_color = env("NO_COLOR");
  install_process_log(
      log_filter_from_env_value(filter_text ? std::optional<std::string_view>(*filter_text) : std::nullopt, level),
      log_color_from_no_color(no_color ? std::optional<std::string_view>(*no_color) : std::nullopt));

  Status<CliError> result = run_command(std::move(cli), rt);
  if (result.ok()) return kExitOk;
  // A failure's text often carries what a peer, a holder or a file said:
  // the error line is one line, and drives nothing in the terminal.
  write_out(false, "zev-edev: " + debug_escape(result.error().message) + "\n");
  return result.error().code;
}

int run_main(int argc, char** argv) {
  // A closed pipe is reported as a write error, never as a signal.
  signal(SIGPIPE, SIG_IGN);
  LazyRuntime rt;
  std::vector<std::string> args(argv, argv + argc);
  const uint8_t code = async_main(args, grammar::process_env(), rt);
  // Tasks still pending are dropped.
  rt.stop();
  return code;
}

}  // namespace zev
