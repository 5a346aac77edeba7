/*
 * Defines the `mcp` grammar, turns its matches into an McpCommand, and runs it by one of two
 * paths. The pin verbs run synchronously: they resolve the pin store path, then report it or work
 * on the store. Serving is a coroutine on the runtime: it attaches a node as the operator or as an
 * enrolled device, builds a shim around that node, and runs the stdio loop beside an interrupt
 * watcher. Both paths resolve the store path alike, which is how an approval reaches a server.
 * Teardown stops the link keeper, then drops the shim, then shuts the node down.
 */
#include "cli/commands/mcp.h"

#include <unistd.h>

#include <cstdio>

#include <asio/experimental/awaitable_operators.hpp>
#include <set>
#include <variant>

#include "adapters/mcp/node_mesh_link.h"
#include "adapters/mcp/serve_loop.h"
#include "adapters/mcp/shim.h"
#include "adapters/mcp/zori_gateway.h"
#include "cli/config.h"
#include "cli/deadline_await.h"
#include "cli/joined_attach.h"
#include "cli/profile_load.h"
#include "cli/identity_file.h"
#include "cli/output/out_value.h"
#include "cli/output/printer.h"
#include "cli/provenance.h"
#include "cli/scope.h"
#include "sdk/pins/cap_id.h"
#include "sdk/pins/pin_store.h"
#include "platform/interrupt.h"
#include "platform/panic.h"
#include "platform/runtime.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {

namespace {

using grammar::Arg;

constexpr std::string_view kMcpPinStoreHelp = "Pin-store file. Defaults to the per-user store `zev-edev mcp serve` reads";
// Port 0 lets the system pick a free port on the IPv4 interfaces, so several servers can run side
// by side.
constexpr std::string_view kMcpServeBind = "0.0.0.0:0";

grammar::Command mcp_serve_definition() {
  grammar::Command c("serve");
  c.with_about("Run a stdio MCP server exposing the mesh's capabilities as meta-tools");
  c.group(grammar::Group{"ServeArgs", {}});
  c.arg(Arg::option("identity")
            .path_value()
            .with_value_name("IDENTITY")
            .with_help("Operator identity file (`seed_hex = \"...\"`). Owner-scoped wrapped tools admit callers by "
                       "origin, so run this under the same identity as your `zev-edev wrap` side to invoke them "
                       "without an explicit allow"));
  c.arg(Arg::option("allow_capability")
            .with_value_name("PROVIDER/CAP")
            .repeatable()
            .with_help("Pre-approve a credentialed / external / unknown capability for invocation (repeatable), as "
                       "`provider/capability`. Without this a spicy capability is search/describe-only until "
                       "pinned"));
  c.arg(Arg::option("pin_store")
            .path_value()
            .with_value_name("PATH")
            .with_help("Pin-store file. Defaults to the per-user store the `zev-edev mcp pin` verbs write; an "
                       "approved pin there admits its capability"));
  c.arg(Arg::flag("trust_equivalent_providers")
            .with_help("Trust equivalent providers: collapse a capability offered by several mesh nodes into one "
                       "and fail invoke/describe over between them (Phase 4). OFF by default \u2014 equivalence is "
                       "proven only from wire-declared attributes a peer controls, so on a multi-identity mesh this "
                       "would let a peer that forged a matching contract stand in for your provider. Enable only "
                       "when every mesh peer is your own / trusted"));
  // The conflict keeps two identity sources out of one command: the joined path takes its identity
  // from the state directory and does not look at the identity option.
  c.arg(Arg::option("joined")
            .path_value()
            .with_value_name("DIR")
            .with_conflicts("identity")
            .with_help("Run as the device enrolled in this state directory (as given to `join` / `up`): its "
                       "identity, mesh PSK and the node it enrolled with, instead of `--identity` and a remote peer. "
                       "`up` must not be running on it"));
  // Standard input carries the host's MCP session.
  add_remote_attach_args(c, PskStdin::Refused);
  return c;
}

// Shared by approve and reject, so both parse into the same PinIdArgs. The ids declared here are
// the ones mcp_pin_id_args_from_matches reads back; rename them in both places.
void add_mcp_pin_id_args(grammar::Command& c) {
  c.group(grammar::Group{"PinIdArgs", {"inspect_target", "cap_id", "pin_store"}});
  c.arg(Arg::flag("inspect_target")
            .with_help("Report the pin-store path without reading or changing consent state"));
  c.arg(Arg::positional_arg("cap_id")
            .with_value_name("CAP_ID")
            .with_required()
            .with_help("The capability id, as `provider/capability` (from a search result)"));
  c.arg(Arg::option("pin_store").path_value().with_value_name("PATH").with_help(std::string(kMcpPinStoreHelp)));
}

grammar::Command mcp_pin_definition() {
  grammar::Command c("pin");
  c.with_about("Approve / reject / list capability pins (local client consent)");
  grammar::Command approve("approve");
  approve.with_about(
      "Approve a pin so the shim may invoke the capability (out-of-band consent \u2014 this is the step the model "
      "cannot perform for itself)");
  add_mcp_pin_id_args(approve);
  grammar::Command reject("reject");
  reject.with_about("Reject / remove a pin");
  add_mcp_pin_id_args(reject);
  grammar::Command list("list");
  list.with_about("List pins and their state (pending / approved)");
  // The list verb takes no capability id, so it declares its own two arguments instead of sharing
  // add_mcp_pin_id_args.
  list.group(grammar::Group{"PinListArgs", {"inspect_target", "pin_store"}});
  list.arg(Arg::flag("inspect_target").with_help("Report the pin-store path without reading its contents"));
  list.arg(Arg::option("pin_store").path_value().with_value_name("PATH").with_help(std::string(kMcpPinStoreHelp)));
  c.subcommand(std::move(approve));
  c.subcommand(std::move(reject));
  c.subcommand(std::move(list));
  c.with_subcommand_required().with_arg_required_else_help();
  return c;
}

Result<PinIdArgs, grammar::ReadError> mcp_pin_id_args_from_matches(grammar::ArgMatches& m) {
  PinIdArgs a;
  ZEV_TRY_ASSIGN(a.inspect_target, grammar::read_flag(m, "inspect_target"));
  ZEV_TRY_ASSIGN(a.cap_id, grammar::read_required<std::string>(m, "cap_id"));
  a.pin_store = grammar::read_optional<std::string>(m, "pin_store");
  return a;
}

// A resolved store path with where it came from; the source ends up as the store's provenance in
// an inspection report.
struct McpStorePath {
  std::string path;
  std::string source;  // "flag" / "default"
};

// The flag wins and is taken as given: `--pin-store /tmp/p.json` yields {"/tmp/p.json", "flag"}.
// Without it, a data directory of /home/u/.local/share yields
// /home/u/.local/share/zev-edev/mcp-pins.json with source "default". The user directories are
// consulted only in the second case, so an explicit path works even where no data directory can be
// found.
Result<McpStorePath, CliError> mcp_store_path_of(const std::optional<std::string>& flag, const UserDirSources& dirs) {
  if (flag) return McpStorePath{*flag, "flag"};
  std::optional<std::string> path = default_pin_store_path(dirs);
  if (!path) return err(cli_error(std::string(kNoPinStoreDir), kExitFailure));
  return McpStorePath{*path, "default"};
}

// The store as a persistent-store target; the store itself is not read.
Status<CliError> inspect_mcp_store(const McpStorePath& store, const McpContext& ctx) {
  // The report is built from the profile, so a profile that fails to load fails the inspection
  // even though the store path is already known.
  ZEV_TRY_ASSIGN(Profile profile, load_profile_config(ctx.profile, ctx.config));
  ProvenanceReport r = offline_provenance_report(profile, "persistent_store");
  r.store = store.path;
  r.provenance["store"] = store.source;
  return write_target_inspection(r, ctx.format, *ctx.out);
}

Status<CliError> set_mcp_pin_state(const PinIdArgs& a, bool approve, const McpContext& ctx) {
  FileOps& ops = ctx.ops != nullptr ? *ctx.ops : default_file_ops();
  ZEV_TRY_ASSIGN(McpStorePath store, mcp_store_path_of(a.pin_store, ctx.dirs));
  // Returns before the id is parsed or the lock taken, so an inspection does not judge cap_id,
  // although the grammar still requires one.
  if (a.inspect_target) return inspect_mcp_store(store, ctx);
  auto cap = parse_cap_id(a.cap_id);
  if (!cap.ok()) return err(cli_error("cap id " + a.cap_id + ": " + cap.error().message(), kExitUsage));
  auto failed = [](const PinStoreError& e) { return cli_error("update pin store: " + e.message(), kExitFailure); };
  // The lock comes before the load and is held past the save. If the load came first, two pin
  // commands at once could start from the same contents, and the later save would drop the earlier
  // one's change.
  auto lock = lock_pin_store(store.path, ops);
  if (!lock.ok()) return err(failed(lock.error()));
  auto loaded = PinStore::load(store.path, ops);
  if (!loaded.ok()) return err(failed(loaded.error()));
  PinStore& pins = loaded.value();
  // Rewriting it as our own would make the other user's approvals ours.
  if (pins.distrust) return err(cli_error(untrusted_pin_store_text(store.path, *pins.distrust), kExitFailure));
  // False is not a failure: it only reaches the report's changed member, while action still names
  // the verb that was run.
  const bool changed = approve ? pins.approve(cap.value()) : pins.reject(cap.value());
  // Written whether or not it changed: the file then exists in its current form.
  if (auto saved = pins.save(ops); !saved.ok()) return err(failed(saved.error()));
  // Released before printing, so a slow reader of the output does not hold up other pin commands.
  lock.value().release();
  OutValue change = OutValue::object();
  change.set("cap_id", OutValue(cap.value().to_string()));
  change.set("action", OutValue(std::string(approve ? "approved" : "rejected")));
  change.set("changed", OutValue(changed));
  change.set("store", OutValue(store.path));
  return print_result(change, ctx.format, "write output", *ctx.out);
}

Status<CliError> list_mcp_pins(const PinListArgs& a, const McpContext& ctx) {
  FileOps& ops = ctx.ops != nullptr ? *ctx.ops : default_file_ops();
  ZEV_TRY_ASSIGN(McpStorePath store, mcp_store_path_of(a.pin_store, ctx.dirs));
  if (a.inspect_target) return inspect_mcp_store(store, ctx);
  // Loaded without the lock, since nothing is written back.
  auto loaded = PinStore::load(store.path, ops);
  if (!loaded.ok()) return err(cli_error("load pin store: " + loaded.error().message(), kExitFailure));
  // A distrusted store is refused as a whole, so its entries are not shown as if they were this
  // user's consent.
  if (loaded->distrust) {
    return err(cli_error(untrusted_pin_store_text(store.path, *loaded->distrust), kExitFailure));
  }
  // A store without entries prints an empty array, not an error.
  OutValue list = OutValue::array();
  for (const auto& [cap, state] : loaded.value().entries()) {
    OutValue pin = OutValue::object();
    pin.set("cap_id", OutValue(cap.to_string()));
    pin.set("state", OutValue(std::string(to_string(state))));
    list.push(std::move(pin));
  }
  return print_result(list, ctx.format, "write output", *ctx.out);
}

// The command's own mesh and what serving needs of it.
struct ServeMesh {
  // The shim's gateway holds a shared pointer to this object's node, which is why teardown drops
  // the shim first.
  Zori zori;
  std::shared_ptr<mcp::Shim> shim;
  KeptLink link;  // kept while serving
};

// Shim::new: the allow list and the pin store path. The mesh is released by
// the caller on a refusal.
Result<std::shared_ptr<mcp::Shim>, CliError> build_shim(const McpServeArgs& a, const McpContext& ctx,
                                                        std::shared_ptr<ZoriNode> node) {
  // One malformed id refuses the whole command, so an allow list does not take effect in part.
  // Repeated ids collapse in the set.
  std::set<CapabilityRef> allow;
  for (const std::string& value : a.allow_capability) {
    auto cap = parse_cap_id(value);
    if (!cap.ok()) return err(cli_error("--allow-capability " + value + ": " + cap.error().message(), kExitUsage));
    allow.insert(std::move(cap).value());
  }
  // Resolved exactly as the pin verbs do it, so with no flag on either side, a pin approved there
  // is looked up in the same file here.
  ZEV_TRY_ASSIGN(McpStorePath store, mcp_store_path_of(a.pin_store, ctx.dirs));
  mcp::GatewayOptions options{mcp::kDefaultCallTimeout, a.trust_equivalent_providers, std::nullopt};
  // What this node proves is what a wrapper's owner scope judges.
  options.caller_origin = keypair_origin_hash(node->keypair());
  // The node is moved away here, so its key pair has to be read before this line.
  auto gateway = std::make_shared<mcp::ZoriGateway>(std::make_shared<mcp::NodeMeshLink>(std::move(node)), options);
  return std::make_shared<mcp::Shim>(std::move(gateway), std::move(allow), std::optional<std::string>(store.path));
}

// Cannot refuse anything, so once the shim exists the node, shim and link pass to the caller as
// one value.
ServeMesh serve_mesh(Zori zori, std::shared_ptr<mcp::Shim> shim, KeptLink link) {
  return ServeMesh{std::move(zori), std::move(shim), std::move(link)};
}

// Last step of both preparation paths, which hand over ownership of the node. If the shim is
// refused, the node is shut down here, because the caller has already given it up. The arguments
// and context are references and must outlive the suspension; both callers keep them as by-value
// parameters in their own coroutine frames.
asio::awaitable<Result<ServeMesh, CliError>> with_shim(Zori zori, const McpServeArgs& a, const McpContext& ctx,
                                                       KeptLink link) {
  Result<std::shared_ptr<mcp::Shim>, CliError> shim = build_shim(a, ctx, zori.node());
  if (!shim.ok()) {
    (void)co_await Zori::shutdown(std::move(zori));
    co_return err(std::move(shim).error());
  }
  co_return serve_mesh(std::move(zori), std::move(shim).value(), std::move(link));
}

// The operator's identity (never an ephemeral one), the command's own node
// attached to the target, heard from, then the shim.
asio::awaitable<Result<ServeMesh, CliError>> prepare_mcp_serve(McpServeArgs a, McpContext ctx, Profile profile,
                                                               RemoteAttachTarget target) {
  // The option wins over the profile's identity. With neither, the command is refused before the
  // identity file or the network is touched.
  const std::optional<std::string> identity = a.identity ? a.identity : profile.identity;
  if (!identity) co_return err(cli_error(std::string(kServeNeedsIdentity), kExitUsage));
  LinkRelayChoice relay = profile_link_relay(profile);
  // Goes to standard error because standard output belongs to the MCP session.
  if (relay.warning) std::fputs((*relay.warning + "\n").c_str(), stderr);
  // Read on a blocking task so that file access does not stall the executor. The outcome has two
  // layers: the outer error means the task itself failed, the inner one that the identity could
  // not be loaded.
  auto reading = spawn_blocking([path = *identity] { return load_operator_identity(path); });
  Result<Result<ZoriIdentity, CliError>, JoinError> loaded = co_await std::move(reading);
  if (!loaded.ok()) co_return err(cli_error("identity file read task failed: " + loaded.error().message, kExitFailure));
  if (!loaded->ok()) co_return err(std::move(*loaded).error());
  // Copied out now because target is moved into build_cli_zori below, while the announcement wait
  // and the link still need these three values.
  const NodeId target_id = target.node_id;
  const SocketAddr target_addr = target.node_addr;
  const ByteArray<32> target_key = target.node_pubkey;
  auto attaching = build_cli_zori(std::optional<ZoriIdentity>(std::move(*loaded).value()), std::move(target));
  Result<Zori, CliError> attached = co_await std::move(attaching);
  if (!attached.ok()) co_return err(std::move(attached).error());
  // A host's first search comes soon: serving starts once the target is heard.
  auto hearing = await_target_announcement(attached->node(), target_id);
  co_await std::move(hearing);
  // Must be built before the Zori is moved into with_shim, since it needs the node.
  KeptLink link = target_kept_link(attached->node(), *Runtime::current(), target_addr, target_key, target_id,
                                   std::move(relay.relay));
  auto shimming = with_shim(std::move(attached).value(), a, ctx, std::move(link));
  co_return co_await std::move(shimming);
}

// As the enrolled device: its identity and key, attached to its enroller.
asio::awaitable<Result<ServeMesh, CliError>> prepare_joined_serve(McpServeArgs a, McpContext ctx,
                                                                  std::optional<JoinedPeer> peer) {
  // Fetched in the coroutine and passed by pointer, so the blocking task does not have to look the
  // runtime up itself.
  Runtime* rt = Runtime::current();
  // This path does not go through resolve_attach_args, so it applies the default bind address
  // itself.
  const std::string bind = a.attach.bind.value_or(std::string(kMcpServeBind));
  // Dereferences joined without a check: this coroutine may be started only when that option is
  // set, as mcp_serve_command ensures.
  auto attaching = spawn_blocking([dir = *a.joined, bind, peer, rt] { return attach_joined_device(dir, bind, peer, *rt); });
  Result<Result<JoinedDevice, CliError>, JoinError> attached = co_await std::move(attaching);
  if (!attached.ok()) co_return err(cli_error("attach task failed: " + attached.error().message, kExitFailure));
  if (!attached->ok()) co_return err(std::move(*attached).error());
  JoinedDevice device = std::move(*attached).value();
  // A host's first search comes soon: serving starts once the target is heard.
  auto hearing = await_target_announcement(device.zori.node(), device.peer);
  co_await std::move(hearing);
  KeptLink link = joined_kept_link(device.zori.node(), *rt, device.contact);
  auto shimming = with_shim(std::move(device.zori), a, ctx, std::move(link));
  co_return co_await std::move(shimming);
}

Status<CliError> serve_outcome(const Status<mcp::StreamError>& served) {
  if (served.ok()) return {};
  return err(cli_error("mcp serve: " + served.error().message(), kExitFailure));
}

}  // namespace

