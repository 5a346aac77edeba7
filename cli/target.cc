/*
 * Turns command-line flags and profile fields into a checked remote target, connects a node to it,
 * and supplies what is needed to attach again after the link is lost. The flags are checked as
 * text at parse time and kept as text; `resolve_attach_args` merges them with the profile and
 * parses the result into a `RemoteAttachTarget`, which `build_cli_zori` consumes to build, start
 * and connect the node. `target_kept_link` then makes the re-attach and live callbacks, which
 * share one record of the target's relay registration. That record fills in once the target's
 * identity is pinned, so a later attach can carry the relay as well.
 */
#include "cli/target.h"

#include <cstdio>

#include "cli/parsers.h"
#include "core/capabilities/capability_fold.h"
#include "core/enrollment/host_port.h"
#include "core/identity/identity_proof.h"
#include "core/zori/node.h"
#include "core/zori/peer_addr.h"
#include "core/zori/session_tables.h"
#include "platform/hex_id.h"
#include "platform/log.h"
#include "sdk/enrollment/connect_enroller.h"
#include "wire/relay_frame.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {

using grammar::Arg;

namespace {

constexpr const char* kLogAttach = "zez_cli::attach";

// Like the two checks after it, this only accepts or refuses the text and hands back the raw
// string. The typed value is parsed in `resolve_attach_args`, because profile values arrive there
// as text too and never pass through these checks.
grammar::ValueParser socket_addr_check() {
  return [](const std::string& raw) -> Result<std::any, std::string> {
    if (!SocketAddr::parse(raw)) return err("invalid IP:port `" + raw + "`: invalid socket address syntax");
    return std::any(raw);
  };
}

grammar::ValueParser hex32_check() {
  return [](const std::string& raw) -> Result<std::any, std::string> {
    Result<ByteArray<32>, std::string> r = parse_hex32(raw);
    if (!r.ok()) return err(r.error());
    return std::any(raw);
  };
}

grammar::ValueParser u64_id_check() {
  return [](const std::string& raw) -> Result<std::any, std::string> {
    Result<uint64_t, std::string> r = parse_u64_dec_or_hex(raw);
    if (!r.ok()) return err(r.error());
    return std::any(raw);
  };
}

// Returns a reference to one of its arguments, so both must outlive the result. A flag wins
// whenever it is set, even to an empty string; when neither is set the result is the profile's
// empty optional.
const std::optional<std::string>& pick(const std::optional<std::string>& flag,
                                       const std::optional<std::string>& profile) {
  return flag ? flag : profile;
}

CliError usage(std::string message) { return cli_error(std::move(message), kExitUsage); }

}  // namespace

// `bind` and `inspect_target` do not count: neither says which node to reach.
bool RemoteAttachArgs::names_target() const {
  return node_addr.has_value() || node_pubkey.has_value() || remote_node_id.has_value() ||
         psk_hex.has_value() || psk_from.has_value();
}

