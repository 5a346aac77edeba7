/*
 * Routes a parsed command to the code that runs it, either directly on the calling thread or as a
 * coroutine on a runtime. body_mode tells which of the two a command needs and runtime_workers how
 * many workers suit it. dispatch_inline visits Arms, while dispatch_command first tries its
 * awaited branches and gives Arms what none of them took. Both must agree with the mode_of
 * overloads, because a command that only runs on the runtime ends in bug() when its arm is
 * visited. An explicitly chosen profile is loaded before the command runs, except for the local
 * reads, which load it themselves.
 */
#include "cli/dispatch.h"

#include <unistd.h>

#include "cli/commands/admin.h"
#include "cli/commands/aggregator.h"
#include "cli/commands/cap.h"
#include "cli/commands/channel.h"
#include "cli/commands/completion.h"
#include "cli/commands/down.h"
#include "cli/commands/enrollment.h"
#include "cli/commands/gateway.h"
#include "cli/commands/ice.h"
#include "cli/commands/identity.h"
#include "cli/commands/invite.h"
#include "cli/commands/join.h"
#include "cli/commands/man.h"
#include "cli/commands/node_status.h"
#include "cli/commands/anchor.h"
#include "cli/commands/org.h"
#include "cli/commands/subnet.h"
#include "cli/commands/relay_serve.h"
#include "cli/commands/snapshot.h"
#include "cli/commands/supervisor_reads.h"
#include "cli/commands/typegen.h"
#include "cli/commands/up.h"
#include "cli/commands/version.h"
#include "cli/commands/vuvor.h"
#include "cli/config.h"
#include "cli/joined_attach.h"
#include "cli/deadline_await.h"
#include "cli/enrollment_responder.h"
#include "cli/output/printer.h"
#include "cli/profile_load.h"
#include "cli/root.h"
#include "platform/log.h"
#include "platform/runtime.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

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
BodyMode mode_of(const LeaveArgs&) { return BodyMode::Inline; }
// Local files only.
BodyMode mode_of(const EnrollmentCommand&) { return BodyMode::Inline; }
// One blocking control request, or an offline decode.
BodyMode mode_of(const InviteCommand&) { return BodyMode::Inline; }
// `join` runs a runtime of its own for the redemption and the live attach.
BodyMode mode_of(const JoinArgs&) { return BodyMode::Inline; }
BodyMode mode_of(const OrgCommand&) { return BodyMode::Inline; }
BodyMode mode_of(const NodeCommand&) { return BodyMode::Inline; }
// Files only; the views start a temporary supervisor.
BodyMode mode_of(const SubnetCommand& c) {
  // The same predicate guards the awaited branch in dispatch_command, which keeps the mode and the
  // route in step for each subcommand.
  return subnet_runs_on_runtime(c) ? BodyMode::OnRuntime : BodyMode::Inline;
}
BodyMode mode_of(const AnchorCommand&) { return BodyMode::Inline; }
// `relay serve` runs a runtime of its own for its whole life.
BodyMode mode_of(const RelayCommand&) { return BodyMode::Inline; }
// The mesh node and the child's reader run on the runtime.
BodyMode mode_of(const WrapArgs&) { return BodyMode::OnRuntime; }
// The temporary supervisor runs on the runtime.
BodyMode mode_of(const AdminCommand&) { return BodyMode::OnRuntime; }
BodyMode mode_of(const IceCommand&) { return BodyMode::OnRuntime; }
BodyMode mode_of(const SnapshotCommand&) { return BodyMode::OnRuntime; }
BodyMode mode_of(const AuditCommand&) { return BodyMode::OnRuntime; }
BodyMode mode_of(const LogCommand&) { return BodyMode::OnRuntime; }
BodyMode mode_of(const FailuresCommand&) { return BodyMode::OnRuntime; }
BodyMode mode_of(const PeerCommand&) { return BodyMode::OnRuntime; }
BodyMode mode_of(const DaemonCommand&) { return BodyMode::OnRuntime; }
// Files only; the reads start a temporary supervisor.
BodyMode mode_of(const CapCommand& c) { return cap_runs_on_runtime(c) ? BodyMode::OnRuntime : BodyMode::Inline; }
// One blocking control request, or files only; the registry reads start a
// temporary supervisor.
BodyMode mode_of(const ChannelCommand& c) {
  return channel_runs_on_runtime(c) ? BodyMode::OnRuntime : BodyMode::Inline;
}
// The reads start a temporary supervisor; `export` only checks its arguments.
BodyMode mode_of(const GatewayCommand&) { return BodyMode::OnRuntime; }
// The temporary supervisor, or the command line's own attached node.
BodyMode mode_of(const AggregatorCommand&) { return BodyMode::OnRuntime; }
// The pin verbs are files only; serving runs on the runtime.
BodyMode mode_of(const McpCommand& c) {
  // Only the serving alternative is awaited in dispatch_command; the others must stay inline
  // because their route is the visit of Arms.
  return std::holds_alternative<McpServeArgs>(c) ? BodyMode::OnRuntime : BodyMode::Inline;
}
// The policy file only.
BodyMode mode_of(const ForwardingCommand&) { return BodyMode::Inline; }
// The store's fold tasks run on the runtime.
BodyMode mode_of(const VuvorCommand&) { return BodyMode::OnRuntime; }
// The mesh node, the blob store and the fetch tasks run on the runtime.
BodyMode mode_of(const TransferCommand&) { return BodyMode::OnRuntime; }
// Snapshot files and generated files only.
BodyMode mode_of(const TypegenCommand& c) { return typegen_runs_live(c) ? BodyMode::OnRuntime : BodyMode::Inline; }
BodyMode mode_of(const CompletionArgs&) { return BodyMode::Inline; }
BodyMode mode_of(const ManCmd&) { return BodyMode::Inline; }

