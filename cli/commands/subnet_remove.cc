/*
 * Signs one subject floor, has each named verifier asked in turn whether it holds it, and reports
 * a row per verifier with a final tally. After the arguments are read and checked, the command
 * takes one of two routes for the whole run: through the operator's node over its control channel,
 * or by direct attach with the PSK on a runtime of its own. Both routes end in a FloorStatusInput,
 * so an unreachable or refusing verifier becomes a row and the loop goes on. The rows are rendered
 * from those outcomes, and the count of applied ones decides `complete` and `pending`.
 */
#include "cli/commands/subnet_remove.h"

#include <chrono>
#include <cstdio>
#include <memory>

#include <nlohmann/json.hpp>

#include "cli/authority_parsers.h"
#include "cli/authority_status.h"
#include "cli/config.h"
#include "cli/control_request.h"
#include "cli/grammar/value_parsers.h"
#include "cli/output/printer.h"
#include "cli/parsers.h"
#include "cli/subnet_key_file.h"
#include "cli/target.h"
#include "core/control/control_client.h"
#include "core/enrollment/invite_args.h"
#include "core/node_state/state_root.h"
#include "core/rpc/rpc_event.h"
#include "core/subnet/floor_readback_service.h"
#include "core/subnet/floor_status.h"
#include "core/subnet/subnet_control_fact.h"
#include "core/zori/subnet_error.h"
#include "platform/hex.h"
#include "platform/runtime.h"
#include "platform/timeout.h"

