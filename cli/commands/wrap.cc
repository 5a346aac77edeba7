/*
 * Runs a local stdio MCP server as a child process and publishes its tools on the mesh until an
 * interrupt or the child's exit. run_wrap_command checks the arguments, loads the profile and
 * identity, opens a node in one of three ways (enrolled device, standalone listener or attachment
 * to a peer), starts the child and prints the wrapped event. It then hands the server, session and
 * node to serve_wrapped, which waits for one turn at a time and takes everything down in a fixed
 * order. One InterruptWatcher, owned by run_wrap_command, is shared by the start-up steps and the
 * serving loop, so it must outlive them.
 */
#include "cli/commands/wrap.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdio>

#include "adapters/mcp/wrap/tool_bridging.h"
#include "adapters/mcp/wrap/wrap_session.h"
#include "cli/commands/wrap_events.h"
#include "cli/deadline_await.h"
#include "cli/identity_file.h"
#include "cli/joined_attach.h"
#include "cli/output/printer.h"
#include "cli/parsers.h"
#include "cli/provenance.h"
#include "cli/scope.h"
#include "core/identity/delegation_gate.h"
#include "core/identity/delegation_revocations.h"
#include "platform/hex.h"
#include "platform/interrupt.h"
#include "platform/race.h"
#include "platform/runtime.h"

