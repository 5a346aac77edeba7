/*
 * Turns an `ice` subcommand into one proposal, simulates it and, once confirmed, commits it. One
 * table of actions drives both the help grammar and the reading of matches back into an
 * IceCommand, so the argument ids used on the two sides must agree. ice_command checks the flush
 * scope, opens the local gate and hands the context to simulate_and_commit, which shows the
 * preview and passes the same IceSimulation to commit_ice_envelope. Proposal, radius and issue
 * time travel together in that struct because the operator's signature is made from all three. The
 * context is released after the run, also when the run returned an error.
 */
#include "cli/commands/ice.h"

#include <unistd.h>

#include <array>
#include <memory>

#include "cli/local_gate.h"
#include "cli/output/printer.h"
#include "cli/output/supervisor_records.h"
#include "cli/parsers.h"
#include "core/capabilities/json_record.h"
#include "core/redozu/audit_chain.h"
#include "platform/debug_quote.h"
#include "platform/hex.h"
#include "platform/runtime.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {

using grammar::Arg;

namespace {

// One row of the action table. The strings are literals, so the raw pointers stay valid for the
// whole run. `name` is both the word typed on the command line and the key
// ice_command_from_matches searches by.
struct IceDef {
  IceAction action;
  const char* name;
  const char* group;
  const char* about;
};

// Rows must stand in the order of the IceAction enumerators, since ice_subcommand_name uses the
// enumerator's value as index: KillMigration is 6 and picks the seventh row. A new action needs a
// row at the same position, a larger array size and a case in each of the three switches on the
// action.
constexpr std::array<IceDef, 7> kIceActions = {{
    {IceAction::FreezeCluster, "freeze-cluster", "FreezeArgs", "Freeze every operator action cluster-wide for `--ttl`"},
    {IceAction::ThawCluster, "thaw-cluster", "BareArgs", "Lift an in-effect cluster freeze"},
    {IceAction::FlushAvoidLists, "flush-avoid-lists", "FlushArgs", "Flush avoid-list entries under the chosen scope"},
    {IceAction::ForceEvictReplica, "force-evict-replica", "ForceEvictArgs",
     "Force-evict `<VICTIM>` from `<CHAIN>` bypassing the scheduler's rebalance cooldown"},
    {IceAction::ForceRestartDaemon, "force-restart-daemon", "ForceRestartArgs", "Force-restart a specific daemon"},
    {IceAction::ForceCutover, "force-cutover", "ForceCutoverArgs",
     "Force-cutover `<CHAIN>` to `<TARGET>` bypassing the scheduler"},
    {IceAction::KillMigration, "kill-migration", "KillMigrationArgs", "Abort an in-flight migration"},
}};

// A required positional whose parser yields the uint64_t that the read-back asks for by type.
// `help` may be null, which leaves the argument without help text, as for force-cutover.
Arg id_positional(const char* id, const char* help) {
  Arg a = Arg::positional_arg(id).with_required().with_parser(u64_dec_or_hex_value());
  if (help != nullptr) a.with_help(help);
  return a;
}

// Builds the grammar of one row. The ids given here are the strings ice_command_from_matches reads
// by, and the attached parser decides the type: `ttl` is read as WideDuration, while `scope` stays
// plain text because its syntax is checked when the command runs.
grammar::Command ice_action_definition(const IceDef& d) {
  grammar::Command c(d.name);
  c.with_about(d.about);
  c.group(grammar::Group{d.group, {}});
  switch (d.action) {
    case IceAction::FreezeCluster:
      c.arg(Arg::option("ttl").with_required().with_parser(wide_duration_value()).with_help(
          "Freeze duration (`5m`, `1h`)"));
      break;
    case IceAction::ThawCluster: break;
    case IceAction::FlushAvoidLists:
      c.arg(Arg::option("scope").with_required().with_help("Scope: `global`, `local:<NODE>`, or `on-peer:<PEER>`"));
      break;
    case IceAction::ForceEvictReplica:
      c.arg(id_positional("chain", "Chain id (decimal or `0x`-prefixed hex)"));
      c.arg(id_positional("victim", "Victim node id (decimal or `0x`-prefixed hex)"));
      break;
    case IceAction::ForceRestartDaemon:
      c.arg(id_positional("daemon_id", "Daemon id (decimal or `0x`-prefixed hex)"));
      c.arg(Arg::option("name").with_required().with_help("Daemon name (`ZoriDaemon::name()`)"));
      break;
    case IceAction::ForceCutover:
      c.arg(id_positional("chain", nullptr));
      c.arg(id_positional("target", nullptr));
      break;
    case IceAction::KillMigration:
      c.arg(id_positional("migration", "Migration id (decimal or `0x`-prefixed hex)"));
      break;
  }
  add_common_ice_args(c);
  return c;
}

// Not a coroutine: the job's captures are made in an ordinary frame.
asio::awaitable<Result<Status<CliError>, JoinError>> confirm_on_pool(bool interactive, bool yes,
                                                                     PromptStreams streams) {
  // Waiting for an answer can block, so the prompt runs on the blocking pool and does not hold up
  // the runtime. The streams are moved into the job, which owns them for as long as it exists.
  return spawn_blocking([interactive, yes, streams = std::move(streams)] {
    return confirm_with_yes(ConfirmPrompt::IceCommit, interactive, yes, streams);
  });
}

// Puts the failure's code in front of its text: code `not_authorized` with text `denied` becomes
// `<<vesk-sdk-kind:not_authorized>>denied`. Callers add `simulate: ` or `commit: ` before it.
std::string display(const VeskError& e) { return "<<vesk-sdk-kind:" + e.code + ">>" + e.text; }

// Steps after the context is built: simulate, preview, signatures, prompt,
// commit, report.
asio::awaitable<Status<CliError>> simulate_and_commit(const IceCommand& cmd, const AvoidFlushScope& scope,
                                                      CliContext& context, const IceContext& ctx, OutputSink& out,
                                                      OutputSink& notices) {
  const CommonIceArgs& common = cmd.common;
  // The clock is read once, before the preview, and this time is carried through the preview
  // record, the operator's signature and the commit. A second reading would sign and submit a time
  // other than the one shown.
  IceSimulation sim{ice_proposal(cmd, scope), BlastRadius{}, wall_clock_ms(SystemClock::instance())};
  auto previewed = context.vesk->ice_preview(sim.proposal);
  if (!previewed.ok()) {
    co_return err(cli_error_from_vesk_kind("simulate: " + display(previewed.error()), previewed.error().code));
  }
  sim.radius = std::move(previewed).value();
  const OutValue preview = ice_preview_record(sim.issued_at_ms, sim.radius);
  // A dry run ends before any signature is parsed or any prompt is shown. The preview is the
  // command's result here, so it goes to `out` and not to `notices`.
  if (common.dry_run) co_return print_result(preview, ctx.format, "write ICE preview", out);

  std::vector<OperatorSignature> signatures;
  // Collected signatures keep their command-line order. The first one that does not parse ends the
  // command before the preview is printed.
  for (const std::string& text : common.sigs) {
    auto sig = parse_sig_json(text);
    if (!sig.ok()) co_return err(std::move(sig).error());
    signatures.push_back(std::move(sig).value());
  }
  // Without a policy the client would drop them unchecked.
  if (!signatures.empty() && !context.vesk->settings().operator_policy) co_return err(cli_error(kSigWithoutPolicy, kExitUsage));
  // The preview for the operator is rendered as pretty JSON whatever output format was chosen, and
  // `out` is left to the final report.
  auto pretty = render_json(preview, true);
  if (!pretty.ok()) co_return err(cli_error("serialize ICE preview: " + pretty.error(), kExitFailure));
  std::string line = "ICE preview: ";
  line += *pretty;
  line += '\n';
  // The operator has to see the preview before being asked to confirm it, so a failed write stops
  // the commit.
  if (auto written = notices.write_all(line); !written.ok()) {
    co_return err(cli_error("write ICE preview: " + written.error(), kExitFailure));
  }
  // Only standard input is tested, so sending the output to a pipe or file does not make the run
  // non-interactive.
  const bool interactive = ::isatty(STDIN_FILENO) == 1;
  // `sim` is moved away here. The report at the end therefore uses `preview`, which was built
  // earlier from the same radius and issue time.
  auto committing = commit_ice_envelope(*context.vesk, std::move(sim), std::move(signatures),
                                        context.operator_identity.keypair, interactive, common.yes,
                                        PromptStreams::standard());
  Result<VeskReceipt, CliError> receipt = co_await std::move(committing);
  if (!receipt.ok()) co_return err(std::move(receipt).error());
  co_return print_result(ice_report_record(preview, *receipt), ctx.format, "write commit", out);
}

}  // namespace

