/*
 * Defines, parses and runs the `aggregator` subcommands: reading the state of a temporary local
 * supervisor, or calling a remote daemon's aggregator over RPC. A parsed command is a variant, and
 * aggregator_command() hands each alternative to its own body together with one shared set of
 * output sinks. The remote bodies follow one path: resolve a target from flags and profile, stop
 * there if only an inspection was asked for, attach a node, make one call, release the context,
 * then print. One optional deadline spans that path, and the RPC gets whatever the earlier steps
 * left of it. Every body that obtains a context releases it before it looks at the call's result,
 * so failures shut down in order as well.
 */
#include "cli/commands/aggregator.h"

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "cli/cli_context.h"
#include "cli/deadline_await.h"
#include "cli/grammar/value_parsers.h"
#include "cli/local_gate.h"
#include "cli/output/printer.h"
#include "cli/parsers.h"
#include "cli/profile_load.h"
#include "cli/provenance.h"
#include "cli/scope.h"
#include "core/aggregator/aggregator_registry.h"
#include "core/aggregator/aggregator_state.h"
#include "core/aggregator/query_client.h"
#include "core/aggregator/registry_client.h"
#include "core/capabilities/fold_registry.h"
#include "platform/hex_id.h"
#include "platform/utf8.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {

using grammar::Arg;

