/*
 * Joins a device to a mesh from a token, in an order that lets a rerun pick up where an earlier
 * run stopped. join_command decodes the token, asks for confirmation, then opens or creates the
 * store under the state directory, and that store holds the identity, the invite and, later, the
 * installed bundle. Redemption runs only while the store has no bundle; the report, the org
 * adoption and the live attach all work from the installed one. A failure after installation
 * therefore leaves credentials that a later run or `zev-edev up` can use.
 */
#include "cli/commands/join.h"

#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "cli/authority_status.h"
#include "cli/joined_attach.h"
#include "cli/output/json_out_value.h"
#include "cli/output/printer.h"
#include "cli/parsers.h"
#include "core/enrollment/invite_args.h"
#include "core/enrollment/invite_token.h"
#include "core/enrollment/trust_domain.h"
#include "core/node_state/markers.h"
#include "core/node_state/state_root.h"
#include "platform/file_ops.h"
#include "platform/hex.h"
#include "platform/runtime.h"
#include "platform/secure_bytes.h"
#include "platform/timeout.h"
#include "sdk/enrollment/connect_enroller.h"
#include "sdk/enrollment/device.h"
#include "sdk/enrollment/session.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {

using grammar::Arg;
using nlohmann::json;

namespace {

constexpr const char* kJoinDelegation = "none: the device's credential cannot delegate further";

CliError join_failure(std::string message, uint8_t code) { return cli_error(std::move(message), code); }

// Every failure of the join store, as the command words it.
CliError join_state_error(const std::string& store, const DeviceJoinError& e) {
  // e.storage is consulted only once the kind says Storage. A store owned by another process gets
  // its own wording because the usual cause is a running node, which the operator can stop.
  if (e.kind == DeviceJoinError::Kind::Storage &&
      e.storage.kind == EnrollmentStorageError::Kind::AlreadyOwned) {
    return join_failure("join state " + store + " is in use (is `zev-edev up` running with it?)",
                        kExitFailure);
  }
  return join_failure("join state " + store + ": " + e.message(), kExitFailure);
}

// The token text is wiped however the command ends.
struct WipedText {
  // Wiping in the destructor covers the many early returns of join_command, which would otherwise
  // each need a wipe of their own.
  std::string text;
  ~WipedText() { secure_wipe(text.data(), text.size()); }
};

// Does no trimming or UTF-8 check; whatever was read goes to InviteToken::decode, which judges it.
// The raw bytes are wiped once copied, and the caller takes over the string.
Result<std::string, std::string> read_all_standard_input() {
  auto bytes = read_all(default_file_ops(), 0);
  if (!bytes) return err(bytes.error().message());
  std::string text(bytes->begin(), bytes->end());
  secure_wipe(bytes->data(), bytes->size());
  return text;
}

// "A", "A (relay fallback R)", "none", "none (relay fallback R)".
std::string enrollment_address(const InviteRecord& invite) {
  // The text serves twice: in the summary shown before confirmation and in the message for a
  // failed connection, so both name the same route.
  std::string a = invite.direct_endpoint.value_or("none");
  if (invite.relay) {
    a += " (relay fallback ";
    a += invite.relay->endpoint;
    a += ')';
  }
  return a;
}

// Built from the token alone, before any contact with the issuer. The id and the issuer
// fingerprint are there so that the operator can compare them with what the issuer announced,
// since the domain name is just text in the token.
std::string join_summary(const InviteRecord& invite, const std::string& address) {
  std::string s = "Joining trust domain '";
  s += invite.trust_domain;
  s += "' (id ";
  s += hex_encode(invite.trust_domain_id);
  s += ") run by issuer ";
  s += root_fingerprint(invite.issuer);
  s += "\n  enrollment address: ";
  s += address;
  s += "\n  token: ";
  // A token without an intended subject can be redeemed by whoever comes first, so the operator is
  // told before confirming.
  s += invite.intended_subject ? "bound to one device" : "bearer (the first redeemer joins)";
  s += ", expires at unix ";
  s += std::to_string(invite.expires_at);
  s += '\n';
  return s;
}

CliError redeem_failure(const RedeemError& e, const std::string& address) {
  // Sorts failures by what a script can do about them. Problems in reaching or talking to the
  // enroller exit with kExitConnectivity and name the address, so a retry may help; a refusal by
  // the issuer exits with kExitFailure and gives its reason. There is no default case, so the
  // compiler can warn when a new kind is added.
  switch (e.kind) {
    case RedeemError::Kind::Connection:
    case RedeemError::Kind::Authentication:
    case RedeemError::Kind::Closed:
    case RedeemError::Kind::Timeout:
    case RedeemError::Kind::Relay:
      return join_failure("could not complete enrollment via " + address + ": " + e.message(),
                          kExitConnectivity);
    case RedeemError::Kind::Refused:
      return join_failure("the issuer refused this join: " + std::string(message(e.refusal)),
                          kExitFailure);
    case RedeemError::Kind::IntentInvalid:
    // These two share the general message below the switch.
    case RedeemError::Kind::Protocol: break;
  }
  return join_failure("join failed: " + e.message(), kExitFailure);
}

// The live node binds where the enroller is reachable from: loopback for a
// loopback contact, the IPv6 wildcard for an IPv6 one, else IPv4's.
std::string live_bind_text(const CredentialBundle& bundle) {
  // The direct contact wins; the relay endpoint is used only when there is none. If neither gives
  // an address, the IPv4 wildcard is the fallback.
  std::optional<SocketAddr> contact = bundle.contact_address();
  if (!contact && bundle.relay()) contact = SocketAddr::parse(bundle.relay()->endpoint);
  if (!contact) return "0.0.0.0:0";
  // The address family must match the contact, since an IPv4 socket cannot reach an IPv6 peer.
  // Port 0 leaves the choice of a free port to the system.
  if (contact->is_v6()) return contact->is_loopback() ? "[::1]:0" : "[::]:0";
  // Keeps the contact's own loopback address and replaces its port: a contact on port 9000 gives
  // the same host with port 0.
  if (contact->is_loopback()) return contact->ip_string() + ":0";
  return "0.0.0.0:0";
}

// Takes the shared_ptr by value so that the coroutine frame owns the object until the shutdown has
// finished. The object is moved from, so nothing may use it afterwards.
asio::awaitable<void> shutdown_live(std::shared_ptr<Zori> zori) {
  (void)co_await Zori::shutdown(std::move(*zori));
}

// Build, start, attach, shut down; the path label or the failure text.
Result<std::string, std::string> live_attach(Runtime& runtime, const CredentialBundle& bundle,
                                             const ZoriIdentity& identity, Duration wait,
                                             Clock* clock) {
  // Starts a temporary node, checks that it can reach the enroller, and takes it down again; the
  // node does not outlive this call. On success the result is the label that ends up as
  // attach_path in the report.
  const std::string bind = live_bind_text(bundle);
  auto builder = Zori::builder(bind, bundle.psk());
  if (!builder) return err(builder.error().message());
  ZoriBuilder b = std::move(builder).value().with_identity(identity);
  NodeEnvironment env;
  env.clock = clock;
  // The build and the start run in one coroutine on the runtime, so the caller sees a single
  // outcome. The builder is moved into the closure and moved again into build, which is why the
  // lambda is mutable and can run just once.
  auto build = [b = std::move(b), env]() mutable -> asio::awaitable<Result<Zori, SdkError>> {
    Result<Zori, SdkError> built = co_await Zori::build(std::move(b), env);
    std::optional<SdkError> failure;
    if (built.ok()) {
      Status<AdapterError> started = ZoriNode::start_task(built->node());
      if (!started.ok()) failure = SdkError::of(SdkErrorKind::Adapter, started.error().message());
    }
    if (failure) co_return err(std::move(*failure));
    co_return built;
  };
  auto built = runtime.block_on(std::move(build));
  // Two layers of failure: the outer one comes from the runtime, the inner one from building or
  // starting the node. Both must be checked before the value is taken.
  if (!built.ok()) return err(built.error().message);
  if (!built->ok()) return err(built->error().message());
  auto zori = std::make_shared<Zori>(std::move(*built).value());
  const EnrollerContact contact = EnrollerContact::of(bundle);
  std::shared_ptr<ZoriNode> node = zori->node();
  Runtime* rt = &runtime;
  // Holds `node` by shared_ptr and the contact by value; the runtime is a plain pointer, which is
  // fine because block_on returns before the caller's runtime can go away.
  auto attach = [node, rt, wait, contact]() { return connect_to_enroller(wait, *node, *rt, contact); };
  auto attached = runtime.block_on(std::move(attach));
  (void)runtime.block_on([zori] { return shutdown_live(zori); });
  // Looked at only after the shutdown above, so a failed attach takes the node down too.
  if (!attached.ok()) return err(attached.error().message);
  return std::move(*attached);
}

// Reports the expiry of the last link in the chain. No chain, or one without links, gives nullopt,
// which the report shows as null.
std::optional<uint64_t> chain_expiry(const CredentialBundle& bundle) {
  std::optional<TokenChain> chain = bundle.channel_chain();
  if (!chain || chain->links.empty()) return std::nullopt;
  return chain->links.back().expires;
}

// Keeps a key in the report with null when there is no value, so the set of keys stays the same
// for readers.
json text_or_null(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

}  // namespace

grammar::Command join_definition() {
  grammar::Command c("join");
  c.with_about("Join a mesh from a `zududed-join_` token (confirm, redeem, install, attach)");
  c.arg(Arg::positional_arg("token").with_value_name("TOKEN").with_required().with_help(
      "The join token, or `-` to read it from stdin (keeps it out of shell history; `--yes` is "
      "then required because stdin cannot also answer the confirmation prompt)"));
  c.arg(Arg::option("state_dir")
            .path_value(grammar::ValueHint::DirPath)
            .with_value_name("DIR")
            .with_help("State directory for this device's join and its later `zev-edev up`"));
  c.arg(Arg::flag("yes").with_help("Skip the interactive confirmation (scripts and agent tool use)"));
  // Always present because of the default, which is why join_args_from_matches can read it as
  // required.
  c.arg(Arg::option("wait")
            .with_parser(wide_duration_value())
            .with_value_name("DURATION")
            .with_default("15s")
            .with_help("Bound on the redemption session and on the live attach check"));
  c.arg(Arg::flag("rejoin").with_help(
      "Join again after `zev-edev leave`. The credentials are fetched from the issuer again and "
      "must pass its current authorization"));
  return c;
}

Result<JoinArgs, grammar::ReadError> join_args_from_matches(grammar::ArgMatches& m) {
  JoinArgs a;
  ZEV_TRY_ASSIGN(a.token, grammar::read_required<std::string>(m, "token"));
  a.state_dir = grammar::read_optional<std::string>(m, "state_dir");
  ZEV_TRY_ASSIGN(a.yes, grammar::read_flag(m, "yes"));
  ZEV_TRY_ASSIGN(a.wait, grammar::read_required<WideDuration>(m, "wait"));
  ZEV_TRY_ASSIGN(a.rejoin, grammar::read_flag(m, "rejoin"));
  return a;
}

Status<CliError> join_command(const JoinArgs& args, const JoinContext& ctx) {
  // The clock, streams and sink can be replaced through the context; the real ones stand in where
  // it leaves them unset.
  Clock& clock = ctx.clock ? *ctx.clock : SystemClock::instance();
  const PromptStreams streams = ctx.streams ? *ctx.streams : PromptStreams::standard();
  OutputSink& out = ctx.out ? *ctx.out : stdout_sink();
  auto unix_now = [&clock] { return unix_secs(clock.wall_now()); };

  // 1. The state directory.
  auto root = default_nodes_dir(args.state_dir, ctx.profile);
  if (!root) return err(join_failure(root.error().text, root.error().exit_code));
  const std::string state_dir = *root;
  const std::string store = state_dir + "/join";

  // 2-4. The token.
  const bool from_stdin = args.token == "-";
  // Declared before the token is read, so that its destructor covers each return below.
  WipedText token;
  if (from_stdin) {
    auto read = ctx.read_stdin ? ctx.read_stdin() : read_all_standard_input();
    if (!read) return err(join_failure("read token from stdin: " + read.error(), kExitFailure));
    token.text = std::move(*read);
  } else {
    token.text = args.token;
  }
  auto decoded = InviteToken::decode(token.text);
  if (!decoded) return err(join_failure("not a valid join token: " + decoded.error().message(), kExitUsage));
  // Used to the end of the function, also with a reopened store, where the digest comparison
  // further down makes sure that both hold the same invite.
  const InviteRecord invite = std::move(decoded).value();
  // The expiry second itself is already too late: with expires_at 1000, a clock at 999 passes and
  // one at 1000 is refused. The test comes before the prompt, so nobody is asked to confirm a dead
  // token.
  if (unix_now() >= invite.expires_at) {
    return err(join_failure("this join token has expired; ask for a new one", kExitUsage));
  }

  // 5-6. What the operator confirms.
  const std::string address = enrollment_address(invite);
  (void)streams.write_err(join_summary(invite, address));
  // A token read from stdin has used up the input, so the prompt is treated as having no terminal
  // even if stdin is one; `--yes` is then the way through.
  const bool terminal = ctx.stdin_is_terminal ? *ctx.stdin_is_terminal : ::isatty(STDIN_FILENO) == 1;
  // Declining returns here, before the state directory or the join store is created.
  ZEV_TRY(confirm_with_yes(ConfirmPrompt::Join, terminal && !from_stdin, args.yes, streams));

  // 7. The directory, owner-only: adoption refuses group-writable ancestors.
  auto made = create_directories(default_file_ops(), state_dir, 0700);
  if (!made.ok()) {
    return err(join_failure("create state directory " + state_dir + ": " + errno_text(made.error().code),
                            kExitFailure));
  }

  // 8. The join store, new or reopened.
  std::error_code ec;
  // symlink_status does not follow links, so a dangling one counts as existing. An error other
  // than "not found" counts as existing too and goes to open, which then reports it, instead of a
  // new store being created over something unreadable.
  const bool exists = std::filesystem::symlink_status(store, ec).type() != std::filesystem::file_type::not_found;
  std::optional<DeviceJoinState> state;
  if (!exists) {
    // A fresh identity is made only for a new store. A reopened one keeps its own, so a device
    // waiting for approval presents the same key on the next run.
    auto created = DeviceJoinState::create(store, invite, ZoriIdentity::generate());
    if (!created) return err(join_state_error(store, created.error()));
    state.emplace(std::move(created).value());
  } else {
    auto opened = DeviceJoinState::open(store, unix_now());
    if (!opened) return err(join_state_error(store, opened.error()));
    state.emplace(std::move(opened).value());
    // Compared before the left mark is touched, so a wrong token cannot clear it.
    if (invite_digest(state->invite()) != invite_digest(invite)) {
      return err(join_failure(store + " already holds a join from a different token; use another --state-dir",
                              kExitUsage));
    }
    if (std::optional<uint64_t> left = state->left_at()) {
      // The flag matters only for a store marked as left; otherwise `--rejoin` changes nothing.
      if (!args.rejoin) {
        return err(join_failure("this device left the mesh at unix " + std::to_string(*left) +
                                    "; pass --rejoin to join again (the issuer must still authorize it)",
                                kExitUsage));
      }
      auto cleared = state->clear_left();
      if (!cleared.ok()) return err(join_state_error(store, cleared.error()));
    }
  }

  // 9. The device key and the output format.
  const std::string device = hex_encode(state->identity().keypair->entity_id().bytes);
  const std::optional<OutputFormat> format =
      ctx.format ? ctx.format : std::optional<OutputFormat>(resolve_output_format(std::nullopt));

  auto made_rt = Runtime::create();
  if (!made_rt) return err(join_failure("runtime: " + made_rt.error(), kExitFailure));
  // Declared after `state` and so destroyed before it, which matters because the redemption works
  // with pointers into `state`.
  std::unique_ptr<Runtime> rt = std::move(made_rt).value();

  // 10-14. Redemption, when nothing is installed yet.
  EnrollmentPath enroll_path = EnrollmentPath::None;
  // A store with a bundle skips the issuer altogether. This is the path of a rerun after a failed
  // org adoption or attach.
  if (!state->bundle()) {
    // Shared between the connector, which records the route it took, and this function, which
    // reads it after the session.
    auto reached = std::make_shared<EnrollmentPath>(EnrollmentPath::None);
    const InviteRecord* inv = &state->invite();
    const RedemptionIntent* intent = &state->intent();
    const EntityKeypair* keypair = state->identity().keypair.get();
    // The same duration is used again for the attach, and each step has its own bound: with the
    // default of 15s the two together may take about 30s.
    const Duration wait = args.wait.to_runtime();
    Clock* c = &clock;
    auto redeem = [inv, intent, keypair, wait, c, reached]() {
      return redeem_enrollment(*inv, *intent, *keypair, wait, invite_enrollment_connector(*inv, *c, reached), *c);
    };
    auto redeemed = rt->block_on(std::move(redeem));
    // The first check is for the runtime, the second for the redemption itself, which alone
    // carries a kind that redeem_failure can sort.
    if (!redeemed.ok()) return err(join_failure("join failed: " + redeemed.error().message, kExitFailure));
    if (!redeemed->ok()) return err(redeem_failure(redeemed->error(), address));
    const EnrollmentResponse& response = **redeemed;
    // Waiting for the operator is a normal outcome, printed as a result and not as an error.
    // Nothing is installed, but the store stays, so repeating the same command continues with the
    // same device key.
    if (response.kind == EnrollmentResponse::Kind::PendingApproval) {
      json pending = {{"state", "pending_approval"},
                      {"device", device},
                      {"detail", "the operator must approve this device; run the same join again afterwards"}};
      return print_result(out_value_from_json(pending.dump()), format, "write result", out);
    }
    // Comes before the report, the org and the attach, so the credentials are kept if one of those
    // fails.
    auto installed = state->install_bundle(response.bundle, unix_now());
    if (!installed.ok()) return err(join_failure("join failed: " + installed.error().message(), kExitFailure));
    // Stays None when redemption was skipped, and the report then shows enroll_path as null.
    enroll_path = *reached;
  }

  // 15. What the report shows of the bundle.
  const CredentialBundle& bundle = *state->bundle();
  json report;
  report["state"] = "joined";
  report["device"] = device;
  report["issuer_fingerprint"] = root_fingerprint(invite.issuer);
  report["domain_name"] = invite.trust_domain;
  // Computed from the bundle's key material, whereas the name and the issuer fingerprint above
  // come from the token.
  report["trust_domain"] = hex_encode(bootstrap_trust_domain_digest(bundle.psk().span()));
  report["contact"] = text_or_null(bundle.contact_address() ? std::optional(bundle.contact_address()->to_string())
                                                            : std::nullopt);
  report["relay"] = text_or_null(bundle.relay() ? std::optional(bundle.relay()->endpoint) : std::nullopt);
  report["subnet"] = nullptr;
  if (invite.subnet_offer) {
    report["subnet"] = {{"scope", invite.subnet_offer->scope.to_string()},
                        {"rights", render_route_flags(invite.subnet_offer->rights)},
                        {"credentials", "installed"}};
  }
  report["channel"] = nullptr;
  if (invite.channel_offer) {
    json channel = json::parse(channel_summary_json(invite.channel_offer->name, invite.channel_offer->token_root,
                                                    invite.channel_offer->rights));
    channel["credential"] = "stored";
    std::optional<uint64_t> expires = chain_expiry(bundle);
    channel["credential_expires_at"] = expires ? json(*expires) : json(nullptr);
    channel["delegation"] = kJoinDelegation;
    report["channel"] = std::move(channel);
  }

  // 16-17. The org membership the bundle carries.
  report["org"] = nullptr;
  if (const std::optional<OrgMembershipCert>& cert = bundle.org_certificate()) {
    const std::string authority = authority_dir_of(state_dir);
    // A device that has left the org is not put back by repeating a join. The marker is checked
    // before adoption, and the join itself goes on.
    if (read_left_marker(authority)) {
      report["org"] = {{"state", "left"},
                       {"detail", "this device left the org; a new approved org link (`org join`) rejoins"}};
    } else {
      std::optional<OwnerAudienceCredential> audience = bundle.org_audience();
      // The audience is passed as a pointer, null when the bundle has none. It points at the local
      // optional, which outlives the call.
      auto adopted = adopt_org_authority(state_dir, *cert, audience ? &*audience : nullptr,
                                         state->identity().keypair->entity_id());
      if (!adopted) {
        return err(join_failure("credentials are installed, but adopting the org membership failed: " +
                                    adopted.error(),
                                kExitFailure));
      }
      // If rendering fails, the text "null" is parsed instead, so the report still gets a valid
      // value.
      report["org"] = json::parse(render_result(*adopted, OutputFormat::Json).value_or("null"), nullptr, false);
    }
  }

  // 18. The live attach, under a deadline of its own.
  auto attached = live_attach(*rt, bundle, state->identity(), args.wait.to_runtime(),
                              ctx.clock);
  // Exits as a connectivity problem and says that the credentials are in place, because the join
  // is done at this point and needs no new token. The report is not printed in this case.
  if (!attached) {
    return err(join_failure("credentials are installed, but the live attach failed (" + attached.error() +
                                "); `zev-edev up` retries it",
                            kExitConnectivity));
  }
  report["installed"] = true;
  report["attached"] = true;
  report["enroll_path"] = enroll_path == EnrollmentPath::None ? json(nullptr) : json(std::string(to_string(enroll_path)));
  report["attach_path"] = *attached;

  // 19.
  return print_result(out_value_from_json(report.dump()), format, "write result", out);
}

}  // namespace zev