// Adds one subcommand per table row, so the names offered here are the same ones
// ice_command_from_matches recognises.
grammar::Command ice_definition() {
  grammar::Command c("ice");
  c.with_about("Temporary-supervisor ICE simulation/commit (--local)");
  for (const IceDef& d : kIceActions) c.subcommand(ice_action_definition(d));
  c.with_subcommand_required().with_arg_required_else_help();
  return c;
}

// Finds the row by the chosen name and fills that action's own fields, leaving the others at their
// defaults; a failed read returns its ReadError at once. For `force-cutover 0x10 3` the result has
// action ForceCutover, chain 16 and target 3, while victim and migration stay 0.
Result<IceCommand, grammar::ReadError> ice_command_from_matches(grammar::ArgMatches& m) {
  ZEV_TRY_ASSIGN(auto chosen, grammar::take_choice(m));
  auto& [name, sub] = chosen;
  for (const IceDef& d : kIceActions) {
    if (name != d.name) continue;
    IceCommand c;
    c.action = d.action;
    switch (d.action) {
      case IceAction::FreezeCluster: {
        ZEV_TRY_ASSIGN(c.ttl, grammar::read_required<WideDuration>(sub, "ttl"));
        break;
      }
      case IceAction::ThawCluster: break;
      case IceAction::FlushAvoidLists: {
        ZEV_TRY_ASSIGN(c.scope, grammar::read_required<std::string>(sub, "scope"));
        break;
      }
      case IceAction::ForceEvictReplica: {
        ZEV_TRY_ASSIGN(c.chain, grammar::read_required<uint64_t>(sub, "chain"));
        ZEV_TRY_ASSIGN(c.victim, grammar::read_required<uint64_t>(sub, "victim"));
        break;
      }
      case IceAction::ForceRestartDaemon: {
        ZEV_TRY_ASSIGN(c.daemon_id, grammar::read_required<uint64_t>(sub, "daemon_id"));
        ZEV_TRY_ASSIGN(c.name, grammar::read_required<std::string>(sub, "name"));
        break;
      }
      case IceAction::ForceCutover: {
        ZEV_TRY_ASSIGN(c.chain, grammar::read_required<uint64_t>(sub, "chain"));
        ZEV_TRY_ASSIGN(c.target, grammar::read_required<uint64_t>(sub, "target"));
        break;
      }
      case IceAction::KillMigration: {
        ZEV_TRY_ASSIGN(c.migration, grammar::read_required<uint64_t>(sub, "migration"));
        break;
      }
    }
    ZEV_TRY_ASSIGN(c.common, common_ice_args_from_matches(sub));
    return c;
  }
  return err(grammar::unrecognized_subcommand(name));
}

