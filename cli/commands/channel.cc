/*
 * Defines the `channel` argument tree, turns its matches into one ChannelCommand, and runs it.
 * `visibility` and `ls` run in the coroutine channel_registry_command behind the local gate; the
 * others go through channel_command, which rejects those two as a programming error. Signing a
 * grant is offline work, and an invite is handed on to the invite command. Serve, status, publish,
 * join and leave send a JSON request through run_channel_control_op to the node that owns the
 * state directory, except that leave edits the state itself when no node is running. Argument
 * values are checked locally before a request is sent.
 */
#include "cli/commands/channel.h"

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "cli/artifact_publish.h"
#include "cli/authority_status.h"
#include "cli/channel_relations.h"
#include "cli/commands/invite.h"
#include "cli/control_request.h"
#include "cli/identity_file.h"
#include "cli/local_gate.h"
#include "cli/offline_departure.h"
#include "cli/output/json_out_value.h"
#include "cli/output/printer.h"
#include "cli/parsers.h"
#include "core/channels/channel_config.h"
#include "core/channels/token_chain.h"
#include "core/control/control_client.h"
#include "core/enrollment/invite_args.h"
#include "core/node_state/served_channels.h"
#include "core/node_state/state_root.h"
#include "core/zori/channel_state.h"
#include "core/zori/node.h"
#include "platform/hex.h"
#include "platform/panic.h"
#include "platform/utf8.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {

namespace {

using grammar::Arg;
using nlohmann::json;

constexpr std::string_view kStateDirHelp = "Node state directory (as given to `zev-edev up`)";

// The option is optional and carries no default: an absent value reaches default_nodes_dir
// together with the profile, and the directory is chosen there. `join` builds its own version of
// the option because its help text differs.
Arg channel_state_dir_arg() {
  return Arg::option("state_dir")
      .path_value(grammar::ValueHint::DirPath)
      .with_value_name("DIR")
      .with_help(std::string(kStateDirHelp));
}

// Shared by the subcommands that cannot do without a channel: serve, invite and publish. `leave`
// declares its own positional because there the name may be omitted, and issue-grant takes the
// name as an option.
Arg channel_name_positional() {
  return Arg::positional_arg("channel").with_value_name("CHANNEL").with_required().with_help(
      "The canonical channel name");
}

grammar::Command visibility_definition() {
  grammar::Command c =
      inspectable_read_command("visibility", "VisibilityArgs", "Show a single channel's `Visibility` config");
  c.arg(Arg::positional_arg("channel").with_value_name("CHANNEL").with_required().with_help(
      "Channel name (canonical, exact match \u2014 falls back through the registry's prefix table via `get_by_name`)"));
  add_identity_and_node(c);
  return c;
}

grammar::Command ls_definition() {
  grammar::Command c = inspectable_read_command("ls", "LsArgs", "List every registered channel");
  add_identity_and_node(c);
  return c;
}

// The ids in the group are the ones the "issue-grant" branch of channel_command_from_matches
// reads. Rights and ttl have defaults, so that branch can read them as required values even when
// the user gave neither.
grammar::Command issue_grant_definition() {
  grammar::Command c("issue-grant");
  c.group(grammar::Group{"IssueGrantArgs", {"root_identity", "issuer", "channel", "rights", "ttl", "out", "force"}});
  c.arg(Arg::option("root_identity")
            .path_value(grammar::ValueHint::FilePath)
            .with_value_name("PATH")
            .with_required()
            .with_help("The channel root: an operator identity file (`identity generate`). It stays on this machine"));
  c.arg(Arg::option("issuer").with_value_name("ENTITY").with_required().with_help(
      "The issuing node's enrollment issuer: the full 64-hex `issuer` that `up --enroll` and `node status` report"));
  c.arg(Arg::option("channel").with_value_name("CHANNEL").with_required().with_help("The canonical channel name"));
  c.arg(Arg::option("rights")
            .with_value_name("RIGHTS")
            .with_default("publish,subscribe")
            .with_help("The rights the node may grant: `publish`, `subscribe` or `publish,subscribe`"));
  // The default is text and passes through wide_duration_value like a typed value, so the reader
  // receives a WideDuration in both cases.
  c.arg(Arg::option("ttl")
            .with_value_name("DURATION")
            .with_parser(wide_duration_value())
            .with_default("30d")
            .with_help("Lifetime of the grant; every device credential expires with it"));
  c.arg(Arg::option("out")
            .path_value(grammar::ValueHint::FilePath)
            .with_value_name("PATH")
            .with_required()
            .with_help("Where to write the grant (not secret, but it is this node's authority to issue: hand it only "
                       "to that node)"));
  c.arg(Arg::flag("force").with_help("Replace an existing file at `--out`"));
  c.with_about(
      "OFFLINE: sign a channel grant with the channel root (an operator identity file) delegating publish/subscribe "
      "on one channel to an issuing node, which then mints device credentials at `join`");
  return c;
}

grammar::Command serve_definition() {
  grammar::Command c("serve");
  c.group(grammar::Group{"ServeArgs", {"channel", "token_roots", "state_dir"}});
  c.arg(channel_name_positional());
  c.arg(Arg::option("token_roots")
            .with_long("token-root")
            .with_value_name("ENTITY")
            .repeatable()
            .with_required()
            .with_help("Token root(s) whose chains this node accepts (64-hex entity ids)"));
  c.arg(channel_state_dir_arg());
  c.with_about(
      "Gate a channel on the running node: only chains anchored at the given token root may subscribe (persisted; "
      "re-applied on `up`)");
  return c;
}

grammar::Command status_definition() {
  grammar::Command c("status");
  c.group(grammar::Group{"NodeDirArgs", {"state_dir"}});
  c.arg(channel_state_dir_arg());
  c.with_about(
      "Show the channels this node serves and, for a joined device, its channel credential: subscribe ACK and "
      "publish readiness. Never a roster of other members");
  return c;
}

// The channel is left optional on purpose: without it the request carries no name, and choosing
// the single active relation is left to whoever carries out the departure.
grammar::Command leave_definition() {
  grammar::Command c("leave");
  c.group(grammar::Group{"ChannelLeaveArgs", {"channel", "state_dir"}});
  c.arg(Arg::positional_arg("channel").with_value_name("CHANNEL").with_help(
      "The channel to leave (needed when several are active)"));
  c.arg(channel_state_dir_arg());
  c.with_about(
      "Leave one channel relation of this device (named, or the only active one): recorded durably, then an "
      "acknowledged unsubscribe and removal of exactly the installed publish credential. The mesh membership is "
      "untouched; rejoining takes a new link");
  return c;
}

grammar::Command invite_definition_of_channel() {
  grammar::Command c("invite");
  c.group(grammar::Group{"ChannelInviteArgs",
                         {"channel", "rights", "state_dir", "ttl", "require_approval", "for_subject", "out"}});
  c.arg(channel_name_positional());
  c.arg(Arg::option("rights").with_value_name("RIGHTS").with_required().with_help(
      "`publish`, `subscribe` or `publish,subscribe`"));
  c.arg(channel_state_dir_arg());
  // No default is set, unlike the ttl of issue-grant, so the reader can tell "not given" from a
  // typed value and passes an empty optional on to the invite arguments.
  c.arg(Arg::option("ttl")
            .with_value_name("DURATION")
            .with_parser(wide_duration_value())
            .with_help("Lifetime of the unredeemed link (default 24h). The credential's own lifetime is the grant's"));
  c.arg(Arg::flag("require_approval").with_help("Require an operator decision (`invite approve`) before issuing"));
  c.arg(Arg::option("for_subject").with_long("for").with_value_name("ENTITY").with_help(
      "Bind the link to one device's full 64-hex entity id"));
  c.arg(Arg::option("out")
            .path_value(grammar::ValueHint::FilePath)
            .with_value_name("PATH")
            .with_help("Write the token to this new owner-only file instead of stdout"));
  c.with_about(
      "Create a standalone channel link on the running `up --enroll` node: the channel relation only, for a device "
      "already on this mesh, redeemed over its session. Needs a `--channel-grant` for the channel");
  return c;
}

grammar::Command join_definition_of_channel() {
  grammar::Command c("join");
  c.group(grammar::Group{"ChannelJoinArgs", {"token", "state_dir", "yes"}});
  c.arg(Arg::positional_arg("token").with_value_name("TOKEN").with_required().with_help(
      "The standalone channel link"));
  c.arg(Arg::option("state_dir")
            .path_value(grammar::ValueHint::DirPath)
            .with_value_name("DIR")
            .with_help("State directory of this device's running `zev-edev up`"));
  c.arg(Arg::flag("yes").with_help("Skip the interactive confirmation (scripts and agent tool use)"));
  c.with_about(
      "Join a channel with a standalone link, through this device's running `up`: it redeems the link over its "
      "session with the node it enrolled with, keeps the chain and starts using it (subscribe / publish)");
  return c;
}

grammar::Command publish_definition() {
  grammar::Command c("publish");
  c.group(grammar::Group{"PublishArgs", {"channel", "data", "state_dir"}});
  c.arg(channel_name_positional());
  c.arg(Arg::option("data").with_value_name("DATA").with_required().with_help(
      "The payload (UTF-8 text, at most 16 KiB)"));
  c.arg(channel_state_dir_arg());
  c.with_about(
      "Publish one payload on a channel from the running node: the node's own local channel gate decides (`gate: "
      "passed`), or denies it; an ungated channel is reported `gate: open`. Delivery counts are this node's sends, "
      "not subscriber receipts");
  return c;
}

FileOps& ops_of(const ChannelContext& ctx) { return ctx.ops != nullptr ? *ctx.ops : default_file_ops(); }

// Turns a parse failure into a CliError with the usage exit code, so each subcommand reports a bad
// channel name alike. Some callers keep the parsed name; others call it for the check alone.
Result<ChannelName, CliError> channel_name_of(const std::string& text) {
  auto name = parse_channel_name_arg(text);
  if (!name.ok()) return err(cli_error(name.error(), kExitUsage));
  return std::move(name).value();
}

// A clock set before 1970 gives a negative count, and casting that to unsigned would give a time
// far in the future: -1 would become 18446744073709551615. Such a clock reads as 0 instead.
uint64_t unix_now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs > 0 ? static_cast<uint64_t>(secs) : 0;
}