// The ids given here are the keys `remote_attach_args_from_matches` reads back, so an id must
// change in both places. `stdin_use` picks both the check and the help text of `psk_from`, which
// keeps what is accepted and what is documented in step.
void add_remote_attach_args(grammar::Command& c, PskStdin stdin_use) {
  c.group(grammar::Group{"RemoteAttachArgs", {"inspect_target", "bind", "node_addr", "node_pubkey", "remote_node_id",
                                              "psk_hex", "psk_from"}});
  c.arg(Arg::flag("inspect_target")
            .with_help("Inspect resolution and exit without connecting, starting a supervisor, creating files or "
                   "starting the hosted protocol/subprocess"));
  c.arg(Arg::option("bind").with_parser(socket_addr_check()).with_help(
      "Local UDP bind IP:port. Overrides profile bind; :0 selects an ephemeral port. Use a reachable "
      "interface/wildcard for a non-loopback peer"));
  c.arg(Arg::option("node_addr").with_parser(socket_addr_check()).with_help(
      "Remote daemon `IP:port`: the `bind` of the `zev-edev up` ready line or of `zev-edev node status` on that "
      "machine (use an address this machine can reach when it binds a wildcard)"));
  c.arg(Arg::option("node_pubkey").with_parser(hex32_check()).with_help(
      "Remote daemon's Noise public key (64 hex chars, optional `0x` prefix): the `public_key` of its `up` ready "
      "line or `node status`"));
  // The id differs from the long name: the user types `--node-id`, the matches are read under
  // `remote_node_id`.
  c.arg(Arg::option("remote_node_id").with_long("node-id").with_parser(u64_id_check()).with_help(
      "Remote daemon's `node_id` (decimal or `0x`-prefixed hex): the `node_id` of its `up` ready line or "
      "`node status`"));
  c.arg(Arg::option("psk_hex").with_parser(hex32_check()).with_conflicts("psk_from").with_help(
      "32-byte pre-shared key as hex. Required when handshaking with a remote daemon; profile-level "
      "`psk_hex` covers the common case. **Every local user can read it in the process table**: prefer "
      "`--psk-from`"));
  c.arg(Arg::option("psk_from")
            .with_value_name("SOURCE")
            .with_parser(psk_from_check(stdin_use))
            .with_help(stdin_use == PskStdin::Allowed
                           ? "Read the pre-shared key instead of taking it on the command line: `file:<path>` (an "
                             "owner-only file of 32 raw bytes or 64 hex characters) or `stdin` (piped, not a "
                             "terminal)"
                           : "Read the pre-shared key instead of taking it on the command line: `file:<path>` (an "
                             "owner-only file of 32 raw bytes or 64 hex characters). Not `stdin`: standard input "
                             "carries this command's protocol"));
}

// Moves the matches into plain optionals without merging or parsing them; an option that was not
// given stays empty, which is how `resolve_attach_args` knows to fall back to the profile.
Result<RemoteAttachArgs, grammar::ReadError> remote_attach_args_from_matches(grammar::ArgMatches& m) {
  RemoteAttachArgs a;
  ZEV_TRY_ASSIGN(a.inspect_target, grammar::read_flag(m, "inspect_target"));
  a.bind = grammar::read_optional<std::string>(m, "bind");
  a.node_addr = grammar::read_optional<std::string>(m, "node_addr");
  a.node_pubkey = grammar::read_optional<std::string>(m, "node_pubkey");
  a.remote_node_id = grammar::read_optional<std::string>(m, "remote_node_id");
  a.psk_hex = grammar::read_optional<std::string>(m, "psk_hex");
  a.psk_from = grammar::read_optional<std::string>(m, "psk_from");
  // The key is in the process table from the start, whatever happens next.
  if (a.psk_hex) warn_psk_on_command_line();
  return a;
}

Status<CliError> check_profile_endpoint(const Profile& profile) {
  // An unset endpoint passes, as does the literal "in-process"; any other text is a usage error.
  if (profile.endpoint && *profile.endpoint != "in-process") return err(usage(std::string(kEndpointUnsupported)));
  return {};
}

Status<CliError> check_bind_reaches_peer(const SocketAddr& bind, const SocketAddr& peer) {
  if (peer.is_unspecified() || peer.is_multicast() || peer.port == 0) {
    return err(usage("remote target must be a unicast peer IP with a nonzero port"));
  }
  if (bind.is_v6() != peer.is_v6()) return err(usage("--bind and remote target must use the same IP address family"));
  if (bind.is_broadcast() || bind.is_multicast()) {
    return err(usage("--bind must be a local interface or wildcard, not multicast or broadcast"));
  }
  if (bind.is_loopback() && !peer.is_loopback()) {
    return err(usage(
        "loopback bind cannot reach a non-loopback peer; set --bind to a reachable local interface or "
        "wildcard (IPv4: 0.0.0.0:0; IPv6: [::]:0)"));
  }
  return {};
}