// Indexes without a range check, so `action` must be one of the declared enumerators.
std::string_view ice_subcommand_name(const IceCommand& c) { return kIceActions[static_cast<size_t>(c.action)].name; }

// Tries the whole word first, then each prefix, and hands what follows the prefix to the number
// parser. `local:0x1f` becomes AvoidFlushLocal with node 31, while `Global` matches nothing and is
// quoted back in the final message. Each refusal carries the usage exit code.
Result<AvoidFlushScope, CliError> parse_ice_scope(std::string_view text) {
  if (text == "global") return AvoidFlushScope(AvoidFlushGlobal{});
  constexpr std::string_view kLocal = "local:";
  constexpr std::string_view kOnPeer = "on-peer:";
  if (text.starts_with(kLocal)) {
    auto node = parse_u64_dec_or_hex(text.substr(kLocal.size()));
    if (!node.ok()) return err(cli_error("invalid `local:<NODE>` scope: " + node.error(), kExitUsage));
    return AvoidFlushScope(AvoidFlushLocal{*node});
  }
  if (text.starts_with(kOnPeer)) {
    auto peer = parse_u64_dec_or_hex(text.substr(kOnPeer.size()));
    if (!peer.ok()) return err(cli_error("invalid `on-peer:<PEER>` scope: " + peer.error(), kExitUsage));
    return AvoidFlushScope(AvoidFlushOnPeer{*peer});
  }
  return err(cli_error("scope must be `global` | `local:<NODE>` | `on-peer:<PEER>`; got " + debug_quote(text),
                       kExitUsage));
}