// The dispatch table: one arm per top-level command the program offers, with
// the inputs its body takes besides its own arguments.
struct Arms {
  // A reference is enough: Arms exists only during one visit, and the dispatcher's cli outlives
  // that visit.
  const Cli& cli;

  Status<CliError> operator()(const VersionCmd&) const { return run_version(cli.output, stdout_sink()); }
  Status<CliError> operator()(const IdentityCommand& c) const {
    return identity_command(c, AuthorityCommandContext{profile_name(cli), cli.config, cli.output, &stdout_sink(), nullptr});
  }
  Status<CliError> operator()(const UpArgs& a) const {
    Profile profile;
    // Without a chosen config or profile nothing is read and run_up gets a default-constructed
    // profile. Otherwise the file is loaded again here, since dispatch_inline drops the value
    // after its check.
    if (cli.config || cli.profile) {
      ZEV_TRY_ASSIGN(profile, load_profile_config(profile_name(cli), cli.config));
    }
    UpServices services;
    services.attach_to_enroller = attach_join_to_enroller;
    services.start_responder = start_enrollment_responder;
    return run_up(a, profile_name(cli), profile, cli.output, stdout_sink(), {}, services);
  }
  Status<CliError> operator()(const DownArgs& a) const {
    return run_down(a, profile_name(cli), cli.output, stdout_sink());
  }
  Status<CliError> operator()(const LeaveArgs& a) const {
    return run_leave(a, profile_name(cli), cli.output, stdout_sink());
  }
  Status<CliError> operator()(const EnrollmentCommand& c) const {
    // std::get throws when the variant holds another alternative, so a second enrollment
    // subcommand would need a visit here.
    return run_enrollment_init(std::get<EnrollmentInitArgs>(c), profile_name(cli), cli.output,
                               stdout_sink());
  }
  Status<CliError> operator()(const InviteCommand& c) const {
    return invite_command(c, InviteContext{profile_name(cli), cli.output, &stdout_sink(), {}});
  }
  Status<CliError> operator()(const JoinArgs& a) const {
    JoinContext ctx;
    ctx.profile = profile_name(cli);
    ctx.format = cli.output;
    return join_command(a, ctx);
  }
  // Only the subcommands that cap_runs_on_runtime rejects arrive here; dispatch_command awaits the
  // reads before it visits Arms.
  Status<CliError> operator()(const CapCommand& c) const {
    return cap_command(c, CapContext{profile_name(cli), cli.config, cli.output, &stdout_sink(), nullptr, nullptr,
                                     nullptr});
  }
  // Reached for the subcommands that channel_runs_on_runtime rejects; the registry reads are
  // awaited elsewhere.
  Status<CliError> operator()(const ChannelCommand& c) const {
    return channel_command(c, ChannelContext{profile_name(cli), cli.output, &stdout_sink(), nullptr});
  }
  Status<CliError> operator()(const McpCommand& c) const {
    return mcp_command(c, McpContext{profile_name(cli), cli.config, cli.output, &stdout_sink()});
  }
  Status<CliError> operator()(const ForwardingCommand& c) const {
    return run_forwarding_command(
        c, ForwardingContext{profile_name(cli), cli.config, cli.output, &stdout_sink(), stdout_is_terminal()});
  }
  Status<CliError> operator()(const RelayCommand& r) const {
    // As with enrollment, std::get relies on serving being the alternative held and throws
    // otherwise.
    return run_relay_server(std::get<ServeArgs>(r), cli.output, stdout_sink());
  }
  // Awaited by dispatch_command itself.
  Status<CliError> operator()(const VuvorCommand&) const { bug("vuvor runs on the runtime"); }
  // std::visit needs an overload for every alternative of the command, so these arms must exist
  // although dispatch_command returns before visiting them. They have no return statement, which
  // requires that bug() does not return.
  Status<CliError> operator()(const AggregatorCommand&) const { bug("aggregator runs on the runtime"); }
  Status<CliError> operator()(const TransferCommand&) const { bug("transfer runs on the runtime"); }
  Status<CliError> operator()(const WrapArgs&) const { bug("wrap runs on the runtime"); }
  Status<CliError> operator()(const AdminCommand&) const { bug("admin runs on the runtime"); }
  Status<CliError> operator()(const IceCommand&) const { bug("ice runs on the runtime"); }
  Status<CliError> operator()(const SnapshotCommand&) const { bug("snapshot runs on the runtime"); }
  Status<CliError> operator()(const AuditCommand&) const { bug("audit runs on the runtime"); }
  Status<CliError> operator()(const LogCommand&) const { bug("log runs on the runtime"); }
  Status<CliError> operator()(const FailuresCommand&) const { bug("failures runs on the runtime"); }
  Status<CliError> operator()(const PeerCommand&) const { bug("peer runs on the runtime"); }
  Status<CliError> operator()(const DaemonCommand&) const { bug("daemon runs on the runtime"); }
  Status<CliError> operator()(const GatewayCommand&) const { bug("gateway runs on the runtime"); }
  Status<CliError> operator()(const OrgCommand& c) const {
    return org_command(c, AuthorityCommandContext{profile_name(cli), cli.config, cli.output, &stdout_sink(), nullptr});
  }
  Status<CliError> operator()(const AnchorCommand& c) const {
    return anchor_command(c, AuthorityCommandContext{profile_name(cli), cli.config, cli.output, &stdout_sink(), nullptr});
  }
  // The views are taken by an awaited branch before the visit, so what arrives here is work on
  // files.
  Status<CliError> operator()(const SubnetCommand& c) const {
    return subnet_command(c, AuthorityCommandContext{profile_name(cli), cli.config, cli.output, &stdout_sink(), nullptr});
  }
  Status<CliError> operator()(const NodeCommand& n) const {
    // A local struct cannot reach the members of the enclosing Arms object, so it carries its own
    // reference to the same cli.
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
  Status<CliError> operator()(const TypegenCommand& c) const {
    // isatty returns 1 for a terminal and 0 otherwise, which makes the last value a plain terminal
    // flag. The live route in dispatch_command passes false in its place.
    return typegen_command(c, TypegenContext{profile_name(cli), cli.config, cli.output, &stdout_sink(), nullptr,
                                             ::isatty(STDOUT_FILENO) == 1});
  }
  Status<CliError> operator()(const CompletionArgs& a) const {
    // Completion and the manual page both work from root_definition, so they describe the same
    // command tree.
    return run_completion(a, root_definition(), stdout_sink());
  }
  Status<CliError> operator()(const ManCmd&) const { return man_command(root_definition(), stdout_sink()); }
};

// The flag tells only whether a deadline exists, not when it falls. The inline path receives no
// deadline and logs false.
void log_dispatch(const Cli& cli, bool deadline) {
  ZEV_LOG_DEBUG("zez_cli::dispatch", "dispatching command",
                log_field("command", command_name(cli.command)), log_field("deadline", deadline));
}

}  // namespace

