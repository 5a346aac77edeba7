#include "cli/dispatch.h"

#include "cli/commands/cap.h"
#include "cli/commands/channel.h"
#include "cli/commands/completion.h"
#include "cli/commands/down.h"
#include "cli/commands/enrollment.h"
#include "cli/commands/identity.h"
#include "cli/commands/invite.h"
#include "cli/commands/man.h"
#include "cli/commands/node_status.h"
#include "cli/commands/anchor.h"
#include "cli/commands/org.h"
#include "cli/commands/subnet.h"
#include "cli/commands/relay_serve.h"
#include "cli/commands/up.h"
#include "cli/commands/version.h"
#include "cli/commands/vuvor.h"
#include "cli/config.h"
#include "cli/deadline_await.h"
#include "cli/output/printer.h"
#include "cli/root.h"
#include "platform/log.h"
#include "platform/runtime.h"

namespace zev {

namespace {

std::string profile_name(const Cli& cli) { return cli.profile.value_or("default"); }

// Every body the program offers so far works on files and blocking sockets
// alone; a body that awaits runtime work says OnRuntime here.
BodyMode mode_of(const VersionCmd&) { return BodyMode::Inline; }
BodyMode mode_of(const IdentityCommand&) { return BodyMode::Inline; }
// `up` runs a runtime of its own for its whole life.
BodyMode mode_of(const UpArgs&) { return BodyMode::Inline; }
BodyMode mode_of(const DownArgs&) { return BodyMode::Inline; }
// Local files only.
BodyMode mode_of(const EnrollmentCommand&) { return BodyMode::Inline; }
// One blocking control request, or an offline decode.
BodyMode mode_of(const InviteCommand&) { return BodyMode::Inline; }
BodyMode mode_of(const OrgCommand&) { return BodyMode::Inline; }
BodyMode mode_of(const NodeCommand&) { return BodyMode::Inline; }
// Files only.
BodyMode mode_of(const SubnetCommand&) { return BodyMode::Inline; }
BodyMode mode_of(const AnchorCommand&) { return BodyMode::Inline; }
// `relay serve` runs a runtime of its own for its whole life.
BodyMode mode_of(const RelayCommand&) { return BodyMode::Inline; }
// Files only.
BodyMode mode_of(const CapCommand&) { return BodyMode::Inline; }
// One blocking control request, or files only.
BodyMode mode_of(const ChannelCommand&) { return BodyMode::Inline; }
// The store's fold tasks run on the runtime.
BodyMode mode_of(const VuvorCommand&) { return BodyMode::OnRuntime; }
BodyMode mode_of(const CompletionArgs&) { return BodyMode::Inline; }
BodyMode mode_of(const ManCmd&) { return BodyMode::Inline; }

// The dispatch table: one arm per top-level command the program offers, with
// the inputs its body takes besides its own arguments.
struct Arms {
  const Cli& cli;