namespace zev {

namespace {

using grammar::Arg;

// Loopback keeps a standalone listener on this machine unless a bind address is given. Port 0 lets
// the system pick a free port, so the real address is known only from the running node and is
// reported in the wrapped event.
constexpr std::string_view kListenDefaultBind = "127.0.0.1:0";
// An attachment goes out to a peer that may be on another host, so the socket is bound on all
// interfaces rather than on loopback.
constexpr std::string_view kAttachDefaultBind = "0.0.0.0:0";

// The newline is joined to the text first so that a single write carries the whole line. Stderr
// keeps notes out of the event stream, which goes to stdout by default.
void warn(const std::string& line) {
  std::string text = line;
  text += '\n';
  std::fputs(text.c_str(), stderr);
}

// Blocking steps run on the pool; their callables are made here, outside
// any coroutine frame.
asio::awaitable<Result<Result<Profile, CliError>, JoinError>> profile_on_pool(std::string name,
                                                                             std::optional<std::string> path) {
  // The closure owns its strings, so the pool job reads nothing from a coroutine that may have
  // been abandoned meanwhile.
  return spawn_blocking([name = std::move(name), path = std::move(path)] { return load_profile_config(name, path); });
}

asio::awaitable<Result<Profile, CliError>> profile_step(std::string name, std::optional<std::string> path) {
  auto reading = profile_on_pool(std::move(name), std::move(path));
  // Two results are nested: the outer one tells whether the pool task ran to its end, the inner
  // one whether the profile loaded. Only the outer failure is reworded here; an inner CliError
  // passes through with its own message and exit code.
  Result<Result<Profile, CliError>, JoinError> r = co_await std::move(reading);
  if (!r.ok()) co_return err(cli_error("config load: read task failed: " + r.error().message, kExitInvalidData));
  co_return std::move(r).value();
}

asio::awaitable<Result<Result<WrapNodeIdentity, CliError>, JoinError>> identity_on_pool(std::string path,
                                                                                       std::string name) {
  return spawn_blocking(
      [path = std::move(path), name = std::move(name)] { return load_wrap_identity(path, name); });
}

asio::awaitable<Result<WrapNodeIdentity, CliError>> identity_step(std::string path, std::string name) {
  auto reading = identity_on_pool(std::move(path), std::move(name));
  auto r = co_await std::move(reading);
  // The exit code of a failed pool task depends on the step: kExitFailure here, kExitInvalidData
  // for the profile, kExitConnectivity for the device attach.
  if (!r.ok()) co_return err(cli_error("identity load: read task failed: " + r.error().message, kExitFailure));
  co_return std::move(r).value();
}

asio::awaitable<Result<Result<JoinedDevice, CliError>, JoinError>> joined_on_pool(std::string dir, std::string bind,
                                                                                 std::optional<JoinedPeer> peer) {
  // Looked up on the calling thread, before the job moves to the pool. The closure keeps a raw
  // pointer, so the runtime has to outlive the job.
  Runtime* rt = Runtime::current();
  return spawn_blocking([dir = std::move(dir), bind = std::move(bind), peer = std::move(peer), rt] {
    return attach_joined_device(dir, bind, peer, *rt, nullptr, NoiseKeyAdvert::Advertised);
  });
}

asio::awaitable<Result<JoinedDevice, CliError>> joined_step(std::string dir, std::string bind,
                                                            std::optional<JoinedPeer> peer) {
  auto attaching = joined_on_pool(std::move(dir), std::move(bind), std::move(peer));
  auto r = co_await std::move(attaching);
  if (!r.ok()) co_return err(cli_error("attach task failed: " + r.error().message, kExitConnectivity));
  co_return std::move(r).value();
}

asio::awaitable<Result<Zori, CliError>> listen_step(ZoriBuilder builder) {
  auto building = build_and_start_zori(std::move(builder));
  Result<Zori, SdkError> built = co_await std::move(building);
  if (!built.ok()) co_return err(cli_error("listener startup: " + built.error().message(), kExitConnectivity));
  co_return std::move(built).value();
}

asio::awaitable<Result<std::unique_ptr<mcp::WrappedServer>, CliError>> start_step(
    mcp::WrapConfig config, std::shared_ptr<mcp::WrapSession> session, ChildCommand command) {
  auto starting = mcp::WrapSession::run_wrapped_server(std::move(config), std::move(session), std::move(command));
  auto started = co_await std::move(starting);
  if (!started.ok()) co_return err(cli_error("wrap failed: " + started.error().message(), kExitInvalidData));
  co_return std::move(started).value();
}

// The target a plain wrapper attached to, for the link kept to it.
struct KeptTarget {
  SocketAddr addr;
  ByteArray<32> key{};
  NodeId id = 0;
  std::optional<std::string> relay;
};

// The bind address and PSK that --listen settled on, each with the place it came from. The bind
// source is flag, profile or default; the PSK source is flag or profile, because a PSK has no
// default. The source words go into the --inspect-target report.
struct ListenSetting {
  std::string bind;
  std::string bind_source;
  SecretBytes<32> psk;
  std::string psk_source;
};

// Settles each value by precedence, flag before profile, and refuses the setting when the flags or
// the profile name a peer. Nothing is opened here, so a failure leaves nothing to undo.
Result<ListenSetting, CliError> listen_setting(const Profile& profile, const RemoteAttachArgs& a) {
  ZEV_TRY(check_profile_endpoint(profile));
  // A PSK and a bind address may come from either place; a peer may not.
  if (a.node_addr || a.node_pubkey || a.remote_node_id || profile.node_addr || profile.node_pubkey ||
      profile.node_id) {
    return err(cli_error(std::string(kWrapListenConflict), kExitUsage));
  }
  ListenSetting s;
  if (a.bind) {
    s.bind = *a.bind;
    s.bind_source = "flag";
  } else if (profile.bind) {
    s.bind = *profile.bind;
    s.bind_source = "profile";
  } else {
    s.bind = std::string(kListenDefaultBind);
    s.bind_source = "default";
  }
  // Parsed only to reject a malformed address; the text itself is kept. run_wrap_command parses
  // that text again without testing the result and relies on this check.
  ZEV_TRY_ASSIGN(SocketAddr addr, validate_bind_addr(s.bind));
  (void)addr;
  std::string psk_text;
  // A --psk-hex value wins over --psk-from when both are present, and the profile is asked last.
  // This branch returns early because read_psk already yields the secret bytes, so no hex text has
  // to be parsed or wiped.
  if (a.psk_from && !a.psk_hex) {
    Result<PskSource, NodeStateError> source = parse_psk_from(*a.psk_from);
    if (!source.ok()) return err(from_state(source.error()));
    ZEV_TRY_ASSIGN(s.psk, read_psk(*source));
    s.psk_source = "flag";
    return s;
  }
  if (a.psk_hex) {
    psk_text = *a.psk_hex;
    s.psk_source = "flag";
  } else if (profile.psk_hex) {
    psk_text = std::string(as_chars(profile.psk_hex->span()));
    s.psk_source = "profile";
  } else {
    return err(cli_error("--listen requires --psk-from, --psk-hex or profile psk_hex", kExitUsage));
  }
  auto psk = parse_hex32(psk_text);
  // Wiped before the parse result is tested, so that the error return does not leave this copy of
  // the hex text in memory either. The parsed bytes are held separately in psk.
  wipe_text(psk_text);
  if (!psk.ok()) return err(cli_error("--psk-hex must be exactly 32 bytes of hex: " + psk.error(), kExitUsage));
  s.psk = SecretBytes<32>(std::span<const uint8_t, 32>(*psk));
  return s;
}

// The gate of `--owner-root`: the store it re-reads on each delegated call
// (the flag's, else the per-user default, else none), and one audit line per
// admitted call.
std::shared_ptr<DelegationGate> delegation_gate(const EntityId& root, const WrapArgs& args, const Clock& clock) {
  auto gate = std::make_shared<DelegationGate>(root, clock);
  const std::optional<std::string> store = args.revocation_store ? args.revocation_store : default_revocations_path();
  gate->set_revocation_store(store);
  // The callback captures nothing and uses only its arguments, so it can outlive this function and
  // the WrapArgs.
  gate->set_on_admit([](std::string tool, const EntityId& leaf, const EntityId& owner) {
    warn("zev-edev wrap: delegated invoke admitted \u2014 tool=" + tool + " leaf=" + hex_encode(leaf.bytes) +
         " root=" + hex_encode(owner.bytes));
  });
  std::string line = "zev-edev wrap: delegation gate enabled (owner root " + *args.owner_root +
                     "); chain-rooted callers are verified + audited";
  if (store) line += "; revocations honored from " + *store;
  warn(line);
  return gate;
}

// An empty marker for the losing side of a race, so that an interrupt has a type of its own and
// cannot be mistaken for an error of the step.
struct Interrupted {};

asio::awaitable<void> interrupt_of(InterruptWatcher* watcher) { (void)co_await watcher->wait(); }

// An interrupt ends any wait of the command: what the abandoned step held
// (a child among it) is released as it unwinds.
template <class T>
asio::awaitable<Result<T, Interrupted>> until_interrupt(InterruptWatcher& watcher, asio::awaitable<T> step) {
  // An error in the outer result means the interrupt came first. A step that finished is returned
  // whole, even when its own value is a failed Result, so callers test two layers.
  return detail::race<T, Interrupted>(std::move(step), interrupt_of(&watcher), Interrupted{});
}

// A start-up step under the --timeout deadline that an interrupt ends too:
// the command then ends as an interrupt while serving does.
template <class T>
asio::awaitable<Result<T, CliError>> start_up(std::optional<Deadline> deadline, InterruptWatcher& watcher,
                                              asio::awaitable<Result<T, CliError>> step) {
  // The deadline sits inside the interrupt race, so a timeout comes back as an ordinary CliError
  // of the step, while an interrupt shows as the outer error.
  auto bounded = until_interrupt(watcher, with_deadline<T>(deadline, std::move(step)));
  Result<Result<T, CliError>, Interrupted> done = co_await std::move(bounded);
  // Returned as an error so that run_wrap_command leaves at once, yet with kExitOk: being stopped
  // by the user while starting does not count as a failure.
  if (!done.ok()) co_return err(cli_error("wrap: interrupted while starting; nothing was published", kExitOk));
  co_return std::move(done).value();
}

// What ended a wait in the serving loop. None means that no waiter has recorded a result yet,
// which is what the three waiters below test before they write.
enum class Turn : uint8_t { None, Changed, Closed, Interrupted, Exited };

asio::awaitable<void> await_change(BroadcastReceiver<bool>* rx, Turn* turn) {
  auto got = co_await rx->recv();
  // The received bool is not read; only the arrival of a signal matters. A receiver that lagged
  // has lost signals, but something did change, so it still counts as Changed. Other receive
  // errors mean Closed.
  const bool changed = got.ok() || got.error().kind == BroadcastRecvError::Kind::Lagged;
  // The first waiter to write keeps the turn. One that finishes later, or is resumed because the
  // group cancels it, finds a value other than None and leaves it alone.
  if (*turn == Turn::None) *turn = changed ? Turn::Changed : Turn::Closed;
}

asio::awaitable<void> await_interrupt(InterruptWatcher* watcher, Turn* turn) {
  co_await watcher->wait();
  if (*turn == Turn::None) *turn = Turn::Interrupted;
}

asio::awaitable<void> await_exit(const mcp::StdioChild* child, Turn* turn) {
  co_await child->wait_exited();
  if (*turn == Turn::None) *turn = Turn::Exited;
}

// The first of a change signal, an interrupt and the child's exit.
asio::awaitable<Turn> next_turn(BroadcastReceiver<bool>& rx, InterruptWatcher& watcher, const mcp::StdioChild& child) {
  // All three waiters are spawned on this coroutine's own executor and share the plain turn
  // variable without a lock.
  auto ex = co_await asio::this_coro::executor;
  Turn turn = Turn::None;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, await_change(&rx, &turn), asio::experimental::deferred),
      asio::co_spawn(ex, await_interrupt(&watcher, &turn), asio::experimental::deferred),
      asio::co_spawn(ex, await_exit(&child, &turn), asio::experimental::deferred));
  // wait_for_one cancels the other two once one completes, but the group finishes only after all
  // three have ended. The pointers to turn, a local of this frame, therefore stay valid for as
  // long as a waiter can use them. The group's own result is dropped because turn already tells
  // who won.
  auto waiting = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)co_await std::move(waiting);
  co_return turn;
}

