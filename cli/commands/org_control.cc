/*
 * Carries out the org subcommands that act through a state directory's node: inviting, approving,
 * joining, leaving, removing and listing members. Most build a JSON request, send it over the
 * node's control endpoint and print the reply as an OutValue. Approval and removal sign in this
 * process with the org root key and send just the signed result, so the node is not handed the
 * key. Leaving is the one command with two routes, chosen by whether the node's lifetime lock is
 * held. Texts that carry a link or an audience credential are wiped after use, which is why
 * several functions hold a result before returning it.
 */
#include "cli/commands/org_control.h"

#include <unistd.h>

#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli/artifact_publish.h"
#include "cli/authority_parsers.h"
#include "cli/channel_relations.h"
#include "cli/commands/invite.h"
#include "cli/confirm_prompt.h"
#include "cli/control_request.h"
#include "cli/identity_file.h"
#include "cli/member_observations.h"
#include "cli/org_key_file.h"
#include "cli/output/json_out_value.h"
#include "cli/output/printer.h"
#include "cli/parsers.h"
#include "core/capabilities/org_membership_cert.h"
#include "core/control/control_client.h"
#include "core/enrollment/invite_args.h"
#include "core/enrollment/invite_relation.h"
#include "core/enrollment/invite_token.h"
#include "core/node_state/org_departure.h"
#include "core/node_state/state_root.h"
#include "core/node_state/up_lock.h"
#include "core/org/org_floor_exchange.h"
#include "core/org/org_floors.h"
#include "core/org/owner_audience.h"
#include "platform/hex.h"
#include "platform/random.h"
#include "platform/secure_bytes.h"
#include "platform/utf8.h"