namespace {

// Used when no bind address is given: loopback only, with port 0 so that the system picks a free
// port.
constexpr std::string_view kAggregatorDefaultBind = "127.0.0.1:0";
constexpr const char* kNoMesh =
    "internal: remote-attach context returned no mesh \u2014 build_with_remote always populates it, this should be "
    "unreachable";
constexpr const char* kIgnoresProfileTarget = "zev-edev: --local explicitly ignores profile remote target defaults\n";

// A usage error, since the user can mend it with flags or profile fields. The label completes the
// command name: `query` gives "zev-edev aggregator query needs a remote daemon target".
CliError needs_remote_target(std::string_view label) {
  return cli_error("zev-edev aggregator " + std::string(label) +
                       " needs a remote daemon target: pass --node-addr <IP:PORT> --node-pubkey <HEX> --node-id <N> "
                       "--psk-from file:<PATH> (each can be defaulted in the profile as `node_addr` / `node_pubkey` / "
                       "`node_id` / `psk_hex`).",
                   kExitUsage);
}

void add_identity_and_node(grammar::Command& c) {
  c.arg(Arg::option("identity").path_value(grammar::ValueHint::FilePath).with_value_name("IDENTITY"));
  // The default means that reading `node` back as a required value succeeds when the flag is not
  // given.
  c.arg(Arg::option("node").with_value_name("NODE").with_parser(grammar::u64_value()).with_default("1"));
}

grammar::Command inspect_aggregator_definition() {
  grammar::Command c("inspect");
  c.group(grammar::Group{"InspectArgs", {}});
  // Here the inspection flag belongs to the local scope; the remote-capable subcommands get theirs
  // from the attach arguments. aggregator_inspects_target() looks in both places for that reason.
  add_inspectable_local_scope(c);
  add_identity_and_node(c);
  c.with_about(
      "Show the local aggregator's state (source subnet, fold kinds, generation, summary cadence, recent "
      "summaries)");
  return c;
}

grammar::Command query_aggregator_definition() {
  grammar::Command c("query");
  c.group(grammar::Group{"QueryArgs", {}});
  // Target and kind get no parser here. They stay text until run_query(), which quotes the
  // rejected text in its own usage error.
  c.arg(Arg::positional_arg("target").with_value_name("TARGET").with_required().with_help(
      "Target aggregator's `node_id` \u2014 accept decimal or `0x`-prefixed hex"));
  c.arg(Arg::option("kind").with_value_name("KIND").with_required().with_help(
      "`FoldKind::KIND_ID` to query. Decimal or `0x`-prefixed hex"));
  c.arg(Arg::flag("fresh").with_help(
      "When set, force the aggregator to summarize-now (skips its cached buffer). Default: latest-summary path "
      "that hits the daemon's in-memory buffer"));
  add_identity_and_node(c);
  add_remote_attach_args(c);
  c.with_about(
      "Issue a `fold.query` RPC against a remote aggregator. Requires `--node-addr` + `--node-pubkey` + "
      "`--node-id` + `--psk-from` or `--psk-hex` (or the matching profile fields). Output is the buffered "
      "`SummaryAnnouncement` list from the target aggregator; pass `--fresh` to force a `SummarizeNow` tick instead "
      "of the latest cached buffer");
  return c;
}

grammar::Command ls_aggregator_definition() {
  grammar::Command c("ls");
  c.group(grammar::Group{"LsArgs", {}});
  // `ls` accepts the local flag and the remote flags side by side; run_ls() turns down the
  // combinations that contradict each other.
  add_local_scope(c);
  add_identity_and_node(c);
  c.arg(Arg::flag("remote").with_help(
      "Require remote registry RPC. A complete target from flags or profile already selects remote execution, "
      "without this flag"));
  add_remote_attach_args(c);
  c.with_about(
      "List aggregator groups registered on the local node's `AggregatorRegistry`. Output includes per-replica "
      "health + generation. Empty when no registry is installed");
  return c;
}

// Shared by `spawn` and `scale`, which differ only in name, group and help texts. The argument ids
// are therefore the same, and one branch of the parser reads both.
grammar::Command group_definition(const char* name, const char* group, const char* name_help,
                                  const char* template_help, const char* count_help, const char* about) {
  grammar::Command c(name);
  c.group(grammar::Group{group, {}});
  c.arg(Arg::option("name").with_value_name("NAME").with_required().with_help(name_help));
  c.arg(Arg::option("template").with_value_name("TEMPLATE").with_required().with_help(template_help));
  c.arg(Arg::option("replica_count")
            .with_value_name("REPLICA_COUNT")
            .with_parser(grammar::u8_value())
            .with_required()
            .with_help(count_help));
  add_identity_and_node(c);
  add_remote_attach_args(c);
  c.with_about(about);
  return c;
}

// --- reports ---

OutValue kinds_record(const std::vector<uint16_t>& kinds) {
  // Starts as an array, so no kinds prints as an empty list and not as null.
  OutValue a = OutValue::array();
  for (uint16_t k : kinds) a.push(fold_kind_text(k));
  return a;
}

OutValue replicas_record(const std::vector<RegistryReplicaSummary>& replicas) {
  OutValue a = OutValue::array();
  for (const RegistryReplicaSummary& r : replicas) a.push(replica_record(r));
  return a;
}

uint64_t healthy_count(const std::vector<RegistryReplicaSummary>& replicas) {
  uint64_t n = 0;
  // Counts from the same replica list that is printed, so the number always agrees with the rows:
  // three replicas with one unhealthy give 2.
  for (const RegistryReplicaSummary& r : replicas) n += r.healthy ? 1 : 0;
  return n;
}

OutValue summaries_record(const std::vector<SummaryAnnouncement>& summaries) {
  OutValue a = OutValue::array();
  for (const SummaryAnnouncement& s : summaries) a.push(summary_row_record(s));
  return a;
}

// The local row has no source subnet or fold kinds; remote_group_row_record() adds those two.
// Scripts that read both forms of `ls` can rely on the fields set here.
OutValue local_group_row_record(const RegistryGroupSummary& g) {
  OutValue o = OutValue::object();
  o.set("name", g.name);
  o.set("group_seed_fingerprint", g.group_seed_fingerprint.to_string());
  o.set("replicas", replicas_record(g.replicas));
  o.set("healthy_count", healthy_count(g.replicas));
  o.set("replica_count", static_cast<uint64_t>(g.replicas.size()));
  return o;
}

OutValue inspect_record(const AggregatorState* state) {
  OutValue o = OutValue::object();
  o.set("aggregator_installed", state != nullptr);
  // With no aggregator the record keeps the same seven keys with empty values, so a reader needs
  // to test only `aggregator_installed`. A key added to one branch belongs in the other too.
  if (state == nullptr) {
    o.set("source_subnet", OutValue());
    o.set("fold_kinds", OutValue::array());
    o.set("summary_interval_secs", 0.0);
    o.set("generation", uint64_t{0});
    o.set("summary_count", uint64_t{0});
    o.set("summaries", OutValue::array());
    return o;
  }
  // Read once, so that `summary_count` and `summaries` describe the same list even if the
  // aggregator produces another summary meanwhile.
  const std::vector<SummaryAnnouncement> recent = state->recent();
  const auto interval = std::chrono::duration_cast<std::chrono::nanoseconds>(state->summary_interval()).count();
  o.set("source_subnet", state->source_subnet().to_string());
  o.set("fold_kinds", kinds_record(state->fold_kinds()));
  // Whole seconds and the remainder are converted apart, which keeps the whole part exact for long
  // intervals: 1,500,000,000 ns becomes 1 + 0.5 = 1.5.
  o.set("summary_interval_secs",
        static_cast<double>(interval / 1'000'000'000) + static_cast<double>(interval % 1'000'000'000) / 1e9);
  o.set("generation", state->generation());
  o.set("summary_count", static_cast<uint64_t>(recent.size()));
  o.set("summaries", summaries_record(recent));
  return o;
}

// --- bodies ---

struct Sinks {
  // The owned pointers keep alive a sink made here for a standard descriptor; `out` and `notices`
  // point at that one or at the caller's. A Sinks object must outlive every body that was given a
  // reference to it.
  std::unique_ptr<OutputSink> owned_out;
  std::unique_ptr<OutputSink> owned_notices;
  OutputSink* out = nullptr;
  OutputSink* notices = nullptr;

