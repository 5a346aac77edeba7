/*
 * Defines the grammar of the audit, log, failures, peer and daemon groups, reads parsed matches
 * back into argument structs, and runs the chosen read behind the local gate. Each command body
 * builds its sinks and a gate request, then passes a callback that receives the CliContext once
 * the gate lets it through. One-shot reads collect rows into an array and print it once; the
 * followers share follow_rows, which prints entry by entry. Option ids are plain strings used by
 * both the definitions and the read-back functions, so a rename must be made in both.
 */
#include "cli/commands/supervisor_reads.h"

#include <unistd.h>

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <memory>

#include "cli/grammar/value_parsers.h"
#include "cli/local_gate.h"
#include "cli/output/printer.h"
#include "cli/output/supervisor_records.h"
#include "cli/parsers.h"
#include "platform/interrupt.h"
#include "platform/log.h"
#include "platform/runtime.h"

namespace zev {

using grammar::Arg;

namespace {

constexpr const char* kLogSupervisorReads = "zez_cli::supervisor_reads";

// Wraps a single subcommand in a parent that cannot run by itself: a subcommand must be given, and
// a call with no arguments shows help. audit_definition sets the same rules by hand because it has
// two subcommands.
grammar::Command group_of(const char* name, const char* about, grammar::Command sub) {
  grammar::Command c(name);
  c.with_about(about);
  c.subcommand(std::move(sub));
  c.with_subcommand_required().with_arg_required_else_help();
  return c;
}

using Sinks = GateSinks;

grammar::Command read_command(const char* name, const char* group, const char* about) {
  return inspectable_read_command(name, group, about);
}

// The sinks are held by reference across suspension, so the caller must keep them alive until the
// awaitable finishes. The command bodies do this by keeping them in their own coroutine frame.
template <class Run>
asio::awaitable<Status<CliError>> through_gate(LocalGateRequest request, Sinks& sinks, Run run) {
  return run_behind_local_gate(std::move(request), sinks, std::move(run));
}

LocalGateRequest gate_request(std::string label, const InspectableLocalScope& scope,
                              const std::optional<std::string>& identity, uint64_t node,
                              const SupervisorReadContext& ctx) {
  return local_read_request(std::move(label), scope, identity, node, ctx.profile, ctx.config, ctx.format);
}

template <class T, class F>
OutValue list_of(const std::vector<T>& rows, F&& record) {
  OutValue v = OutValue::array();
  for (const T& row : rows) v.push(record(row));
  return v;
}

// Prints every entry the tail yields, one row each, until SIGINT or SIGTERM.
template <class T, class F>
asio::awaitable<Status<CliError>> follow_rows(RingTail<T> tail, F record, OutputFormat format, OutputSink& out,
                                              InterruptWatcher& interrupts, const char* write_failure,
                                              const char* cancelled) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    // The || operator completes with whichever side finishes first and cancels the other. Index 0
    // of the variant is a batch of entries, index 1 the result of the interrupt wait.
    auto next = tail.next() || interrupts.wait();
    std::variant<std::vector<T>, int> got = co_await std::move(next);
    // An interrupt is the normal way to end a follower, so it is logged and reported as success.
    if (got.index() == 1) {
      ZEV_LOG_INFO(kLogSupervisorReads, cancelled);
      co_return Status<CliError>{};
    }
    // The whole batch is printed before the loop waits again, so no interrupt is looked at between
    // two of its rows. A failed write ends the follower at once, with the rest of the batch
    // unprinted.
    for (const T& entry : std::get<0>(got)) {
      if (auto printed = print_event_line(record(entry), format, out); !printed.ok()) {
        co_return err(cli_error(std::string(write_failure) + printed.error(), kExitFailure));
      }
    }
  }
}

// Copies a chosen subset of the full peer record, in the order listed, with the node id in front
// and a capability count at the end. Each key must exist in what snapshot_peer_row_record returns,
// since the result of find is dereferenced directly; a key renamed there must be renamed here.
OutValue peer_ls_row(uint64_t node, const SnapshotPeerRow& p) {
  OutValue row = OutValue::object();
  row.set("node", node);
  OutValue full = snapshot_peer_row_record(p);
  for (const char* key : {"rtt_ms", "health", "maintenance", "cpu_load_1m", "mem_used_bytes", "mem_total_bytes",
                          "software_version"}) {
    row.set(key, *full.find(key));
  }
  row.set("capability_count", static_cast<uint64_t>(p.inventory.capability_set.size()));
  return row;
}