// Only builds the path; neither the directory nor the file is created or checked. An empty result
// means no user data directory was found, which the caller turns into an error.
std::optional<std::string> default_pin_store_path(const UserDirSources& dirs) {
  Result<std::string, UserDirError> data = user_data_directory(dirs);
  if (!data.ok()) return std::nullopt;
  return *data + "/zev-edev/mcp-pins.json";
}

grammar::Command mcp_definition() {
  grammar::Command c("mcp");
  c.with_about("MCP bridge \u2014 expose mesh capabilities to a local MCP host (`serve`)");
  c.subcommand(mcp_serve_definition());
  c.subcommand(mcp_pin_definition());
  c.with_subcommand_required().with_arg_required_else_help();
  return c;
}

// Each level of subcommand is taken in turn. For `mcp pin approve a/b`, the first take_choice
// gives "pin", the second gives "approve" with its own matches, and the result is a PinApprove
// whose cap_id is "a/b". The id is still plain text here; it is parsed when the command runs.
Result<McpCommand, grammar::ReadError> mcp_command_from_matches(grammar::ArgMatches& m) {
  ZEV_TRY_ASSIGN(auto chosen, grammar::take_choice(m));
  auto& [name, sub] = chosen;
  if (name == "serve") {
    McpServeArgs a;
    a.identity = grammar::read_optional<std::string>(sub, "identity");
    a.allow_capability = grammar::read_list<std::string>(sub, "allow_capability");
    a.pin_store = grammar::read_optional<std::string>(sub, "pin_store");
    ZEV_TRY_ASSIGN(a.trust_equivalent_providers, grammar::read_flag(sub, "trust_equivalent_providers"));
    a.joined = grammar::read_optional<std::string>(sub, "joined");
    ZEV_TRY_ASSIGN(a.attach, remote_attach_args_from_matches(sub));
    return McpCommand(std::move(a));
  }
  if (name == "pin") {
    ZEV_TRY_ASSIGN(auto verb, grammar::take_choice(sub));
    auto& [verb_name, args] = verb;
    if (verb_name == "approve") {
      ZEV_TRY_ASSIGN(PinIdArgs a, mcp_pin_id_args_from_matches(args));
      return McpCommand(PinApprove{std::move(a)});
    }
    if (verb_name == "reject") {
      ZEV_TRY_ASSIGN(PinIdArgs a, mcp_pin_id_args_from_matches(args));
      return McpCommand(PinReject{std::move(a)});
    }
    if (verb_name == "list") {
      PinListArgs a;
      ZEV_TRY_ASSIGN(a.inspect_target, grammar::read_flag(args, "inspect_target"));
      a.pin_store = grammar::read_optional<std::string>(args, "pin_store");
      return McpCommand(std::move(a));
    }
    // The grammar offers only the verbs handled above, so this is reached when a verb is added to
    // the definition but not here.
    return err(grammar::unrecognized_subcommand(verb_name));
  }
  return err(grammar::unrecognized_subcommand(name));
}

