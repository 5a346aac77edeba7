/*
 * Declares and runs the subnet subcommands that work through a node's state directory.
 * add_subnet_control_subcommands builds the grammar, the *_from_matches functions read the parsed
 * options back under the same ids, and one function per subcommand does the work. Join, leave and
 * activate check their input locally, resolve the state root, send one JSON request to the running
 * node and print its JSON reply; leave works on the state root directly when no node runs. Invite
 * and members only validate and translate their arguments, then hand over to the shared invite and
 * observation code.
 */
#include "cli/commands/subnet_control.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "cli/authority_parsers.h"
#include "cli/authority_status.h"
#include "cli/channel_relations.h"
#include "cli/commands/invite.h"
#include "cli/commands/subnet_remove.h"
#include "cli/confirm_prompt.h"
#include "cli/control_request.h"
#include "cli/member_observations.h"
#include "cli/offline_departure.h"
#include "core/node_state/markers.h"
#include "cli/output/json_out_value.h"
#include "cli/output/printer.h"
#include "cli/parsers.h"
#include "cli/subnet_key_file.h"
#include "core/control/control_client.h"
#include "core/enrollment/invite_args.h"
#include "core/enrollment/invite_relation.h"
#include "core/enrollment/invite_token.h"
#include "core/node_state/state_root.h"
#include "platform/hex.h"
#include "platform/secure_bytes.h"