// Unlike the peer row, keeps every field of the full record and puts the id before them. The
// record is a named local so that the fields being looped over stay alive.
OutValue daemon_ls_row(uint64_t id, const SnapshotDaemonRow& d) {
  OutValue row = OutValue::object();
  row.set("id", id);
  const OutValue full = snapshot_daemon_row_record(d);
  for (const auto& [key, value] : full.as_object()) row.set(key, value);
  return row;
}

}  // namespace

grammar::Command audit_definition() {
  grammar::Command recent = read_command("recent", "RecentArgs", "One-shot read: newest-first list of audit records");
  recent.arg(Arg::option("limit")
                 .with_short('n')
                 .with_parser(grammar::u64_value())
                 .with_default("100")
                 .with_help("Maximum number of records to return"));
  recent.arg(Arg::option("by_operator").with_parser(grammar::u64_value()).with_help(
      "Filter to records signed by this operator id"));
  // Each bound requires the other, so a window with one end is refused while parsing.
  // select_recent_audit applies the window only when both are present.
  recent.arg(Arg::option("start_ms").with_parser(grammar::u64_value()).with_requires("end_ms").with_help(
      "Filter to records committed inside [start_ms, end_ms]"));
  recent.arg(Arg::option("end_ms").with_parser(grammar::u64_value()).with_requires("start_ms"));
  recent.arg(Arg::flag("force_only").with_help("Only ICE force-operations"));
  recent.arg(Arg::option("since").with_parser(grammar::u64_value()).with_help(
      "Watermark \u2014 return only records with seq > this value"));
  add_identity_and_node(recent);

  grammar::Command stream = read_command("stream", "StreamArgs", "Tail mode: emit each new audit record as ndjson");
  stream.arg(Arg::option("by_operator").with_parser(grammar::u64_value()));
  stream.arg(Arg::flag("force_only"));
  stream.arg(Arg::option("since").with_parser(grammar::u64_value()));
  add_identity_and_node(stream);

  grammar::Command c("audit");
  c.with_about("Temporary-supervisor audit reads/streams (--local)");
  c.subcommand(std::move(recent));
  c.subcommand(std::move(stream));
  c.with_subcommand_required().with_arg_required_else_help();
  return c;
}

grammar::Command log_definition() {
  grammar::Command tail = read_command("tail", "LogTailArgs", "Tail the log stream");
  tail.arg(Arg::flag("follow").with_short('f').with_help(
      "Accepted for symmetry with `tail -f`; this command always follows the stream regardless of whether "
      "`--follow` is passed (there is no one-shot mode)"));
  // Taken as plain text with no parser; log_command passes it to parse_min_level, so a wrong level
  // comes back as a CliError, not as a grammar error.
  tail.arg(Arg::option("min_level").with_help("Minimum severity. One of `trace|debug|info|warn|error`"));
  tail.arg(Arg::option("daemon").with_parser(u64_dec_or_hex_value()).with_help(
      "Restrict to records originating from this daemon (decimal or `0x`-prefixed hex)"));
  tail.arg(Arg::option("node_filter").with_parser(u64_dec_or_hex_value()).with_help(
      "Restrict to records originating from this node (decimal or `0x`-prefixed hex)"));
  tail.arg(Arg::option("since").with_parser(grammar::u64_value()).with_help(
      "Watermark \u2014 emit only records with seq > this value"));
  add_identity_and_node(tail);
  return group_of("log", "Temporary-supervisor log stream (--local)", std::move(tail));
}

grammar::Command failures_definition() {
  grammar::Command tail = read_command("tail", "FailuresTailArgs", "Tail the failure stream");
  // Has a default, unlike the optional since of log tail, so the follower is always given a
  // number. With 0, records from seq 1 upwards pass.
  tail.arg(Arg::option("since_seq").with_parser(grammar::u64_value()).with_default("0").with_help(
      "Watermark \u2014 emit only records with seq > this value"));
  add_identity_and_node(tail);
  return group_of("failures", "Temporary-supervisor failure stream (--local)", std::move(tail));
}