// Has three outcomes: an error for an incomplete or malformed target, an empty optional when
// neither flags nor profile name one, and a full target otherwise. Callers must tell the empty
// optional from a failure.
Result<std::optional<RemoteAttachTarget>, CliError> resolve_attach_args(const Profile& profile,
                                                                       const RemoteAttachArgs& args,
                                                                       std::string_view default_bind) {
  ZEV_TRY(check_profile_endpoint(profile));
  // Each field is picked on its own, so a single flag can replace one value of the profile's
  // target while the rest still come from the profile.
  const std::optional<std::string>& addr = pick(args.node_addr, profile.node_addr);
  const std::optional<std::string>& pubkey = pick(args.node_pubkey, profile.node_pubkey);
  const std::optional<std::string>& id = pick(args.remote_node_id, profile.node_id);
  // A flag replaces the profile's key whole; the profile's stays in wiped memory.
  std::optional<std::string_view> psk;
  // `psk` is a view into `args` or `profile`, not a copy; it is used only within this call, while
  // both are alive.
  if (args.psk_hex) {
    psk = *args.psk_hex;
  } else if (profile.psk_hex) {
    psk = as_chars(profile.psk_hex->span());
  }
  // `psk_from` is tested separately because it names a source that has not been read yet, so `psk`
  // is still empty when it is the only key given.
  if (!addr && !pubkey && !id && !psk && !args.psk_from) {
    // A profile bind alone names no target.
    if (args.bind) return err(usage("--bind requires a complete remote target"));
    return std::optional<RemoteAttachTarget>();
  }
  // From here at least one part of a target was named, so a missing part is an error rather than
  // "no target". With only `--node-id` given and an empty profile, this line reports the missing
  // address first.
  if (!addr) return err(usage("remote-attach requires --node-addr (or `node_addr` in the profile)"));
  if (!pubkey) return err(usage("remote-attach requires --node-pubkey (or `node_pubkey` in the profile)"));
  if (!id) return err(usage("remote-attach requires --node-id (or `node_id` in the profile)"));
  if (!psk && !args.psk_from) {
    return err(usage("remote-attach requires --psk-from or --psk-hex (or `psk_hex` in the profile)"));
  }

  RemoteAttachTarget t;
  std::optional<SocketAddr> node_addr = SocketAddr::parse(*addr);
  if (!node_addr) {
    return err(usage("--node-addr `" + *addr + "` is not a valid IP:port: invalid socket address syntax"));
  }
  t.node_addr = *node_addr;
  Result<ByteArray<32>, std::string> key = parse_hex32(*pubkey);
  if (!key.ok()) return err(usage("--node-pubkey: " + key.error()));
  t.node_pubkey = *key;
  Result<uint64_t, std::string> node_id = parse_u64_dec_or_hex(*id);
  if (!node_id.ok()) return err(usage("--node-id: " + node_id.error()));
  t.node_id = *node_id;
  // `--psk-from` beats the profile's `psk_hex`, but not a `psk_hex` flag. The source is read only
  // after address, public key and node id have parsed, so a mistake in those is reported without
  // consuming standard input.
  if (args.psk_from && !args.psk_hex) {
    Result<PskSource, NodeStateError> source = parse_psk_from(*args.psk_from);
    if (!source.ok()) return err(from_state(source.error()));
    ZEV_TRY_ASSIGN(t.psk, read_psk(*source));
  } else {
    // `psk` is set here: either the `psk_hex` flag filled it, or there is no `psk_from` and the
    // check above demanded a key.
    ZEV_TRY_ASSIGN(t.psk, parse_psk_hex(*psk));
  }
  // Precedence is flag, then profile, then the caller's default.
  const std::string bind_text = args.bind ? *args.bind : profile.bind ? *profile.bind : std::string(default_bind);
  ZEV_TRY_ASSIGN(t.bind, validate_bind_addr(bind_text));
  // Needs both parsed addresses, so it comes last; it also covers a profile bind combined with an
  // address flag, a pair neither source could check alone.
  ZEV_TRY(check_bind_reaches_peer(t.bind, t.node_addr));
  return std::optional<RemoteAttachTarget>(std::move(t));
}