  explicit Sinks(const AggregatorContext& ctx) {
    out = &sink_or_fd(ctx.out, owned_out, STDOUT_FILENO);
    notices = &sink_or_fd(ctx.notices, owned_notices, STDERR_FILENO);
  }
};

// The resolved remote target, or nothing after the inspection report.
struct RemotePlan {
  Profile profile;
  // Empty means the inspection report has been printed and there is nothing left to do; callers
  // take that as success.
  std::optional<RemoteAttachTarget> target;
};

// Loads the profile, resolves the target (`label` names the subcommand in
// the refusal) and prints the inspection report when asked.
asio::awaitable<Result<RemotePlan, CliError>> plan_remote(const AggregatorContext& ctx, std::string_view label,
                                                         const RemoteAttachArgs& attach,
                                                         const std::optional<std::string>& identity,
                                                         OutputSink& out) {
  // The deadline covers the profile load as well, so time spent here is gone for the attach and
  // the call. This form of with_deadline reports a timeout as a CliError, ready to return.
  auto loading = with_deadline<Profile>(ctx.deadline, load_profile_async(ctx.profile, ctx.config));
  Result<Profile, CliError> loaded = co_await std::move(loading);
  if (!loaded.ok()) co_return err(std::move(loaded).error());
  RemotePlan plan{std::move(loaded).value(), std::nullopt};
  // Three outcomes: an error when the arguments cannot be resolved, an empty optional when they
  // name no target, and otherwise the target. The middle one becomes a refusal just below.
  auto resolved = resolve_attach_args(plan.profile, attach, kAggregatorDefaultBind);
  if (!resolved.ok()) co_return err(std::move(resolved).error());
  if (!resolved.value()) co_return err(needs_remote_target(label));
  if (attach.inspect_target) {
    // The report reads the target through a pointer, so the target is moved into the plan only
    // after this branch.
    auto report = resolve_execution_scope(plan.profile, attach, "remote", identity, &*resolved.value());
    if (!report.ok()) co_return err(std::move(report).error());
    Status<CliError> printed = write_target_inspection(report.value(), ctx.format, out);
    if (!printed.ok()) co_return err(std::move(printed).error());
    co_return plan;
  }
  plan.target = std::move(*resolved.value());
  co_return plan;
}

// The remote-attach context with its node, or the failure (its node
// released).
asio::awaitable<Result<CliContext, CliError>> attach_remote(RemotePlan plan, std::optional<std::string> identity,
                                                         std::optional<Deadline> deadline) {
  // Copied out first, because the target is moved away on the next line and the timeout message
  // still needs the id.
  const NodeId daemon = plan.target->node_id;
  auto building = CliContext::build_remote(std::move(*plan.target), std::move(plan.profile), std::move(identity),
                                           /*require_identity=*/false);
  auto bounded = with_deadline(SystemClock::instance(), deadline, std::move(building));
  // The outer result tells whether the attach finished in time, the inner one whether it worked.
  // Only the outer failure is worded as a timeout; the inner error goes back unchanged.
  Result<Result<CliContext, CliError>, TimedOut> in_time = co_await std::move(bounded);
  if (!in_time.ok()) co_return err(timeout_exceeded_error("the attach to " + hex_u64(daemon)));
  Result<CliContext, CliError> built = std::move(in_time).value();
  if (!built.ok()) co_return err(std::move(built).error());
  // Callers use `context.zori->node()` without a test of their own, so both the member and the
  // node behind it are checked here. The context is released first on this path, since it may
  // still hold something to shut down.
  if (!built->zori || !built->zori->node()) {
    (void)co_await built->release();
    co_return err(cli_error(kNoMesh, kExitInvalidData));
  }
  co_return std::move(built).value();
}

asio::awaitable<Status<CliError>> run_inspect(AggregatorInspectArgs a, const AggregatorContext& ctx, Sinks& sinks) {
  LocalGateRequest request;
  request.label = "aggregator inspect";
  request.local = a.local_scope.local;
  request.inspect_target = a.local_scope.inspect_target;
  request.profile_name = ctx.profile;
  request.config = ctx.config;
  request.identity = a.identity;
  request.node = a.node;
  request.format = ctx.format;
  auto gating = open_local_gate(std::move(request), *sinks.out, *sinks.notices);
  Result<std::optional<CliContext>, CliError> gate = co_await std::move(gating);
  if (!gate.ok()) co_return err(std::move(gate).error());
  // The gate did its work by printing the scope report, so there is no context to use or release.
  if (!gate->has_value()) co_return Status<CliError>{};
  CliContext& context = **gate;
  // Built while the supervisor is still running, and null state is allowed: it yields the "not
  // installed" record. Printing needs only the finished record, so it can wait until after
  // release().
  const OutValue record = inspect_record(context.supervisor->aggregator_state().get());
  co_await context.release();
  co_return print_result(record, ctx.format, "write aggregator inspect", *sinks.out);
}

asio::awaitable<Status<CliError>> run_query(AggregatorQueryArgs a, const AggregatorContext& ctx, Sinks& sinks) {
  // Both texts are checked before the profile is read or a connection made, so a mistyped id fails
  // at once with the usage code.
  Result<uint64_t, std::string> target = parse_u64_dec_or_hex(a.target);
  if (!target.ok()) co_return err(cli_error("target `" + a.target + "`: " + target.error(), kExitUsage));
  Result<uint16_t, std::string> kind = parse_fold_kind(a.kind);
  if (!kind.ok()) co_return err(cli_error("kind `" + a.kind + "`: " + kind.error(), kExitUsage));
  auto planning = plan_remote(ctx, "query", a.attach, a.identity, *sinks.out);
  Result<RemotePlan, CliError> plan = co_await std::move(planning);
  if (!plan.ok()) co_return err(std::move(plan).error());
  if (!plan->target) co_return Status<CliError>{};
  auto attaching = attach_remote(std::move(plan).value(), a.identity, ctx.deadline);
  Result<CliContext, CliError> attached = co_await std::move(attaching);
  if (!attached.ok()) co_return err(std::move(attached).error());
  CliContext context = std::move(attached).value();

  const std::shared_ptr<ZoriNode> node = context.zori->node();
  // The budget is worked out here, after the attach, so the call gets only what is left: of a 10 s
  // deadline with 4 s already spent, 6 s remain.
  QueryClient client(node, node->clock(), kFoldQueryCacheTtl,
                     aggregator_call_budget(ctx.deadline, std::chrono::steady_clock::now()));
  // Named, not a temporary of the co_await expression (see platform/runtime.h).
  auto asking = a.fresh ? client.summarize_now(*target, *kind) : client.latest(*target, *kind);
  Result<std::vector<SummaryAnnouncement>, AggregatorClientError> got = co_await std::move(asking);
  co_await context.release();
  if (!got.ok()) {
    // The label records which of the two calls was made, because they fail for different reasons
    // on the daemon's side.
    co_return err(aggregator_call_failure(a.fresh ? "fold.query (summarize-now)" : "fold.query (latest)", got.error(),
                                          ctx.deadline));
  }
  OutValue o = OutValue::object();
  o.set("target_node_id", *target);
  o.set("fold_kind", fold_kind_text(*kind));
  o.set("fresh", a.fresh);
  o.set("summary_count", static_cast<uint64_t>(got->size()));
  o.set("summaries", summaries_record(*got));
  co_return print_result(o, ctx.format, "write aggregator query", *sinks.out);
}

asio::awaitable<Status<CliError>> run_ls_local(AggregatorLsArgs a, Profile profile, const AggregatorContext& ctx,
                                               Sinks& sinks) {
  // Returns before the notices and before a supervisor is started; an inspection only describes
  // what would run.
  if (a.attach.inspect_target) {
    co_return print_scope_report(profile, a.identity, a.node, ctx.format, false, *sinks.out);
  }
  // Diagnostics: a closed standard error does not stop the command.
  if (profile.node_addr || profile.node_pubkey || profile.node_id || profile.psk_hex) {
    (void)sinks.notices->write_all(kIgnoresProfileTarget);
  }
  (void)sinks.notices->write_all(kLocalNotice);
  // Gives the profile away, so the checks of its remote fields have to stay above this line.
  auto building = CliContext::build(std::move(profile), a.identity, a.node, /*require_identity=*/false);
  Result<CliContext, CliError> built = co_await std::move(building);
  if (!built.ok()) co_return err(std::move(built).error());
  CliContext context = std::move(built).value();
  const std::shared_ptr<AggregatorRegistry> registry = context.supervisor->aggregator_registry();
  OutValue groups = OutValue::array();
  uint64_t count = 0;
  // Having no registry is an ordinary result: `registry_installed` is false, the count is 0 and
  // the list is empty.
  if (registry) {
    for (const std::shared_ptr<AggregatorGroup>& g : registry->list()) {
      auto reading = g->summary();
      // Groups are asked one after another, so the rows keep the registry's order but are not a
      // single snapshot: a later group may have changed while an earlier one was being read.
      RegistryGroupSummary summary = co_await std::move(reading);
      groups.push(local_group_row_record(summary));
      ++count;
    }
  }
  co_await context.release();
  OutValue o = OutValue::object();
  // Only the pointer is tested here, so it does not matter that the supervisor has already
  // stopped.
  o.set("registry_installed", registry != nullptr);
  o.set("group_count", count);
  o.set("groups", std::move(groups));
  co_return print_result(o, ctx.format, "write aggregator ls", *sinks.out);
}

asio::awaitable<Status<CliError>> run_ls(AggregatorLsArgs a, const AggregatorContext& ctx, Sinks& sinks) {
  // Does its own loading instead of calling plan_remote(), since the choice between local and
  // remote falls between loading the profile and resolving the target.
  auto loading = with_deadline<Profile>(ctx.deadline, load_profile_async(ctx.profile, ctx.config));
  Result<Profile, CliError> loaded = co_await std::move(loading);
  if (!loaded.ok()) co_return err(std::move(loaded).error());
  Profile profile = std::move(loaded).value();
  // Checked before the mode is chosen, so a bad endpoint in the profile stops a local listing too.
  Status<CliError> endpoint = check_profile_endpoint(profile);
  if (!endpoint.ok()) co_return endpoint;
  if (a.local_scope.local) {
    // Only explicit flags clash with `--local`. A target that comes from the profile is not an
    // error: run_ls_local() just says that it is being ignored.
    if (a.attach.bind || a.attach.names_target() || a.remote) {
      co_return err(cli_error("--local conflicts with explicit remote target flags", kExitUsage));
    }
    auto listing = run_ls_local(std::move(a), std::move(profile), ctx, sinks);
    co_return co_await std::move(listing);
  }
  auto resolved = resolve_attach_args(profile, a.attach, kAggregatorDefaultBind);
  if (!resolved.ok()) co_return err(std::move(resolved).error());
  // Without a target the answer depends on what was asked: `--remote` gets told that its target is
  // incomplete, and a bare `ls` gets the refusal that explains the local form. It never slips into
  // a local listing by itself.
  if (!resolved.value()) {
    if (a.remote) co_return err(cli_error("--remote requires a complete target from flags or profile", kExitUsage));
    co_return err(local_only_refusal("aggregator ls"));
  }
  if (a.attach.inspect_target) {
    auto report = resolve_execution_scope(profile, a.attach, "remote", a.identity, &*resolved.value());
    if (!report.ok()) co_return err(std::move(report).error());
    // A complete target selects remote mode without the flag, so the mode's origin is corrected
    // only when the user did type `--remote`.
    if (a.remote) report.value().provenance["mode"] = "flag";
    co_return write_target_inspection(report.value(), ctx.format, *sinks.out);
  }
  // Kept aside because the target is moved into the plan just below, while the call and the report
  // both need the id.
  const NodeId daemon = resolved.value()->node_id;
  auto attaching =
      attach_remote(RemotePlan{std::move(profile), std::move(*resolved.value())}, a.identity, ctx.deadline);
  Result<CliContext, CliError> attached = co_await std::move(attaching);
  if (!attached.ok()) co_return err(std::move(attached).error());
  CliContext context = std::move(attached).value();
  RegistryClient client(context.zori->node(), aggregator_call_budget(ctx.deadline, std::chrono::steady_clock::now()));
  auto listing = client.list(daemon);
  Result<std::vector<RegistryGroupSummary>, AggregatorClientError> groups = co_await std::move(listing);
  co_await context.release();
  if (!groups.ok()) co_return err(aggregator_call_failure("aggregator.registry list", groups.error(), ctx.deadline));
  OutValue rows = OutValue::array();
  for (const RegistryGroupSummary& g : *groups) rows.push(remote_group_row_record(g));
  OutValue o = OutValue::object();
  o.set("target_node_id", daemon);
  o.set("group_count", static_cast<uint64_t>(groups->size()));
  o.set("groups", std::move(rows));
  co_return print_result(o, ctx.format, "write aggregator ls --remote", *sinks.out);
}

asio::awaitable<Status<CliError>> run_group(AggregatorGroupArgs a, bool scale, const AggregatorContext& ctx,
                                            Sinks& sinks) {
  const std::string_view label = scale ? "scale" : "spawn";
  // The parser lets 0 through, so it is stopped here, before the profile is read.
  if (a.replica_count == 0) co_return err(cli_error("replica_count must be > 0", kExitUsage));
  // Trimming serves the test only. A name of three spaces is refused, while " edge " is sent with
  // its spaces as typed.
  if (trim_unicode(a.template_name).empty()) co_return err(cli_error("--template must not be empty", kExitUsage));
  if (trim_unicode(a.name).empty()) co_return err(cli_error("--name must not be empty", kExitUsage));
  auto planning = plan_remote(ctx, label, a.attach, a.identity, *sinks.out);
  Result<RemotePlan, CliError> plan = co_await std::move(planning);
  if (!plan.ok()) co_return err(std::move(plan).error());
  if (!plan->target) co_return Status<CliError>{};
  const NodeId daemon = plan->target->node_id;
  auto attaching = attach_remote(std::move(plan).value(), a.identity, ctx.deadline);
  Result<CliContext, CliError> attached = co_await std::move(attaching);
  if (!attached.ok()) co_return err(std::move(attached).error());
  CliContext context = std::move(attached).value();
  RegistryClient client(context.zori->node(), aggregator_call_budget(ctx.deadline, std::chrono::steady_clock::now()));
  // The two calls take the name and the template in opposite order. Both are strings, so the
  // compiler will not notice a swap.
  auto asking = scale ? client.scale(daemon, a.name, a.template_name, a.replica_count)
                      : client.spawn(daemon, a.template_name, a.name, a.replica_count);
  Result<RegistryGroupSummary, AggregatorClientError> group = co_await std::move(asking);
  // Awaited before the outcome is examined, so the node is shut down whether or not the daemon
  // accepted the request.
  co_await context.release();
  if (!group.ok()) {
    co_return err(aggregator_call_failure("aggregator.registry " + std::string(label), group.error(), ctx.deadline));
  }
  co_return print_result(group_view_record(*group), ctx.format, "write aggregator " + std::string(label),
                         *sinks.out);
}

}  // namespace