// Marks the expired bound in the withdrawal race, apart from an error that the withdrawal itself
// reports.
struct WithdrawTimedOut {};

// Ctrl-C or SIGTERM: the tools are withdrawn before the node goes, so that
// nobody keeps finding them, within a bound: a publication that hangs does
// not hold the exit.
asio::awaitable<void> withdraw_on_interrupt(mcp::WrapSession& session, mcp::WrappedServer& server, Clock& clock) {
  auto racing = detail::race<Status<mcp::WrapError>, WithdrawTimedOut>(
      session.withdraw(server), clock.sleep(kWithdrawOnInterruptBound), WithdrawTimedOut{});
  auto raced = co_await std::move(racing);
  // The outer failure is the expired bound, the inner one a withdrawal that ended with an error.
  // Both are only warned about, because the command is leaving in either case.
  if (!raced.ok()) {
    warn("withdrawing capabilities on interrupt timed out; they stay announced until they expire");
  } else if (!raced->ok()) {
    warn("withdrawing capabilities on interrupt failed: " + raced->error().message());
  }
}

void print_event(const OutValue& event, OutputFormat format, OutputSink& out) {
  // A lost event line does not stop serving.
  (void)print_event_line(event, format, out);
}

// Serves until interrupted or until the child exits; never fails.
asio::awaitable<void> serve_wrapped(std::unique_ptr<mcp::WrappedServer> server,
                                    std::shared_ptr<mcp::WrapSession> session, Zori zori, OutputFormat format,
                                    OutputSink& out, InterruptWatcher& watcher, std::optional<KeptLink> link) {
  // A new session to the peer hears the node's announcement: what the
  // wrapper serves is published there again after each re-attachment.
  std::optional<JoinHandle<void>> keeper;
  if (link) keeper.emplace(start_keeping_link(zori.node(), "zev-edev wrap", std::move(*link)));
  // A reference of its own keeps the child object alive for next_turn and end_reason, whatever the
  // server does with its own.
  std::shared_ptr<mcp::StdioChild> child = server->child();
  // Subscribed at start-up: a change the child signals once the wrapped
  // event is out (a host may react to it at once) is already queued here.
  BroadcastReceiver<bool>& changes = server->tools_changed();
  // Only a handled change goes round again; the other turns leave the loop and reach the common
  // teardown below.
  for (;;) {
    auto waiting = next_turn(changes, watcher, *child);
    const Turn turn = co_await std::move(waiting);
    if (turn == Turn::Changed) {
      // A child that never answers the new listing does not hold an
      // interrupt off.
      auto refreshing = until_interrupt(watcher, session->refresh(*server));
      auto refreshed = co_await std::move(refreshing);
      if (!refreshed.ok()) break;
      auto& changed = *refreshed;
      // A failed refresh does not end serving: the loop waits on and the next change signal tries
      // again. A refresh that neither added nor removed a tool prints no event, so hosts hear only
      // of real differences.
      if (!changed.ok()) {
        warn("refresh failed: " + changed.error().message());
      } else if (!changed->added.empty() || !changed->removed.empty()) {
        print_event(tools_changed_event(changed->added, changed->removed), format, out);
      }
      continue;
    }
    if (turn == Turn::Interrupted) {
      auto withdrawing = withdraw_on_interrupt(*session, *server, zori.node()->clock());
      co_await std::move(withdrawing);
      break;
    }
    if (turn == Turn::Exited) {
      if (std::optional<std::string> why = child->end_reason()) warn("zev-edev wrap: " + *why);
      // The withdrawal takes the server as its argument, so it has to finish before the reset
      // below. Its outcome is stored first and reported after the release.
      auto withdrawing = session->withdraw(*server);
      Status<mcp::WrapError> withdrawn = co_await std::move(withdrawing);
      // Released before the exit event is printed, so that a host reacting to that event no longer
      // finds the server object held here.
      server.reset();
      if (!withdrawn.ok()) warn("withdrawing capabilities on server exit failed: " + withdrawn.error().message());
      print_event(server_exited_event(), format, out);
    }
    // A closed change channel has no branch of its own and ends serving here.
    break;
  }
  // The keeper was given the node, so it is stopped before the reference count is looked at; left
  // running, it could hold the node and rule out the graceful shutdown.
  if (keeper) {
    auto stopping_keeper = stop_keeping_link(std::move(*keeper));
    co_await std::move(stopping_keeper);
  }
  // Already empty after the child's exit, where a second reset does nothing. Server, child and
  // session go before the count below is read, so that references they may hold to the node are
  // gone by then.
  server.reset();
  child.reset();
  session.reset();
  // A count of 1 means that zori is the node's last owner, and only then is it shut down
  // gracefully. With another owner left, the note is printed and this frame merely drops its
  // share.
  if (zori.node().use_count() == 1) {
    auto stopping = Zori::shutdown(std::move(zori));
    (void)co_await std::move(stopping);
  } else {
    warn("note: mesh still has other references at exit; skipping graceful shutdown");
  }
}

}  // namespace