namespace zev {

using grammar::Arg;

namespace {

// The redemption, then the node's other steps (18 s).
constexpr std::chrono::seconds kSubnetJoinLimit = kStandaloneRedeemLimit + std::chrono::seconds(18);
// The departure is recorded durably and the verifier asked to drop the
// admission before the node answers.
constexpr ControlLimits kSubnetLeaveLimits = kDurableControlLimits;
constexpr ControlLimits kSubnetActivateLimits{std::chrono::seconds{25}, {}};

// Shared by join, leave and activate; invite and members pass their own text to
// subnet_state_dir_arg.
constexpr const char* kStateDirHelp = "State directory of this device's running `zev-edev up`";
constexpr const char* kLeaveScopeHelp = "The scope (dotted path) of the relation to leave";

// The id stays `state_dir` for each subcommand because the readers look the value up by it; only
// the help varies. No default is set, so an absent option reaches subnet_state_root as an empty
// optional, next to the profile.
Arg subnet_state_dir_arg(const char* help) {
  return Arg::option("state_dir").path_value(grammar::ValueHint::DirPath).with_value_name("DIR").with_help(help);
}

// Flags carry their id in capitals as a value name that help does not show.
Arg subnet_flag(const char* id, const char* value_name, const char* help) {
  return Arg::flag(id).with_value_name(value_name).with_help(help);
}

// Builds the grammar for both leave and activate. subnet_leave_from_matches reads exactly these
// two ids, so an option added here for one of them appears on both and needs a field in
// SubnetLeaveArgs.
grammar::Command leave_shaped(const char* name, const char* about) {
  grammar::Command c(name);
  c.with_about(about);
  c.group(grammar::Group{"SubnetLeaveArgs", {"scope", "state_dir"}});
  c.arg(Arg::positional_arg("scope").with_value_name("SCOPE").with_required().with_help(kLeaveScopeHelp));
  c.arg(subnet_state_dir_arg(kStateDirHelp));
  return c;
}

// Parses the node's reply into an output value first, so that it follows the output format chosen
// for the command rather than being echoed as raw JSON. A null ctx.out means standard output.
Status<CliError> subnet_print(const std::string& reply_json, const AuthorityCommandContext& ctx) {
  return print_result(out_value_from_json(reply_json), resolve_output_format(ctx.format), "write result",
                      ctx.out ? *ctx.out : stdout_sink());
}

// Yields the state root, not the node directory: probe_node_lock and subnet_leave_local take this
// path as it is, while control calls need node_dir_of applied to it.
Result<std::string, CliError> subnet_state_root(const std::optional<std::string>& state_dir,
                                                const std::string& profile) {
  auto root = default_nodes_dir(state_dir, profile);
  if (!root) return err(from_state(root.error()));
  return *root;
}

// One control call whose unreachable node is "{reason}; is this device's
// `zev-edev up` running?" (exit 6); a refusal by the node is exit 1.
Result<std::string, CliError> subnet_node_call(const std::string& node_dir, ControlLimits limits,
                                               const std::string& request) {
  // A failed call is sorted in two steps. An error that late_reply_failure recognises is returned
  // with its own failure; what remains is treated as an unreachable node and gets the hint about
  // `up`. Swapping the steps would give that hint for late replies too.
  auto answered = control_request(node_dir, limits, request);
  if (!answered) {
    if (auto late = late_reply_failure(answered.error())) return err(std::move(*late));
    return err(cli_error(answered.error().message() + "; is this device's `zev-edev up` running?", kExitConnectivity));
  }
  // Getting an answer is not yet success: the reply can carry the node's refusal, which
  // control_reply_result turns into an error here.
  return control_reply_result(std::move(answered->reply));
}

}  // namespace

// The ids in each group, in each Arg and in the matching *_from_matches reader have to agree.
// Renaming an id in one place breaks the lookup in the others, whereas a long name can be changed
// with with_long alone.
void add_subnet_control_subcommands(grammar::Command& c) {
  grammar::Command invite("invite");
  invite.with_about(
      "Create a standalone subnet link: the subnet relation only, for a device already on this mesh. It is redeemed "
      "over the device's own session with this node (no PSK is delivered). Needs `up --enroll` started with a "
      "subnet issuer whose grant covers the scope");
  invite.group(grammar::Group{"SubnetInviteArgs",
                              {"scope", "rights", "state_dir", "ttl", "require_approval", "for_subject", "out"}});
  invite.arg(Arg::positional_arg("scope")
                 .with_value_name("SCOPE")
                 .with_required()
                 .with_help("The subnet scope (dotted path) inside this node's issuer grant"));
  // No default is declared, so an omitted option stays empty in SubnetInviteArgs and is passed on
  // empty. The `attach` named in the help is applied further along, not by the grammar.
  invite.arg(Arg::option("rights")
                 .with_value_name("RIGHTS")
                 .with_help("Rights to offer (default `attach`; others only when named)"));
  invite.arg(subnet_state_dir_arg("Node state directory (as given to `zev-edev up`)"));
  // As with the rights, the 24h in the help is not a grammar default: an omitted lifetime reaches
  // the invite code as an empty optional.
  invite.arg(Arg::option("ttl")
                 .with_parser(wide_duration_value())
                 .with_value_name("DURATION")
                 .with_help("Lifetime of the unredeemed link (default 24h)"));
  invite.arg(subnet_flag("require_approval", "REQUIRE_APPROVAL",
                         "Require an operator decision (`invite approve`) before issuing"));
  // The id differs from the option the user types: `--for` on the command line, `for_subject` when
  // read back.
  invite.arg(Arg::option("for_subject")
                 .with_long("for")
                 .with_value_name("ENTITY")
                 .with_help("Bind the link to one device's full 64-hex entity id"));
  invite.arg(Arg::option("out")
                 .path_value(grammar::ValueHint::FilePath)
                 .with_value_name("PATH")
                 .with_help("Write the link to this new owner-only file instead of stdout"));

  grammar::Command join("join");
  join.with_about(
      "Join a subnet with a standalone link, through this device's running `up`: it redeems the link over its "
      "session with the node it enrolled with, keeps the credentials, and presents them (the verifier's verdict is "
      "reported). The node renews and re-presents them itself");
  join.group(grammar::Group{"SubnetJoinArgs", {"token", "state_dir", "yes", "switch"}});
  join.arg(Arg::positional_arg("token")
               .with_value_name("TOKEN")
               .with_required()
               .with_help("The standalone subnet link, or `-` to read it from stdin (then `--yes` is required)"));
  join.arg(subnet_state_dir_arg(kStateDirHelp));
  join.arg(subnet_flag("yes", "YES", "Skip the interactive confirmation (scripts and agent tool use)"));
  // Read back into switch_active, since `switch` is a C++ keyword and cannot name a field.
  join.arg(subnet_flag("switch", "SWITCH",
                       "Make this subnet the ACTIVE attachment at the verifier even though another is active there "
                       "(that one stays stored). Without it, joining a second scope at the same verifier is "
                       "refused"));

  grammar::Command members("members");
  members.with_about(
      "What the node of `--state-dir` issued for this scope (and inside it) and which peers are admitted to it at "
      "that node right now \u2014 explicitly not a claim about other verifiers");
  members.group(grammar::Group{"SubnetMembersArgs", {"scope", "state_dir", "verifiers", "root_key", "authority",
                                                     "wait", "insecure_permissions"}});
  members.arg(Arg::positional_arg("scope")
                  .with_value_name("SCOPE")
                  .with_required()
                  .with_help("The subnet scope (dotted path); its subtree is included"));
  members.arg(subnet_state_dir_arg("State directory of the node to ask (as given to `zev-edev up`)"));
  // Repeatable, so `--verifier A --verifier B` gives a list of two. The two requirements make the
  // grammar reject a verifier without key and authority, and subnet_members depends on that when
  // it reads both without a check of its own.
  members.arg(Arg::option("verifiers")
                  .with_long("verifier")
                  .with_value_name("NODE")
                  .repeatable()
                  .with_requires("root_key")
                  .with_requires("authority")
                  .with_help("Also ask these nodes for their signed observations: `self` or "
                             "`ENTITY_HEX@HOST:PORT#NOISE_PUBKEY_HEX`. Needs `--root-key` and `--authority`: only "
                             "the subnet authority may read its inventory"));
  members.arg(Arg::option("root_key")
                  .path_value(grammar::ValueHint::FilePath)
                  .with_value_name("PATH")
                  .with_help("The subnet authority root key that signs the requests (stays here)"));
  members.arg(
      Arg::option("authority").with_value_name("HEX").with_help("The subnet authority (64-hex entity id)"));
  // The default lets subnet_members_from_matches read the value as required even when the user
  // leaves it out. It equals the 10 seconds SubnetMembersArgs starts with; change both together.
  members.arg(Arg::option("wait")
                  .with_parser(wide_duration_value())
                  .with_value_name("DURATION")
                  .with_default("10s")
                  .with_help("How long to wait for each node's answer"));
  members.arg(subnet_flag("insecure_permissions", "INSECURE_PERMISSIONS",
                          "Accept a group/world-readable root key file (Unix)"));

  // Registration order is separate from the order in which the definitions were built above; the
  // header documents this one, with remove first.
  c.subcommand(subnet_remove_definition());
  c.subcommand(std::move(invite));
  c.subcommand(std::move(join));
  c.subcommand(std::move(members));
  c.subcommand(leave_shaped(
      "leave",
      "Leave one subnet relation of this device (the join's own, or a standalone membership) through its running "
      "`up`: recorded durably, never presented or renewed again, and the verifier asked over the session to drop "
      "this device's admission there (acknowledged or reported unconfirmed). The credential is not revoked"));
  c.subcommand(leave_shaped(
      "activate",
      "Make one stored subnet relation of this device the ACTIVE attachment at its verifier (one is active per "
      "verifier; only it is presented). The previous one is withdrawn there and stays stored"));
}

// Required values and flags go through ZEV_TRY_ASSIGN, so the first one that cannot be read ends
// the function with its error. Optional values have no error path here: absent simply means an
// empty optional.
Result<SubnetInviteArgs, grammar::ReadError> subnet_invite_from_matches(grammar::ArgMatches& m) {
  SubnetInviteArgs a;
  ZEV_TRY_ASSIGN(a.scope, grammar::read_required<std::string>(m, "scope"));
  a.rights = grammar::read_optional<std::string>(m, "rights");
  a.state_dir = grammar::read_optional<std::string>(m, "state_dir");
  a.ttl = grammar::read_optional<WideDuration>(m, "ttl");
  ZEV_TRY_ASSIGN(a.require_approval, grammar::read_flag(m, "require_approval"));
  a.for_subject = grammar::read_optional<std::string>(m, "for_subject");
  a.out = grammar::read_optional<std::string>(m, "out");
  return a;
}

Result<SubnetJoinArgs, grammar::ReadError> subnet_join_from_matches(grammar::ArgMatches& m) {
  SubnetJoinArgs a;
  ZEV_TRY_ASSIGN(a.token, grammar::read_required<std::string>(m, "token"));
  a.state_dir = grammar::read_optional<std::string>(m, "state_dir");
  ZEV_TRY_ASSIGN(a.yes, grammar::read_flag(m, "yes"));
  ZEV_TRY_ASSIGN(a.switch_active, grammar::read_flag(m, "switch"));
  return a;
}

Result<SubnetMembersArgs, grammar::ReadError> subnet_members_from_matches(grammar::ArgMatches& m) {
  SubnetMembersArgs a;
  ZEV_TRY_ASSIGN(a.scope, grammar::read_required<std::string>(m, "scope"));
  a.state_dir = grammar::read_optional<std::string>(m, "state_dir");
  // The entries are kept as typed and not parsed here. Whether this list is empty decides in
  // subnet_members if other nodes are asked at all.
  a.verifiers = grammar::read_list<std::string>(m, "verifiers");
  a.root_key = grammar::read_optional<std::string>(m, "root_key");
  a.authority = grammar::read_optional<std::string>(m, "authority");
  ZEV_TRY_ASSIGN(a.wait, grammar::read_required<WideDuration>(m, "wait"));
  ZEV_TRY_ASSIGN(a.insecure_permissions, grammar::read_flag(m, "insecure_permissions"));
  return a;
}

// Serves leave and activate alike; the caller wraps the result in SubnetLeaveCommand or
// SubnetActivateCommand to tell them apart.
Result<SubnetLeaveArgs, grammar::ReadError> subnet_leave_from_matches(grammar::ArgMatches& m) {
  SubnetLeaveArgs a;
  ZEV_TRY_ASSIGN(a.scope, grammar::read_required<std::string>(m, "scope"));
  a.state_dir = grammar::read_optional<std::string>(m, "state_dir");
  return a;
}

// Parses the scope only to reject a malformed one before the invite code starts; the parsed value
// is dropped and the text as typed is what goes into the request.
Status<CliError> subnet_invite(const SubnetInviteArgs& a, const AuthorityCommandContext& ctx) {
  ZEV_TRY(parse_subnet_path(a.scope));
  InviteCreateArgs create = standalone_invite_args(a);
  // These two assignments come after standalone_invite_args and so decide the final scope and
  // rights, whatever that call put there.
  create.subnet = a.scope;
  create.subnet_rights = a.rights;
  return invite_command(InviteCommand(std::move(create)), InviteContext{ctx.profile, ctx.format, ctx.out, {}});
}

namespace {

// The link's checks, the notice, the prompt and the node's call; `text` is
// the link, wiped by the caller whatever happens here.
Status<CliError> subnet_join_with(const std::string& text, bool from_stdin, const SubnetJoinArgs& a,
                                  const AuthorityCommandContext& ctx, const SubnetJoinInput& input) {
  // Decoding needs no node, so a mistyped link is refused as a usage error before any prompt or
  // control call.
  auto record = InviteToken::decode(text);
  if (!record) return err(cli_error("not a valid link: " + record.error().message(), kExitUsage));
  // Both tests are needed. The first guards the dereference of subnet_offer below; the second
  // demands that Subnet is the sole relation, so a link offering Subnet together with another
  // relation is refused even though it has an offer.
  if (!record->subnet_offer || record->relations != RelationSet{InviteRelation::Subnet}) {
    return err(cli_error("not a standalone subnet link (a mesh invite is redeemed with `zev-edev join`)",
                         kExitUsage));
  }
  const uint64_t expires_at = record->expires_at;
  // The expiry second itself already counts as expired: with expires_at 1000, a clock at 999
  // passes and one at 1000 is refused.
  if (authority_unix_now(ctx) >= expires_at) {
    return err(cli_error("this link has expired; ask for a new one", kExitUsage));
  }
  // Refers into record, which must stay alive and unmoved while the notice is built.
  const SubnetOffer& offer = *record->subnet_offer;
  std::string notice = "Joining subnet ";
  notice += offer.scope.to_string();
  notice += " (";
  notice += render_route_flags(offer.rights);
  notice += ") of authority ";
  notice += render_hex32(offer.authority.span());
  notice += " under issuer ";
  notice += root_fingerprint(record->issuer);
  notice += "\n  link: ";
  notice += record->intended_subject ? "bound to one device" : "bearer (the first redeemer joins)";
  notice += ", expires at unix ";
  notice += std::to_string(expires_at);
  notice += "\n";
  // The notice goes to stderr so that standard output carries only the result, and it is flushed
  // so that the user sees what is being joined before the question appears. It shows scope, rights
  // and issuer but not the link text.
  std::fputs(notice.c_str(), stderr);
  std::fflush(stderr);
  // An empty function in SubnetJoinInput selects the real check on standard input.
  const bool terminal = input.stdin_is_terminal ? input.stdin_is_terminal() : ::isatty(STDIN_FILENO) == 1;
  // A link read from standard input has used up that stream, so the prompt is treated as
  // non-interactive even on a terminal: terminal true and from_stdin true gives false. Consent
  // then has to come from `--yes`.
  ZEV_TRY(confirm_with_yes(ConfirmPrompt::Join, terminal && !from_stdin, a.yes));
  ZEV_TRY_ASSIGN(const std::string root, subnet_state_root(a.state_dir, ctx.profile));
  // The request is a second copy of the link, outside the buffer the caller wipes, so it must be
  // wiped here. It is not const for that reason.
  std::string request = nlohmann::json{{"op", "subnet_join"}, {"token", text}, {"switch", a.switch_active}}.dump();
  auto answered = control_request(node_dir_of(root), kSubnetJoinLimit, request);
  // Done before the answer is looked at, so that each return below leaves with the request already
  // cleared.
  secure_wipe(request.data(), request.size());
  // Sorted in the same order as in subnet_node_call, late replies first, but with wording that
  // tells the user join needs a running node.
  if (!answered) {
    if (auto late = late_reply_failure(answered.error())) return err(std::move(*late));
    return err(cli_error("this device's node is not reachable (" + answered.error().message() +
                             "); `subnet join` runs through a running `zev-edev up`",
                         kExitConnectivity));
  }
  ZEV_TRY_ASSIGN(const std::string reply, control_reply_result(std::move(answered->reply)));
  return subnet_print(reply, ctx);
}

}  // namespace

// If take_link_text fails there is no text yet and the error returns directly. After that, the
// status is kept in a variable rather than returned at once, so that the wipe runs after a refusal
// or a declined prompt as well as after success.
Status<CliError> subnet_join(const SubnetJoinArgs& a, const AuthorityCommandContext& ctx,
                             const SubnetJoinInput& input) {
  ZEV_TRY_ASSIGN(std::string text, take_link_text(a.token, a.yes, input.read_stdin));
  Status<CliError> done = subnet_join_with(text, a.token == "-", a, ctx, input);
  secure_wipe(text.data(), text.size());
  return done;
}

Status<CliError> subnet_members(const SubnetMembersArgs& a, const AuthorityCommandContext& ctx) {
  ZEV_TRY(parse_subnet_path(a.scope));
  MembersQuery q{"subnet", a.scope, a.state_dir, std::nullopt};
  // Declared outside the block because q.remote keeps a pointer to this key. Moved inside, the key
  // would be destroyed before collect_member_observations uses it.
  std::optional<EntityKeypair> root;
  // Without verifiers q.remote stays unset and the key file is not opened, even if `--root-key`
  // was given.
  if (!a.verifiers.empty()) {
    // The signer of the observation requests; the grammar made both present.
    ZEV_TRY_ASSIGN(root, load_subnet_key_file(a.root_key.value_or(""), a.insecure_permissions));
    ZEV_TRY_ASSIGN(const EntityId authority, parse_issuer_hex(a.authority.value_or("")));
    q.remote = MembersRemotePart{SubnetMembersSigner{&*root, authority}, a.verifiers, a.wait};
  }
  return collect_member_observations(q, ctx);
}

// Takes one of two paths. With a running node, the node records the departure and contacts the
// verifier; with none, subnet_leave_local works on the state root itself, stamped with the current
// time, and its result is printed in the same format.
Status<CliError> subnet_leave(const SubnetLeaveArgs& a, const AuthorityCommandContext& ctx) {
  ZEV_TRY(parse_subnet_path(a.scope));
  ZEV_TRY_ASSIGN(const std::string root, subnet_state_root(a.state_dir, ctx.profile));
  // The probe is given the state root, whereas the control call below is given the node directory
  // derived from it. A probe that fails ends the command instead of being taken as "not running".
  ZEV_TRY_ASSIGN(const bool running, probe_node_lock(root));
  if (!running) {
    ZEV_TRY_ASSIGN(OutValue left, subnet_leave_local(root, a.scope, unix_seconds_now()));
    return print_result(left, resolve_output_format(ctx.format), "write result", ctx.out ? *ctx.out : stdout_sink());
  }
  ZEV_TRY_ASSIGN(const std::string reply,
                 subnet_node_call(node_dir_of(root), kSubnetLeaveLimits,
                                  nlohmann::json{{"op", "subnet_leave"}, {"scope", a.scope}}.dump()));
  return subnet_print(reply, ctx);
}

// Has no offline path, unlike leave: with no node to answer, subnet_node_call returns the
// connectivity failure.
Status<CliError> subnet_activate(const SubnetLeaveArgs& a, const AuthorityCommandContext& ctx) {
  ZEV_TRY(parse_subnet_path(a.scope));
  ZEV_TRY_ASSIGN(const std::string root, subnet_state_root(a.state_dir, ctx.profile));
  ZEV_TRY_ASSIGN(const std::string reply,
                 subnet_node_call(node_dir_of(root), kSubnetActivateLimits,
                                  nlohmann::json{{"op", "subnet_activate"}, {"scope", a.scope}}.dump()));
  return subnet_print(reply, ctx);
}

}  // namespace zev