  Status<CliError> operator()(const VersionCmd&) const { return run_version(cli.output, stdout_sink()); }
  Status<CliError> operator()(const IdentityCommand& c) const {
    return identity_command(c, AuthorityCommandContext{profile_name(cli), cli.config, cli.output, &stdout_sink(), nullptr});
  }
  Status<CliError> operator()(const UpArgs& a) const {
    Profile profile;
    if (cli.config || cli.profile) {
      ZEV_TRY_ASSIGN(profile, load_profile_config(profile_name(cli), cli.config));
    }
    return run_up(a, profile_name(cli), profile, cli.output, stdout_sink());
  }
  Status<CliError> operator()(const DownArgs& a) const {
    return run_down(a, profile_name(cli), cli.output, stdout_sink());
  }
  Status<CliError> operator()(const EnrollmentCommand& c) const {
    return run_enrollment_init(std::get<EnrollmentInitArgs>(c), profile_name(cli), cli.output,
                               stdout_sink());
  }
  Status<CliError> operator()(const InviteCommand& c) const {
    return invite_command(c, InviteContext{profile_name(cli), cli.output, &stdout_sink(), {}});
  }
  Status<CliError> operator()(const CapCommand& c) const {
    return cap_command(c, CapContext{profile_name(cli), cli.config, cli.output, &stdout_sink(), nullptr, nullptr,
                                     nullptr});
  }
  Status<CliError> operator()(const ChannelCommand& c) const {
    return channel_command(c, ChannelContext{profile_name(cli), cli.output, &stdout_sink(), nullptr});
  }
  Status<CliError> operator()(const RelayCommand& r) const {
    return run_relay_server(std::get<ServeArgs>(r), cli.output, stdout_sink());
  }
  // Awaited by dispatch_command itself.
  Status<CliError> operator()(const VuvorCommand&) const { bug("vuvor runs on the runtime"); }
  Status<CliError> operator()(const OrgCommand& c) const {
    return org_command(c, AuthorityCommandContext{profile_name(cli), cli.config, cli.output, &stdout_sink(), nullptr});
  }
  Status<CliError> operator()(const AnchorCommand& c) const {
    return anchor_command(c, AuthorityCommandContext{profile_name(cli), cli.config, cli.output, &stdout_sink(), nullptr});
  }
  Status<CliError> operator()(const SubnetCommand& c) const {
    return subnet_command(c, AuthorityCommandContext{profile_name(cli), cli.config, cli.output, &stdout_sink(), nullptr});
  }
  Status<CliError> operator()(const NodeCommand& n) const {
    struct Sub {
      const Cli& cli;
      Status<CliError> operator()(const StatusArgs& a) const {
        return run_node_status(a, profile_name(cli), cli.output, stdout_sink());
      }
      Status<CliError> operator()(const AdoptArgs& a) const {
        return run_node_adopt(a, AuthorityCommandContext{profile_name(cli), cli.config, cli.output, &stdout_sink(),
                                                         nullptr});
      }
    };
    return std::visit(Sub{cli}, n);
  }
  Status<CliError> operator()(const CompletionArgs& a) const {
    return run_completion(a, root_definition(), stdout_sink());
  }
  Status<CliError> operator()(const ManCmd&) const { return man_command(root_definition(), stdout_sink()); }
};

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

void log_dispatch(const Cli& cli, bool deadline) {
  ZEV_LOG_DEBUG("zez_cli::dispatch", "dispatching command",
                log_field("command", command_name(cli.command)), log_field("deadline", deadline));
}

}  // namespace

TimeoutProbe timeout_probe(const Command& c) {
  TimeoutProbe p;
  p.command = command_name(c);
  if (const auto* n = std::get_if<NodeCommand>(&c)) {
    p.subcommand = std::holds_alternative<AdoptArgs>(*n) ? "adopt" : "status";
  }
  if (std::holds_alternative<RelayCommand>(c)) p.subcommand = "serve";
  if (const auto* o = std::get_if<OrgCommand>(&c)) p.subcommand = org_subcommand_name(*o);
  if (const auto* s = std::get_if<SubnetCommand>(&c)) p.subcommand = subnet_subcommand_name(*s);
  if (const auto* a = std::get_if<AnchorCommand>(&c)) p.subcommand = anchor_subcommand_name(*a);
  if (const auto* v = std::get_if<VuvorCommand>(&c)) p.subcommand = vuvor_subcommand_name(*v);
  if (const auto* ch = std::get_if<ChannelCommand>(&c)) p.subcommand = channel_subcommand_name(*ch);
  if (const auto* cap = std::get_if<CapCommand>(&c)) p.subcommand = cap_subcommand_name(*cap);
  return p;
}

BodyMode body_mode(const Command& c) {
  return std::visit([](const auto& args) { return mode_of(args); }, c);
}

Status<CliError> dispatch_inline(const Cli& cli) {
  log_dispatch(cli, false);
  // A missing default profile file never fails a command that did not ask
  // for a profile.
  if (cli.config || cli.profile) {
    Result<Profile, CliError> profile = load_profile_config(profile_name(cli), cli.config);
    if (!profile.ok()) return err(std::move(profile).error());
  }
  return std::visit(Arms{cli}, cli.command);
}

asio::awaitable<Status<CliError>> dispatch_command(Cli cli, std::optional<Deadline> deadline) {
  log_dispatch(cli, deadline.has_value());
  if (cli.config || cli.profile) {
    Result<Profile, CliError> profile = co_await with_deadline<Profile>(deadline, load_profile_step(profile_name(cli), cli.config));
    if (!profile.ok()) co_return err(std::move(profile).error());
  }
  if (auto* v = std::get_if<VuvorCommand>(&cli.command)) {
    VuvorContext ctx{profile_name(cli), cli.config, cli.output, nullptr, nullptr};
    auto done = co_await vuvor_command(std::move(*v), std::move(ctx));
    co_return done;
  }
  co_return std::visit(Arms{cli}, cli.command);
}

}  // namespace zev