// Checks the plain arguments first, then the output path, and opens the root key last, so a typing
// mistake never causes the secret to be read. Nothing is written until the token has been issued,
// and the report is printed only once the grant file is in place.
Status<CliError> issue_grant(const IssueGrantArgs& a, const ChannelContext& ctx) {
  FileOps& ops = ops_of(ctx);
  ZEV_TRY_ASSIGN(ChannelName name, channel_name_of(a.channel));
  auto issuer = parse_entity_hex(a.issuer, "--issuer");
  if (!issuer.ok()) return err(cli_error(issuer.error(), kExitUsage));
  auto rights = parse_channel_rights(a.rights);
  if (!rights.ok()) return err(cli_error(rights.error(), kExitUsage));
  // Refused before the key is read; a file that appears later is still never
  // replaced without --force (the publication links, it does not rename).
  if (!a.force && ops.stat(a.out).ok()) {
    return err(cli_error(a.out + " already exists (pass --force to replace it)", kExitUsage));
  }
  ZEV_TRY_ASSIGN(SecretBytes<32> seed, load_identity_file(a.root_identity));
  const EntityKeypair root = EntityKeypair::from_secret(seed.span());
  const EntityId subject(issuer.value());
  // Can be checked only now, since the root's entity id is derived from the key just loaded. A
  // grant delegates from the root to another identity, so naming the root as issuer is a usage
  // error.
  if (root.entity_id() == subject) {
    return err(cli_error("the issuer must be the node's identity, not the channel root", kExitUsage));
  }
  // The delegate right is added whatever the user asked for, because the node must be able to
  // issue from this grant: `--rights subscribe` signs subscribe plus delegate. The lifetime is in
  // seconds and counts from this machine's clock, which therefore has to be roughly right.
  auto token = PermissionToken::issue(root, subject, channel_hash(name), rights.value() | kRightDelegate,
                                      /*generation=*/0, /*depth=*/1, a.ttl.secs, unix_now_secs());
  if (!token.ok()) return err(cli_error("issue grant: " + message(token.error()), kExitUsage));

  const std::string text = channel_grant_file_text(name.to_string(), hex_encode(token->to_bytes()));
  Status<CliError> published = publish_artifact(a.out, as_bytes(text), a.force, ops);
  if (!published.ok()) {
    CliError e = std::move(published).error();
    // Only plain failures gain the path prefix. An error with another exit code, such as a refusal
    // of the path, passes through with its own wording and code.
    if (e.code == kExitFailure) e.message = "write " + a.out + ": " + e.message;
    return err(std::move(e));
  }

  OutValue report = OutValue::object();
  report.set("channel", name.to_string());
  report.set("issuer", hex_encode(subject.span()));
  report.set("not_after", token->expires);
  report.set("path", a.out);
  // Prints the rights as requested, without the delegate bit that was added for signing, so the
  // report matches what the user typed rather than the token's full bit set.
  report.set("rights", render_channel_rights(rights.value()));
  report.set("root", hex_encode(root.entity_id().span()));
  return print_result(report, ctx.format, "write result", *ctx.out);
}