// Tests the command types one after another. A variant holds one alternative and each type is
// tested in one place, so no later block overwrites an earlier answer. A command without
// subcommands, such as `up`, keeps the probe's defaults apart from its name.
TimeoutProbe timeout_probe(const Command& c) {
  TimeoutProbe p;
  p.command = command_name(c);
  if (const auto* n = std::get_if<NodeCommand>(&c)) {
    // Whatever is not adopt is reported as status, which fits the two alternatives handled by the
    // arm for this command; a third would need its own test.
    p.subcommand = std::holds_alternative<AdoptArgs>(*n) ? "adopt" : "status";
  }
  if (std::holds_alternative<RelayCommand>(c)) p.subcommand = "serve";
  if (const auto* o = std::get_if<OrgCommand>(&c)) p.subcommand = org_subcommand_name(*o);
  if (const auto* s = std::get_if<SubnetCommand>(&c)) p.subcommand = subnet_subcommand_name(*s);
  if (const auto* a = std::get_if<AnchorCommand>(&c)) p.subcommand = anchor_subcommand_name(*a);
  if (const auto* v = std::get_if<VuvorCommand>(&c)) p.subcommand = vuvor_subcommand_name(*v);
  if (const auto* t = std::get_if<TransferCommand>(&c)) {
    p.subcommand = transfer_subcommand_name(*t);
    p.inspect_target = transfer_inspects_target(*t);
  }
  if (const auto* ch = std::get_if<ChannelCommand>(&c)) p.subcommand = channel_subcommand_name(*ch);
  if (const auto* cap = std::get_if<CapCommand>(&c)) p.subcommand = cap_subcommand_name(*cap);
  if (const auto* ag = std::get_if<AggregatorCommand>(&c)) {
    p.subcommand = aggregator_subcommand_name(*ag);
    // The aggregator is the one command that fills local here; for the others it keeps its
    // default.
    p.local = aggregator_is_local(*ag);
    p.inspect_target = aggregator_inspects_target(*ag);
  }
  if (const auto* t = std::get_if<TypegenCommand>(&c)) {
    p.subcommand = typegen_subcommand_name(*t);
    // Generating and taking a snapshot both carry remote options, but only generating can read
    // from an existing snapshot, so from_snapshot is set in this block alone.
    if (const auto* g = std::get_if<TypegenGenerateArgs>(t)) {
      p.inspect_target = g->remote.inspect_target;
      p.from_snapshot = g->from_snapshot.has_value();
    }
    if (const auto* s = std::get_if<TypegenSnapshotArgs>(t)) p.inspect_target = s->remote.inspect_target;
  }
  if (const auto* a = std::get_if<AdminCommand>(&c)) p.subcommand = admin_subcommand_name(*a);
  if (const auto* i = std::get_if<IceCommand>(&c)) p.subcommand = ice_subcommand_name(*i);
  if (const auto* s = std::get_if<SnapshotCommand>(&c)) p.subcommand = snapshot_subcommand_name(*s);
  if (const auto* au = std::get_if<AuditCommand>(&c)) p.subcommand = audit_subcommand_name(*au);
  if (std::holds_alternative<LogCommand>(c) || std::holds_alternative<FailuresCommand>(c)) p.subcommand = "tail";
  if (std::holds_alternative<PeerCommand>(c) || std::holds_alternative<DaemonCommand>(c)) p.subcommand = "ls";
  if (const auto* g = std::get_if<GatewayCommand>(&c)) p.subcommand = gateway_subcommand_name(*g);
  if (const auto* w = std::get_if<WrapArgs>(&c)) p.inspect_target = w->attach.inspect_target;
  if (const auto* mcp = std::get_if<McpCommand>(&c)) {
    const std::string_view name = mcp_subcommand_name(*mcp);
    // Only the first word of the name is kept: a name of the form "x y" gives "x". Without a
    // blank, find returns npos and the name stays whole.
    p.subcommand = name.substr(0, name.find(' '));
    if (const auto* serve = std::get_if<McpServeArgs>(mcp)) {
      p.inspect_target = serve->attach.inspect_target;
    }
  }
  return p;
}