// Time allowed for one RPC. Without a deadline it is the fixed default; with one it is the full
// remainder, even where that is longer than the default. `now` is passed in, so the result depends
// on the arguments alone.
Duration aggregator_call_budget(const std::optional<Deadline>& deadline, Deadline now) {
  if (!deadline) return kAggregatorCallTimeout;
  // A deadline already reached gives zero and never a negative duration. With the deadline at 12 s
  // and `now` at 9 s the result is 3 s; at 12 s or later it is zero.
  if (*deadline <= now) return Duration::zero();
  return std::chrono::duration_cast<Duration>(*deadline - now);
}

CliError aggregator_call_failure(std::string_view what, const AggregatorClientError& e,
                                 const std::optional<Deadline>& deadline) {
  const bool timed_out =
      e.kind == AggregatorClientError::Kind::Transport && e.transport.kind == RpcCallError::Kind::Timeout;
  // A timeout counts as the user's deadline only if one was set. Without it the default budget ran
  // out, and that is reported like any other failed call, with the invalid-data code.
  if (timed_out && deadline) return timeout_exceeded_error(std::string(what) + ": " + e.transport.message());
  return cli_error(std::string(what) + " failed: " + e.message(), kExitInvalidData);
}

grammar::Command aggregator_definition() {
  grammar::Command c("aggregator");
  c.with_about("Temporary inspection (--local) or explicitly targeted aggregator RPC");
  // The names used in these definitions are compared as text in aggregator_command_from_matches(),
  // so a renamed or added subcommand needs a change there as well.
  c.subcommand(inspect_aggregator_definition());
  c.subcommand(query_aggregator_definition());
  c.subcommand(ls_aggregator_definition());
  c.subcommand(group_definition(
      "spawn", "SpawnArgs", "Operator-chosen group name. Must be unique within the target node's registry",
      "Daemon-side template (a `[[template]]` block in the daemon's config) to instantiate. The template owns "
      "`source_subnet` + `fold_kinds` + cadence; the operator only picks how many replicas and what to call the "
      "group",
      "Number of replicas to spawn. `1..=255`",
      "Spawn a new aggregator group on a remote daemon by referencing one of its operator-configured "
      "`[[template]]` blocks. The daemon resolves the template, builds the group with the operator-chosen "
      "`--name`, and returns its initial snapshot. Requires the same remote-attach flags as `query`"));
  c.subcommand(group_definition(
      "scale", "ScaleArgs", "Group name to resize",
      "Daemon-side template the group was spawned from. The interim path needs this to re-spawn after "
      "unregistering; once a dedicated `Scale` RPC lets the daemon look the template up by group name, it is no "
      "longer needed",
      "Target replica count. `1..=255`",
      "Resize an existing aggregator group on a remote daemon to the supplied `--replica-count`. Today "
      "implemented as Unregister + Spawn (interim, until a dedicated `Scale` RPC exists)"));
  c.with_subcommand_required().with_arg_required_else_help();
  return c;
}