grammar::Command peer_definition() {
  grammar::Command ls = read_command("ls", "LsArgs", "List peers known to the local snapshot");
  add_identity_and_node(ls);
  return group_of("peer", "Temporary-supervisor peer listing (--local)", std::move(ls));
}

grammar::Command daemon_definition() {
  grammar::Command ls = read_command("ls", "LsArgs", "List daemons known to the local snapshot");
  add_identity_and_node(ls);
  return group_of("daemon", "Temporary-supervisor daemon listing (--local)", std::move(ls));
}

namespace {

// Fills the three fields the argument structs have in common, for any struct with scope, identity
// and node. If reading fails, the error returns before anything is assigned and the struct keeps
// its defaults.
template <class Args>
Status<grammar::ReadError> read_scope_identity_node(grammar::ArgMatches& m, Args& a) {
  ZEV_TRY_ASSIGN(LocalReadFields f, local_read_fields_from_matches(m));
  a.scope = f.scope;
  a.identity = std::move(f.identity);
  a.node = f.node;
  return {};
}

}  // namespace

// take_choice yields the subcommand's name and its own matches, and the options are read from
// those, not from the group's. Both names refer into chosen, so chosen must stay in scope while
// they are used.
Result<AuditCommand, grammar::ReadError> audit_command_from_matches(grammar::ArgMatches& m) {
  ZEV_TRY_ASSIGN(auto chosen, grammar::take_choice(m));
  auto& [name, sub] = chosen;
  if (name == "recent") {
    AuditRecentArgs a;
    ZEV_TRY(read_scope_identity_node(sub, a));
    ZEV_TRY_ASSIGN(a.limit, grammar::read_required<uint64_t>(sub, "limit"));
    a.by_operator = grammar::read_optional<uint64_t>(sub, "by_operator");
    a.start_ms = grammar::read_optional<uint64_t>(sub, "start_ms");
    a.end_ms = grammar::read_optional<uint64_t>(sub, "end_ms");
    ZEV_TRY_ASSIGN(a.force_only, grammar::read_flag(sub, "force_only"));
    a.since = grammar::read_optional<uint64_t>(sub, "since");
    return AuditCommand(std::move(a));
  }
  if (name == "stream") {
    AuditStreamArgs a;
    ZEV_TRY(read_scope_identity_node(sub, a));
    a.by_operator = grammar::read_optional<uint64_t>(sub, "by_operator");
    ZEV_TRY_ASSIGN(a.force_only, grammar::read_flag(sub, "force_only"));
    a.since = grammar::read_optional<uint64_t>(sub, "since");
    return AuditCommand(std::move(a));
  }
  // Reached for a name the branches above do not handle, so a new subcommand in audit_definition
  // also needs a branch here.
  return err(grammar::unrecognized_subcommand(name));
}

Result<LogCommand, grammar::ReadError> log_command_from_matches(grammar::ArgMatches& m) {
  ZEV_TRY_ASSIGN(auto chosen, grammar::take_choice(m));
  auto& [name, sub] = chosen;
  if (name != "tail") return err(grammar::unrecognized_subcommand(name));
  LogTailArgs a;
  ZEV_TRY(read_scope_identity_node(sub, a));
  ZEV_TRY_ASSIGN(a.follow, grammar::read_flag(sub, "follow"));
  a.min_level = grammar::read_optional<std::string>(sub, "min_level");
  a.daemon = grammar::read_optional<uint64_t>(sub, "daemon");
  a.node_filter = grammar::read_optional<uint64_t>(sub, "node_filter");
  a.since = grammar::read_optional<uint64_t>(sub, "since");
  return LogCommand(std::move(a));
}

Result<FailuresCommand, grammar::ReadError> failures_command_from_matches(grammar::ArgMatches& m) {
  ZEV_TRY_ASSIGN(auto chosen, grammar::take_choice(m));
  auto& [name, sub] = chosen;
  if (name != "tail") return err(grammar::unrecognized_subcommand(name));
  FailuresTailArgs a;
  ZEV_TRY(read_scope_identity_node(sub, a));
  ZEV_TRY_ASSIGN(a.since_seq, grammar::read_required<uint64_t>(sub, "since_seq"));
  return FailuresCommand(std::move(a));
}