// Reads one --sig value in either of its two shapes, then puts both through the same field checks.
// Problems with the JSON share one message prefix through `refused`; bad hex and a wrong byte
// count have messages of their own. All of them end with the usage exit code.
Result<OperatorSignature, CliError> parse_sig_json(std::string_view text) {
  auto refused = [](const JsonReadError& e) { return cli_error("--sig must be JSON object: " + e.message(), kExitUsage); };
  auto read = read_strict_json(text);
  if (!read.ok()) return err(refused(read.error()));
  const JsonValue* id_value = nullptr;
  const JsonValue* sig_value = nullptr;
  if (read->kind == JsonValue::Kind::Array) {
    // The array form is positional, operator id first. Its length is checked before items 0 and 1
    // are touched.
    if (read->items.size() != 2) return err(refused(json_invalid_length(read->items.size(), "struct SigJson with 2 elements")));
    id_value = &read->items[0];
    sig_value = &read->items[1];
  } else {
    static constexpr std::array<std::string_view, 2> kNames = {"operator_id", "signature_hex"};
    static constexpr std::array<bool, 2> kRequired = {true, true};
    auto members = json_record_members(*read, kNames, "struct SigJson");
    if (!members.ok()) return err(refused(members.error()));
    // Both members must be present before their pointers are dereferenced below. Their positions
    // follow kNames, not the order in the JSON text.
    auto present = json_require_members(*members, kNames, kRequired);
    if (!present.ok()) return err(refused(present.error()));
    id_value = (*members)[0];
    sig_value = (*members)[1];
  }
  auto id = json_unsigned(*id_value, UINT64_MAX, "u64");
  if (!id.ok()) return err(refused(id.error()));
  auto hex = json_string_field(*sig_value);
  if (!hex.ok()) return err(refused(hex.error()));
  auto bytes = hex_decode(*hex);
  if (!bytes.ok()) return err(cli_error("--sig signature_hex is not valid hex: " + hex_reason(bytes.error()), kExitUsage));
  // Two hex digits make one byte, so 128 digits pass, while 126 give 63 bytes and are refused.
  // Only the length is judged here, not whether the signature verifies.
  if (bytes->size() != 64) {
    return err(cli_error("--sig signature_hex decoded to " + std::to_string(bytes->size()) + " bytes; expected 64",
                         kExitUsage));
  }
  return OperatorSignature{*id, std::move(bytes).value()};
}

// Maps a failure kind to an exit code for both preview and commit: refusals over authority, too
// few signatures, envelope time or cooldown give 5, an invalid signature 13, a required simulation
// 4. A kind not named here, including one added later, ends with kExitInvalidData.
CliError cli_error_from_vesk_kind(std::string message, std::string_view kind) {
  uint8_t code = kExitInvalidData;
  if (kind == "not_authorized" || kind == "insufficient_signatures" || kind == "envelope_expired" ||
      kind == "envelope_from_future" || kind == "ice_cooldown_active") {
    code = 5;
  } else if (kind == "signature_invalid") {
    code = 13;
  } else if (kind == "simulation_required") {
    code = 4;
  }
  return cli_error(std::move(message), code);
}

// Takes just the fields that belong to the action. `scope` comes separately because IceCommand
// holds it as typed text, and it is ignored except for FlushAvoidLists. Each case returns, so
// bug() is reached only by a value outside the enum.
IceActionProposal ice_proposal(const IceCommand& c, const AvoidFlushScope& scope) {
  switch (c.action) {
    case IceAction::FreezeCluster: return FreezeCluster{c.ttl};
    case IceAction::ThawCluster: return ThawCluster{};
    case IceAction::FlushAvoidLists: return FlushAvoidLists{scope};
    case IceAction::ForceEvictReplica: return ForceEvictReplica{c.chain, c.victim};
    case IceAction::ForceRestartDaemon: return ForceRestartDaemon{DaemonRef{c.daemon_id, c.name}};
    case IceAction::ForceCutover: return ForceCutover{c.chain, c.target};
    case IceAction::KillMigration: return KillMigration{c.migration};
  }
  bug("ice: unknown action");
}