// Each branch reads exactly the arguments its definition declared, by the same ids and with the
// type of the parser set there. The first argument that cannot be read ends the parse with its
// error.
Result<AggregatorCommand, grammar::ReadError> aggregator_command_from_matches(grammar::ArgMatches& m) {
  ZEV_TRY_ASSIGN(auto chosen, grammar::take_choice(m));
  auto& [name, sub] = chosen;
  if (name == "inspect") {
    AggregatorInspectArgs a;
    ZEV_TRY_ASSIGN(a.local_scope, inspectable_local_scope_from_matches(sub));
    a.identity = grammar::read_optional<std::string>(sub, "identity");
    ZEV_TRY_ASSIGN(a.node, grammar::read_required<uint64_t>(sub, "node"));
    return AggregatorCommand(std::move(a));
  }
  if (name == "query") {
    AggregatorQueryArgs a;
    ZEV_TRY_ASSIGN(a.target, grammar::read_required<std::string>(sub, "target"));
    ZEV_TRY_ASSIGN(a.kind, grammar::read_required<std::string>(sub, "kind"));
    ZEV_TRY_ASSIGN(a.fresh, grammar::read_flag(sub, "fresh"));
    a.identity = grammar::read_optional<std::string>(sub, "identity");
    ZEV_TRY_ASSIGN(a.node, grammar::read_required<uint64_t>(sub, "node"));
    ZEV_TRY_ASSIGN(a.attach, remote_attach_args_from_matches(sub));
    return AggregatorCommand(std::move(a));
  }
  if (name == "ls") {
    AggregatorLsArgs a;
    ZEV_TRY_ASSIGN(a.local_scope, local_scope_from_matches(sub));
    a.identity = grammar::read_optional<std::string>(sub, "identity");
    ZEV_TRY_ASSIGN(a.node, grammar::read_required<uint64_t>(sub, "node"));
    ZEV_TRY_ASSIGN(a.remote, grammar::read_flag(sub, "remote"));
    // Read even for a local listing, because run_ls() needs to see stray remote flags in order to
    // refuse them.
    ZEV_TRY_ASSIGN(a.attach, remote_attach_args_from_matches(sub));
    return AggregatorCommand(std::move(a));
  }
  if (name == "spawn" || name == "scale") {
    AggregatorGroupArgs a;
    ZEV_TRY_ASSIGN(a.name, grammar::read_required<std::string>(sub, "name"));
    ZEV_TRY_ASSIGN(a.template_name, grammar::read_required<std::string>(sub, "template"));
    // Must be read as uint8_t, the type of the parser declared in group_definition().
    ZEV_TRY_ASSIGN(a.replica_count, grammar::read_required<uint8_t>(sub, "replica_count"));
    a.identity = grammar::read_optional<std::string>(sub, "identity");
    ZEV_TRY_ASSIGN(a.node, grammar::read_required<uint64_t>(sub, "node"));
    ZEV_TRY_ASSIGN(a.attach, remote_attach_args_from_matches(sub));
    // The arguments are alike, so the wrapping type alone records which of the two was asked for;
    // aggregator_command() recovers it from the variant.
    if (name == "spawn") return AggregatorCommand(AggregatorSpawnArgs{std::move(a)});
    return AggregatorCommand(AggregatorScaleArgs{std::move(a)});
  }
  return err(grammar::unrecognized_subcommand(name));
}