Result<PeerCommand, grammar::ReadError> peer_command_from_matches(grammar::ArgMatches& m) {
  ZEV_TRY_ASSIGN(auto chosen, grammar::take_choice(m));
  auto& [name, sub] = chosen;
  if (name != "ls") return err(grammar::unrecognized_subcommand(name));
  PeerLsArgs a;
  ZEV_TRY(read_scope_identity_node(sub, a));
  return PeerCommand(std::move(a));
}

Result<DaemonCommand, grammar::ReadError> daemon_command_from_matches(grammar::ArgMatches& m) {
  ZEV_TRY_ASSIGN(auto chosen, grammar::take_choice(m));
  auto& [name, sub] = chosen;
  if (name != "ls") return err(grammar::unrecognized_subcommand(name));
  DaemonLsArgs a;
  ZEV_TRY(read_scope_identity_node(sub, a));
  return DaemonCommand(std::move(a));
}

std::string_view audit_subcommand_name(const AuditCommand& c) {
  return std::holds_alternative<AuditRecentArgs>(c) ? "recent" : "stream";
}

// Lowercases the ASCII letters by hand, so the result does not depend on the locale, then compares
// whole words: WARNING becomes warning and gives Warn. Unknown text is a usage error that quotes
// the lowered form, so Loud is shown as loud.
Result<LogLevel, CliError> parse_min_level(std::string_view text) {
  std::string lowered(text);
  for (char& ch : lowered) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  if (lowered == "trace") return LogLevel::Trace;
  if (lowered == "debug") return LogLevel::Debug;
  if (lowered == "info") return LogLevel::Info;
  if (lowered == "warn" || lowered == "warning") return LogLevel::Warn;
  if (lowered == "error") return LogLevel::Error;
  return err(cli_error("log level must be one of trace|debug|info|warn|error; got " + lowered, kExitUsage));
}

// Takes one poll of the audit tail, reverses it so the newest entry leads, and only then cuts it
// to the limit. Cutting first would keep the oldest rows: with entries 1 to 5 and a limit of 2 the
// result is 5, 4, where the other order would give 2, 1. A limit of 0 gives an empty list, and a
// limit above the count leaves the rows as they are.
std::vector<AdminAuditEntry> select_recent_audit(const VeskClient& client, const AuditRecentArgs& a) {
  AuditTailFilter filter{a.by_operator, std::nullopt, std::nullopt, a.force_only};
  if (a.start_ms && a.end_ms) {
    filter.since_ms = a.start_ms;
    filter.until_ms = a.end_ms;
  }
  std::vector<AdminAuditEntry> rows = client.tail_audit(a.since, filter).poll();
  std::reverse(rows.begin(), rows.end());
  if (rows.size() > a.limit) rows.resize(a.limit);
  return rows;
}

// The argument copy, sinks and context stay in this frame while the callbacks hold them by
// reference; that works because each gate call is awaited here before returning.
asio::awaitable<Status<CliError>> audit_command(AuditCommand cmd, SupervisorReadContext ctx) {
  Sinks sinks(ctx.out, ctx.notices);
  if (auto* recent = std::get_if<AuditRecentArgs>(&cmd)) {
    const AuditRecentArgs a = *recent;
    auto request = gate_request("audit recent", a.scope, a.identity, a.node, ctx);
    auto done = through_gate(std::move(request), sinks, [&](CliContext& context) -> asio::awaitable<Status<CliError>> {
      const std::vector<AdminAuditEntry> rows = select_recent_audit(*context.vesk, a);
      co_return print_result(list_of(rows, admin_audit_entry_record), ctx.format, "write audit", *sinks.out);
    });
    co_return co_await std::move(done);
  }
  const AuditStreamArgs a = std::get<AuditStreamArgs>(cmd);
  // Taken over before the gate, so an early signal is not lost.
  InterruptWatcher interrupts(Runtime::current()->executor());
  auto request = gate_request("audit stream", a.scope, a.identity, a.node, ctx);
  auto done = through_gate(std::move(request), sinks, [&](CliContext& context) -> asio::awaitable<Status<CliError>> {
    AuditTailFilter filter{a.by_operator, std::nullopt, std::nullopt, a.force_only};
    // The stream format is settled once, before the first row, so the rows share one format. The
    // one-shot branch passes ctx.format unresolved to print_result.
    auto following = follow_rows(context.vesk->tail_audit(a.since, filter), admin_audit_entry_record,
                                 resolve_output_format_stream(ctx.format), *sinks.out, interrupts,
                                 "write audit row: ", "audit stream cancelled by Ctrl-C");
    co_return co_await std::move(following);
  });
  co_return co_await std::move(done);
}