// Name and roots are parsed here so that a mistake is a usage error even when no node is running.
// The request carries the parsed forms, not the raw text.
Status<CliError> serve(const ChannelServeArgs& a, const ChannelContext& ctx) {
  ZEV_TRY_ASSIGN(ChannelName name, channel_name_of(a.channel));
  ZEV_TRY_ASSIGN(std::vector<std::string> roots, parse_token_roots(a.token_roots));
  const json request = {{"op", "channel_serve"}, {"channel", name.to_string()}, {"roots", roots}};
  // The node keeps what it serves in a durably written file.
  return run_channel_control_op(a.state_dir, request.dump(), ctx, kDurableControlLimits);
}

// The request holds no user input, so a literal does where the other requests are built through
// the JSON library, which takes care of quoting.
Status<CliError> status(const NodeDirArgs& a, const ChannelContext& ctx) {
  return run_channel_control_op(a.state_dir, R"({"op":"channel_status"})", ctx);
}

Status<CliError> publish(const PublishArgs& a, const ChannelContext& ctx) {
  ZEV_TRY_ASSIGN(ChannelName name, channel_name_of(a.channel));
  // Counts bytes, not characters, so a text of two-byte letters reaches the limit at half as many
  // letters. A payload of exactly kPublishDataMax bytes is accepted.
  if (a.data.size() > kPublishDataMax) {
    return err(cli_error("--data is larger than " + std::to_string(kPublishDataMax) + " bytes", kExitUsage));
  }
  // The request is JSON text: bytes that are not UTF-8 have no form in it.
  if (!is_utf8(a.data)) return err(cli_error("--data is not valid UTF-8", kExitUsage));
  // By default nlohmann's dump() throws on a string that is not UTF-8, so the check above has to
  // stay in front of it; otherwise bad input would surface as an exception instead of a usage
  // error.
  const json request = {{"op", "channel_publish"}, {"channel", name.to_string()}, {"data", a.data}};
  return run_channel_control_op(a.state_dir, request.dump(), ctx);
}

// Takes one of two routes, decided by whether a node holds the lock of the state directory. With a
// running node the departure is a request to it, since that node owns the state; with none,
// channel_leave changes the stored state directly.
Status<CliError> leave(const ChannelLeaveArgs& a, const ChannelContext& ctx) {
  auto root = default_nodes_dir(a.state_dir, ctx.profile);
  if (!root) return err(from_state(root.error()));
  ZEV_TRY_ASSIGN(const bool running, probe_node_lock(*root));
  // Called for the check alone. The name is sent, or passed to channel_leave, as the user typed
  // it, and both routes get the same refusal of a malformed name.
  if (a.channel) ZEV_TRY(channel_name_of(*a.channel));
  if (running) {
    // The key is left out when no channel was named, rather than sent as an empty string, so an
    // unnamed departure stays distinct from a bad name.
    json request = {{"op", "channel_leave"}};
    if (a.channel) request["channel"] = *a.channel;
    // The node records the departure durably before it answers.
    return run_channel_control_op(a.state_dir, request.dump(), ctx, kDurableControlLimits);
  }
  // Works on the directory that was probed above, not on one resolved again, so the lock check and
  // the change concern the same state.
  ZEV_TRY_ASSIGN(OutValue left, channel_leave(*root, a.channel, unix_now_secs(), ops_of(ctx)));
  return print_result(left, ctx.format, "write result", *ctx.out);
}