// The generic lambda selects the mode_of overload by the type held, so a command type added
// without an overload does not compile instead of getting a silent default.
BodyMode body_mode(const Command& c) {
  return std::visit([](const auto& args) { return mode_of(args); }, c);
}

// Gives 1 for the two bridge commands, 2 for temporary supervisors, local reads and staging, and 0
// for the rest, where no particular count is asked for.
unsigned runtime_workers(const Command& c) {
  return std::visit(
      [](const auto& args) -> unsigned {
        using T = std::decay_t<decltype(args)>;
        // Decided by type alone. The subnet command is therefore listed as a whole, although just
        // its views run on the runtime and body_mode answers Inline for its other subcommands.
        constexpr bool kTemporarySupervisor =
            std::is_same_v<T, AdminCommand> || std::is_same_v<T, IceCommand> || std::is_same_v<T, SnapshotCommand> ||
            std::is_same_v<T, AuditCommand> || std::is_same_v<T, LogCommand> || std::is_same_v<T, FailuresCommand> ||
            std::is_same_v<T, PeerCommand> || std::is_same_v<T, DaemonCommand> || std::is_same_v<T, SubnetCommand> ||
            std::is_same_v<T, GatewayCommand>;
        // The bridge's two ends serve one host or one child: with more than
        // one worker each step of a call wakes another thread, and on a busy
        // machine every such hop is a wait for a core. Blocking work goes
        // to the blocking pool, not the worker.
        constexpr bool kMcpBridge = std::is_same_v<T, McpCommand> || std::is_same_v<T, WrapArgs>;
        if (kMcpBridge) return 1;
        // Staging reads, hashes and writes one chunk at a time: a small
        // runtime does it, and its one malloc arena keeps memory flat
        // (chunk copies freed across many threads' arenas grew it).
        bool staging = false;
        // A plain if would not compile for the other command types, because the staging
        // alternatives can be asked for only on the variant that contains them.
        if constexpr (std::is_same_v<T, TransferCommand>) {
          staging = std::holds_alternative<SendBlobArgs>(args) || std::holds_alternative<SendDirArgs>(args);
        }
        bool local_read = false;
        // The compile-time test is needed again, as each predicate accepts only its own command
        // type. Subcommands that work on files leave the flag false.
        if constexpr (std::is_same_v<T, ChannelCommand>) local_read = channel_runs_on_runtime(args);
        if constexpr (std::is_same_v<T, CapCommand>) local_read = cap_runs_on_runtime(args);
        // The conditional binds weaker than ||, so any one of the three flags gives 2. Sending a
        // directory sets staging and gives 2; a transfer that stages nothing leaves all three
        // false and gives 0.
        return kTemporarySupervisor || local_read || staging ? 2 : 0;
      },
      c);
}