// Checks the level before making the sinks, the watcher or the gate request, so a mistyped level
// ends the command without going through the gate. With no level given, the filter stays at Trace,
// the least severe.
asio::awaitable<Status<CliError>> log_command(LogCommand cmd, SupervisorReadContext ctx) {
  const LogTailArgs a = std::get<LogTailArgs>(cmd);
  LogTailFilter filter{a.daemon, a.node_filter, LogLevel::Trace};
  if (a.min_level) {
    auto level = parse_min_level(*a.min_level);
    if (!level.ok()) co_return err(std::move(level).error());
    filter.min_level = *level;
  }
  Sinks sinks(ctx.out, ctx.notices);
  InterruptWatcher interrupts(Runtime::current()->executor());
  auto request = gate_request("log tail", a.scope, a.identity, a.node, ctx);
  auto done = through_gate(std::move(request), sinks, [&](CliContext& context) -> asio::awaitable<Status<CliError>> {
    auto following = follow_rows(context.vesk->tail_logs(a.since, filter), log_ring_entry_record,
                                 resolve_output_format_stream(ctx.format), *sinks.out, interrupts,
                                 "write log row: ", "log tail cancelled by Ctrl-C");
    co_return co_await std::move(following);
  });
  co_return co_await std::move(done);
}

// Follows like log_command but has no filter to build: the watermark is the single thing that
// narrows the stream.
asio::awaitable<Status<CliError>> failures_command(FailuresCommand cmd, SupervisorReadContext ctx) {
  const FailuresTailArgs a = std::get<FailuresTailArgs>(cmd);
  Sinks sinks(ctx.out, ctx.notices);
  InterruptWatcher interrupts(Runtime::current()->executor());
  auto request = gate_request("failures tail", a.scope, a.identity, a.node, ctx);
  auto done = through_gate(std::move(request), sinks, [&](CliContext& context) -> asio::awaitable<Status<CliError>> {
    auto following = follow_rows(context.vesk->tail_failures(a.since_seq), failure_record_record,
                                 resolve_output_format_stream(ctx.format), *sinks.out, interrupts,
                                 "write failure row: ", "failures tail cancelled by Ctrl-C");
    co_return co_await std::move(following);
  });
  co_return co_await std::move(done);
}

asio::awaitable<Status<CliError>> peer_command(PeerCommand cmd, SupervisorReadContext ctx) {
  const PeerLsArgs a = std::get<PeerLsArgs>(cmd);
  Sinks sinks(ctx.out, ctx.notices);
  auto request = gate_request("peer ls", a.scope, a.identity, a.node, ctx);
  auto done = through_gate(std::move(request), sinks, [&](CliContext& context) -> asio::awaitable<Status<CliError>> {
    // The listing walks one snapshot held through a shared pointer to const, so its rows come from
    // the same object, which cannot be freed during the loop.
    const std::shared_ptr<const RedoZuSnapshot> snap = context.supervisor->snapshot();
    OutValue rows = OutValue::array();
    for (const auto& [node, peer] : snap->peers) rows.push(peer_ls_row(node, peer));
    co_return print_result(rows, ctx.format, "write peer ls", *sinks.out);
  });
  co_return co_await std::move(done);
}

// Works as peer_command does, on the daemons of the snapshot. With none present, the array is
// empty and is still printed.
asio::awaitable<Status<CliError>> daemon_command(DaemonCommand cmd, SupervisorReadContext ctx) {
  const DaemonLsArgs a = std::get<DaemonLsArgs>(cmd);
  Sinks sinks(ctx.out, ctx.notices);
  auto request = gate_request("daemon ls", a.scope, a.identity, a.node, ctx);
  auto done = through_gate(std::move(request), sinks, [&](CliContext& context) -> asio::awaitable<Status<CliError>> {
    const std::shared_ptr<const RedoZuSnapshot> snap = context.supervisor->snapshot();
    OutValue rows = OutValue::array();
    for (const auto& [id, daemon] : snap->daemons) rows.push(daemon_ls_row(id, daemon));
    co_return print_result(rows, ctx.format, "write daemon ls", *sinks.out);
  });
  co_return co_await std::move(done);
}

}  // namespace zev