// Channel and rights are parsed here for their errors only; the invite arguments carry them on as
// text. standalone_invite_args fills in the rest from the user's options, and the two channel
// fields are then set on top of it.
Status<CliError> invite(const ChannelInviteArgs& a, const ChannelContext& ctx) {
  ZEV_TRY(channel_name_of(a.channel));
  if (auto rights = parse_channel_rights(a.rights); !rights.ok()) return err(cli_error(rights.error(), kExitUsage));
  InviteCreateArgs create = standalone_invite_args(a);
  create.channel = a.channel;
  create.channel_rights = a.rights;
  return invite_command(InviteCommand(std::move(create)), InviteContext{ctx.profile, ctx.format, ctx.out, {}});
}

Status<CliError> join(const ChannelJoinArgs& a, const ChannelContext& ctx) {
  // Without `--yes` nothing is read or sent: the confirmation text comes back as a usage error,
  // and the user runs the command again with the flag. No prompt waits for input, so a script
  // cannot hang here.
  if (!a.yes) return err(cli_error(std::string(kChannelJoinConfirm), kExitUsage));
  ZEV_TRY_ASSIGN(std::string text, take_link_text(a.token, true, ctx.read_stdin));
  // Whitespace around the token, such as the newline left by a pipe, is trimmed. text is
  // overwritten as soon as the request holds its own copy of the token.
  std::string request = json{{"op", "channel_join"}, {"token", std::string(trim_unicode(text))}}.dump();
  secure_wipe(text.data(), text.size());
  // As long as the node's redemption and attach may take.
  Status<CliError> done = run_channel_control_op(a.state_dir, request, ctx, ControlLimits{kChannelJoinLimit, {}});
  // The result is held in `done` so that the request, which contains the token, is overwritten on
  // failure as well as on success. Returning the call directly would skip this step.
  secure_wipe(request.data(), request.size());
  return done;
}

}  // namespace

// Each name registered here is matched as a string in channel_command_from_matches and returned by
// channel_subcommand_name; the three have to agree.
grammar::Command channel_definition() {
  grammar::Command c("channel");
  c.with_about(
      "Channel credentials: offline grants, serving, status, publish and leave on the running node; temporary "
      "registry reads (--local)");
  c.subcommand(visibility_definition());
  c.subcommand(ls_definition());
  c.subcommand(issue_grant_definition());
  c.subcommand(serve_definition());
  c.subcommand(status_definition());
  c.subcommand(leave_definition());
  c.subcommand(invite_definition_of_channel());
  c.subcommand(join_definition_of_channel());
  c.subcommand(publish_definition());
  c.with_subcommand_required().with_arg_required_else_help();
  return c;
}

