/*
 * Declares, parses and runs the three subnet views, and turns a node's subnet state into the
 * records they print. The arguments go to the local gate, which fails, prints a scope report, or
 * yields a context; only with a context is a record built and printed. The command hands
 * subnet_view_record no source, so it prints the empty forms. The row-building code serves a
 * caller that has subnet state to pass.
 */
#include "cli/commands/subnet_view.h"

#include <unistd.h>

#include <map>
#include <memory>
#include <set>

#include "cli/authority_status.h"
#include "cli/grammar/value_parsers.h"
#include "cli/local_gate.h"
#include "cli/local_scope.h"
#include "cli/output/printer.h"
#include "core/subnet/peer_assignment.h"
#include "core/subnet/subnet_state.h"
#include "platform/panic.h"

namespace zev {

namespace {

// The three views get the same options under the same ids, which lets subnet_view_from_matches
// read back whichever one was chosen with a single body.
grammar::Command view_with(const char* name, const char* group, const char* about) {
  grammar::Command c(name);
  add_inspectable_local_scope(c);
  c.with_about(about);
  c.group(grammar::Group{group, {}});
  c.arg(grammar::Arg::option("identity").path_value(grammar::ValueHint::FilePath).with_value_name("IDENTITY"));
  // The default gives the option a value even when it is left out, so read_required can fetch it
  // later without an absent case.
  c.arg(grammar::Arg::option("node").with_parser(grammar::u64_value()).with_value_name("NODE").with_default("1"));
  return c;
}

}  // namespace

grammar::Command subnet_view_definition(SubnetView view) {
  switch (view) {
    case SubnetView::Show:
      return view_with("show", "ShowArgs", "Show this node's `SubnetId` and the policy that derived it");
    case SubnetView::Ls:
      return view_with("ls", "LsArgs", "List every subnet known to this node, with the member `node_id` set per subnet");
    case SubnetView::Tree:
      return view_with("tree", "TreeArgs", "Render the subnet hierarchy as an indented tree");
  }
  bug("subnet view");
}

Result<SubnetViewArgs, grammar::ReadError> subnet_view_from_matches(SubnetView view, grammar::ArgMatches& m) {
  SubnetViewArgs a;
  a.view = view;
  ZEV_TRY_ASSIGN(InspectableLocalScope scope, inspectable_local_scope_from_matches(m));
  a.local = scope.local;
  a.inspect_target = scope.inspect_target;
  a.identity = grammar::read_optional<std::string>(m, "identity");
  ZEV_TRY_ASSIGN(a.node, grammar::read_required<uint64_t>(m, "node"));
  return a;
}

std::string_view subnet_view_name(SubnetView view) {
  switch (view) {
    case SubnetView::Show:
      return "show";
    case SubnetView::Ls:
      return "ls";
    case SubnetView::Tree:
      return "tree";
  }
  return "show";
}

namespace {

// Keeps the same three keys with or without a source. With none, the subnet and depth are empty
// values and the count is 0.
OutValue show_record(const SubnetViewSource* source) {
  OutValue r = OutValue::object();
  if (source == nullptr) {
    r.set("local_subnet", OutValue());
    r.set("depth", OutValue());
    r.set("known_peer_count", OutValue(uint64_t{0}));
    return r;
  }
  r.set("local_subnet", OutValue(source->local.to_string()));
  r.set("depth", OutValue(uint64_t{source->local.levels()}));
  r.set("known_peer_count",
        OutValue(static_cast<uint64_t>(subnet_members_snapshot(source->state->peer_subnets).size())));
  return r;
}

// Emits one row for each row of build_subnet_tree, in its order. The count comes from the same
// node list as the members, so the two agree.
OutValue ls_record(const SubnetViewSource* source, NodeId node) {
  OutValue rows = OutValue::array();
  if (source == nullptr) return rows;
  for (const SubnetTreeRow& row : build_subnet_tree(source->state, source->local, node)) {
    OutValue members = OutValue::array();
    for (NodeId id : row.nodes) members.push(OutValue(id));
    OutValue e = OutValue::object();
    e.set("subnet", OutValue(row.subnet.to_string()));
    e.set("depth", OutValue(uint64_t{row.subnet.levels()}));
    e.set("member_count", OutValue(static_cast<uint64_t>(row.nodes.size())));
    e.set("members", std::move(members));
    rows.push(std::move(e));
  }
  return rows;
}

// Gathers the local subnet and the peers' subnets, then adds their ancestors, so no level is
// missing between a known subnet and global. The sets drop duplicates and give the ascending
// output order.
OutValue tree_record(const SubnetViewSource* source) {
  OutValue rows = OutValue::array();
  if (source == nullptr) return rows;
  std::set<uint32_t> known{source->local.value};
  for (const auto& [peer, subnet] : subnet_members_snapshot(source->state->peer_subnets)) known.insert(subnet.value);
  std::set<uint32_t> with_ancestors;
  // Each walk climbs until it meets an id already inserted, whose ancestors are then present too.
  // If A and B share parent P directly below global, the first walk adds A, P and 0; the second
  // adds B, finds P and stops.
  for (uint32_t id : known) {
    SubnetId at{id};
    // Up to and including global, whose parent is itself.
    while (with_ancestors.insert(at.value).second && at.value != 0) at = at.parent();
  }
  for (uint32_t id : with_ancestors) {
    const SubnetId at{id};
    OutValue e = OutValue::object();
    e.set("subnet", OutValue(at.to_string()));
    e.set("depth", OutValue(uint64_t{at.levels()}));
    e.set("parent", id == 0 ? OutValue() : OutValue(at.parent().to_string()));
    e.set("is_local", OutValue(at == source->local));
    rows.push(std::move(e));
  }
  return rows;
}

}  // namespace

OutValue subnet_view_record(SubnetView view, const SubnetViewSource* source, NodeId node) {
  switch (view) {
    case SubnetView::Show:
      return show_record(source);
    case SubnetView::Ls:
      return ls_record(source, node);
    case SubnetView::Tree:
      return tree_record(source);
  }
  bug("subnet view");
}

// Takes its arguments by value because the coroutine suspends at the gate and its frame must own
// what it uses afterwards. The owned sinks sit in the same frame, so the references to them stay
// valid.
asio::awaitable<Status<CliError>> subnet_view_command(SubnetViewArgs args, SubnetViewContext ctx) {
  std::unique_ptr<OutputSink> owned_out;
  std::unique_ptr<OutputSink> owned_notices;
  OutputSink& out = sink_or_fd(ctx.out, owned_out, STDOUT_FILENO);
  OutputSink& notices = sink_or_fd(ctx.notices, owned_notices, STDERR_FILENO);
  const std::string name = "subnet " + std::string(subnet_view_name(args.view));

  LocalGateRequest request;
  request.label = name;
  request.local = args.local;
  request.inspect_target = args.inspect_target;
  request.profile_name = ctx.profile;
  request.config = ctx.config;
  request.identity = args.identity;
  request.node = args.node;
  request.require_identity = false;
  request.format = ctx.format;
  auto gating = open_local_gate(std::move(request), out, notices);
  Result<std::optional<CliContext>, CliError> gate = co_await std::move(gating);
  if (!gate.ok()) co_return err(std::move(gate).error());
  if (!gate->has_value()) co_return Status<CliError>{};  // the scope report was printed
  CliContext& context = **gate;

  // The temporary node is the supervisor's alone: a profile configures no
  // subnet for it, so it holds no subnet state.
  const OutValue record = subnet_view_record(args.view, nullptr, context.node);
  // Comes before printing, so a failed write returns with the release already done. The record was
  // built above, while the context was still held.
  co_await context.release();
  co_return print_result(record, ctx.format, "write " + name, out);
}

}  // namespace zev