namespace zev {

namespace {

// Bounds the status query that resolves the verifier `self`. The floor requests of `org remove`
// take their limit from --wait instead.
constexpr std::chrono::seconds kOrgControlLimit{5};
// The redemption, then the node's other steps (18 s).
constexpr std::chrono::seconds kOrgJoinLimit = kStandaloneRedeemLimit + std::chrono::seconds(18);
// The wait in org_leave_through_node can overrun --wait by about one such pause, since the
// deadline is looked at between pauses.
constexpr std::chrono::milliseconds kLeaveProbePause{50};
// The longest --wait of `org remove` whose call limit (plus 5 s) still fits
// the clock's nanoseconds.
constexpr uint64_t kMaxRemoveWaitSecs = static_cast<uint64_t>(INT64_MAX / 1'000'000'000) - 5;

// Printed with every `org remove` result that is not a dry run, so that a complete removal is not
// read as cutting off all access.
constexpr std::string_view kRemoveScope =
    "membership only: the member's transport (the mesh PSK) and any independently granted access are "
    "unaffected; nodes not named here were not asked";

// Measures how long the leave wait has run. Dates that get compared or recorded come from
// org_unix_now instead.
Clock& org_clock(const AuthorityCommandContext& ctx) {
  return ctx.clock != nullptr ? *ctx.clock : SystemClock::instance();
}

uint64_t org_unix_now(const AuthorityCommandContext& ctx) { return authority_unix_now(ctx); }

// Uses the sink in the context when there is one and stdout otherwise, so a caller can capture the
// result.
Status<CliError> org_print(const OutValue& v, const AuthorityCommandContext& ctx) {
  return print_result(v, resolve_output_format(ctx.format), "write result", ctx.out ? *ctx.out : stdout_sink());
}

// The member `key` of a reply object when it is a string; else nothing.
std::optional<std::string> org_reply_string(const nlohmann::json& reply, const char* key) {
  // Callers parse with exceptions turned off, so malformed JSON arrives here as a discarded value.
  // That is not an object and gives nothing, the same as a missing key.
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find(key);
  if (it == reply.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string org_json_text(const nlohmann::json& v) { return v.dump(); }

// Recasts a state error as a CliError so that callers can pass it on with ZEV_TRY_ASSIGN.
Result<std::string, CliError> org_state_root(const std::optional<std::string>& state_dir, const std::string& profile) {
  auto root = default_nodes_dir(state_dir, profile);
  if (!root) return err(from_state(root.error()));
  return *root;
}

}  // namespace

// Hands over to the general invite command with approval and standalone fixed to true.
// org_join_with refuses links that are not standalone org links, so these settings have to match
// what it accepts.
Status<CliError> org_invite(const OrgInviteArgs& a, const AuthorityCommandContext& ctx) {
  InviteCreateArgs create;
  create.state_dir = a.state_dir;
  create.ttl = a.ttl;
  create.require_approval = true;
  create.for_subject = a.for_subject;
  create.out = a.out;
  create.org = a.org;
  create.standalone = true;
  return invite_command(InviteCommand(std::move(create)), InviteContext{ctx.profile, ctx.format, ctx.out, {}});
}

// Fetches the pending claim first, then checks it against --subject and the key's org, and signs
// after both agree. The order matters: a certificate exists only for a subject the operator named
// and the node reports as waiting.
Status<CliError> org_approve(const OrgApproveArgs& a, const AuthorityCommandContext& ctx) {
  ZEV_TRY_ASSIGN(const EntityId subject, parse_issuer_hex(a.subject));
  nlohmann::json pending_request = {{"op", "invite_org_pending"}, {"offer_id", a.offer_id}};
  ZEV_TRY_ASSIGN(const std::string pending_text,
                 send_control_request(a.state_dir, ctx.profile, org_json_text(pending_request)));
  const auto pending = nlohmann::json::parse(pending_text, nullptr, false);
  const std::string claimed_text = org_reply_string(pending, "subject").value_or("");
  ZEV_TRY_ASSIGN(const EntityId claimed, parse_issuer_hex(claimed_text));
  // The comparison is on parsed ids, so differences in how the two texts are written do not count.
  // A mismatch returns before the key file is opened.
  if (claimed != subject) {
    return err(cli_error("the pending claim is from " + claimed_text + ", not the --subject you named", kExitUsage));
  }
  ZEV_TRY_ASSIGN(const OrgKeypair key, load_org_key_file(a.org_key, a.insecure_permissions));
  const std::string key_org = render_hex32(key.org_id());
  const std::string offered_org = org_reply_string(pending, "org").value_or("");
  // This compares text, so the node's value must have the form render_hex32 produces. A reply
  // without an org becomes an empty string and fails here.
  if (offered_org != key_org) {
    return err(cli_error("--org-key is the root of org " + key_org + ", but the invite offers org " + offered_org,
                         kExitUsage));
  }
  auto cert = OrgMembershipCert::issue(key, subject, a.generation, a.ttl_secs);
  if (!cert.ok()) return err(cli_error("membership certificate: " + std::string(message(cert.error())), kExitUsage));
  // The audience field is present in every request: null by default, replaced below when
  // --audience is given.
  nlohmann::json approve_request = {{"op", "invite_org_approve"},
                                    {"offer_id", a.offer_id},
                                    {"subject", render_hex32(subject.span())},
                                    {"cert", hex_encode(cert->encode())},
                                    {"audience", nullptr}};
  std::string audience_hex;
  if (a.audience) {
    ZEV_TRY_ASSIGN(const OwnerAudienceCredential audience, load_org_audience_file(*a.audience, a.insecure_permissions));
    // Without this check the new member could be handed a credential that belongs to a different
    // org than its certificate.
    if (audience.org != key.org_id()) {
      return err(cli_error(*a.audience + " is the audience of another org", kExitUsage));
    }
    const SecretBytes<OwnerAudienceCredential::kSize> image = audience.encode();
    audience_hex = hex_encode(image.span());
    approve_request["audience"] = audience_hex;
  }
  std::string request_text = org_json_text(approve_request);
  // The condition is needed as well as the wipe: without an audience the field is null, and
  // get_ref for a string would throw.
  if (a.audience) {
    // The request tree holds a copy of the audience text too.
    wipe_text(approve_request["audience"].get_ref<std::string&>());
  }
  wipe_text(audience_hex);
  // The result is kept in a variable instead of using ZEV_TRY_ASSIGN, which would return on
  // failure before the request text is wiped.
  Result<std::string, CliError> reply = send_control_request(a.state_dir, ctx.profile, request_text);
  wipe_text(request_text);
  if (!reply) return err(std::move(reply).error());
  return org_print(out_value_from_json(*reply), ctx);
}

namespace {

// The link's checks and the node's call; `text` is the link, wiped by the
// caller whatever happens here.
Status<CliError> org_join_with(const std::string& text, bool from_stdin, const OrgJoinArgs& a,
                           const AuthorityCommandContext& ctx, const OrgJoinInput& input) {
  auto record = InviteToken::decode(text);
  if (!record) return err(cli_error("not a valid link: " + record.error().message(), kExitUsage));
  // Two things must hold: the link offers an org, and it lacks the Zori relation. A link with both
  // an offer and that relation is refused too.
  if (!record->org_offer || has_relation(record->relations, InviteRelation::Zori)) {
    return err(cli_error("not a standalone org link (a mesh invite is redeemed with `zev-edev join`)", kExitUsage));
  }
  // The expiry second itself is already too late: with expires_at 1000, a link is accepted at 999
  // and refused at 1000. The time is this device's own.
  if (org_unix_now(ctx) >= record->expires_at) {
    return err(cli_error("this link has expired; ask for a new one", kExitUsage));
  }
  // Goes to stderr so it does not mix with the result, and is flushed before the prompt so the
  // user sees the org and issuer before deciding.
  const std::string notice = "Joining org " + render_hex32(record->org_offer->span()) + " under issuer " +
                             root_fingerprint(record->issuer) +
                             "\n  membership only (no dispatcher or capability right); the operator approves it "
                             "with the org root\n";
  std::fputs(notice.c_str(), stderr);
  std::fflush(stderr);
  // When the link was read from stdin, that stream has been used for it and cannot also answer a
  // question, so the prompt is told there is no terminal even if isatty says otherwise.
  const bool terminal = input.stdin_is_terminal ? input.stdin_is_terminal() : ::isatty(STDIN_FILENO) == 1;
  ZEV_TRY(confirm_with_yes(ConfirmPrompt::OrgJoin, terminal && !from_stdin, a.yes));
  ZEV_TRY_ASSIGN(const std::string root, org_state_root(a.state_dir, ctx.profile));
  std::string request = nlohmann::json{{"op", "org_join"}, {"token", text}}.dump();
  auto answered = control_request(node_dir_of(root), kOrgJoinLimit, request);
  // Must come before the error checks below, which return early.
  wipe_text(request);
  // late_reply_failure gets the first look at the error. The node is called unreachable only when
  // that yields nothing, because otherwise the join may need a different message.
  if (!answered) {
    if (auto late = late_reply_failure(answered.error())) return err(std::move(*late));
    return err(cli_error("this device's node is not reachable (" + answered.error().message() +
                             "); `org join` runs through a running `zev-edev up`",
                         kExitConnectivity));
  }
  ZEV_TRY_ASSIGN(const std::string reply, control_reply_result(std::move(answered->reply)));
  return org_print(out_value_from_json(reply), ctx);
}

}  // namespace

// Owns the link text so that a single wipe covers every return path of org_join_with. Returning
// that call's status directly would skip the wipe.
Status<CliError> org_join(const OrgJoinArgs& a, const AuthorityCommandContext& ctx, const OrgJoinInput& input) {
  ZEV_TRY_ASSIGN(std::string text, take_link_text(a.token, a.yes, input.read_stdin));
  Status<CliError> done = org_join_with(text, a.token == "-", a, ctx, input);
  wipe_text(text);
  return done;
}

// Keys are set in ascending order, as in the other reports here; keep that when adding one. A
// missing incarnation or time still gets its key, with an empty value.
OutValue render_org_leave_report(const OrgLeaveReport& r) {
  OutValue v = OutValue::object();
  v.set("authority",
        OutValue("not notified: the org still accepts this device's certificate until the operator runs `org "
                 "remove`"));
  v.set("incarnation", r.incarnation ? OutValue(*r.incarnation) : OutValue());
  v.set("left_at", r.left_at ? OutValue(*r.left_at) : OutValue());
  v.set("newly_left", OutValue(r.newly_left));
  v.set("org", OutValue(r.org));
  v.set("rejoin", OutValue("a new link approved with the org root (`org join`)"));
  v.set("runtime", OutValue(r.runtime));
  v.set("state", OutValue("left"));
  v.set("zori", OutValue("unaffected: `zev-edev up` runs on the mesh without the org"));
  return v;
}

namespace {

// The running node took the departure: the report, after waiting for it to
// let its lifetime lock go when it said it stops.
Result<OrgLeaveReport, CliError> org_leave_through_node(const std::string& node_dir, const OrgLeaveArgs& a,
                                                    const AuthorityCommandContext& ctx) {
  // The node records the departure durably before it answers.
  auto answered = control_request(node_dir, kDurableControlLimits, R"({"op":"org_leave"})");
  if (!answered) {
    if (auto late = late_reply_failure(answered.error())) return err(std::move(*late));
    return err(cli_error("the node holds its lifetime lock but its control endpoint failed (" +
                             answered.error().message() + "); nothing was changed",
                         kExitConnectivity));
  }
  ZEV_TRY_ASSIGN(const std::string text, control_reply_result(std::move(answered->reply)));
  const auto reply = nlohmann::json::parse(text, nullptr, false);
  // Refers into `answered`, which must stay alive to the end of the function. Only its reply was
  // moved out above, so the file part is still intact.
  const std::string& incarnation = answered->file.incarnation;
  // Only a JSON true counts; 1 or "true" does not. The object test comes first because value()
  // throws on anything else, and the later value() calls rely on this check having passed.
  const bool left = reply.is_object() && reply.value("left", nlohmann::json()) == true;
  // The incarnation in the reply must equal the one in the control file used for the call, so an
  // answer that names another run of the node, or none, is not taken as confirmation.
  if (!left || org_reply_string(reply, "incarnation") != incarnation) {
    return err(cli_error("the node did not confirm the departure for the recorded incarnation", kExitFailure));
  }
  OrgLeaveReport report;
  report.runtime = "unchanged (already running without the org)";
  // Without a true `stopping` there is nothing to wait for, and the runtime text set above stands.
  if (reply.value("stopping", nlohmann::json()) == true) {
    Clock& clock = org_clock(ctx);
    // If deadline_after gives no instant, the loop has no time limit and ends when the lock is
    // released or a probe fails.
    const std::optional<Instant> until = deadline_after(clock.now(), a.wait);
    for (;;) {
      auto probe = probe_up_lock(node_dir);
      if (!probe) return err(from_state(probe.error()));
      // The probe comes before the deadline test, so a lock already released counts as stopped
      // even when the time is up.
      if (*probe != UpLockProbe::Held) break;
      if (until && clock.now() >= *until) {
        // A timeout here does not undo the departure. The message says so, because the full report
        // is not printed in this case.
        return err(cli_error("the departure is recorded, but node incarnation " + incarnation +
                                 " still holds its lifetime lock after " + format_duration(a.wait) +
                                 "; runtime stop unconfirmed",
                             kExitTimeout));
      }
      // A supplied pause replaces the real sleep, which lets a caller with its own clock run this
      // loop without waiting.
      if (ctx.pause) {
        ctx.pause(kLeaveProbePause);
      } else {
        std::this_thread::sleep_for(kLeaveProbePause);
      }
    }
    report.runtime = "stopped";
  }
  report.org = org_reply_string(reply, "org").value_or("");
  report.newly_left = reply.value("newly_left", nlohmann::json()) == true;
  const auto left_at = reply.is_object() ? reply.find("left_at") : reply.end();
  // Negative, fractional or textual values leave left_at unset instead of being converted.
  if (reply.is_object() && left_at != reply.end() && left_at->is_number_unsigned()) {
    report.left_at = left_at->get<uint64_t>();
  }
  report.incarnation = incarnation;
  return report;
}

}  // namespace

// A held lock means a node is running, so the departure goes through it. Otherwise the record is
// written directly to the authority directory, and the report has no incarnation.
Status<CliError> org_leave(const OrgLeaveArgs& a, const AuthorityCommandContext& ctx) {
  ZEV_TRY_ASSIGN(const std::string root, org_state_root(a.state_dir, ctx.profile));
  const std::string node_dir = node_dir_of(root);
  auto probe = probe_up_lock(node_dir);
  if (!probe) return err(from_state(probe.error()));
  OrgLeaveReport report;
  if (*probe == UpLockProbe::Held) {
    ZEV_TRY_ASSIGN(report, org_leave_through_node(node_dir, a, ctx));
  } else {
    auto recorded = record_org_departure(authority_dir_of(root), org_unix_now(ctx));
    if (!recorded) return err(cli_error(recorded.error(), kExitFailure));
    report.org = recorded->org;
    report.newly_left = recorded->newly_left;
    report.left_at = recorded->left_at;
    report.runtime = "not running";
  }
  return org_print(render_org_leave_report(report), ctx);
}

namespace {

// An empty contact marks the operator's own node. org_remove then sends no address or noise key
// with the request.
struct RemoveVerifier {
  EntityId entity;
  std::optional<VerifierContact> contact;  // remote verifiers only
};

// The per-verifier entry: a verified attestation, or why there is none.
struct RemoveEntry {
  OutValue value;
  bool applied = false;
};

// The third key varies by outcome: `floor` for an attestation that passed its check, `detail` for
// everything else. `applied` starts false and is raised only in org_judge_reply.
RemoveEntry org_verifier_entry(const EntityId& verifier, const std::string& state, const char* third_key,
                           OutValue third) {
  RemoveEntry e{OutValue::object(), false};
  // Keys in ascending order: detail/floor, state, verifier.
  e.value.set(third_key, std::move(third));
  e.value.set("state", OutValue(state));
  e.value.set("verifier", OutValue(render_hex32(verifier.span())));
  return e;
}

// An attestation takes precedence over any other field, and is checked against this verifier and
// the exact request sent. Without one, the state is `refused` if the reply says so and `no_answer`
// otherwise, including for a reply that is not valid JSON.
RemoveEntry org_judge_reply(const EntityId& verifier, const nlohmann::json& reply, const OrgFloorRequest& request,
                        const EntityId& member, uint32_t minimum) {
  if (auto attestation = org_reply_string(reply, "attestation")) {
    auto wire = hex_decode(*attestation);
    if (!wire) return org_verifier_entry(verifier, "bad_attestation", "detail", OutValue(hex_reason(wire.error())));
    auto checked = check_org_floor_attestation(*wire, verifier, request);
    if (!checked) return org_verifier_entry(verifier, "bad_attestation", "detail", OutValue(checked.error()));
    // Stays empty when the attestation does not list the member, which then cannot count as
    // applied.
    std::optional<uint32_t> floor;
    for (const OrgFloorAttestationEntry& entry : checked->entries) {
      if (entry.member == member) {
        floor = entry.floor;
        break;
      }
    }
    RemoveEntry e = org_verifier_entry(verifier, std::string(to_string(checked->status)), "floor",
                                   floor ? OutValue(*floor) : OutValue());
    // A higher floor than asked for is enough. With a minimum of 3, an Applied status with floor 5
    // counts and one with floor 2 does not.
    e.applied = checked->status == OrgFloorStatus::Applied && floor && *floor >= minimum;
    return e;
  }
  const std::optional<std::string> refused = org_reply_string(reply, "refused");
  std::optional<std::string> detail = refused;
  // An `error` text is shown as the detail, but the state remains `no_answer`.
  if (!detail) detail = org_reply_string(reply, "no_answer");
  if (!detail) detail = org_reply_string(reply, "error");
  return org_verifier_entry(verifier, refused ? "refused" : "no_answer", "detail", detail ? OutValue(*detail) : OutValue());
}

// Verifier texts are echoed as given, because this runs before they are parsed or resolved.
OutValue org_dry_run_result(const OrgRemoveArgs& a, const EntityId& member) {
  OutValue texts = OutValue::array();
  for (const std::string& v : a.verifiers) texts.push(OutValue(v));
  OutValue r = OutValue::object();
  r.set("dry_run", OutValue(true));
  r.set("effect", OutValue("none: nothing was signed or sent"));
  r.set("member", OutValue(render_hex32(member.span())));
  r.set("minimum_generation", OutValue(a.minimum_generation));
  r.set("verifiers", std::move(texts));
  return r;
}

// Keeps the order given and does not merge repeats, so a verifier listed twice is asked twice and
// counted twice. The first text that cannot be resolved ends the whole command.
Result<std::vector<RemoveVerifier>, CliError> org_resolve_verifiers(const std::vector<std::string>& texts,
                                                               const std::string& node_dir) {
  std::vector<RemoveVerifier> out;
  for (const std::string& text : texts) {
    if (text == "self") {
      auto status = control_request(node_dir, kOrgControlLimit, R"({"op":"status"})");
      if (!status) return err(cli_error("operator node: " + status.error().message(), kExitConnectivity));
      const auto reply = nlohmann::json::parse(status->reply, nullptr, false);
      std::string id;
      // The contains() test is required: operator[] on a const object with a missing key is
      // undefined behaviour.
      if (reply.is_object() && reply.contains("node")) id = org_reply_string(reply["node"], "entity_id").value_or("");
      ZEV_TRY_ASSIGN(const EntityId self, parse_issuer_hex(id));
      out.push_back({self, std::nullopt});
    } else {
      ZEV_TRY_ASSIGN(VerifierContact contact, parse_verifier_contact(text));
      out.push_back({contact.entity, contact});
    }
  }
  return out;
}

}  // namespace

// Signs one floor and asks each verifier in turn to take it. A verifier that fails gets an entry
// and the loop goes on, so the command can succeed with verifiers still pending; `complete` tells
// the difference.
Status<CliError> org_remove(const OrgRemoveArgs& a, const AuthorityCommandContext& ctx) {
  ZEV_TRY_ASSIGN(const EntityId member, parse_issuer_hex(a.member));
  // Generations are unsigned, so none lies below 0. The smallest useful value is 1, which revokes
  // generation 0.
  if (a.minimum_generation == 0) {
    return err(cli_error("--minimum-generation 0 revokes nothing (a floor n revokes certificates below n)", kExitUsage));
  }
  ZEV_TRY_ASSIGN(const std::string root, org_state_root(a.state_dir, ctx.profile));
  const std::string node_dir = node_dir_of(root);
  // Placed before any control call and before the key file is read, so a dry run needs neither a
  // running node nor the key.
  if (a.dry_run) return org_print(org_dry_run_result(a, member), ctx);
  // Each call may take --wait plus a 5-second margin, in milliseconds.
  if (a.wait.secs > kMaxRemoveWaitSecs) {
    return err(cli_error("--wait " + format_duration(a.wait) + " is too long: with its 5s margin it overflows",
                         kExitUsage));
  }
  // Resolved before the key is loaded, so a bad contact or an unreachable node ends the command
  // with nothing signed.
  ZEV_TRY_ASSIGN(const std::vector<RemoveVerifier> verifiers, org_resolve_verifiers(a.verifiers, node_dir));
  ZEV_TRY_ASSIGN(const OrgKeypair key, load_org_key_file(a.org_key, a.insecure_permissions));
  auto bundle = OrgFloors::issue(key, {{member, a.minimum_generation}});
  if (!bundle.ok()) return err(cli_error("floor: " + std::string(message(bundle.error())), kExitUsage));
  const Bytes bundle_bytes = bundle->encode();
  // Parts of a millisecond are dropped. A --wait of 2.5 s gives wait_ms 2500 and a call limit of
  // 7500 ms, leaving the node time to report that the verifier did not answer.
  const uint64_t wait_ms = a.wait.secs * 1000 + a.wait.nanos / 1'000'000;
  const std::chrono::milliseconds limit(wait_ms + 5000);

  OutValue entries = OutValue::array();
  uint64_t applied = 0;
  for (const RemoveVerifier& v : verifiers) {
    OrgFloorRequest request;
    request.bundle = bundle_bytes;
    request.target = v.entity;
    // Each verifier gets its own nonce although the bundle is shared, so the requests differ. The
    // same request object is later passed to the attestation check and must not change after
    // encoding.
    if (!try_random_bytes(request.nonce).ok()) return err(cli_error("no randomness", kExitFailure));
    request.issued_at = org_unix_now(ctx);
    nlohmann::json forward = {{"op", "org_floor_forward"}, {"request", hex_encode(request.encode())},
                              {"wait_ms", wait_ms}};
    if (v.contact) {
      forward["addr"] = v.contact->address.to_string();
      forward["noise_pubkey"] = hex_encode(v.contact->noise_pubkey);
    }
    auto answered = control_request(node_dir, limit, org_json_text(forward));
    RemoveEntry entry;
    // This is a failure to reach the operator's own node, as the detail text says, though it is
    // listed under the verifier.
    if (!answered) {
      entry = org_verifier_entry(v.entity, "no_answer", "detail", OutValue("operator node: " + answered.error().message()));
    } else {
      entry = org_judge_reply(v.entity, nlohmann::json::parse(answered->reply, nullptr, false), request, member,
                          a.minimum_generation);
    }
    if (entry.applied) ++applied;
    entries.push(std::move(entry.value));
  }
  OutValue result = OutValue::object();
  result.set("applied", OutValue(applied));
  // With 3 verifiers of which 2 applied, `complete` is false and `pending` is 1. Pending covers
  // refusals and bad attestations as well as silence.
  result.set("complete", OutValue(applied == verifiers.size()));
  result.set("member", OutValue(render_hex32(member.span())));
  result.set("minimum_generation", OutValue(a.minimum_generation));
  result.set("org", OutValue(render_hex32(key.org_id())));
  result.set("pending", OutValue(static_cast<uint64_t>(verifiers.size()) - applied));
  result.set("scope", OutValue(std::string(kRemoveScope)));
  result.set("verifiers", std::move(entries));
  return org_print(result, ctx);
}

namespace {

// 64 hex digits after surrounding blanks and one "0x" or "0X".
Result<EntityId, CliError> parse_members_org(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  const size_t last = text.find_last_not_of(" \t\r\n");
  // For blank or empty text both positions are npos, and substr from there would throw, so an
  // empty view is used and the hex check rejects it.
  text = first == std::string_view::npos ? std::string_view() : text.substr(first, last - first + 1);
  // Removed once at most: a second "0x" stays in the text and fails as non-hex.
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  auto bytes = hex_decode_array<32>(text);
  if (!bytes) return err(cli_error("an org id is 64 hex characters", kExitUsage));
  return EntityId(*bytes);
}

}  // namespace

Status<CliError> org_members(const OrgMembersArgs& a, const AuthorityCommandContext& ctx) {
  ZEV_TRY_ASSIGN(const EntityId org, parse_members_org(a.org));
  MembersQuery q{"org", render_hex32(org.span()), a.state_dir, std::nullopt};
  // Declared out here because the query keeps a pointer to it; inside the block below it would be
  // gone before the observations are collected.
  std::optional<OrgKeypair> key;
  // Both verifiers and a key are needed for the remote part. A key given without verifiers is not
  // even loaded.
  if (!a.verifiers.empty() && a.org_key) {
    ZEV_TRY_ASSIGN(key, load_org_key_file(*a.org_key, a.insecure_permissions));
    if (key->org_id() != org.bytes) return err(cli_error("--org-key is the root of a different org", kExitUsage));
    q.remote = MembersRemotePart{&*key, a.verifiers, a.wait};
  }
  return collect_member_observations(q, ctx);
}

}  // namespace zev