// Picks the branch by subcommand name and fills the matching argument struct. The first required
// field or flag that cannot be read ends the conversion with its error. Values are only typed
// here, not judged: channel names, rights and entity ids stay text until the command runs. A name
// without a branch becomes an "unrecognized subcommand" error.
Result<ChannelCommand, grammar::ReadError> channel_command_from_matches(grammar::ArgMatches& m) {
  ZEV_TRY_ASSIGN(auto chosen, grammar::take_choice(m));
  auto& [name, sub] = chosen;
  if (name == "visibility") {
    ChannelVisibilityArgs a;
    ZEV_TRY(read_local_read_fields(sub, a));
    ZEV_TRY_ASSIGN(a.channel, grammar::read_required<std::string>(sub, "channel"));
    return ChannelCommand(std::move(a));
  }
  if (name == "ls") {
    ChannelLsArgs a;
    ZEV_TRY(read_local_read_fields(sub, a));
    return ChannelCommand(std::move(a));
  }
  if (name == "issue-grant") {
    IssueGrantArgs a;
    ZEV_TRY_ASSIGN(a.root_identity, grammar::read_required<std::string>(sub, "root_identity"));
    ZEV_TRY_ASSIGN(a.issuer, grammar::read_required<std::string>(sub, "issuer"));
    ZEV_TRY_ASSIGN(a.channel, grammar::read_required<std::string>(sub, "channel"));
    ZEV_TRY_ASSIGN(a.rights, grammar::read_required<std::string>(sub, "rights"));
    ZEV_TRY_ASSIGN(a.ttl, grammar::read_required<WideDuration>(sub, "ttl"));
    ZEV_TRY_ASSIGN(a.out, grammar::read_required<std::string>(sub, "out"));
    ZEV_TRY_ASSIGN(a.force, grammar::read_flag(sub, "force"));
    return ChannelCommand(std::move(a));
  }
  if (name == "serve") {
    ChannelServeArgs a;
    ZEV_TRY_ASSIGN(a.channel, grammar::read_required<std::string>(sub, "channel"));
    a.token_roots = grammar::read_list<std::string>(sub, "token_roots");
    a.state_dir = grammar::read_optional<std::string>(sub, "state_dir");
    return ChannelCommand(std::move(a));
  }
  if (name == "status") {
    NodeDirArgs a;
    a.state_dir = grammar::read_optional<std::string>(sub, "state_dir");
    return ChannelCommand(std::move(a));
  }
  if (name == "leave") {
    ChannelLeaveArgs a;
    a.channel = grammar::read_optional<std::string>(sub, "channel");
    a.state_dir = grammar::read_optional<std::string>(sub, "state_dir");
    return ChannelCommand(std::move(a));
  }
  if (name == "invite") {
    ChannelInviteArgs a;
    ZEV_TRY_ASSIGN(a.channel, grammar::read_required<std::string>(sub, "channel"));
    ZEV_TRY_ASSIGN(a.rights, grammar::read_required<std::string>(sub, "rights"));
    a.state_dir = grammar::read_optional<std::string>(sub, "state_dir");
    a.ttl = grammar::read_optional<WideDuration>(sub, "ttl");
    ZEV_TRY_ASSIGN(a.require_approval, grammar::read_flag(sub, "require_approval"));
    a.for_subject = grammar::read_optional<std::string>(sub, "for_subject");
    a.out = grammar::read_optional<std::string>(sub, "out");
    return ChannelCommand(std::move(a));
  }
  if (name == "join") {
    ChannelJoinArgs a;
    ZEV_TRY_ASSIGN(a.token, grammar::read_required<std::string>(sub, "token"));
    a.state_dir = grammar::read_optional<std::string>(sub, "state_dir");
    ZEV_TRY_ASSIGN(a.yes, grammar::read_flag(sub, "yes"));
    return ChannelCommand(std::move(a));
  }
  if (name == "publish") {
    PublishArgs a;
    ZEV_TRY_ASSIGN(a.channel, grammar::read_required<std::string>(sub, "channel"));
    ZEV_TRY_ASSIGN(a.data, grammar::read_required<std::string>(sub, "data"));
    a.state_dir = grammar::read_optional<std::string>(sub, "state_dir");
    return ChannelCommand(std::move(a));
  }
  return err(grammar::unrecognized_subcommand(name));
}

// Uses one overload per alternative instead of an array indexed by position, so reordering
// ChannelCommand does no harm and an alternative without an overload fails to compile.
std::string_view channel_subcommand_name(const ChannelCommand& c) {
  struct Names {
    std::string_view operator()(const ChannelVisibilityArgs&) const { return "visibility"; }
    std::string_view operator()(const ChannelLsArgs&) const { return "ls"; }
    std::string_view operator()(const IssueGrantArgs&) const { return "issue-grant"; }
    std::string_view operator()(const ChannelServeArgs&) const { return "serve"; }
    std::string_view operator()(const NodeDirArgs&) const { return "status"; }
    std::string_view operator()(const ChannelLeaveArgs&) const { return "leave"; }
    std::string_view operator()(const ChannelInviteArgs&) const { return "invite"; }
    std::string_view operator()(const ChannelJoinArgs&) const { return "join"; }
    std::string_view operator()(const PublishArgs&) const { return "publish"; }
  };
  return std::visit(Names{}, c);
}