std::string_view aggregator_subcommand_name(const AggregatorCommand& c) {
  // Indexed by the variant's position, so the names have to follow the order of its alternatives.
  // A new alternative needs its name at the same place, or the index goes wrong.
  static constexpr std::string_view kNames[] = {"inspect", "query", "ls", "spawn", "scale"};
  return kNames[c.index()];
}

bool aggregator_is_local(const AggregatorCommand& c) {
  // True only for `ls --local`. The other subcommands give false, `inspect` among them, since only
  // `ls` has both a local and a remote form to tell apart.
  const auto* ls = std::get_if<AggregatorLsArgs>(&c);
  return ls != nullptr && ls->local_scope.local;
}

bool aggregator_inspects_target(const AggregatorCommand& c) {
  struct Inspects {
    bool operator()(const AggregatorInspectArgs& a) const { return a.local_scope.inspect_target; }
    bool operator()(const AggregatorQueryArgs& a) const { return a.attach.inspect_target; }
    bool operator()(const AggregatorLsArgs& a) const { return a.attach.inspect_target; }
    // Serves both `spawn` and `scale`, whose argument types convert to this one.
    bool operator()(const AggregatorGroupArgs& a) const { return a.attach.inspect_target; }
  };
  return std::visit(Inspects{}, c);
}

