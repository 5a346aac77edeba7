/*
 * Asks the local node for its members inventory over the control channel and, when verifiers are
 * named, sends one signed request per verifier through the same node and judges what comes back.
 * The inventory has to arrive first: it names the node behind `self`, supplies the subjects of an
 * org request and is what reported floors are compared with. A failed inventory call ends the
 * command, while a failed forward becomes a row and the loop goes on. The rows are merged into the
 * inventory document, which is then printed.
 */
#include "cli/member_observations.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "cli/authority_parsers.h"
#include "cli/output/json_out_value.h"
#include "cli/output/printer.h"
#include "cli/parsers.h"
#include "core/control/control_client.h"
#include "core/node_state/state_root.h"
#include "core/org/org_keypair.h"
#include "core/enrollment/invite_args.h"
#include "platform/hex.h"
#include "platform/random.h"
#include "sdk/enrollment/members_observation.h"

namespace zev {

namespace {

using nlohmann::json;

constexpr std::chrono::seconds kInventoryLimit{5};
// Added to the wait sent to the node, so the local control call outlasts it: a 10 s wait gives a
// call limit of 15000 ms.
constexpr uint64_t kForwardMarginSecs = 5;
// The longest --wait whose call limit (plus the margin) still fits the
// clock's nanoseconds.
constexpr uint64_t kMaxWaitSecs = static_cast<uint64_t>(INT64_MAX / 1'000'000'000) - kForwardMarginSecs;

constexpr const char* kRemoteCompleteness =
    "only the named nodes, each at its own observed_at; an unanswered node is unknown, not empty";

// A discarded parse result is not an object either, so an unparsable reply looks like one without
// the member.
std::optional<std::string> string_member(const json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<EntityId> entity_of_hex(const std::string& text) {
  if (text.size() != 64) return std::nullopt;
  auto bytes = hex_decode_array<32>(text);
  if (!bytes) return std::nullopt;
  return EntityId(*bytes);
}

// The inventory's issued subjects: sorted, each once.
Result<std::vector<EntityId>, CliError> issued_subjects(const json& inventory) {
  // Entries without a readable 64-digit subject are skipped rather than refused.
  std::vector<EntityId> out;
  const json* issued = inventory.contains("issued") ? &inventory["issued"] : nullptr;
  if (issued && issued->is_array()) {
    for (const json& entry : *issued) {
      auto text = string_member(entry, "subject");
      if (!text) continue;
      if (auto id = entity_of_hex(*text)) out.push_back(*id);
    }
  }
  // std::unique drops only adjacent repeats, so sorting comes first: B, A, B becomes A, B. The
  // entry limit is checked afterwards and so counts distinct subjects.
  std::sort(out.begin(), out.end(), [](const EntityId& a, const EntityId& b) { return a.bytes < b.bytes; });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.size() > kMaxMembersEntries) return err(cli_error("too many subjects", kExitFailure));
  return out;
}

// The word for one floor entry against what the inventory says was issued.
std::string standing_there(const json& inventory, const std::string& subject, uint32_t floor) {
  const json* issued = inventory.contains("issued") ? &inventory["issued"] : nullptr;
  if (!issued || !issued->is_array()) return "unknown_generation";
  for (const json& entry : *issued) {
    // The first entry with this subject decides. A match also proves that entry is an object,
    // which the find below relies on.
    if (string_member(entry, "subject") != subject) continue;
    auto gen = entry.find("approved_generation");
    if (gen == entry.end() || !gen->is_number_integer()) return "unknown_generation";
    // With floor 3, generation 3 is admissible_there and 2 is revoked_there. Signed values go on
    // to a check below zero, since casting -1 would give a huge generation that passes.
    if (gen->is_number_unsigned()) return gen->get<uint64_t>() >= floor ? "admissible_there" : "revoked_there";
    const int64_t v = gen->get<int64_t>();
    if (v < 0) return "unknown_generation";
    return static_cast<uint64_t>(v) >= floor ? "admissible_there" : "revoked_there";
  }
  return "unknown_generation";
}

json status_row(const EntityId& verifier, const char* status, json detail) {
  return json{{"detail", std::move(detail)}, {"status", status}, {"verifier", render_hex32(verifier.span())}};
}

json observed_row(const EntityId& verifier, const MembersAttestation& a, const MembersQuery& q,
                  const json& inventory) {
  // At most one of the two is filled, by query kind. Null means nothing was observed or the column
  // belongs to the other kind; an empty array means an observation without entries.
  json admitted = nullptr;
  json standing = nullptr;
  if (a.state == MembersState::Observed && q.kind == "subnet") {
    admitted = json::array();
    for (const SubnetMemberEntry& e : a.subnet_entries) {
      admitted.push_back({{"attachment", e.attachment.to_string()},
                          {"expires_at", e.expires_at},
                          {"generation", e.generation},
                          {"rights", render_route_flags(e.rights)},
                          {"subject", render_hex32(e.subject.span())}});
    }
  } else if (a.state == MembersState::Observed && q.kind == "org") {
    standing = json::array();
    for (const OrgMemberFloor& e : a.org_entries) {
      const std::string subject = render_hex32(e.member.span());
      standing.push_back(
          {{"floor", e.floor}, {"standing", standing_there(inventory, subject, e.floor)}, {"subject", subject}});
    }
  }
  return json{{"admitted", std::move(admitted)},
              {"observed_at", a.observed_at},
              {"standing", std::move(standing)},
              {"status", std::string(to_string(a.state))},
              {"verifier", render_hex32(verifier.span())}};
}

json judge_reply(const EntityId& verifier, const std::string& reply_text, const MembersRequest& request,
                 const MembersQuery& q, const json& inventory) {
  const json reply = json::parse(reply_text, nullptr, false);
  // The members are tried in the order observation, refused, no_answer, so a reply with an
  // observation is judged by it alone. A reply with none of them becomes a no_answer row with null
  // detail.
  if (auto observation = string_member(reply, "observation")) {
    auto wire = hex_decode(*observation);
    if (!wire) return status_row(verifier, "bad_observation", hex_reason(wire.error()));
    auto checked = check_members_attestation(*wire, verifier, request);
    if (!checked) return status_row(verifier, "bad_observation", checked.error());
    return observed_row(verifier, *checked, q, inventory);
  }
  if (auto refused = string_member(reply, "refused")) return status_row(verifier, "refused", *refused);
  auto no_answer = string_member(reply, "no_answer");
  return status_row(verifier, "no_answer", no_answer ? json(*no_answer) : json());
}

// Needs scope, target, nonce and issued_at already set, because the signature is made over the
// request as it stands. For an org signer the requester is likewise set before the body is
// encoded.
Status<CliError> sign_request(MembersRequest& r, const MembersSigner& signer) {
  if (const auto* org = std::get_if<const OrgKeypair*>(&signer)) {
    r.requester = EntityId((*org)->org_id());
    r.signature = (*org)->sign_document(kMembersRequestLabel, r.encode_body());
    return {};
  }
  const SubnetMembersSigner& subnet = std::get<SubnetMembersSigner>(signer);
  if (!r.sign(*subnet.root).ok()) {
    return err(cli_error("keypair is public-only; signing is not available", kExitFailure));
  }
  return {};
}

}  // namespace

// Requires q.remote, a wait already held to kMaxWaitSecs, and a signer that matches q.kind: a
// subnet query with an org signer makes std::get throw.
Result<json, CliError> collect_verifier_observations(const std::string& node_dir, const MembersQuery& q,
                                                     const json& inventory, const AuthorityCommandContext& ctx) {
  const MembersRemotePart& remote = *q.remote;
  // Nanoseconds are cut to whole milliseconds: 1.5 s gives wait_ms 1500 and a limit of 6500.
  const uint64_t wait_ms = remote.wait.secs * 1000 + remote.wait.nanos / 1'000'000;
  const std::chrono::milliseconds limit(wait_ms + kForwardMarginSecs * 1000);
  json rows = json::array();
  for (const std::string& text : remote.verifiers) {
    EntityId verifier;
    std::optional<VerifierContact> contact;
    // `self` leaves contact empty, so the forward below carries no address or noise key; the id
    // comes from the inventory's responder.
    if (text == "self") {
      auto self = entity_of_hex(string_member(inventory, "responder").value_or(""));
      if (!self) return err(cli_error("the node did not name itself", kExitFailure));
      verifier = *self;
    } else {
      ZEV_TRY_ASSIGN(contact, parse_verifier_contact(text));
      verifier = contact->entity;
    }

    MembersRequest request;
    if (q.kind == "subnet") {
      ZEV_TRY_ASSIGN(const SubnetId subnet, parse_subnet_path(q.target));
      request.scope = MembersSubnetScope{std::get<SubnetMembersSigner>(remote.signer).authority, subnet};
    } else {
      auto org = entity_of_hex(q.target);
      if (!org) return err(cli_error("bad org id", kExitUsage));
      ZEV_TRY_ASSIGN(std::vector<EntityId> subjects, issued_subjects(inventory));
      request.scope = MembersOrgScope{*org, std::move(subjects)};
    }
    request.target = verifier;
    // Each verifier gets its own nonce, target and signature, and its reply is checked against the
    // one request made for it.
    if (!try_random_bytes(request.nonce).ok()) return err(cli_error("no randomness", kExitFailure));
    request.issued_at = authority_unix_now(ctx);
    ZEV_TRY(sign_request(request, remote.signer));

    json forward = {{"op", "members_forward"}, {"request", hex_encode(request.to_wire())}, {"wait_ms", wait_ms}};
    if (contact) {
      forward["addr"] = contact->address.to_string();
      forward["noise_pubkey"] = hex_encode(contact->noise_pubkey);
    }
    auto answered = control_request(node_dir, limit, forward.dump());
    if (!answered) {
      rows.push_back(status_row(verifier, "no_answer", std::string(answered.error().kind_name())));
      continue;
    }
    rows.push_back(judge_reply(verifier, answered->reply, request, q, inventory));
  }
  return rows;
}

Status<CliError> collect_member_observations(const MembersQuery& q, const AuthorityCommandContext& ctx) {
  // Checked before the node is contacted and before the wait is scaled to milliseconds. The
  // largest accepted number of seconds is 9223372036 - 5 = 9223372031.
  if (q.remote && q.remote->wait.secs > kMaxWaitSecs) {
    return err(cli_error("--wait " + format_duration(q.remote->wait) + " is too long: with its 5s margin it overflows",
                         kExitUsage));
  }
  auto root = default_nodes_dir(q.state_dir, ctx.profile);
  if (!root) return err(from_state(root.error()));
  const std::string node_dir = node_dir_of(*root);
  const std::string request = json{{"op", "members"}, {"kind", q.kind}, {"target", q.target}}.dump();
  auto answered = control_request(node_dir, kInventoryLimit, request);
  if (!answered) {
    return err(cli_error("no running node answered (" + std::string(answered.error().kind_name()) +
                             "); inventory is read from a running `zev-edev up`",
                         kExitConnectivity));
  }
  json document = json::parse(answered->reply, nullptr, false);
  if (auto error = string_member(document, "error")) return err(cli_error(*error, kExitFailure));
  if (q.remote) {
    ZEV_TRY_ASSIGN(json rows, collect_verifier_observations(node_dir, q, document, ctx));
    // Indexing by key throws on a JSON value that is neither an object nor null, so such a reply
    // is replaced by an empty object first.
    if (!document.is_object()) document = json::object();
    document["remote"] = std::move(rows);
    // Indexing creates the member as null when it is absent; an existing object keeps its other
    // keys and has just its remote text set.
    json& completeness = document["completeness"];
    if (!completeness.is_object()) completeness = json::object();
    completeness["remote"] = kRemoteCompleteness;
  }
  return print_result(out_value_from_json(document.dump()), resolve_output_format(ctx.format), "write result",
                      ctx.out ? *ctx.out : stdout_sink());
}

}  // namespace zev