// The ids given here are the keys that wrap_args_from_matches reads back, so a renamed id has to
// change in both functions. Ids use underscores, as in no_credentials for --no-credentials.
grammar::Command wrap_definition() {
  grammar::Command c("wrap");
  c.with_about("Wrap a local stdio MCP server as owner-only mesh capabilities");
  c.group(grammar::Group{"WrapArgs", {}});
  c.arg(Arg::positional_arg("name")
            .with_value_name("NAME")
            .with_required()
            .with_help("A short label for this wrapped server (shown in output; not a tool id)"));
  c.arg(Arg::flag("listen").with_help(
      "Start a standalone publisher without joining a peer. Requires a PSK; defaults to loopback bind. Rejects "
      "remote peer settings, including profile defaults"));
  c.arg(Arg::flag("credentialed")
            .with_conflicts("no_credentials")
            .with_help("Force credential status to `credentialed` (upward \u2014 always allowed)"));
  // The grammar does not tie this flag to --force. Both are passed on in the WrapConfig, and the
  // pair is judged when the server starts.
  c.arg(Arg::flag("no_credentials")
            .with_help("Force credential status to `none` (downward \u2014 requires `--force`)"));
  c.arg(Arg::flag("force").with_help("Confirm a downward `--no-credentials` override"));
  c.arg(Arg::flag("substitutable").with_help("Declare the wrapped tools substitutable across providers (Phase 4)"));
  c.arg(Arg::option("env").with_value_name("KEY=VALUE").repeatable().with_help(
      "Environment variable for the wrapped server (`KEY=VALUE`, repeatable). Stays in the child process on this "
      "machine; never transits the mesh"));
  c.arg(Arg::option("allow").with_value_name("ORIGIN").repeatable().with_help(
      "Also admit this caller `origin_hash` (decimal or `0x`-hex, repeatable). Owner-only by default; widen for "
      "specific peers"));
  c.arg(Arg::option("owner_root").with_value_name("ENTITY_ID_HEX").with_help(
      "Admit callers that present a valid delegation chain rooted at this user **root** entity id (32-byte ed25519 "
      "pubkey, 64 hex chars, optional `0x`). Unlike `--allow` (which trusts a spoofable origin), a delegated invoke is "
      "admitted only if it carries a chain rooted here AND a per-invoke signature by the chain's leaf \u2014 the "
      "admitted leaf (which gateway / subagent) is logged. Owner-scope still applies to callers with no chain"));
  c.arg(Arg::option("revocation_store").path_value().with_value_name("PATH").with_help(
      "Path to the machine-shared delegation-revocation store the gate honors (default: the per-user shared file). A "
      "revocation written there \u2014 of a delegated gateway's access \u2014 takes effect on this running provider "
      "without a restart. Only meaningful with `--owner-root`"));
  c.arg(Arg::option("identity").path_value().with_value_name("IDENTITY").with_help(
      "Operator identity file. Defaults to the profile's `identity`. Owner-only scoping keys on it, so a stable "
      "identity (not an ephemeral key) is required. The node runs on a key derived from it and NAME (the same on "
      "every run), so its node id is not the identity's"));
  // run_wrap_command depends on these conflicts. It tests listen before joined when it settles the
  // addresses, but joined before listen when it opens the node, so the two together would mix the
  // modes. An --identity given with --joined would go unread.
  c.arg(Arg::option("joined")
            .path_value()
            .with_value_name("DIR")
            .with_conflicts("identity")
            .with_conflicts("listen")
            .with_help("Run as the device enrolled in this state directory (as given to `join` / `up`): its "
                       "identity, mesh PSK and the node it enrolled with, instead of `--identity` and a remote peer. "
                       "`up` must not be running on it"));
  add_remote_attach_args(c);
  // Taking the command only after `--` keeps the child's own options from being read as options of
  // wrap. At least one word is required, and there is no upper limit.
  c.arg(Arg::positional_arg("command")
            .with_value_name("COMMAND")
            .with_required()
            .with_last()
            .num_args(1, grammar::kUnbounded)
            .with_help("The stdio MCP server command + args, after `--`"));
  return c;
}

