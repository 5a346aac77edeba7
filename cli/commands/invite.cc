/*
 * Turns the `invite` subcommands into JSON control requests for a running node and prints the
 * replies. invite_definition declares the argument ids, invite_command_from_matches reads the same
 * ids back into a variant, and invite_command dispatches on it. Create checks its values in
 * invite_create_request before run_create sends anything, while status, revoke, approve and deny
 * build a short request for run_ledger_op. Inspect decodes its token without contacting the node.
 * Token text is a secret, so the code overwrites several working copies as soon as they have been
 * used.
 */
#include "cli/commands/invite.h"

#include <unistd.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "cli/authority_parsers.h"
#include "cli/control_request.h"
#include "cli/identity_file.h"
#include "cli/output/json_out_value.h"
#include "cli/output/printer.h"
#include "core/capabilities/strict_json.h"
#include "core/enrollment/host_port.h"
#include "core/enrollment/invite_args.h"
#include "core/enrollment/invite_error.h"
#include "core/enrollment/invite_summary.h"
#include "core/enrollment/invite_token.h"
#include "core/channels/token_chain.h"
#include "platform/file_ops.h"
#include "platform/secure_bytes.h"
#include "platform/utf8.h"

namespace zev {

namespace {

using grammar::Arg;

constexpr std::string_view kBearerNote =
    "note: this token is bearer authorization \u2014 whoever redeems it first joins. Send it "
    "privately, or bind it to a device with --for.\n";

// Shared by the subcommands that talk to a node, which is found through its state directory.
// `inspect` works offline and does not take it.
Arg invite_state_dir_arg() {
  return Arg::option("state_dir")
      .path_value(grammar::ValueHint::DirPath)
      .with_value_name("DIR")
      .with_help("Node state directory (as given to `zev-edev up`)");
}

// Shared by approve and deny. It is required, so an operator has to name the device being decided
// on and not just the offer.
Arg invite_subject_arg() {
  return Arg::option("subject")
      .with_value_name("ENTITY")
      .with_required()
      .with_help("The full 64-hex subject shown by `invite status`; must match the claim");
}

CliError invite_usage(std::string message) { return cli_error(std::move(message), kExitUsage); }

// Appends a separator, the quoted key and a colon; the caller appends the value. `out` must
// already hold the opening brace, because the length decides about the comma: "{" has length 1 and
// gets none, while anything longer already has a member. So "{" grows to {"op": and {"op":"x"
// grows to {"op":"x","addr": without any extra state.
void invite_member(std::string& out, std::string_view key) {
  out += out.size() > 1 ? "," : "";
  append_json_string(out, key);
  out += ':';
}

// For string values only; booleans and numbers are appended raw after invite_member. Going through
// append_json_string keeps typed text inside its JSON string.
void invite_text_member(std::string& out, std::string_view key, std::string_view value) {
  invite_member(out, key);
  append_json_string(out, value);
}

Status<CliError> print_reply(const std::string& reply, const InviteContext& ctx) {
  // A null ctx.out means real standard output. The terminal test for the default format looks at
  // stdout even when another sink is set, so a caller that needs a fixed format has to set
  // ctx.format.
  OutputSink& sink = ctx.out ? *ctx.out : stdout_sink();
  return print_result(out_value_from_json(reply),
                      resolve_output_format(ctx.format, stdout_is_terminal()), "write result",
                      sink);
}

// Reads descriptor 0 to its end. The raw bytes are wiped as soon as the string copy exists, and
// the string too if it is refused, so the error path does not leave token text behind in either
// buffer.
Result<std::string, std::string> read_all_stdin() {
  auto bytes = read_all(default_file_ops(), 0);
  if (!bytes) return err(bytes.error().message());
  std::string text(bytes->begin(), bytes->end());
  secure_wipe(bytes->data(), bytes->size());
  if (!is_utf8(text)) {
    secure_wipe(text.data(), text.size());
    return err(std::string("stream did not contain valid UTF-8"));
  }
  return text;
}

void wipe_invite_text(std::string& s) {
  secure_wipe(s.data(), s.size());
  s.clear();
}

// Builds the request, sends it, and then splits the reply: the token goes either to the `--out`
// file or to the printed result. A refused value returns from the first line, before the node
// hears of the command.
Status<CliError> run_create(const InviteCreateArgs& args, const InviteContext& ctx) {
  ZEV_TRY_ASSIGN(const std::string request, invite_create_request(args));
  ZEV_TRY_ASSIGN(std::string reply, send_control_request(args.state_dir, ctx.profile, request));
  // Parsing without exceptions gives a discarded value on malformed text, which is why the steps
  // below test is_object() before they look up a member.
  auto body = nlohmann::json::parse(reply, nullptr, false);
  wipe_invite_text(reply);
  // A missing "bearer" yields null, which is not equal to true, so the note appears just for
  // replies that say so explicitly. It goes to stderr to keep stdout parseable.
  if (body.is_object() && body.value("bearer", nlohmann::json()) == true) {
    std::fputs(std::string(kBearerNote).c_str(), stderr);
  }
  if (args.out) {
    std::string token;
    if (body.is_object() && body.contains("token") && body["token"].is_string()) {
      token = body["token"].get<std::string>();
      // get_ref reaches the string inside the JSON value itself; get() above made a copy, and
      // wiping that copy alone would leave this one intact.
      auto& stored = body["token"].get_ref<std::string&>();
      secure_wipe(stored.data(), stored.size());
    }
    // The token moves into a SecretBuffer first and the plain string is wiped after, so it must
    // not be used below this point.
    SecretBuffer text = SecretBuffer::copy_of(as_bytes(token));
    wipe_invite_text(token);
    SeedPublish how;
    // invite_create_request has already looked for an existing file, but one may have appeared
    // while the node was answering. no_clobber makes the publishing step refuse it as well, with
    // the same wording.
    how.no_clobber = true;
    how.exists_message = *args.out + " already exists";
    ZEV_TRY(publish_seed_file(token_temp_path(*args.out), *args.out, std::move(text), how));
    if (body.is_object()) {
      // The printed result names the file instead of showing the token. The key stays, as null, so
      // readers of the output find the same member in both modes.
      body["token"] = nullptr;
      body["token_file"] = *args.out;
    }
  }
  std::string printed = body.dump();
  // Without `--out` the token is still a string here and has now been copied into `printed`, so
  // the JSON value's copy can go. With `--out` it is null and this block is skipped.
  if (body.is_object() && body.contains("token") && body["token"].is_string()) {
    auto& stored = body["token"].get_ref<std::string&>();
    secure_wipe(stored.data(), stored.size());
  }
  // The status is kept in a variable so that `printed` is wiped whether or not printing worked.
  Status<CliError> done = print_reply(printed, ctx);
  wipe_invite_text(printed);
  return done;
}

Status<CliError> run_inspect(const InviteInspectArgs& args, const InviteContext& ctx) {
  std::string text;
  if (args.token == "-") {
    // ctx.read_stdin replaces the real input when set. A read failure exits as a general failure,
    // unlike a token that does not decode, which counts as a usage error.
    auto read = ctx.read_stdin ? ctx.read_stdin() : read_all_stdin();
    if (!read) return err(cli_error("read token from stdin: " + read.error(), kExitFailure));
    text = std::move(*read);
  } else {
    text = args.token;
  }
  auto record = InviteToken::decode(text);
  // Wiped before the result is looked at, so both the refusal and the success path are covered.
  wipe_invite_text(text);
  if (!record) return err(invite_usage("not a valid join token: " + record.error().message()));
  const uint64_t now = unix_secs(std::chrono::system_clock::now());
  return print_reply(invite_summary_json(*record, now), ctx);
}

// The common tail of status, revoke, approve and deny: one request, one reply, printed as it came.
// These replies are not wiped, unlike the one in run_create.
Status<CliError> run_ledger_op(const std::optional<std::string>& state_dir, std::string request,
                               const InviteContext& ctx) {
  ZEV_TRY_ASSIGN(const std::string reply, send_control_request(state_dir, ctx.profile, request));
  return print_reply(reply, ctx);
}

}  // namespace

// Keeps the temporary name in the directory of the target. "dir/tok.txt" gives
// "dir/tok.tmp-zududed-join", and "dir/tok" gives "dir/tok.tmp-zududed-join" too.
std::string token_temp_path(const std::string& out) {
  const size_t slash = out.rfind('/');
  const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  // Searches the whole path, so the dot found may belong to a directory. For "a.b/tok" it is at 1
  // while the name starts at 4, and the suffix is appended to the full path. For ".tok" both are
  // 0, which also appends.
  const size_t dot = out.rfind('.');
  // A leading dot starts a hidden name, not an extension.
  if (dot != std::string::npos && dot > name_start) return out.substr(0, dot) + ".tmp-zududed-join";
  return out + ".tmp-zududed-join";
}

// Checks and output are interleaved: a value that has a parser is parsed just before its member is
// appended, and the first refusal returns, dropping the half-built text. The parsed forms are
// discarded, since the node is sent the text. A new option should follow the same order, or an
// unchecked value could reach the node.
Result<std::string, CliError> invite_create_request(const InviteCreateArgs& args) {
  if (args.for_subject) {
    auto subject = parse_subject_id(*args.for_subject);
    if (!subject) return err(invite_usage(subject.error()));
  }
  if (args.out) {
    // lstat does not follow links, so a dangling symlink counts as existing. Looking here, before
    // the request is sent, avoids creating an invitation whose token then has nowhere to go.
    struct stat st {};
    if (::lstat(args.out->c_str(), &st) == 0) return err(invite_usage(*args.out + " already exists"));
  }
  std::string out = "{";
  invite_text_member(out, "op", "invite_create");
  invite_member(out, "require_approval");
  out += args.require_approval ? "true" : "false";
  // When absent the member is left out, which leaves the lifetime to the node.
  if (args.ttl) {
    invite_member(out, "ttl_secs");
    out += std::to_string(args.ttl->secs);
  }
  // The prefix is removed so that "0xab…" and "ab…" reach the node as the same text.
  if (args.for_subject) invite_text_member(out, "subject", trim_hex_prefix(*args.for_subject));
  if (args.addr) {
    auto addr = parse_host_port(*args.addr);
    if (!addr) {
      return err(invite_usage("--addr: " + InviteError::endpoint(message(addr.error())).message()));
    }
    invite_text_member(out, "addr", *args.addr);
  }
  if (args.subnet) {
    // This parser already returns a CliError, so it can be passed on directly; the others return
    // text that invite_usage has to wrap.
    ZEV_TRY(parse_subnet_path(*args.subnet));
    invite_text_member(out, "subnet", *args.subnet);
  }
  if (args.subnet_rights) {
    auto rights = parse_route_flags(*args.subnet_rights);
    if (!rights) return err(invite_usage(rights.error()));
    invite_text_member(out, "subnet_rights", *args.subnet_rights);
  }
  // Written only when true; an ordinary create sends no such member at all.
  if (args.standalone) {
    invite_member(out, "standalone");
    out += "true";
  }
  if (args.org) {
    auto org = parse_invite_org_id(*args.org);
    if (!org) return err(invite_usage(org.error()));
    invite_text_member(out, "org", trim_hex_prefix(*args.org));
  }
  // The two values mean something only as a pair. On the command line each option requires the
  // other, so the grammar rejects a lone one before this point.
  if (args.channel && args.channel_rights) {
    auto name = parse_channel_name_arg(*args.channel);
    if (!name) return err(invite_usage(name.error()));
    auto rights = parse_channel_rights(*args.channel_rights);
    if (!rights) return err(invite_usage(rights.error()));
    invite_text_member(out, "channel", *args.channel);
    invite_text_member(out, "channel_rights", *args.channel_rights);
  }
  out += '}';
  return out;
}

// The ids given here, such as "state_dir", are the keys that invite_command_from_matches looks up.
// Renaming one means changing both functions.
grammar::Command invite_definition() {
  grammar::Command create("create");
  create.with_about("Create a join token on the running `up --enroll` node");
  create.arg(invite_state_dir_arg());
  create.arg(Arg::option("ttl")
                 .with_parser(wide_duration_value())
                 .with_value_name("DURATION")
                 .with_help("Lifetime of the unredeemed invitation (default 24h)"));
  create.arg(Arg::flag("require_approval")
                 .with_help("Require an operator decision (`invite approve`) before issuing"));
  // The id differs from the flag: users type `--for`, while the read-back asks for "for_subject".
  create.arg(Arg::option("for_subject")
                 .with_long("for")
                 .with_value_name("ENTITY")
                 .with_help("Bind the invitation to one device's full 64-hex entity id"));
  create.arg(Arg::option("out")
                 .path_value(grammar::ValueHint::FilePath)
                 .with_value_name("PATH")
                 .with_help("Write the token to this new owner-only file instead of stdout"));
  create.arg(Arg::option("addr").with_value_name("HOST:PORT").with_help(
      "Address the joiner reaches this node at (`host:port`), overriding the node's default "
      "direct address for this token"));
  create.arg(Arg::option("subnet").with_value_name("PATH").with_help(
      "Also attach the device to this subnet scope (dotted path), with a delegated credential "
      "issued at redemption. Needs `up` started with a subnet issuer whose grant covers it"));
  // The dependency runs one way: `--subnet` may stand alone, but rights without a subnet are
  // refused.
  create.arg(Arg::option("subnet_rights")
                 .with_value_name("RIGHTS")
                 .with_requires("subnet")
                 .with_help("Rights for `--subnet` (default `attach`; others only when named)"));
  create.arg(Arg::option("org").with_value_name("ORG").with_help(
      "Also make the device a member of this organization (its 64-hex org id). Always "
      "approval-gated: `org approve --org-key` signs the membership for exactly the claiming "
      "device"));
  create.arg(Arg::option("channel")
                 .with_value_name("NAME")
                 .with_requires("channel_rights")
                 .with_help("Also give the device a credential on this canonical channel, minted "
                            "at redemption from this node's `--channel-grant` for it"));
  create.arg(Arg::option("channel_rights")
                 .with_value_name("RIGHTS")
                 .with_requires("channel")
                 .with_help("Rights for `--channel`: `publish`, `subscribe` or "
                            "`publish,subscribe`. Subscribe sends the device to THIS node as the "
                            "publisher, so the channel must be served here (`channel serve`) "
                            "trusting the root"));

  grammar::Command inspect("inspect");
  inspect.with_about("Show what a join token grants and where it points (offline; redeems nothing)");
  inspect.arg(Arg::positional_arg("token").with_value_name("TOKEN").with_required().with_help(
      "The join token, or `-` to read it from stdin (keeps it out of shell history)"));

  grammar::Command status("status");
  status.with_about("List invitations and their claim/issuance state");
  status.arg(invite_state_dir_arg());
  // Optional here, unlike in revoke, approve and deny, which act on one particular offer.
  status.arg(Arg::positional_arg("offer_id").with_value_name("OFFER_ID").with_help(
      "Limit to one offer id"));

  grammar::Command revoke("revoke");
  revoke.with_about("Invalidate an unredeemed invitation (does not revoke issued credentials)");
  revoke.arg(invite_state_dir_arg());
  revoke.arg(Arg::positional_arg("offer_id").with_value_name("OFFER_ID").with_required().with_help(
      "Offer id from `invite create` / `invite status`"));

  grammar::Command approve("approve");
  approve.with_about("Approve the pending claim of a `--require-approval` invitation");
  approve.arg(invite_state_dir_arg());
  approve.arg(Arg::positional_arg("offer_id").with_value_name("OFFER_ID").with_required().with_help(
      "Offer id from `invite status`"));
  approve.arg(invite_subject_arg());

  grammar::Command deny("deny");
  deny.with_about("Deny the pending claim of a `--require-approval` invitation");
  deny.arg(invite_state_dir_arg());
  deny.arg(Arg::positional_arg("offer_id").with_value_name("OFFER_ID").with_required().with_help(
      "Offer id from `invite status`"));
  deny.arg(invite_subject_arg());

  grammar::Command c("invite");
  c.with_about("Create, inspect and manage join tokens on the running `up --enroll` node");
  c.subcommand(std::move(create));
  c.subcommand(std::move(inspect));
  c.subcommand(std::move(status));
  c.subcommand(std::move(revoke));
  c.subcommand(std::move(approve));
  c.subcommand(std::move(deny));
  c.with_subcommand_required().with_arg_required_else_help();
  return c;
}

Result<InviteCommand, grammar::ReadError> invite_command_from_matches(grammar::ArgMatches& m) {
  ZEV_TRY_ASSIGN(auto chosen, grammar::take_choice(m));
  auto& [name, sub] = chosen;
  if (name == "create") {
    // `standalone` is not read, because create has no such flag; it keeps its default of false.
    InviteCreateArgs a;
    a.state_dir = grammar::read_optional<std::string>(sub, "state_dir");
    a.ttl = grammar::read_optional<WideDuration>(sub, "ttl");
    ZEV_TRY_ASSIGN(a.require_approval, grammar::read_flag(sub, "require_approval"));
    a.for_subject = grammar::read_optional<std::string>(sub, "for_subject");
    a.out = grammar::read_optional<std::string>(sub, "out");
    a.addr = grammar::read_optional<std::string>(sub, "addr");
    a.subnet = grammar::read_optional<std::string>(sub, "subnet");
    a.subnet_rights = grammar::read_optional<std::string>(sub, "subnet_rights");
    a.org = grammar::read_optional<std::string>(sub, "org");
    a.channel = grammar::read_optional<std::string>(sub, "channel");
    a.channel_rights = grammar::read_optional<std::string>(sub, "channel_rights");
    return InviteCommand(std::move(a));
  }
  if (name == "inspect") {
    InviteInspectArgs a;
    ZEV_TRY_ASSIGN(a.token, grammar::read_required<std::string>(sub, "token"));
    return InviteCommand(std::move(a));
  }
  if (name == "status") {
    InviteStatusArgs a;
    a.state_dir = grammar::read_optional<std::string>(sub, "state_dir");
    a.offer_id = grammar::read_optional<std::string>(sub, "offer_id");
    return InviteCommand(std::move(a));
  }
  if (name == "revoke") {
    InviteRevokeArgs a;
    a.state_dir = grammar::read_optional<std::string>(sub, "state_dir");
    ZEV_TRY_ASSIGN(a.offer_id, grammar::read_required<std::string>(sub, "offer_id"));
    return InviteCommand(std::move(a));
  }
  // Both decisions share one argument type; `approve` records which word was typed and later
  // selects the op.
  if (name == "approve" || name == "deny") {
    InviteDecideArgs a;
    a.state_dir = grammar::read_optional<std::string>(sub, "state_dir");
    ZEV_TRY_ASSIGN(a.offer_id, grammar::read_required<std::string>(sub, "offer_id"));
    ZEV_TRY_ASSIGN(a.subject, grammar::read_required<std::string>(sub, "subject"));
    a.approve = name == "approve";
    return InviteCommand(std::move(a));
  }
  // Reached if a subcommand is declared in invite_definition without a branch here.
  return err(grammar::unrecognized_subcommand(name));
}

Status<CliError> invite_command(const InviteCommand& command, const InviteContext& ctx) {
  // One overload per alternative of InviteCommand. std::visit does not compile if an alternative
  // has no matching overload, so a new command type cannot be forgotten here.
  struct Arms {
    const InviteContext& ctx;
    Status<CliError> operator()(const InviteCreateArgs& a) const { return run_create(a, ctx); }
    Status<CliError> operator()(const InviteInspectArgs& a) const { return run_inspect(a, ctx); }
    Status<CliError> operator()(const InviteStatusArgs& a) const {
      std::string request = "{";
      invite_text_member(request, "op", "invite_status");
      // Leaving the member out asks for the whole list.
      if (a.offer_id) invite_text_member(request, "offer_id", *a.offer_id);
      return run_ledger_op(a.state_dir, request + "}", ctx);
    }
    Status<CliError> operator()(const InviteRevokeArgs& a) const {
      std::string request = "{";
      invite_text_member(request, "op", "invite_revoke");
      invite_text_member(request, "offer_id", a.offer_id);
      return run_ledger_op(a.state_dir, request + "}", ctx);
    }
    Status<CliError> operator()(const InviteDecideArgs& a) const {
      std::string request = "{";
      invite_text_member(request, "op", a.approve ? "invite_approve" : "invite_deny");
      invite_text_member(request, "offer_id", a.offer_id);
      // The subject is not parsed here; just its prefix is trimmed before the node gets it.
      invite_text_member(request, "subject", trim_hex_prefix(a.subject));
      return run_ledger_op(a.state_dir, request + "}", ctx);
    }
  };
  return std::visit(Arms{ctx}, command);
}

Result<std::string, CliError> take_link_text(const std::string& token, bool yes,
                                             const std::function<Result<std::string, std::string>()>& read_stdin) {
  // A link given as an argument is returned untouched, without trimming.
  if (token != "-") return token;
  // Refused before the read, so the command does not wait for input that it could not use.
  if (!yes) {
    return err(cli_error("reading the link from stdin needs --yes (stdin cannot also answer the prompt)", kExitUsage));
  }
  // A placeholder error, replaced on each of the branches below.
  Result<std::string, std::string> read = err(std::string());
  if (read_stdin) {
    read = read_stdin();
  } else {
    auto bytes = read_all(default_file_ops(), STDIN_FILENO);
    if (bytes) {
      read = std::string(bytes->begin(), bytes->end());
      secure_wipe(bytes->data(), bytes->size());
    } else {
      read = err(bytes.error().message());
    }
  }
  if (!read) return err(cli_error("read link from stdin: " + read.error(), kExitFailure));
  std::string raw = std::move(read).value();
  // `text` owns its characters, so wiping `raw` on the next line does not affect it. Input of "
  // link\n" comes back as "link".
  std::string text(trim_unicode(raw));
  wipe_invite_text(raw);
  return text;
}

}  // namespace zev