// Stops at the first malformed root, so the caller gets all of them or an error. Decoding and
// encoding again gives each root the one spelling hex_encode produces, whatever spelling the
// parser accepted. Order and duplicates are kept.
Result<std::vector<std::string>, CliError> parse_token_roots(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const std::string& v : values) {
    auto key = parse_entity_hex(v, "--token-root");
    if (!key.ok()) return err(cli_error(key.error(), kExitUsage));
    out.push_back(hex_encode(key.value()));
  }
  return out;
}

// Builds the grant file: a JSON object with a two-space indent and no newline at the end.
// ordered_json writes keys in the order they are set, so the layout follows these three
// assignments. "kind" is a fixed marker that tells this file from other JSON artifacts.
std::string channel_grant_file_text(const std::string& channel, const std::string& grant_hex) {
  nlohmann::ordered_json file;
  file["channel"] = channel;
  file["grant_hex"] = grant_hex;
  file["kind"] = "channel-grant";
  return file.dump(2);
}

// The common path of the commands that talk to the node: resolve the state directory, send one
// request to the node found under it, unwrap the reply and print its JSON body in the chosen
// format. limits bounds the exchange, so an operation that writes durably or waits on another node
// has to pass wider ones than a plain query.
Status<CliError> run_channel_control_op(const std::optional<std::string>& state_dir,
                                        const std::string& request_json, const ChannelContext& ctx,
                                        ControlLimits limits) {
  auto root = default_nodes_dir(state_dir, ctx.profile);
  if (!root) return err(from_state(root.error()));
  auto reply = control_request(node_dir_of(*root), limits, request_json);
  if (!reply) {
    const ControlError& e = reply.error();
    // Refused here, before any connection: nothing says the node is down.
    if (e.kind == ControlError::Kind::RequestTooLarge) return err(cli_error(e.message(), kExitUsage));
    // Has to come before the general case below: a reply that is merely late gets its own failure,
    // because the node was there and may have carried out the request. Telling the user to check
    // whether it is running would mislead.
    if (auto late = late_reply_failure(e)) return err(std::move(*late));
    return err(cli_error(e.message() + "; is `zev-edev up` running?", kExitConnectivity));
  }
  // A reply that arrived can still report a refusal by the node; control_reply_result turns that
  // into an error, so only a successful body is converted and printed.
  ZEV_TRY_ASSIGN(std::string body, control_reply_result(std::move(reply->reply)));
  return print_result(out_value_from_json(body), ctx.format, "write result", *ctx.out);
}

// Arm has one overload per alternative, so a new command does not compile until it is given a
// handler here. The two registry reads are bugs on this path, since they need the runtime; callers
// ask channel_runs_on_runtime first.
Status<CliError> channel_command(const ChannelCommand& command, const ChannelContext& ctx) {
  struct Arm {
    const ChannelContext& ctx;
    Status<CliError> operator()(const ChannelVisibilityArgs&) const { bug("channel visibility runs on the runtime"); }
    Status<CliError> operator()(const ChannelLsArgs&) const { bug("channel ls runs on the runtime"); }
    Status<CliError> operator()(const IssueGrantArgs& a) const { return issue_grant(a, ctx); }
    Status<CliError> operator()(const ChannelServeArgs& a) const { return serve(a, ctx); }
    Status<CliError> operator()(const NodeDirArgs& a) const { return status(a, ctx); }
    Status<CliError> operator()(const ChannelLeaveArgs& a) const { return leave(a, ctx); }
    Status<CliError> operator()(const ChannelInviteArgs& a) const { return invite(a, ctx); }
    Status<CliError> operator()(const ChannelJoinArgs& a) const { return join(a, ctx); }
    Status<CliError> operator()(const PublishArgs& a) const { return publish(a, ctx); }
  };
  return std::visit(Arm{ctx}, command);
}

// Names the runtime commands one by one, so an alternative added to ChannelCommand goes to
// channel_command unless it is listed here.
bool channel_runs_on_runtime(const ChannelCommand& c) {
  return std::holds_alternative<ChannelVisibilityArgs>(c) || std::holds_alternative<ChannelLsArgs>(c);
}