Result<uint16_t, std::string> parse_fold_kind(std::string_view text) {
  // The bound passed to the parser is what makes the cast below lossless: 0xFFFF is accepted as
  // 65535, and 0x10000 is an error instead of wrapping to 0.
  ZEV_TRY_ASSIGN(uint64_t v, parse_u64_dec_or_hex(text, 0xFFFF));
  return static_cast<uint16_t>(v);
}

OutValue replica_record(const RegistryReplicaSummary& r) {
  OutValue o = OutValue::object();
  o.set("generation", r.generation);
  o.set("healthy", r.healthy);
  o.set("diagnostic", OutValue(r.diagnostic));
  o.set("placement_node_id", OutValue(r.placement_node_id));
  return o;
}

OutValue summary_row_record(const SummaryAnnouncement& s) {
  // No summary carries a time here: the timestamp key is left out.
  OutValue o = OutValue::object();
  o.set("fold_kind", fold_kind_text(s.fold_kind));
  o.set("source_subnet", s.source_subnet.to_string());
  // Buckets are written as pairs, such as [["a", 3], ["b", 5]], and not as an object, so their
  // order is kept and equal labels would not overwrite each other.
  OutValue buckets = OutValue::array();
  for (const auto& [label, count] : s.buckets) {
    OutValue pair = OutValue::array();
    pair.push(label);
    pair.push(count);
    buckets.push(std::move(pair));
  }
  o.set("buckets", std::move(buckets));
  o.set("generation", s.generation);
  return o;
}