// Takes its arguments by value so that they live in the coroutine frame across every suspension.
// On success the caller owns a connected node; on a failed handshake the node has already been
// shut down.
asio::awaitable<Result<Zori, CliError>> build_cli_zori(std::optional<ZoriIdentity> identity,
                                                       RemoteAttachTarget target, NodeEnvironment env,
                                                       NoiseKeyAdvert advert) {
  // Callers other than the resolver build targets of their own.
  if (auto reach = check_bind_reaches_peer(target.bind, target.node_addr); !reach.ok()) {
    co_return err(std::move(reach).error());
  }
  ZoriBuilder builder;
  builder.bind_addr = target.bind;
  builder.psk = target.psk.clone();
  builder.advertise_noise_key = advert == NoiseKeyAdvert::Advertised;
  // Recorded before `identity` is moved into the builder, so the later test does not look at a
  // moved-from object.
  const bool proves_identity = identity.has_value();
  builder.identity = std::move(identity);
  Result<Zori, SdkError> built = co_await Zori::build(std::move(builder), std::move(env));
  if (!built.ok()) co_return err(cli_error("zori build failed: " + built.error().message(), kExitConnectivity));
  Zori zori = std::move(built).value();
  // A node whose tasks did not start still answers the handshake's outcome.
  (void)ZoriNode::start_task(zori.node());
  Result<NodeId, AdapterError> connected =
      co_await zori.node()->connect_via(PeerAddr::udp(target.node_addr), target.node_pubkey, target.node_id);
  // The node is already running at this point, so it is shut down and awaited before the error is
  // returned. The message is built from `target` and `connected`, which do not depend on the moved
  // `zori`.
  if (!connected.ok()) {
    (void)co_await Zori::shutdown(std::move(zori));
    std::string message = "routed handshake with ";
    message += target.node_addr.to_string();
    message += " (node_id=";
    message += std::to_string(target.node_id);
    message += ") failed: ";
    message += connected.error().message();
    co_return err(cli_error(std::move(message), kExitConnectivity));
  }
  // An identity of the operator's may still have a session there from an
  // earlier run (a host restarts `mcp serve` for each session): the target
  // holds the new session aside until it is proven, and would otherwise
  // keep answering the dead one. A fresh key has nothing to prove.
  if (proves_identity && !zori.node()->keypair()->is_read_only()) {
    // Runs after the handshake because the proof goes to the connected node. A failure is logged
    // and printed but does not fail the attach: the connected node is still returned.
    Status<AdapterError> proven = co_await zori.node()->prove_identity(target.node_id);
    if (!proven.ok()) {
      ZEV_LOG_WARN(kLogAttach, "identity proof to the attached node failed",
                   log_field("node_id", target.node_id), log_field("error", proven.error().message()));
      // The target then keeps this session aside and answers another
      // process's: say so where the user looks.
      std::string line = "zev-edev: warning: the node at " + target.node_addr.to_string() +
                         " did not take this identity's proof (" + proven.error().message() +
                         "); it keeps its session with another process under the same identity, if one is "
                         "attached, and calls from here may go unanswered. Run each process under its own "
                         "identity\n";
      std::fputs(line.c_str(), stderr);
    }
  }
  co_return zori;
}

// Waits until the node's capability fold holds a view of `target`, for at most 50 pauses of 20 ms,
// about one second. It returns nothing on a timeout either, so a caller that needs the
// announcement must look for itself. The check precedes the pause, so a target already known costs
// no delay.
asio::awaitable<void> await_target_announcement(std::shared_ptr<ZoriNode> node, NodeId target) {
  constexpr int kPolls = 50;
  for (int i = 0; i < kPolls; ++i) {
    if (node->folds().capability->peer_view(target)) co_return;
    auto pause = node->clock().sleep(std::chrono::milliseconds(20));
    co_await std::move(pause);
  }
}