// A null registry and an unknown channel give the same shape: all four keys are present, with
// empty values where nothing was found. A reader of the output can therefore rely on the keys. The
// three lookups are independent, and each may come back empty by itself.
OutValue channel_visibility_record(const std::string& channel, const ChannelConfigRegistry* registry) {
  std::optional<ChannelVisibility> visibility;
  std::optional<uint16_t> wire;
  std::optional<ChannelHash> canonical;
  if (registry != nullptr) {
    visibility = registry->visibility(channel);
    wire = registry->wire_hash(channel);
    canonical = registry->canonical_hash(channel);
  }
  OutValue r = OutValue::object();
  r.set("channel", channel);
  r.set("visibility", visibility ? OutValue(std::string(to_string(*visibility))) : OutValue());
  if (wire) {
    // Eight bytes are enough: "0x", four digits for the largest 16-bit value and the terminator
    // make seven. Short values are padded, so 42 prints as "0x002a".
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", static_cast<unsigned>(*wire));
    r.set("wire_hash", std::string(text));
  } else {
    r.set("wire_hash", OutValue());
  }
  r.set("canonical_hash", canonical ? OutValue(canonical->to_string()) : OutValue());
  return r;
}

// Without a registry the result is an empty array, not an error. Rows follow the order of
// exact_registrations and carry just the name and visibility; the hashes are shown by the
// visibility record alone.
OutValue channel_ls_record(const ChannelConfigRegistry* registry) {
  OutValue rows = OutValue::array();
  if (registry == nullptr) return rows;
  for (const auto& [name, config] : registry->exact_registrations()) {
    OutValue row = OutValue::object();
    row.set("channel", name.to_string());
    row.set("visibility", std::string(to_string(config.visibility)));
    rows.push(std::move(row));
  }
  return rows;
}

namespace {

// The channel registry of the context's mesh node; the temporary supervisor
// of the command line carries none.
const ChannelConfigRegistry* registry_of(const CliContext& context, std::shared_ptr<ChannelConfigRegistry>& keep) {
  // The returned pointer is borrowed from `keep`, which the caller supplies and must hold for as
  // long as it uses the pointer. Both links are tested because a context may have no zori part, or
  // one without a node.
  if (!context.zori || !context.zori->node()) return nullptr;
  keep = context.zori->node()->channels()->registry();
  return keep.get();
}

}  // namespace

// Runs one of the two registry reads behind the local gate. Both follow the same steps: copy the
// arguments, build the request, then print one record from inside the gate. The gate's callback
// refers to locals of this coroutine, which stay alive because the coroutine awaits the gate
// before it returns.
asio::awaitable<Status<CliError>> channel_registry_command(ChannelCommand command, SupervisorReadContext ctx) {
  GateSinks sinks(ctx.out, ctx.notices);
  if (const auto* v = std::get_if<ChannelVisibilityArgs>(&command)) {
    const ChannelVisibilityArgs a = *v;
    auto request = local_read_request("channel visibility", a.local_scope, a.identity, a.node, ctx.profile,
                                      ctx.config, ctx.format);
    auto done = run_behind_local_gate(std::move(request), sinks,
                                      [&](CliContext& context) -> asio::awaitable<Status<CliError>> {
                                        // Declared before the record is built so that the registry
                                        // stays alive while channel_visibility_record reads
                                        // through the raw pointer. The record holds its own
                                        // values, so printing no longer depends on the registry.
                                        std::shared_ptr<ChannelConfigRegistry> keep;
                                        const OutValue record =
                                            channel_visibility_record(a.channel, registry_of(context, keep));
                                        co_return print_result(record, ctx.format, "write channel visibility",
                                                               *sinks.out);
                                      });
    co_return co_await std::move(done);
  }
  // std::get throws for any other alternative, so this coroutine must be given only commands for
  // which channel_runs_on_runtime is true.
  const ChannelLsArgs a = std::get<ChannelLsArgs>(command);
  auto request = local_read_request("channel ls", a.local_scope, a.identity, a.node, ctx.profile, ctx.config,
                                    ctx.format);
  auto done = run_behind_local_gate(std::move(request), sinks,
                                    [&](CliContext& context) -> asio::awaitable<Status<CliError>> {
                                      std::shared_ptr<ChannelConfigRegistry> keep;
                                      const OutValue rows = channel_ls_record(registry_of(context, keep));
                                      co_return print_result(rows, ctx.format, "write channel ls", *sinks.out);
                                    });
  co_return co_await std::move(done);
}

}  // namespace zev
