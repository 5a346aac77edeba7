/*
 * Reads a subnet gateway's counters and export table, and validates but refuses export requests.
 * Read commands build a request and run behind the local gate, which hands a context to a
 * callback; the callback finds the gateway, copies its state into plain structs, and turns those
 * into output records. A missing gateway is a normal result, not an error. Export never reaches
 * the gate: its arguments are checked and it ends in an error either way.
 */
#include "cli/commands/gateway.h"

#include <utility>

#include "cli/authority_parsers.h"
#include "cli/cli_context.h"
#include "cli/local_gate.h"
#include "cli/output/printer.h"
#include "core/identity/subnet_text.h"
#include "core/subnet/subnet_gateway.h"
#include "core/subnet/subnet_state.h"
#include "core/zori/node.h"

namespace zev {

using grammar::Arg;

namespace {

constexpr const char* kExportRefusal =
    "zev-edev gateway export is read-validation-only today: arguments parse but the substrate mutate path requires "
    "a write-capable mesh handle that the CLI's read-only VeskClient doesn't own. Set the export rule via the "
    "operator daemon's config or the substrate's `SubnetGateway::export_channel` API directly until the "
    "write-attach surface lands.";

// Both reads take the same arguments and differ only in name, group and help text, which lets one
// reader function parse either of them.
grammar::Command read_definition(const char* name, const char* group, const char* about) {
  grammar::Command c = inspectable_read_command(name, group, about);
  add_identity_and_node(c);
  return c;
}

grammar::Command export_definition() {
  grammar::Command c("export");
  c.group(grammar::Group{"ExportArgs", {"channel", "targets", "identity", "node"}});
  c.arg(Arg::positional_arg("channel")
            .with_value_name("CHANNEL")
            .with_required()
            .with_help("Channel name (preferred; digit-only names are names) OR the full canonical hash exactly as "
                       "`exports` renders it: lowercase `0x` + 16 lowercase hex digits. Other hex-looking forms are "
                       "refused"));
  // Being positional and unbounded, this takes every value after the channel, so it has to be
  // declared after it.
  c.arg(Arg::positional_arg("targets")
            .with_value_name("TARGETS")
            .with_required()
            .num_args(1, grammar::kUnbounded)
            .with_help("Target subnets to export to. At least one required. Format: "
                       "`region.fleet.unit[.subsystem]` (e.g. `3.7.2`) or `global`"));
  add_identity_and_node(c);
  c.with_about(
      "\\[preview\\] Add an explicit export rule for a channel. Today this validates flags then errors \u2014 the "
      "mutate path needs a write-capable mesh handle that the read-only CLI doesn't own");
  return c;
}

// Turns ids into text while keeping their order, so rendered lists follow the order the gateway
// returned.
std::vector<std::string> subnet_texts(const std::vector<SubnetId>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (SubnetId id : ids) out.push_back(id.to_string());
  return out;
}

OutValue string_list(const std::vector<std::string>& items) {
  OutValue v = OutValue::array();
  for (const std::string& s : items) v.push(s);
  return v;
}

}  // namespace

grammar::Command gateway_definition() {
  grammar::Command c("gateway");
  c.with_about("Temporary gateway reads (--local); export is unsupported");
  c.subcommand(read_definition("stats", "StatsArgs", "Aggregate gateway counters + local subnet + peer-subnet list"));
  c.subcommand(read_definition("exports", "ExportsArgs", "Enumerate the gateway's export table"));
  c.subcommand(export_definition());
  c.with_subcommand_required().with_arg_required_else_help();
  return c;
}

// `stats` and `exports` share their field reader and differ only in the type they are wrapped in;
// that type later selects the report.
Result<GatewayCommand, grammar::ReadError> gateway_command_from_matches(grammar::ArgMatches& m) {
  ZEV_TRY_ASSIGN(auto chosen, grammar::take_choice(m));
  auto& [name, sub] = chosen;
  if (name == "stats" || name == "exports") {
    ZEV_TRY_ASSIGN(LocalReadFields f, local_read_fields_from_matches(sub));
    if (name == "stats") return GatewayCommand(StatsArgs{f.scope, std::move(f.identity), f.node});
    return GatewayCommand(ExportsArgs{f.scope, std::move(f.identity), f.node});
  }
  // Export is parsed in full, including the required node, although it cannot be carried out;
  // malformed arguments therefore fail here as they would for a working command.
  if (name == "export") {
    ExportArgs a;
    ZEV_TRY_ASSIGN(a.channel, grammar::read_required<std::string>(sub, "channel"));
    a.targets = grammar::read_list<std::string>(sub, "targets");
    a.identity = grammar::read_optional<std::string>(sub, "identity");
    ZEV_TRY_ASSIGN(a.node, grammar::read_required<uint64_t>(sub, "node"));
    return GatewayCommand(std::move(a));
  }
  return err(grammar::unrecognized_subcommand(name));
}

std::string_view gateway_subcommand_name(const GatewayCommand& c) {
  if (std::holds_alternative<StatsArgs>(c)) return "stats";
  if (std::holds_alternative<ExportsArgs>(c)) return "exports";
  // Anything that is not one of the two reads is named `export`, so a new alternative needs its
  // own test above.
  return "export";
}

// Takes a snapshot for display. The counters, the peer list and the rule count are read one after
// another, so traffic in between can make them differ slightly in time. The pointer may be null;
// the caller must keep the gateway alive during the call.
GatewayStats gateway_stats(const SubnetGateway* gateway) {
  GatewayStats s;
  // Returns the struct as it was initialised, which leaves `local_subnet` unset and lets the
  // record show it as empty.
  if (gateway == nullptr) return s;
  s.gateway_installed = true;
  s.local_subnet = gateway->local_subnet().to_string();
  // Relaxed loads suffice because each counter is shown on its own and orders no other memory
  // access.
  s.forwarded = gateway->forwarded.load(std::memory_order_relaxed);
  s.dropped = gateway->dropped.load(std::memory_order_relaxed);
  // Copied under the gateway's reader lock, rendered after it is released.
  const std::vector<SubnetId> peers = gateway->peer_subnets();
  // Counted from the copied list and not asked of the gateway again, so the count always equals
  // the number of peers printed.
  s.peer_subnet_count = peers.size();
  s.peer_subnets = subnet_texts(peers);
  s.export_rules = gateway->export_count();
  return s;
}

// With no gateway the result is an empty table, the same as for a gateway without rules; `stats`
// is the command that tells the two apart.
std::vector<GatewayExportRow> gateway_export_rows(const SubnetGateway* gateway) {
  std::vector<GatewayExportRow> rows;
  if (gateway == nullptr) return rows;
  for (const GatewayExportRule& rule : gateway->exports()) {
    // The count and the texts come from the same rule, so a rule with two targets gives
    // `target_count` 2 and two entries.
    rows.push_back(GatewayExportRow{rule.channel.to_string(), rule.targets.size(), subnet_texts(rule.targets)});
  }
  return rows;
}

OutValue gateway_stats_record(const GatewayStats& s) {
  OutValue r = OutValue::object();
  r.set("gateway_installed", s.gateway_installed);
  // The key is always present and holds an empty value when there is no local subnet, so the
  // record keeps one shape.
  r.set("local_subnet", s.local_subnet ? OutValue(*s.local_subnet) : OutValue());
  r.set("forwarded", s.forwarded);
  r.set("dropped", s.dropped);
  r.set("peer_subnet_count", s.peer_subnet_count);
  r.set("peer_subnets", string_list(s.peer_subnets));
  r.set("export_rules", s.export_rules);
  return r;
}

// The result is a bare array with one object per rule, and an empty array when there are none.
OutValue gateway_export_rows_record(const std::vector<GatewayExportRow>& rows) {
  OutValue list = OutValue::array();
  for (const GatewayExportRow& row : rows) {
    OutValue r = OutValue::object();
    r.set("channel_hash", row.channel_hash);
    r.set("target_count", row.target_count);
    r.set("targets", string_list(row.targets));
    list.push(std::move(r));
  }
  return list;
}

// Returns shared ownership, so the gateway stays alive while a report is built from it. Null means
// there is no zori object or no node in it, or that the node's subnet state gave no gateway.
std::shared_ptr<SubnetGateway> context_gateway(const CliContext& context) {
  if (!context.zori || !context.zori->node()) return nullptr;
  return context.zori->node()->subnet_state()->gateway();
}

// Always returns an error. The channel is checked first, then the targets in order, and the first
// bad one is reported; with channel and targets all valid, the refusal text is the result. Both
// target errors and the refusal use the usage exit code.
CliError check_gateway_export(const ExportArgs& a) {
  // The hash itself is not used: the rule cannot be installed from here.
  Result<ChannelHash, CliError> channel = parse_channel_ref(a.channel);
  if (!channel.ok()) return std::move(channel).error();
  for (const std::string& target : a.targets) {
    Result<SubnetId, std::string> subnet = parse_subnet_text(target);
    if (!subnet.ok()) return cli_error("subnet `" + target + "`: " + subnet.error(), kExitUsage);
  }
  return cli_error(kExportRefusal, kExitUsage);
}

asio::awaitable<Status<CliError>> gateway_command(GatewayCommand cmd, SupervisorReadContext ctx) {
  // Handled before the sinks and the gate are set up, so a refused export needs no local context.
  if (const auto* e = std::get_if<ExportArgs>(&cmd)) co_return err(check_gateway_export(*e));
  GateSinks sinks(ctx.out, ctx.notices);
  // `cmd` and `ctx` are taken by value and live in the coroutine frame, so they remain valid
  // across the suspension below.
  if (const auto* s = std::get_if<StatsArgs>(&cmd)) {
    const StatsArgs a = *s;
    auto request = local_read_request("gateway stats", a.local_scope, a.identity, a.node, ctx.profile, ctx.config,
                                      ctx.format);
    auto done = run_behind_local_gate(std::move(request), sinks,
                                      [&](CliContext& context) -> asio::awaitable<Status<CliError>> {
                                        // Held as a named shared pointer because the next line
                                        // passes only the raw pointer.
                                        const std::shared_ptr<SubnetGateway> gateway = context_gateway(context);
                                        const OutValue record = gateway_stats_record(gateway_stats(gateway.get()));
                                        co_return print_result(record, ctx.format, "write gateway stats", *sinks.out);
                                      });
    // The callback captures locals by reference, so the operation has to be awaited here, while
    // this frame and its `sinks` still exist.
    co_return co_await std::move(done);
  }
  // Only `exports` is left at this point; another alternative would make `std::get` throw.
  const ExportsArgs a = std::get<ExportsArgs>(cmd);
  auto request = local_read_request("gateway exports", a.local_scope, a.identity, a.node, ctx.profile, ctx.config,
                                    ctx.format);
  auto done = run_behind_local_gate(std::move(request), sinks,
                                    [&](CliContext& context) -> asio::awaitable<Status<CliError>> {
                                      const std::shared_ptr<SubnetGateway> gateway = context_gateway(context);
                                      // The rows are fully copied out of the gateway before
                                      // printing begins.
                                      const OutValue rows = gateway_export_rows_record(gateway_export_rows(gateway.get()));
                                      co_return print_result(rows, ctx.format, "write gateway exports", *sinks.out);
                                    });
  co_return co_await std::move(done);
}

}  // namespace zev