namespace zev {

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

using grammar::Arg;

namespace {

// Bounds the single status call that resolves `self`. It is separate from `--wait`, which covers
// the verifiers.
constexpr std::chrono::seconds kSelfStatusLimit{5};
// Added to the wait when asking through the node, so the local call outlasts the node's own wait
// and its `no_answer` can still arrive. With the default 10s the node is given 10000 ms and the
// control call 15000 ms.
constexpr uint64_t kNodeMarginMs = 5000;
// The longest --wait whose call limit (plus the node's 5 s margin) still
// fits the clock's nanoseconds.
constexpr uint64_t kMaxWaitSecs = static_cast<uint64_t>(INT64_MAX / 1'000'000'000) - 5;

// Printed in each report, also when `complete` is true, since the tally says nothing about
// verifiers that were not named.
constexpr const char* kRemoveCoverage =
    "only the named verifiers were checked; any other enforcement point is unknown";
constexpr const char* kRemoveNoPsk =
    "the mesh PSK is required to reach verifiers: pass --psk-hex, set the profile psk_hex, or go through the "
    "operator's node with --state-dir";

// One resolved `--verifier` value. `contact` is empty for `self` alone, and resolve_verifiers
// accepts `self` only with a state directory, which is why the direct route can use `contact`
// without testing it.
struct FloorVerifier {
  EntityId entity;
  std::optional<VerifierContact> contact;  // not `self`
};

using OutcomeKind = FloorStatusInput::Kind;

// Builds the outcomes that carry no attestation: the kind says what sort of failure it was, the
// detail gives the reason in words.
FloorStatusInput unattested(OutcomeKind kind, std::string detail) {
  FloorStatusInput in;
  in.kind = kind;
  in.detail = std::move(detail);
  return in;
}

// The same checks whichever way the attestation came: well-formed, this
// verifier, this request, its signature.
FloorStatusInput judge_attestation(ByteSpan wire, const FloorStatusRequest& request) {
  auto decoded = FloorStatusAttestation::decode(wire);
  if (!decoded) return unattested(OutcomeKind::InvalidAttestation, "undecodable");
  // Verification takes the request as well, so a well-formed attestation that answers something
  // else is refused. The name of the failed check becomes the detail of the row.
  auto verified = decoded->verify(request);
  if (!verified.ok()) return unattested(OutcomeKind::InvalidAttestation, std::string(subnet_error_name(verified.error())));
  FloorStatusInput in;
  in.kind = OutcomeKind::Attested;
  in.attestation = std::move(decoded).value();
  return in;
}

// Gives nothing for a reply that is not an object, a missing key or a value that is not a string,
// so callers can probe key after key without checking the shape first.
std::optional<std::string> reply_string(const nlohmann::json& reply, const char* key) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find(key);
  if (it == reply.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Through the operator's node: it carries the request and the answer, and
// proves nothing; the attestation is checked here.
FloorStatusInput ask_through_node(const std::string& node_dir, const FloorVerifier& v, const FloorStatusRequest& request,
                                  uint64_t wait_ms) {
  // Binary values travel as hex inside the JSON. The request is signed before it gets here, so the
  // node needs no key to pass it on.
  nlohmann::json query = {{"op", "subnet_floor_query"},
                          {"verifier", hex_encode(v.entity.span())},
                          {"request", hex_encode(request.encode_signed())},
                          {"wait_ms", wait_ms}};
  // For `self` there is no contact, and the query goes out with the entity id alone.
  if (v.contact) {
    query["addr"] = v.contact->address.to_string();
    query["noise_pubkey"] = hex_encode(v.contact->noise_pubkey);
  }
  auto answered = control_request(node_dir, std::chrono::milliseconds(wait_ms + kNodeMarginMs), query.dump());
  if (!answered) return unattested(OutcomeKind::NoAttestation, "operator node: " + answered.error().message());
  // The last argument turns off exceptions: bad JSON gives a discarded value, which is not an
  // object, so each lookup below finds nothing and the result is "no answer".
  const nlohmann::json reply = nlohmann::json::parse(answered->reply, nullptr, false);
  // An attestation is looked for first and outranks the other keys. If its hex cannot be read the
  // outcome is InvalidAttestation, not NoAttestation, because something did come back.
  if (auto attestation = reply_string(reply, "attestation")) {
    auto wire = hex_decode(*attestation);
    if (!wire) return unattested(OutcomeKind::InvalidAttestation, "undecodable");
    return judge_attestation(*wire, request);
  }
  // A refusal keeps its own kind, while `no_answer` and `error` both count as no attestation and
  // differ in their detail.
  if (auto refused = reply_string(reply, "refused")) return unattested(OutcomeKind::RequestRefused, *refused);
  if (auto none = reply_string(reply, "no_answer")) return unattested(OutcomeKind::NoAttestation, *none);
  if (auto error = reply_string(reply, "error")) return unattested(OutcomeKind::NoAttestation, *error);
  return unattested(OutcomeKind::NoAttestation, "no answer");
}

// Sorts the result of a direct call into the same outcome kinds the node route yields, so both
// render alike.
FloorStatusInput fetched_outcome(const Result<FloorStatusAttestation, SubnetFloorFetchError>& fetched) {
  if (fetched.ok()) {
    FloorStatusInput in;
    in.kind = OutcomeKind::Attested;
    in.attestation = *fetched;
    return in;
  }
  const SubnetFloorFetchError& e = fetched.error();
  // The call itself went through here, but the answer failed a check; that is kept apart from a
  // transport failure.
  if (e.kind == SubnetFloorFetchError::Kind::Check) return unattested(OutcomeKind::InvalidAttestation, e.code);
  // Only this server status means the verifier turned the request down. Any other status falls
  // through to NoAttestation with the error's message.
  if (e.call.kind == RpcCallError::Kind::ServerStatus &&
      e.call.status == static_cast<uint16_t>(RpcStatus::BuiltinRefused)) {
    return unattested(OutcomeKind::RequestRefused, e.call.text);
  }
  if (e.call.kind == RpcCallError::Kind::Timeout) return unattested(OutcomeKind::NoAttestation, "timed out");
  return unattested(OutcomeKind::NoAttestation, e.message());
}

// One verifier by direct attach, all of it before `deadline`: the attach,
// the call, and the attach's shutdown.
asio::awaitable<FloorStatusInput> ask_directly(RemoteAttachTarget target, NodeId verifier_node,
                                               FloorStatusRequest request, Instant deadline) {
  Clock& clock = SystemClock::instance();
  auto attaching = build_cli_zori(std::nullopt, std::move(target));
  auto bounded = with_deadline(clock, std::optional<Instant>(deadline), std::move(attaching));
  // Two results are nested: the outer one tells whether the deadline passed, the inner one whether
  // the attach itself failed. The outer must be tested first.
  Result<Result<Zori, CliError>, TimedOut> attached = co_await std::move(bounded);
  if (!attached.ok()) co_return unattested(OutcomeKind::NoAttestation, "timed out");
  if (!attached->ok()) co_return unattested(OutcomeKind::NoAttestation, attached->error().message);
  Zori zori = std::move(*attached).value();
  // The attach and the call share one budget. With a 10s wait and an attach that took 3s, the call
  // gets the remaining 7s.
  const Duration left = deadline - clock.now();
  // Stands as the answer when the attach used up the whole wait and the call below is skipped.
  FloorStatusInput outcome = unattested(OutcomeKind::NoAttestation, "timed out");
  if (left > Duration::zero()) {
    auto fetching = fetch_subnet_floor(left, verifier_node, zori.node(), std::move(request));
    Result<FloorStatusAttestation, SubnetFloorFetchError> fetched = co_await std::move(fetching);
    outcome = fetched_outcome(fetched);
  }
  // Reached on both paths once the attach succeeded, with or without a call. Its result is dropped
  // so that a failed shutdown cannot replace the verifier's answer.
  auto stopping = Zori::shutdown(std::move(zori));
  (void)co_await std::move(stopping);
  co_return outcome;
}

// Loopback for a loopback contact, else the wildcard of its family, unless
// the profile names a bind.
std::string direct_bind(const Profile& profile, const SocketAddr& contact) {
  // The profile's text is returned as it stands and is checked by the caller through
  // validate_bind_addr. Port 0 in the other cases lets the system pick a free port.
  if (profile.bind) return *profile.bind;
  if (contact.is_v6()) return contact.is_loopback() ? "[::1]:0" : "[::]:0";
  return contact.is_loopback() ? "127.0.0.1:0" : "0.0.0.0:0";
}

// Turns the `--verifier` texts into entities, keeping their order and any repeats, so a verifier
// named twice is asked and counted twice. The first text that does not parse ends the command.
Result<std::vector<FloorVerifier>, CliError> resolve_verifiers(const std::vector<std::string>& texts,
                                                          const std::optional<std::string>& node_dir) {
  std::optional<EntityId> self;
  bool names_self = false;
  for (const std::string& t : texts) names_self = names_self || t == "self";
  // The node is asked for its identity once, however often `self` appears, and not at all when it
  // does not appear.
  if (names_self && node_dir) {
    auto status = control_request(*node_dir, kSelfStatusLimit, R"({"op":"status"})");
    if (!status) return err(cli_error("operator node: " + status.error().message(), kExitConnectivity));
    const nlohmann::json reply = nlohmann::json::parse(status->reply, nullptr, false);
    std::string id;
    // The `contains` test must come before the lookup: `reply` is const, and indexing a const JSON
    // object with a missing key is undefined.
    if (reply.is_object() && reply.contains("node")) id = reply_string(reply["node"], "entity_id").value_or("");
    ZEV_TRY_ASSIGN(self, parse_issuer_hex(id));
  }
  std::vector<FloorVerifier> out;
  for (const std::string& t : texts) {
    if (t == "self") {
      // `self` has no address to attach to; its identity can come only from the operator's node.
      if (!self) return err(cli_error("--verifier self needs --state-dir", kExitUsage));
      out.push_back({*self, std::nullopt});
    } else {
      ZEV_TRY_ASSIGN(VerifierContact contact, parse_verifier_contact(t));
      out.push_back({contact.entity, contact});
    }
  }
  return out;
}

// For required options kept as plain text here; run_subnet_remove parses them later and reports
// what is wrong with them.
Arg remove_text_arg(const char* id, const char* value_name, const char* help) {
  return Arg::option(id).with_value_name(value_name).with_required().with_help(help);
}

}  // namespace

// The argument ids here must match the strings in the group below and in
// subnet_remove_from_matches, which looks values up by id.
grammar::Command subnet_remove_definition() {
  grammar::Command c("remove");
  c.with_about(
      "Remove one subject's named rights inside one scope: sign a subject floor, hand it to each named verifier, "
      "and report \u2014 per verifier, from its own signed attestation \u2014 whether it applied and persisted it. "
      "Unnamed verifiers are never assumed; `complete` is true only when every named verifier attested a "
      "persisted floor");
  c.group(grammar::Group{"RemoveArgs",
                         {"root_key", "authority", "scope", "topology_epoch", "revision", "subject", "rights",
                          "minimum_generation", "verifiers", "psk_hex", "state_dir", "dry_run", "wait",
                          "insecure_permissions"}});
  c.arg(Arg::option("root_key")
            .path_value(grammar::ValueHint::FilePath)
            .with_value_name("PATH")
            .with_required()
            .with_help("Path to the AUTHORITY ROOT key file"));
  c.arg(remove_text_arg("authority", "AUTHORITY", "The authority id (64 hex chars)"));
  c.arg(remove_text_arg("scope", "SCOPE", "The scope the subject is removed from: dotted path or `global`"));
  c.arg(Arg::option("topology_epoch")
            .with_parser(grammar::u32_value())
            .with_value_name("TOPOLOGY_EPOCH")
            .with_required()
            .with_help("Topology epoch (explicit)"));
  c.arg(Arg::option("revision")
            .with_parser(grammar::u64_value())
            .with_value_name("REVISION")
            .with_required()
            .with_help("Subject-floor revision for `(scope, subject)`; must exceed any earlier one for the "
                       "verifiers to apply it"));
  c.arg(remove_text_arg("subject", "SUBJECT", "The removed subject's full entity id (64 hex chars)"));
  // The default goes through parse_route_flags like typed text, so it has to stay a name that
  // parser accepts.
  c.arg(Arg::option("rights")
            .with_value_name("RIGHTS")
            .with_default("attach")
            .with_help("Rights removed. Defaults to `attach` only"));
  c.arg(Arg::option("minimum_generation")
            .with_parser(grammar::u32_value())
            .with_value_name("MINIMUM_GENERATION")
            .with_required()
            .with_help("Only a root-direct grant at or above this generation re-admits"));
  // The id is plural but the flag is `--verifier`, given once per contact.
  c.arg(Arg::option("verifiers")
            .with_long("verifier")
            .with_value_name("CONTACT")
            .repeatable()
            .with_required()
            .with_help("An enforcement point: `ENTITY_HEX@HOST:PORT#NOISE_PUBKEY_HEX`. Repeat for each verifier; "
                       "only these are checked. With `--state-dir`, `self` names the operator's own node"));
  // Because of this conflict an explicit PSK and the node route do not meet in one run. A PSK in
  // the profile may still be present and is then left unused.
  c.arg(Arg::option("psk_hex")
            .with_value_name("HEX")
            .with_conflicts("state_dir")
            .with_help("Zori PSK (64 hex chars); defaults to the profile `psk_hex`. Not needed with `--state-dir`"));
  c.arg(Arg::option("state_dir")
            .path_value(grammar::ValueHint::DirPath)
            .with_value_name("DIR")
            .with_help("Reach the verifiers through this operator's running `up` node (its state directory) "
                       "instead of attaching with the PSK. The requests are still signed here and the "
                       "attestations verified here; the node only carries them. `--verifier self` names that "
                       "node"));
  c.arg(Arg::flag("dry_run")
            .with_value_name("DRY_RUN")
            .with_help("Query each verifier's current state without applying anything"));
  // A wide duration can hold more than the clock can; run_subnet_remove sets the upper limit.
  c.arg(Arg::option("wait")
            .with_parser(wide_duration_value())
            .with_value_name("DURATION")
            .with_default("10s")
            .with_help("Per-verifier bound on connecting and answering"));
  c.arg(Arg::flag("insecure_permissions")
            .with_value_name("INSECURE_PERMISSIONS")
            .with_help("Allow permissive root-key file modes on Unix"));
  return c;
}

// Returns at the first value that fails to read. `rights` and `wait` are read as required because
// their defaults fill them in when the flags are absent.
Result<RemoveArgs, grammar::ReadError> subnet_remove_from_matches(grammar::ArgMatches& m) {
  RemoveArgs a;
  ZEV_TRY_ASSIGN(a.root_key, grammar::read_required<std::string>(m, "root_key"));
  ZEV_TRY_ASSIGN(a.authority, grammar::read_required<std::string>(m, "authority"));
  ZEV_TRY_ASSIGN(a.scope, grammar::read_required<std::string>(m, "scope"));
  ZEV_TRY_ASSIGN(a.topology_epoch, grammar::read_required<uint32_t>(m, "topology_epoch"));
  ZEV_TRY_ASSIGN(a.revision, grammar::read_required<uint64_t>(m, "revision"));
  ZEV_TRY_ASSIGN(a.subject, grammar::read_required<std::string>(m, "subject"));
  ZEV_TRY_ASSIGN(a.rights, grammar::read_required<std::string>(m, "rights"));
  ZEV_TRY_ASSIGN(a.minimum_generation, grammar::read_required<uint32_t>(m, "minimum_generation"));
  a.verifiers = grammar::read_list<std::string>(m, "verifiers");
  a.psk_hex = grammar::read_optional<std::string>(m, "psk_hex");
  a.state_dir = grammar::read_optional<std::string>(m, "state_dir");
  ZEV_TRY_ASSIGN(a.dry_run, grammar::read_flag(m, "dry_run"));
  ZEV_TRY_ASSIGN(a.wait, grammar::read_required<WideDuration>(m, "wait"));
  ZEV_TRY_ASSIGN(a.insecure_permissions, grammar::read_flag(m, "insecure_permissions"));
  return a;
}

// Checks the flags, resolves the verifiers and settles the PSK before the root key file is opened,
// so a usage mistake found there ends the command with nothing signed.
Status<CliError> run_subnet_remove(const RemoveArgs& a, const AuthorityCommandContext& ctx) {
  ZEV_TRY_ASSIGN(const Profile profile, load_profile_config(ctx.profile, ctx.config));
  ZEV_TRY_ASSIGN(const EntityId subject, parse_issuer_hex(a.subject));
  auto rights = parse_route_flags(a.rights);
  if (!rights.ok()) return err(cli_error(rights.error(), kExitUsage));
  // Grants at or above the floor are admitted again, and no unsigned generation is below 0, so
  // such a floor would shut out nothing.
  if (a.minimum_generation == 0) return err(cli_error("--minimum-generation 0 removes nothing", kExitUsage));
  // The largest whole number of seconds let through is 9223372036 - 5 = 9223372031. The test also
  // keeps the multiplication for `wait_ms` further down well inside 64 bits.
  if (a.wait.secs > kMaxWaitSecs) {
    return err(cli_error("--wait " + format_duration(a.wait) + " is too long: with its 5s margin it overflows",
                         kExitUsage));
  }
  // Whether this is set picks the route for the rest of the function: how `self` resolves, whether
  // a PSK and a runtime are needed, and how each verifier is asked.
  std::optional<std::string> node_dir;
  if (a.state_dir) {
    auto root = default_nodes_dir(a.state_dir, ctx.profile);
    if (!root) return err(from_state(root.error()));
    node_dir = node_dir_of(*root);
  }
  ZEV_TRY_ASSIGN(const std::vector<FloorVerifier> verifiers, resolve_verifiers(a.verifiers, node_dir));

  // Filled on the direct route or the command ends, so the loop may use it there without a test.
  // On the node route it stays empty.
  std::optional<SecretBytes<32>> psk;
  if (!node_dir) {
    if (a.psk_hex) {
      // Seen by the shell history and the process table.
      std::fputs(
          "warning: --psk-hex puts the mesh PSK on the command line (shell history, process table); prefer the "
          "profile's psk_hex in an owner-only config, or --state-dir\n",
          stderr);
      ZEV_TRY_ASSIGN(psk, parse_psk_hex(*a.psk_hex));
    } else if (profile.psk_hex) {
      // Used when the flag is absent; the profile's value goes through the same parser as the
      // flag's.
      ZEV_TRY_ASSIGN(psk, parse_psk_hex(as_chars(profile.psk_hex->span())));
    } else {
      return err(cli_error(kRemoveNoPsk, kExitUsage));
    }
  }

  ZEV_TRY_ASSIGN(const EntityKeypair root, load_subnet_key_file(a.root_key, a.insecure_permissions));
  ZEV_TRY_ASSIGN(const EntityId authority, parse_issuer_hex(a.authority));
  ZEV_TRY_ASSIGN(const SubnetId scope, parse_subnet_path(a.scope));
  const uint64_t now = authority_unix_now(ctx);
  // Signed once, so the verifiers are all handed the same floor with the same revision and time. A
  // dry run signs it too but leaves it out of the requests.
  auto floor = sign_subject_floor_fact(root, authority, scope, a.topology_epoch, subject, *rights,
                                       a.minimum_generation, a.revision, now);
  if (!floor) {
    return err(cli_error("subject-floor: subnet:" + std::string(subnet_error_name(floor.error())), kExitUsage));
  }
  const Bytes fact = SubnetControlFact{*floor}.encode();
  // Parts below a millisecond are dropped: 1.5s gives 1 * 1000 + 500000000 / 1000000 = 1500. The
  // node route uses this value; the direct route works from `a.wait` itself.
  const uint64_t wait_ms = a.wait.secs * 1000 + a.wait.nanos / 1'000'000;

  // The direct attach runs on a runtime of this command's own: one attach
  // and one call at a time, so two workers, as the other attaching commands
  // get; a worker per core only adds threads to start, wake and join.
  std::unique_ptr<Runtime> rt;
  if (!node_dir) {
    auto made = Runtime::create(RuntimeOptions{.worker_threads = 2});
    if (!made) return err(cli_error("runtime: " + made.error(), kExitFailure));
    rt = std::move(made).value();
  }

  OutValue outcomes = OutValue::array();
  uint64_t applied = 0;
  // Verifiers are asked one after another, each with the full wait, so the waits add up: three
  // silent ones at 10s take about 30s.
  for (const FloorVerifier& v : verifiers) {
    // Each verifier needs a request of its own, since its entity id and a fresh time go into it.
    // An empty fact marks a dry run: the state is queried and nothing is handed over.
    auto request = FloorStatusRequest::issue(root, authority, scope, a.topology_epoch, subject, v.entity,
                                             a.dry_run ? Bytes{} : fact, authority_unix_now(ctx));
    // Unlike an unreachable verifier, which becomes a row, a request that cannot be built ends the
    // command without a report.
    if (!request) {
      return err(cli_error("readback request: subnet:" + std::string(subnet_error_name(request.error())),
                           kExitFailure));
    }
    if (auto carried = check_floor_status_fact(*request); !carried) {
      return err(cli_error("readback request: subnet:" + std::string(subnet_error_name(carried.error())),
                           kExitFailure));
    }
    FloorStatusInput outcome;
    if (node_dir) {
      outcome = ask_through_node(*node_dir, v, *request, wait_ms);
    } else {
      RemoteAttachTarget target;
      target.node_addr = v.contact->address;
      target.node_pubkey = v.contact->noise_pubkey;
      target.node_id = v.entity.node_id();
      // Each target takes its own copy, because it is moved away below and the next verifier needs
      // the PSK again.
      target.psk = psk->clone();
      auto bind = validate_bind_addr(direct_bind(profile, v.contact->address));
      if (!bind) {
        // A bind address that does not validate is recorded against this verifier and the loop
        // continues.
        outcome = unattested(OutcomeKind::NoAttestation, bind.error().message);
      } else {
        target.bind = *bind;
        // A wait too long for the clock is no bound at all.
        const Instant deadline =
            deadline_after(SystemClock::instance().now(), a.wait).value_or(Instant::max());
        const NodeId node = v.entity.node_id();
        // The shared pointer lets the lambda be copied without copying the PSK in the target. The
        // call moves the target and the request out, so the lambda may be run once only.
        auto ask = [target = std::make_shared<RemoteAttachTarget>(std::move(target)), node,
                    req = *request, deadline]() mutable {
          return ask_directly(std::move(*target), node, std::move(req), deadline);
        };
        // Blocks until the attach, call and shutdown are over, so two attaches do not overlap. A
        // failure of the runtime itself also becomes a row without an attestation.
        auto asked = rt->block_on(std::move(ask));
        outcome = asked.ok() ? std::move(asked).value() : unattested(OutcomeKind::NoAttestation, asked.error().message);
      }
    }
    OutValue row = render_floor_status(hex_encode(v.entity.span()), outcome, *rights, a.minimum_generation);
    // Counts from the rendered row and not from the outcome, so the total agrees with the states
    // printed. An attested answer alone is not enough; its state must read "applied".
    if (const OutValue* state = row.find("state"); state && state->as_string() == "applied") ++applied;
    outcomes.push(std::move(row));
  }
  // Empty on the node route, where no runtime was made.
  if (rt) rt->stop();

  const uint64_t named = verifiers.size();
  OutValue report = OutValue::object();
  report.set("action", OutValue(a.dry_run ? "dry_run" : "remove"));
  report.set("applied", OutValue(applied));
  report.set("authority_hex", OutValue(hex_encode(authority.span())));
  // A dry run is not complete even if each verifier already holds the floor, as it removed
  // nothing. With three named and two applied, this is false and `pending` is 1.
  report.set("complete", OutValue(!a.dry_run && applied == named));
  report.set("coverage", OutValue(kRemoveCoverage));
  report.set("minimum_generation", OutValue(a.minimum_generation));
  // Covers whatever did not reach "applied", whether refused, invalid, silent or not yet
  // persisted. It cannot wrap, as a verifier adds at most one to `applied`.
  report.set("pending", OutValue(named - applied));
  report.set("revision", OutValue(a.revision));
  report.set("rights", OutValue(render_route_flags(*rights)));
  report.set("scope", OutValue(scope.to_string()));
  report.set("subject_hex", OutValue(hex_encode(subject.span())));
  report.set("verifiers", std::move(outcomes));
  // The status returned is that of writing the report. Whether the removal took hold everywhere
  // must be read from `complete` and `pending`.
  return print_result(report, resolve_output_format(ctx.format), "write result", ctx.out ? *ctx.out : stdout_sink());
}

}  // namespace zev