Status<CliError> dispatch_inline(const Cli& cli) {
  log_dispatch(cli, false);
  // A missing default profile file never fails a command that did not ask
  // for a profile.
  if (cli.config || cli.profile) {
    // The loaded value is dropped: this is a check that a chosen profile can be read, made before
    // the command has any effect. The arms receive the name and the config setting and not this
    // value.
    Result<Profile, CliError> profile = load_profile_config(profile_name(cli), cli.config);
    if (!profile.ok()) return err(std::move(profile).error());
  }
  return std::visit(Arms{cli}, cli.command);
}

namespace {

// The read-only views of a temporary supervisor load the profile behind
// their gate, which refuses a run without --local before any configuration
// is read.
bool is_local_read(const Command& c) {
  // Channel and cap commands answer per subcommand. Those that work on files give false and so
  // keep the early profile check.
  if (const auto* ch = std::get_if<ChannelCommand>(&c)) return channel_runs_on_runtime(*ch);
  if (const auto* cap = std::get_if<CapCommand>(&c)) return cap_runs_on_runtime(*cap);
  // Admin, ice and snapshot are absent from this list, so a chosen profile is loaded for them
  // before their command starts.
  return std::holds_alternative<AuditCommand>(c) || std::holds_alternative<LogCommand>(c) ||
         std::holds_alternative<FailuresCommand>(c) || std::holds_alternative<PeerCommand>(c) ||
         std::holds_alternative<DaemonCommand>(c) || std::holds_alternative<GatewayCommand>(c);
}

}  // namespace