// The record printed after `spawn` and `scale`. It has the fields of a remote `ls` row except
// `healthy_count`.
OutValue group_view_record(const RegistryGroupSummary& g) {
  OutValue o = OutValue::object();
  o.set("name", g.name);
  o.set("group_seed_fingerprint", g.group_seed_fingerprint.to_string());
  o.set("source_subnet", g.source_subnet.to_string());
  o.set("fold_kinds", kinds_record(g.fold_kinds));
  o.set("replica_count", static_cast<uint64_t>(g.replicas.size()));
  o.set("replicas", replicas_record(g.replicas));
  return o;
}

// One row of a remote listing. The healthy count stands beside the total, so a group with two
// replicas of which one is down shows 1 and 2 without a look at the replica list.
OutValue remote_group_row_record(const RegistryGroupSummary& g) {
  OutValue o = OutValue::object();
  o.set("name", g.name);
  o.set("group_seed_fingerprint", g.group_seed_fingerprint.to_string());
  o.set("source_subnet", g.source_subnet.to_string());
  o.set("fold_kinds", kinds_record(g.fold_kinds));
  o.set("healthy_count", healthy_count(g.replicas));
  o.set("replica_count", static_cast<uint64_t>(g.replicas.size()));
  o.set("replicas", replicas_record(g.replicas));
  return o;
}

asio::awaitable<Status<CliError>> aggregator_command(AggregatorCommand cmd, AggregatorContext ctx) {
  // The bodies hold references to `sinks` and `ctx`. Both live in this coroutine's frame, and each
  // body is awaited to its end here, so the references stay valid.
  Sinks sinks(ctx);
  if (auto* i = std::get_if<AggregatorInspectArgs>(&cmd)) {
    auto running = run_inspect(std::move(*i), ctx, sinks);
    co_return co_await std::move(running);
  }
  if (auto* q = std::get_if<AggregatorQueryArgs>(&cmd)) {
    auto running = run_query(std::move(*q), ctx, sinks);
    co_return co_await std::move(running);
  }
  if (auto* l = std::get_if<AggregatorLsArgs>(&cmd)) {
    auto running = run_ls(std::move(*l), ctx, sinks);
    co_return co_await std::move(running);
  }
  // What is left after the three tests is `spawn` or `scale`. A new alternative must be handled
  // above this line, or the std::get for `spawn` throws.
  const bool scale = std::holds_alternative<AggregatorScaleArgs>(cmd);
  // Reduces either type to the arguments they share; from here on the flag alone carries the
  // difference.
  AggregatorGroupArgs args = scale ? static_cast<AggregatorGroupArgs>(std::get<AggregatorScaleArgs>(std::move(cmd)))
                                   : static_cast<AggregatorGroupArgs>(std::get<AggregatorSpawnArgs>(std::move(cmd)));
  auto running = run_group(std::move(args), scale, ctx, sinks);
  co_return co_await std::move(running);
}

}  // namespace zev

#pragma GCC diagnostic pop