// Copies the matches into plain fields and returns the first read error. Values are still raw text
// here: origins, the owner root and KEY=VALUE pairs are parsed later by run_wrap_command, which
// reports their errors as CliError.
Result<WrapArgs, grammar::ReadError> wrap_args_from_matches(grammar::ArgMatches& m) {
  WrapArgs a;
  ZEV_TRY_ASSIGN(a.name, grammar::read_required<std::string>(m, "name"));
  ZEV_TRY_ASSIGN(a.listen, grammar::read_flag(m, "listen"));
  ZEV_TRY_ASSIGN(a.credentialed, grammar::read_flag(m, "credentialed"));
  ZEV_TRY_ASSIGN(a.no_credentials, grammar::read_flag(m, "no_credentials"));
  ZEV_TRY_ASSIGN(a.force, grammar::read_flag(m, "force"));
  ZEV_TRY_ASSIGN(a.substitutable, grammar::read_flag(m, "substitutable"));
  a.env = grammar::read_list<std::string>(m, "env");
  a.allow = grammar::read_list<std::string>(m, "allow");
  a.owner_root = grammar::read_optional<std::string>(m, "owner_root");
  a.revocation_store = grammar::read_optional<std::string>(m, "revocation_store");
  a.identity = grammar::read_optional<std::string>(m, "identity");
  a.joined = grammar::read_optional<std::string>(m, "joined");
  ZEV_TRY_ASSIGN(a.attach, remote_attach_args_from_matches(m));
  a.command = grammar::read_list<std::string>(m, "command");
  return a;
}

