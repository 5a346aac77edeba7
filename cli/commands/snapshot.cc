/*
 * Defines the two snapshot views, reads their matches into one SnapshotCommand and runs it as a
 * coroutine. Both views share the same options and the same path: open_local_gate either fails,
 * answers with a scope report, or yields a context with a supervisor. The snapshot taken from that
 * supervisor becomes a record, the context is released, and the record is printed.
 */
#include "cli/commands/snapshot.h"

#include <unistd.h>

#include <memory>

#include "cli/grammar/value_parsers.h"
#include "cli/local_gate.h"
#include "cli/local_scope.h"
#include "cli/output/printer.h"
#include "cli/output/supervisor_records.h"

namespace zev {

using grammar::Arg;

namespace {

// With helped false, identity and node are still accepted but carry no help text. The group also
// lists local, which is not among the arguments added here by name and comes from add_local_scope.
grammar::Command view_definition(const char* name, const char* group, const char* about, bool helped) {
  grammar::Command c(name);
  c.with_about(about);
  c.group(grammar::Group{group, {"inspect_target", "identity", "node", "local"}});
  c.arg(Arg::flag("inspect_target").with_help("Inspect context selection without starting a supervisor"));
  Arg identity = Arg::option("identity").path_value(grammar::ValueHint::FilePath);
  // The default is text and matches the initial 1 of SnapshotCommand::node. It lets the required
  // read of node succeed when the option is left out.
  Arg node = Arg::option("node").with_parser(grammar::u64_value()).with_default("1");
  if (helped) {
    identity.with_help("Operator identity file. Overrides the profile's `identity` setting");
    node.with_help("Substrate node id for the in-process supervisor");
  }
  c.arg(std::move(identity));
  c.arg(std::move(node));
  add_local_scope(c);
  return c;
}

}  // namespace

grammar::Command snapshot_definition() {
  grammar::Command c("snapshot");
  c.with_about("Temporary-supervisor snapshot reads (--local)");
  c.subcommand(view_definition("get", "GetArgs", "Print the freshest `RedoZuSnapshot` as JSON / YAML", true));
  c.subcommand(view_definition(
      "status", "StatusArgs",
      "Print the typed `StatusSummary` (peer / daemon counts + recent failure / audit ring stats)", false));
  c.with_subcommand_required().with_arg_required_else_help();
  return c;
}

Result<SnapshotCommand, grammar::ReadError> snapshot_command_from_matches(grammar::ArgMatches& m) {
  ZEV_TRY_ASSIGN(auto chosen, grammar::take_choice(m));
  auto& [name, sub] = chosen;
  SnapshotCommand c;
  if (name == "get") {
    c.view = SnapshotView::Get;
  } else if (name == "status") {
    c.view = SnapshotView::Status;
  } else {
    return err(grammar::unrecognized_subcommand(name));
  }
  ZEV_TRY_ASSIGN(c.inspect_target, grammar::read_flag(sub, "inspect_target"));
  c.identity = grammar::read_optional<std::string>(sub, "identity");
  ZEV_TRY_ASSIGN(c.node, grammar::read_required<uint64_t>(sub, "node"));
  ZEV_TRY_ASSIGN(LocalScope scope, local_scope_from_matches(sub));
  c.local = scope.local;
  return c;
}

std::string_view snapshot_subcommand_name(const SnapshotCommand& c) {
  // Every view other than Get is named status, so a third view would need a change here and in the
  // choices at the end of snapshot_command.
  return c.view == SnapshotView::Get ? "get" : "status";
}

// The command and context are taken by value, so they survive suspension in the coroutine frame.
// The sinks in ctx are plain pointers and must outlive the whole await.
asio::awaitable<Status<CliError>> snapshot_command(SnapshotCommand cmd, SnapshotContext ctx) {
  // Declared ahead of the references so that a sink opened for a null pointer lives until the
  // coroutine ends.
  std::unique_ptr<OutputSink> owned_out;
  std::unique_ptr<OutputSink> owned_notices;
  OutputSink& out = sink_or_fd(ctx.out, owned_out, STDOUT_FILENO);
  OutputSink& notices = sink_or_fd(ctx.notices, owned_notices, STDERR_FILENO);

  LocalGateRequest request;
  request.label = "snapshot " + std::string(snapshot_subcommand_name(cmd));
  request.local = cmd.local;
  request.inspect_target = cmd.inspect_target;
  request.profile_name = ctx.profile;
  request.config = ctx.config;
  request.identity = cmd.identity;
  request.node = cmd.node;
  // The gate is told that an identity is optional, so the view can be asked for without one.
  request.require_identity = false;
  request.format = ctx.format;
  auto gating = open_local_gate(std::move(request), out, notices);
  Result<std::optional<CliContext>, CliError> gate = co_await std::move(gating);
  if (!gate.ok()) co_return err(std::move(gate).error());
  if (!gate->has_value()) co_return Status<CliError>{};  // the scope report was printed
  CliContext& context = **gate;

  const std::shared_ptr<const RedoZuSnapshot> snap = context.supervisor->snapshot();
  OutValue record = cmd.view == SnapshotView::Get ? snapshot_record(*snap) : StatusSummary::of(*snap).record();
  // Released before printing, so a failed write can't skip it. The record has already been built
  // from the snapshot and needs nothing more from the supervisor.
  co_await context.release();
  co_return print_result(record, ctx.format, cmd.view == SnapshotView::Get ? "write snapshot" : "write status", out);
}

}  // namespace zev
