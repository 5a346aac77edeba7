/*
 * Defines the `admin` subcommands, reads a parsed command line back into an AdminCommand, turns
 * that into an event and either previews or commits it. One table of actions drives the
 * definition, the parsing and the naming, so the three agree on the spelling of each subcommand.
 * The body takes the dry-run exit first, then passes the local gate, submits the event through the
 * context's client, releases the context and only then reports the outcome.
 */
#include "cli/commands/admin.h"

#include <unistd.h>

#include <array>
#include <memory>

#include "cli/local_gate.h"
#include "cli/output/printer.h"
#include "cli/output/supervisor_records.h"
#include "cli/parsers.h"

namespace zev {

using grammar::Arg;

namespace {

struct ActionDef {
  AdminAction action;
  const char* name;
  const char* about;
};

// The entries stand in the order of AdminAction, because def_of() uses the enum value as the
// index: Cordon is 3 and must be the fourth entry. An action added in the middle of one list has
// to go to the same place in the other.
constexpr std::array<ActionDef, 9> kActions = {{
    {AdminAction::Drain, "drain",
     "Drain `node` for `--drain-for` duration. Replicas migrate, daemons enter graceful shutdown"},
    {AdminAction::EnterMaintenance, "enter-maintenance", "Begin a maintenance window for `node`"},
    {AdminAction::ExitMaintenance, "exit-maintenance", "End an active maintenance window for `node`"},
    {AdminAction::Cordon, "cordon", "Mark `node` ineligible for new placements"},
    {AdminAction::Uncordon, "uncordon", "Remove a prior cordon on `node`"},
    {AdminAction::DropReplicas, "drop-replicas", "Drop the listed replica chains from `node`"},
    {AdminAction::InvalidatePlacement, "invalidate-placement", "Force a placement recompute for `node`"},
    {AdminAction::RestartAllDaemons, "restart-all-daemons", "Force-restart every daemon on `node`"},
    {AdminAction::ClearAvoidList, "clear-avoid-list", "Clear `node`'s local avoid list"},
}};

// The positional of the records that carry their own fields has no help.
Arg bare_node_arg() {
  return std::move(Arg::positional_arg("node").with_required().with_parser(u64_dec_or_hex_value()));
}

grammar::Command action_definition(const ActionDef& d) {
  grammar::Command c(d.name);
  c.with_about(d.about);
  // Only the three actions with fields of their own are spelled out. A new action that carries
  // extra fields needs its own case here and a matching branch in admin_command_from_matches(), or
  // it gets the plain node arguments.
  switch (d.action) {
    case AdminAction::Drain:
      c.group(grammar::Group{"DrainArgs", {}});
      c.arg(bare_node_arg());
      c.arg(Arg::option("drain_for")
                .with_required()
                .with_parser(wide_duration_value())
                .with_help("Drain window duration (`30s`, `5m`, `1h`)"));
      add_common_admin_args(c);
      break;
    case AdminAction::EnterMaintenance:
      c.group(grammar::Group{"EnterMaintenanceArgs", {}});
      c.arg(bare_node_arg());
      // Not required, unlike the option of the same name under `drain`; leaving it out reaches the
      // event as an empty optional.
      c.arg(Arg::option("drain_for")
                .with_parser(wide_duration_value())
                .with_help("Optional drain window. `None` defers to the cluster's configured default"));
      add_common_admin_args(c);
      break;
    case AdminAction::DropReplicas:
      c.group(grammar::Group{"DropReplicasArgs", {}});
      c.arg(bare_node_arg());
      // The id is `chains` while the user types `--chain`. Reading back goes by the id, so the two
      // names must not be mixed up.
      c.arg(Arg::option("chains")
                .with_long("chain")
                .with_value_name("CHAIN_ID")
                .repeatable()
                .num_args(1, grammar::kUnbounded)
                .with_required()
                .with_parser(u64_dec_or_hex_value())
                .with_help("Chain ids to drop. Pass `--chain` repeatedly or as a space-separated list. Accepts "
                           "decimal or `0x`-prefixed hex"));
      add_common_admin_args(c);
      break;
    default:
      add_node_args(c);
      break;
  }
  return c;
}

const ActionDef& def_of(AdminAction a) { return kActions[static_cast<size_t>(a)]; }

}  // namespace

grammar::Command admin_definition() {
  grammar::Command c("admin");
  c.with_about("Offline previews or temporary-supervisor admin commits (--local)");
  for (const ActionDef& d : kActions) c.subcommand(action_definition(d));
  c.with_subcommand_required().with_arg_required_else_help();
  return c;
}

Result<AdminCommand, grammar::ReadError> admin_command_from_matches(grammar::ArgMatches& m) {
  ZEV_TRY_ASSIGN(auto chosen, grammar::take_choice(m));
  auto& [name, sub] = chosen;
  for (const ActionDef& d : kActions) {
    // Compared with the same table that defined the subcommands, so a name the grammar offers is
    // found here.
    if (name != d.name) continue;
    AdminCommand c;
    c.action = d.action;
    ZEV_TRY_ASSIGN(c.node, grammar::read_required<uint64_t>(sub, "node"));
    if (d.action == AdminAction::Drain) {
      ZEV_TRY_ASSIGN(WideDuration drain_for, grammar::read_required<WideDuration>(sub, "drain_for"));
      c.drain_for = drain_for;
    } else if (d.action == AdminAction::EnterMaintenance) {
      c.drain_for = grammar::read_optional<WideDuration>(sub, "drain_for");
    } else if (d.action == AdminAction::DropReplicas) {
      c.chains = grammar::read_list<uint64_t>(sub, "chains");
      // An empty list is reported as a missing argument, so no event is built that drops nothing.
      if (c.chains.empty()) return err(grammar::missing_argument("chains"));
    }
    ZEV_TRY_ASSIGN(c.common, common_admin_args_from_matches(sub));
    return c;
  }
  return err(grammar::unrecognized_subcommand(name));
}

std::string_view admin_subcommand_name(const AdminCommand& c) { return def_of(c.action).name; }

AdminEvent admin_event(const AdminCommand& c) {
  switch (c.action) {
    // The parser insists on `--drain-for`, so zero is used only for a command put together in code
    // without a duration. EnterMaintenance passes the optional on as it is, which keeps "not
    // given" apart from zero.
    case AdminAction::Drain: return DrainNode{c.node, c.drain_for.value_or(WideDuration::zero())};
    case AdminAction::EnterMaintenance: return EnterMaintenance{c.node, c.drain_for};
    case AdminAction::ExitMaintenance: return ExitMaintenance{c.node};
    case AdminAction::Cordon: return CordonNode{c.node};
    case AdminAction::Uncordon: return UncordonNode{c.node};
    case AdminAction::DropReplicas: return DropReplicas{c.node, c.chains};
    case AdminAction::InvalidatePlacement: return InvalidatePlacement{c.node};
    case AdminAction::RestartAllDaemons: return RestartAllDaemons{c.node};
    case AdminAction::ClearAvoidList: return ClearAvoidList{c.node};
  }
  // Reached only by a value outside the enum; the switch has no default, so the compiler can warn
  // when a new action lacks a case.
  bug("admin: unknown action");
}

asio::awaitable<Status<CliError>> admin_command(AdminCommand cmd, AdminContext ctx) {
  std::unique_ptr<OutputSink> owned_out;
  std::unique_ptr<OutputSink> owned_notices;
  OutputSink& out = sink_or_fd(ctx.out, owned_out, STDOUT_FILENO);
  OutputSink& notices = sink_or_fd(ctx.notices, owned_notices, STDERR_FILENO);
  AdminEvent event = admin_event(cmd);
  const CommonAdminArgs& common = cmd.common;

  // Runs before any profile or identity is read. With both `--dry-run` and `--inspect-target` the
  // inspection wins, and the request goes on to the gate.
  if (!common.inspect_target && common.dry_run) {
    co_return print_result(admin_dry_run_record(event), ctx.format, "write dry-run preview", out);
  }

  LocalGateRequest request;
  request.label = "admin";
  request.local = common.local_scope.local;
  request.inspect_target = common.inspect_target;
  request.profile_name = ctx.profile;
  request.config = ctx.config;
  request.identity = common.identity;
  request.node = common.supervisor_node;
  // An admin commit must be signed by a configured operator, so an ephemeral keypair is not
  // accepted here.
  request.require_identity = true;
  request.format = ctx.format;
  auto gating = open_local_gate(std::move(request), out, notices);
  Result<std::optional<CliContext>, CliError> gate = co_await std::move(gating);
  if (!gate.ok()) co_return err(std::move(gate).error());
  if (!gate->has_value()) co_return Status<CliError>{};  // the scope report was printed
  // Refers into `gate`, which lives in this coroutine's frame and so outlasts the waits below.
  CliContext& context = **gate;

  // Taken in a statement of its own: the order in which arguments are evaluated is not fixed, so
  // reading the kind in the same call that moves the event could read a moved-from one.
  std::string kind(vesk_event_kind(event));
  auto submitting = context.vesk->submit_signed(std::move(event), std::move(kind));
  Result<VeskReceipt, VeskError> receipt = co_await std::move(submitting);
  // Stopped in order, so the event is applied and audited before the
  // command exits.
  co_await context.release();
  // Looked at only after release(), so a rejected commit stops the supervisor in order too.
  if (!receipt.ok()) {
    co_return err(cli_error("admin commit failed: <<vesk-sdk-kind:" + receipt.error().code + ">>" +
                                receipt.error().text,
                            kExitInvalidData));
  }
  co_return print_result(commit_receipt_record(*receipt), ctx.format, "write commit", out);
}

}  // namespace zev