// The deadline is passed to the start-up steps and not to serving, which has no time limit. Errors
// come from checks, start-up or the first event; once serving begins the result is success,
// whether an interrupt or the child's exit ended it.
asio::awaitable<Status<CliError>> run_wrap_command(WrapArgs args, std::optional<Deadline> deadline, WrapContext ctx) {
  OutputSink& out = ctx.out != nullptr ? *ctx.out : stdout_sink();
  // A malformed root is refused before anything starts.
  std::optional<EntityId> owner_root;
  if (args.owner_root) {
    auto parsed = parse_owner_root(*args.owner_root);
    if (!parsed.ok()) co_return err(std::move(parsed).error());
    owner_root.emplace(*parsed);
  }
  // Signals from here on end the command gracefully once it serves.
  auto ex = co_await asio::this_coro::executor;
  // Created before the first start_up call and kept in this frame, because the steps and
  // serve_wrapped hold only references to it.
  InterruptWatcher watcher(ex);

  auto loading = start_up<Profile>(deadline, watcher, profile_step(ctx.profile, ctx.config));
  Result<Profile, CliError> loaded = co_await std::move(loading);
  if (!loaded.ok()) co_return err(std::move(loaded).error());
  const Profile profile = std::move(loaded).value();

  // Stays empty when --joined is absent, and is handed to the device attach as an optional peer.
  std::optional<JoinedPeer> joined_peer;
  if (args.joined) {
    auto peer = resolve_joined_peer(args.attach);
    if (!peer.ok()) co_return err(std::move(peer).error());
    joined_peer = std::move(peer).value();
  }
  std::optional<ListenSetting> listen;
  std::optional<RemoteAttachTarget> target;
  // At most one of listen and target is filled. With --joined both stay empty, because the state
  // directory supplies the node to attach to.
  if (args.listen) {
    auto setting = listen_setting(profile, args.attach);
    if (!setting.ok()) co_return err(std::move(setting).error());
    listen.emplace(std::move(setting).value());
  } else if (!args.joined) {
    auto resolved = resolve_attach_args(profile, args.attach, kAttachDefaultBind);
    if (!resolved.ok()) co_return err(std::move(resolved).error());
    // A successful resolution can still be empty: no setting was wrong, but no peer was named
    // either. Without --listen or --joined there is then nothing to attach to.
    if (!*resolved) co_return err(cli_error(std::string(kWrapNeedsPeer), kExitUsage));
    target.emplace(std::move(**resolved));
  }

  // Answered before the identity is read or a node is opened, so inspecting only reports where
  // settings come from and starts nothing. The target pointer is null for --listen and --joined.
  if (args.attach.inspect_target) {
    auto scope = resolve_execution_scope(profile, args.attach, "hosted_service", args.identity,
                                         target ? &*target : nullptr);
    if (!scope.ok()) co_return err(std::move(scope).error());
    ProvenanceReport report = std::move(scope).value();
    if (listen) wrap_listen_provenance(report, listen->bind, listen->bind_source, listen->psk_source);
    co_return write_target_inspection(report, ctx.format, out);
  }

  // Filled exactly when --joined is absent. The code below uses that twice: both other ways of
  // opening a node dereference it, and own_origin tests it to choose whose scope applies.
  std::optional<WrapNodeIdentity> identity;
  if (!args.joined) {
    const std::optional<std::string> path = args.identity ? args.identity : profile.identity;
    if (!path) co_return err(cli_error(std::string(kWrapNeedsIdentity), kExitUsage));
    // The wrapper's name goes in with the path because the node key is derived from both: the same
    // name gives the same node on every run.
    auto reading = start_up<WrapNodeIdentity>(deadline, watcher, identity_step(*path, args.name));
    auto read = co_await std::move(reading);
    if (!read.ok()) co_return err(std::move(read).error());
    identity.emplace(std::move(read).value());
  }

  std::optional<Zori> zori;
  std::optional<KeptLink> link;
  std::optional<KeptTarget> hub;
  if (args.joined) {
    std::string bind = args.attach.bind ? *args.attach.bind
                                        : profile.bind ? *profile.bind : std::string(kAttachDefaultBind);
    auto attaching = start_up<JoinedDevice>(deadline, watcher, joined_step(*args.joined, std::move(bind), joined_peer));
    auto attached = co_await std::move(attaching);
    if (!attached.ok()) co_return err(std::move(attached).error());
    warn("zev-edev wrap: running as the enrolled device (" + attached->label + " attach)");
    zori.emplace(std::move(attached->zori));
    link = joined_kept_link(zori->node(), *Runtime::current(), attached->contact);
  } else if (listen) {
    // The parse result is used unchecked because listen_setting has already validated this very
    // text.
    auto builder = Zori::builder(SocketAddr::parse(listen->bind)->to_string(), listen->psk);
    if (!builder.ok()) co_return err(cli_error("listener configuration: " + builder.error().message(), kExitConnectivity));
    ZoriBuilder b = std::move(builder).value().with_identity(identity->node);
    b.advertise_noise_key = true;
    auto building = start_up<Zori>(deadline, watcher, listen_step(std::move(b)));
    auto built = co_await std::move(building);
    if (!built.ok()) co_return err(std::move(built).error());
    zori.emplace(std::move(built).value());
  } else {
    // The attach step is supplied by the caller in the context and may be absent, so it is tested
    // before use.
    if (!ctx.remote_attach) {
      co_return err(cli_error("attaching `wrap` to a remote node is not available in this build", kExitUsage));
    }
    LinkRelayChoice relay = profile_link_relay(profile);
    if (relay.warning) warn(*relay.warning);
    // The address, key and id are copied out before the attach call below moves the target away. A
    // filled hub also tells the later code that the link to this peer must be kept.
    hub.emplace(KeptTarget{target->node_addr, target->node_pubkey, target->node_id, std::move(relay.relay)});
    auto attaching = start_up<Zori>(deadline, watcher, ctx.remote_attach(profile, identity->node, std::move(*target)));
    auto attached = co_await std::move(attaching);
    if (!attached.ok()) co_return err(std::move(attached).error());
    zori.emplace(std::move(attached).value());
  }

  // The grammar already demands a word here, but WrapArgs can also be filled in directly, and
  // front() on an empty vector is undefined.
  if (args.command.empty()) co_return err(cli_error("the wrapped command after `--` is empty", kExitUsage));
  ChildCommand command;
  command.program = args.command.front();
  // The first word is the program and the rest its arguments: `-- tool a b` gives program `tool`
  // with arguments `a` and `b`. A single word leaves the arguments empty.
  command.args.assign(args.command.begin() + 1, args.command.end());
  for (const std::string& text : args.env) {
    auto pair = parse_env_pair(text);
    if (!pair.ok()) co_return err(std::move(pair).error());
    command.env.push_back(std::move(pair).value());
  }
  // Each variable is classified alone, with an empty value and no program or arguments, under a
  // config without this command's overrides. The verdict therefore rests on the key, and the
  // warning names the key without its value. It is advice only: the variable still reaches the
  // child.
  for (const auto& [key, value] : command.env) {
    ChildCommand probe{"", {}, {{key, ""}}};
    mcp::WrapConfig plain = mcp::WrapConfig::make("", "", 0);
    auto status = mcp::classify_credentials(plain, probe);
    if (status.ok() && *status == mcp::CredentialStatus::Credentialed) {
      // Values given with --env show in the process table.
      warn("zev-edev: warning: --env " + key + " puts a credential on the command line; export " + key +
           " instead (the wrapped server inherits this process's environment)");
    }
  }
  auto origins = parse_allow_origins(args.allow);
  if (!origins.ok()) co_return err(std::move(origins).error());

  // A joined device is its own operator; any other wrapper's node key is
  // derived, and the scope is its operator's.
  const OriginHash own_origin =
      identity ? identity->owner_origin : keypair_origin_hash(zori->identity()->keypair);
  mcp::WrapConfig config = mcp::WrapConfig::make(std::string(mcp::kWrapClientPrefix) + args.name,
                                                 std::string(mcp::kWrapClientVersion), own_origin);
  // With neither flag set, the status is left to classification. The first test wins, so
  // credentialed takes precedence over no_credentials.
  config.credential_override = args.credentialed     ? mcp::CredentialOverride::Credentialed
                               : args.no_credentials ? mcp::CredentialOverride::None
                                                     : mcp::CredentialOverride::Classify;
  config.force = args.force;
  config.substitutable = args.substitutable;
  for (uint64_t o : *origins) config.allowed_origins.insert(o);
  if (owner_root) {
    config.delegation_gate = delegation_gate(*owner_root, args, zori->node()->clock());
  }

  // Shared because the start step and the serving loop both use it: the start gets a copy of the
  // pointer, and this one is later moved into serve_wrapped.
  std::shared_ptr<mcp::WrapSession> session = mcp::WrapSession::of(*zori);
  // The child's own start-up bound, unless --timeout bounds the whole start.
  config.clock = &zori->node()->clock();
  if (deadline) config.start_timeout.reset();
  auto starting = start_up<std::unique_ptr<mcp::WrappedServer>>(
      deadline, watcher, start_step(std::move(config), session, std::move(command)));
  auto started = co_await std::move(starting);
  if (!started.ok()) co_return err(std::move(started).error());
  std::unique_ptr<mcp::WrappedServer> server = std::move(started).value();
  // The link is kept from once the target was heard: its announcement
  // tells how the relay knows it. The server's start usually took longer.
  if (hub) {
    auto hearing = await_target_announcement(zori->node(), hub->id);
    co_await std::move(hearing);
    link = target_kept_link(zori->node(), *Runtime::current(), hub->addr, hub->key, hub->id, std::move(hub->relay));
  }

  // An explicit format wins. Otherwise a terminal gets text, and a pipe or file gets one JSON
  // value per line for programs to read.
  const OutputFormat format = ctx.format ? *ctx.format : stdout_is_terminal() ? OutputFormat::Text : OutputFormat::Ndjson;
  WrappedEvent event;
  // Bound by reference: a shared_ptr copied here would live on during serving and raise the count
  // that serve_wrapped tests before a graceful shutdown. It is used only until zori is moved.
  const std::shared_ptr<ZoriNode>& node = zori->node();
  // The last field is the operator's scope rather than the node's own key, so for a derived node
  // it does not correspond to the node id beside it.
  event.connection = WrapConnection{node->local_addr().to_string(), node->node_id(), node->noise_public_key(), own_origin};
  event.name = args.name;
  event.tools = server->served();
  event.skipped = server->skipped();
  event.allowed_origins = *origins;
  event.delegation_root = args.owner_root;
  // Unlike later events, losing this one is fatal: it carries the address and keys that a host
  // needs to reach the tools. Returning here destroys the server before it has served anyone.
  Status<std::string> printed = print_event_line(wrapped_event(event), format, out);
  if (!printed.ok()) co_return err(cli_error("write output: " + printed.error(), kExitFailure));

  auto serving =
      serve_wrapped(std::move(server), std::move(session), std::move(*zori), format, out, watcher, std::move(link));
  co_await std::move(serving);
  co_return Status<CliError>();
}

}  // namespace zev