// Depends on the order of McpCommand's alternatives. Moving or adding one means changing this
// switch too, because the default branch would name a new alternative "pin list" without any
// complaint.
std::string_view mcp_subcommand_name(const McpCommand& c) {
  switch (c.index()) {
    case 0: return "serve";
    case 1: return "pin approve";
    case 2: return "pin reject";
    default: return "pin list";
  }
}

// Arguments are taken by value so that they live in the coroutine frame across every suspension.
// The deadline bounds the profile load and the preparation of the node.
asio::awaitable<Status<CliError>> mcp_serve_command(McpServeArgs a, McpContext ctx, std::optional<Deadline> deadline) {
  // Taken over first, so an interrupt during start-up is not lost.
  InterruptWatcher interrupts(Runtime::current()->executor());
  auto loading = load_profile_async(ctx.profile, ctx.config);
  Result<Profile, CliError> profile = co_await with_deadline<Profile>(deadline, std::move(loading));
  if (!profile.ok()) co_return err(std::move(profile).error());
  // A filler value: each branch below either assigns mesh or returns before it is read.
  Result<ServeMesh, CliError> mesh = err(cli_error("", kExitFailure));
  // The profile has to load in both modes, but only the remote branch makes use of it.
  if (a.joined) {
    Result<std::optional<JoinedPeer>, CliError> peer = resolve_joined_peer(a.attach);
    if (!peer.ok()) co_return err(std::move(peer).error());
    auto preparing = prepare_joined_serve(a, ctx, std::move(peer).value());
    mesh = co_await with_deadline<ServeMesh>(deadline, std::move(preparing));
  } else {
    auto resolved = resolve_attach_args(profile.value(), a.attach, kMcpServeBind);
    if (!resolved.ok()) co_return err(std::move(resolved).error());
    // An empty value is not the same as the error above: resolution worked but named no target to
    // attach to.
    if (!resolved.value()) co_return err(cli_error(std::string(kNoDaemonText), kExitFailure));
    // Placed after the target is resolved and before any node is built, so an inspection attaches
    // to nothing. It also reads the profile and the target, which are moved away just below.
    if (a.attach.inspect_target) {
      auto report = resolve_execution_scope(profile.value(), a.attach, "hosted_service", a.identity,
                                            &*resolved.value());
      if (!report.ok()) co_return err(std::move(report).error());
      co_return write_target_inspection(report.value(), ctx.format, *ctx.out);
    }
    auto preparing = prepare_mcp_serve(a, ctx, std::move(profile).value(), std::move(*resolved.value()));
    mesh = co_await with_deadline<ServeMesh>(deadline, std::move(preparing));
  }
  if (!mesh.ok()) co_return err(std::move(mesh).error());
  ServeMesh serving = std::move(mesh).value();
  // Works on the node alongside the serve loop from here on, so it has to be stopped before the
  // node is shut down.
  JoinHandle<void> keeper = start_keeping_link(serving.zori.node(), "zev-edev mcp serve", std::move(serving.link));
  // Otherwise a host that closes its end of the pipe would kill the process on the next write.
  // Ignored, the signal becomes a write error and the teardown below still runs.
  ignore_sigpipe();
  // Serving is not under the deadline; an interrupt ends it with success.
  Status<mcp::StreamError> served;
  {
    // Scoped to this block so that the input is gone before teardown starts.
    mcp::HostInput input(STDIN_FILENO);
    using namespace asio::experimental::awaitable_operators;
    // The operator ends with whichever side finishes first and cancels the other, waiting for it
    // to wind down, so nothing still uses input when the block ends.
    auto first = mcp::run_serve_loop(serving.shim, input, serving.zori.node()->clock()) || interrupts.wait();
    std::variant<Status<mcp::StreamError>, int> ended = co_await std::move(first);
    // Index 0 is the serve loop's own status. Index 1 is an interrupt, which leaves served at its
    // default ok value, so serve_outcome reports success.
    if (ended.index() == 0) served = std::get<0>(std::move(ended));
  }
  auto stopping_keeper = stop_keeping_link(std::move(keeper));
  co_await std::move(stopping_keeper);
  // Drops this function's hold on the shim, and through it the gateway's share of the node, before
  // the node is shut down. The shutdown's own result is discarded, so the exit code depends on how
  // serving ended.
  serving.shim.reset();
  (void)co_await Zori::shutdown(std::move(serving.zori));
  co_return serve_outcome(served);
}

// Synchronous entry for the pin verbs. Serving needs mcp_serve_command, so meeting it here is a
// programming error and not a user's mistake.
Status<CliError> mcp_command(const McpCommand& command, const McpContext& ctx) {
  if (std::holds_alternative<McpServeArgs>(command)) bug("mcp serve runs on the runtime");
  if (const auto* p = std::get_if<PinApprove>(&command)) return set_mcp_pin_state(p->args, true, ctx);
  if (const auto* p = std::get_if<PinReject>(&command)) return set_mcp_pin_state(p->args, false, ctx);
  // The other three alternatives are dealt with above, so std::get finds the list arguments.
  return list_mcp_pins(std::get<PinListArgs>(command), ctx);
}

}  // namespace zev