// A malformed `relay` never fails the command. The result is empty when the profile sets none,
// carries only a warning when the text does not parse, and carries only the relay when it does.
LinkRelayChoice profile_link_relay(const Profile& profile) {
  LinkRelayChoice choice;
  if (!profile.relay) return choice;
  Result<std::string, HostPortError> relay = parse_host_port(*profile.relay);
  if (!relay.ok()) {
    choice.warning = "zev-edev: warning: profile `relay` `" + *profile.relay + "`: " +
                     std::string(message(relay.error())) +
                     "; the relay fallback is off for this profile: a lost link is attached again at the "
                     "node's address only";
    return choice;
  }
  choice.relay = std::move(relay).value();
  return choice;
}

namespace {

// The target's registration at the relay, once learned. Read and written by
// the one task that keeps the link.
struct TargetRelay {
  // Fixed when the link is made; empty means no relay, and then `registration` stays empty too.
  std::optional<std::string> endpoint;
  std::optional<InviteRelay> registration;
};

// A relay knows a node by its entity key; the target's is pinned to its node
// id here once its signed announcement arrived on a direct session. The
// relayed handshake still checks the target's Noise key: a wrong id only
// leads nowhere.
void learn_target_registration(ZoriNode& node, NodeId id, TargetRelay& relay) {
  // Does nothing without a relay, and keeps a registration once learned, so it is cheap to call
  // repeatedly.
  if (!relay.endpoint || relay.registration) return;
  std::optional<EntityId> entity = node.sessions().identity_pins->pinned_entities.get(id);
  // The pinned entity must derive the very node id being attached to; otherwise nothing is
  // recorded and a later call can try again.
  if (!entity || entity->node_id() != id) return;
  relay.registration = InviteRelay{*relay.endpoint, registration_id(entity->bytes)};
}

// `contact` is this attempt's own copy, so changing it does not affect the next attempt; what was
// learned persists in the shared `relay`. `runtime` is a bare pointer and must outlive the
// attempt.
asio::awaitable<Result<std::string, std::string>> attach_target_again(std::weak_ptr<ZoriNode> weak, Runtime* runtime,
                                                                      EnrollerContact contact,
                                                                      std::shared_ptr<TargetRelay> relay) {
  std::shared_ptr<ZoriNode> node = weak.lock();
  // The weak pointer keeps a stored link from prolonging the node's life. Once locked, the node is
  // held until the attempt ends.
  if (!node) co_return err(std::string("the node is stopping"));
  learn_target_registration(*node, contact.node_id, *relay);
  // Stays empty while no registration is known, leaving the contact with just the address.
  contact.relay = relay->registration;
  auto connecting = connect_to_enroller(kEnrollerAttachLimit, *node, *runtime, std::move(contact));
  co_return co_await std::move(connecting);
}

}  // namespace

// The returned link holds the node weakly but the runtime by plain pointer, so `runtime` must
// outlive the link and its callbacks.
KeptLink target_kept_link(std::weak_ptr<ZoriNode> node, Runtime& runtime, SocketAddr addr, ByteArray<32> key,
                          NodeId id, std::optional<std::string> relay) {
  EnrollerContact contact;
  contact.address = addr;
  contact.key = key;
  contact.node_id = id;
  auto learned = std::make_shared<TargetRelay>();
  learned->endpoint = std::move(relay);
  // Tries at once, since the target's identity may already be pinned when the link is made. It
  // must run before `node` is moved into the `attach` callback below.
  if (std::shared_ptr<ZoriNode> n = node.lock()) learn_target_registration(*n, id, *learned);
  KeptLink link;
  link.peer = id;
  link.peer_text = "node " + hex_u64(id) + " at " + addr.to_string();
  if (learned->endpoint) link.peer_text += " (relay " + *learned->endpoint + ")";
  Runtime* rt = &runtime;
  // The callback is an ordinary function that passes copies to the coroutine, so a running attempt
  // does not depend on the captures staying alive, and each call starts from the same `contact`.
  link.attach = [node = std::move(node), rt, contact, learned]() {
    return attach_target_again(node, rt, contact, learned);
  };
  // Gives the registration a chance to be learned while a session is up, so it is at hand when the
  // link is lost. `learned` is the same object the `attach` callback reads.
  link.live = [id, learned](ZoriNode& n) { learn_target_registration(n, id, *learned); };
  return link;
}

}  // namespace zev