// Takes cli by value because the coroutine suspends and must own the command it later moves from.
// Each awaited branch returns once it has matched, so a moved-from command is never tested again.
// The deadline is handed on to wrap, aggregator, transfer, MCP serving and live typegen; the other
// branches are not given it.
asio::awaitable<Status<CliError>> dispatch_command(Cli cli, std::optional<Deadline> deadline) {
  log_dispatch(cli, deadline.has_value());
  if ((cli.config || cli.profile) && !is_local_read(cli.command)) {
    // The load counts against the same deadline as the command, so a slow one ends in the timeout
    // failure before any command work starts. As in the inline path, only success matters and the
    // value is dropped.
    Result<Profile, CliError> profile = co_await with_deadline<Profile>(deadline, load_profile_async(profile_name(cli), cli.config));
    if (!profile.ok()) co_return err(std::move(profile).error());
  }
  // `export` never reads the profile; the reads load it behind their gate.
  if (auto* g = std::get_if<GatewayCommand>(&cli.command)) {
    // The context is built from members of cli other than command, so moving the arguments out of
    // the command afterwards does not disturb it. The same pattern is used in the branches below.
    SupervisorReadContext ctx{profile_name(cli), cli.config, cli.output, nullptr, nullptr};
    auto done = co_await gateway_command(std::move(*g), std::move(ctx));
    co_return done;
  }
  if (auto* w = std::get_if<WrapArgs>(&cli.command)) {
    WrapContext ctx{profile_name(cli), cli.config, cli.output, nullptr, nullptr};
    // Captures nothing, so it stays valid wherever the context is moved. The profile argument is
    // not used; the identity arrives by const reference and is copied into the optional, while the
    // target is moved on.
    ctx.remote_attach = [](const Profile&, const ZoriIdentity& identity, RemoteAttachTarget target) {
      return build_cli_zori(std::optional<ZoriIdentity>(identity), std::move(target), {}, NoiseKeyAdvert::Advertised);
    };
    auto done = co_await run_wrap_command(std::move(*w), deadline, std::move(ctx));
    co_return done;
  }
  if (auto* v = std::get_if<VuvorCommand>(&cli.command)) {
    VuvorContext ctx{profile_name(cli), cli.config, cli.output, nullptr, nullptr};
    auto done = co_await vuvor_command(std::move(*v), std::move(ctx));
    co_return done;
  }
  if (auto* ag = std::get_if<AggregatorCommand>(&cli.command)) {
    // Here the deadline travels inside the context, whereas wrap and transfer take it as a
    // separate argument.
    AggregatorContext ctx{profile_name(cli), cli.config, cli.output, nullptr, nullptr, deadline};
    auto done = co_await aggregator_command(std::move(*ag), std::move(ctx));
    co_return done;
  }
  if (auto* t = std::get_if<TransferCommand>(&cli.command)) {
    // This is the only branch that passes the quiet setting on.
    TransferContext ctx{profile_name(cli), cli.config, cli.output, cli.quiet, nullptr};
    auto done = co_await transfer_command(std::move(*t), std::move(ctx), deadline);
    co_return done;
  }
  if (auto* a = std::get_if<AdminCommand>(&cli.command)) {
    AdminContext ctx{profile_name(cli), cli.config, cli.output, nullptr, nullptr};
    auto done = co_await admin_command(std::move(*a), std::move(ctx));
    co_return done;
  }
  if (auto* i = std::get_if<IceCommand>(&cli.command)) {
    IceContext ctx{profile_name(cli), cli.config, cli.output, nullptr, nullptr};
    auto done = co_await ice_command(std::move(*i), std::move(ctx));
    co_return done;
  }
  if (auto* s = std::get_if<SnapshotCommand>(&cli.command)) {
    SnapshotContext ctx{profile_name(cli), cli.config, cli.output, nullptr, nullptr};
    auto done = co_await snapshot_command(std::move(*s), std::move(ctx));
    co_return done;
  }
  // The null test has to come first because the predicate dereferences the pointer. A subnet
  // command that works on files fails the second test and falls through to Arms at the end.
  if (auto* s = std::get_if<SubnetCommand>(&cli.command); s != nullptr && subnet_runs_on_runtime(*s)) {
    SubnetViewContext ctx{profile_name(cli), cli.config, cli.output, nullptr, nullptr};
    // std::get throws for another alternative, so subnet_runs_on_runtime may be true only while
    // the command holds SubnetViewArgs.
    auto done = co_await subnet_view_command(std::get<SubnetViewArgs>(std::move(*s)), std::move(ctx));
    co_return done;
  }
  // The other MCP subcommands fail the second test and reach their blocking arm through the final
  // visit.
  if (auto* m = std::get_if<McpCommand>(&cli.command); m && std::holds_alternative<McpServeArgs>(*m)) {
    McpContext ctx{profile_name(cli), cli.config, cli.output, &stdout_sink()};
    auto done = co_await mcp_serve_command(std::get<McpServeArgs>(std::move(*m)), std::move(ctx), deadline);
    co_return done;
  }
  // Without a live run the command is left untouched here, so it can still be handed to its arm
  // below.
  if (auto* t = std::get_if<TypegenCommand>(&cli.command); t && typegen_runs_live(*t)) {
    TypegenContext ctx{profile_name(cli), cli.config, cli.output, nullptr, nullptr, false};
    auto done = co_await typegen_live_command(std::move(*t), std::move(ctx), deadline);
    co_return done;
  }
  {
    // One context serves all the reads below, of which at most one runs. It is passed without a
    // move and lives in this coroutine's frame until the awaited read has finished.
    SupervisorReadContext ctx{profile_name(cli), cli.config, cli.output, nullptr, nullptr};
    if (auto* a = std::get_if<AuditCommand>(&cli.command)) co_return co_await audit_command(std::move(*a), ctx);
    if (auto* l = std::get_if<LogCommand>(&cli.command)) co_return co_await log_command(std::move(*l), ctx);
    if (auto* f = std::get_if<FailuresCommand>(&cli.command)) co_return co_await failures_command(std::move(*f), ctx);
    if (auto* p = std::get_if<PeerCommand>(&cli.command)) co_return co_await peer_command(std::move(*p), ctx);
    if (auto* d = std::get_if<DaemonCommand>(&cli.command)) co_return co_await daemon_command(std::move(*d), ctx);
    // The predicate must be tested before the move: a channel command that is not a registry read
    // still has to reach Arms intact.
    if (auto* ch = std::get_if<ChannelCommand>(&cli.command); ch && channel_runs_on_runtime(*ch)) {
      co_return co_await channel_registry_command(std::move(*ch), ctx);
    }
    if (auto* cap = std::get_if<CapCommand>(&cli.command); cap && cap_runs_on_runtime(*cap)) {
      co_return co_await cap_read_command(std::move(*cap), ctx);
    }
  }
  // Only commands that no branch took arrive here, such as a cap subcommand that works on files.
  // Their arms block the thread that runs this coroutine. The commands whose arms call bug() have
  // all returned above, because their branches test nothing but the type.
  co_return std::visit(Arms{cli}, cli.command);
}

}  // namespace zev