asio::awaitable<Result<VeskReceipt, CliError>> commit_ice_envelope(VeskClient& client, IceSimulation simulation,
                                                                   std::vector<OperatorSignature> signatures,
                                                                   EntityKeypairHandle keypair, bool interactive,
                                                                   bool yes, PromptStreams streams) {
  // The gate comes first: nothing is signed until the operator has agreed.
  auto confirming = confirm_on_pool(interactive, yes, std::move(streams));
  // There are two layers of failure. The outer result tells whether the pool job ran to its end,
  // the inner one whether the confirmation was given.
  Result<Status<CliError>, JoinError> confirmed = co_await std::move(confirming);
  if (!confirmed.ok()) {
    co_return err(cli_error("confirm-gate task panicked: " + confirmed.error().message, kExitFailure));
  }
  if (!confirmed->ok()) co_return err(std::move(*confirmed).error());
  // Must be taken before the radius is moved into commit_ice. Signing this hash ties the
  // operator's signature to the effects that were previewed.
  const ByteArray<32> hash = simulation.radius.blast_hash();
  // The local signature goes after the collected ones. It is made from the same proposal and time
  // that are submitted next, since a signature over other values would not match them.
  signatures.push_back(sign_ice_commit(*keypair, simulation.proposal, simulation.issued_at_ms, hash));
  auto committing = client.commit_ice(std::move(simulation.proposal), std::move(simulation.radius),
                                      simulation.issued_at_ms, std::move(signatures));
  Result<VeskReceipt, VeskError> receipt = co_await std::move(committing);
  if (!receipt.ok()) co_return err(cli_error_from_vesk_kind("commit: " + display(receipt.error()), receipt.error().code));
  co_return std::move(receipt).value();
}

// `cmd` and `ctx` are taken by value, so they live in this coroutine's frame and the references
// given to simulate_and_commit stay valid while it is suspended.
asio::awaitable<Status<CliError>> ice_command(IceCommand cmd, IceContext ctx) {
  // These hold a sink opened here when the caller supplied none. They are declared before the
  // references so that they outlive them.
  std::unique_ptr<OutputSink> owned_out;
  std::unique_ptr<OutputSink> owned_notices;
  OutputSink& out = sink_or_fd(ctx.out, owned_out, STDOUT_FILENO);
  OutputSink& notices = sink_or_fd(ctx.notices, owned_notices, STDERR_FILENO);
  const CommonIceArgs& common = cmd.common;

  // Parsed before the gate opens, so a mistyped --scope fails without a supervisor being started.
  // Other actions keep the global default, which ice_proposal does not look at.
  AvoidFlushScope scope = AvoidFlushGlobal{};
  if (cmd.action == IceAction::FlushAvoidLists) {
    auto parsed = parse_ice_scope(cmd.scope);
    if (!parsed.ok()) co_return err(std::move(parsed).error());
    scope = *parsed;
  }

  LocalGateRequest request;
  request.label = "ice";
  request.local = common.local_scope.local;
  request.inspect_target = common.inspect_target;
  request.profile_name = ctx.profile;
  request.config = ctx.config;
  request.identity = common.identity;
  request.node = common.supervisor_node;
  // The commit signs with the context's operator keypair, so an identity is demanded up front,
  // even for --dry-run.
  request.require_identity = true;
  request.format = ctx.format;
  auto gating = open_local_gate(std::move(request), out, notices);
  Result<std::optional<CliContext>, CliError> gate = co_await std::move(gating);
  if (!gate.ok()) co_return err(std::move(gate).error());
  if (!gate->has_value()) co_return Status<CliError>{};  // the scope report was printed
  // Refers into `gate`, which must stay in scope until the release below has finished.
  CliContext& context = **gate;

  // Whatever happens next, the supervisor is stopped in order before the
  // command returns.
  auto running = simulate_and_commit(cmd, scope, context, ctx, out, notices);
  Status<CliError> result = co_await std::move(running);
  co_await context.release();
  co_return result;
}

}  // namespace zev
