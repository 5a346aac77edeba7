/*
 * Carries out the subnet join, leave and activate requests of a node and answers each with JSON
 * text. The operations read the join credentials and the standalone records, change which scope is
 * the active attachment at a verifier, then ask that verifier to admit or withdraw a relation.
 * relations_mu guards the join and the link report, subnets_mu the standalone records and
 * attachments_mu the attachments. They are taken one at a time and none is held while a step runs
 * on the node's runtime. Local state is recorded before the withdrawal or admission that follows
 * from it.
 */
#include "cli/subnet_relations.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/control/control_operations.h"
#include "core/enrollment/invite_args.h"
#include "core/enrollment/invite_token.h"
#include "core/node_state/markers.h"
#include "core/subnet/admission_client.h"
#include "core/zori/node.h"
#include "core/zori/subnet_host.h"
#include "platform/hex.h"
#include "platform/hex_id.h"
#include "platform/runtime.h"
#include "sdk/enrollment/device.h"
#include "sdk/enrollment/standalone.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {
namespace {

using nlohmann::json;

constexpr const char* kNoJoin =
    "this node did not join a mesh: a standalone subnet link extends an existing              "
    "membership (run `zev-edev join` first)";
constexpr const char* kDraining = "node is draining";

std::string error_reply(const std::string& text) { return control_error_json(text); }

// Parses without exceptions. Invalid JSON and JSON that is not an object both become an empty
// object, so the callers' field checks refuse them as malformed.
json parse_request(const std::string& request) {
  json r = json::parse(request, nullptr, false);
  return r.is_object() ? r : json::object();
}

// The copied pointer keeps the join state alive after the lock is released.
std::shared_ptr<DeviceJoinState> join_of(SubnetRelations& s) {
  std::lock_guard lock(s.control->relations_mu);
  return std::static_pointer_cast<DeviceJoinState>(s.control->join);
}

// The caller holds subnets_mu, and the pointer is good only while it does: another request may add
// or erase records afterwards.
StandaloneMembership* find_record(SubnetRelations& s, const std::string& identity) {
  for (StandaloneMembership& m : s.standalone) {
    if (m.name() == identity) return &m;
  }
  return nullptr;
}

// Blocks the control connection's thread (never a runtime thread) on a step
// run on the node's runtime.
template <typename T, typename Make>
std::optional<T> on_runtime(SubnetRelations& s, Make make) {
  // T is itself a Result or Status at the callers, so there are two levels: an empty optional
  // means the step did not complete on the runtime, which callers report as draining, and a filled
  // one holds the step's own success or error.
  auto done = s.runtime->block_on(std::move(make));
  if (!done.ok()) return std::nullopt;
  return std::move(done).value();
}

// node and device are taken by value so that the coroutine frame keeps them alive while the
// request is suspended; the same holds for admit and withdraw below.
asio::awaitable<Result<StandaloneOutcome, std::string>> redeem_link(std::shared_ptr<ZoriNode> node,
                                                                    EntityKeypairHandle device, Bytes invite,
                                                                    NodeId verifier, Duration limit) {
  auto asking = request_standalone_membership(node, *device, std::move(invite), verifier, limit);
  co_return co_await std::move(asking);
}

asio::awaitable<Status<SubnetAdmissionError>> admit(std::shared_ptr<ZoriNode> node, EntityKeypairHandle device,
                                                    SubnetCredentialSet credentials, NodeId verifier,
                                                    SubnetAdmission a, Duration limit) {
  auto asking = request_subnet_admission(limit, *node->subnet_host(), node->subnet_state()->replies, *device,
                                         std::move(credentials), verifier, a.authority, a.subnet, a.rights);
  co_return co_await std::move(asking);
}

asio::awaitable<Result<bool, SubnetAdmissionError>> withdraw(std::shared_ptr<ZoriNode> node, NodeId verifier,
                                                             SubnetAdmission a, Duration limit) {
  auto asking = release_subnet_admission(limit, *node->subnet_host(), node->subnet_state()->replies, a.authority,
                                         a.subnet, verifier);
  co_return co_await std::move(asking);
}

// Withdraws the relation at `scope_text` when one is held there: "confirmed",
// "unconfirmed: {}" or "not held".
std::string withdraw_previous(SubnetRelations& s, const std::string& scope_text) {
  // A recorded attachment whose text does not parse, or whose relation is no longer installed, has
  // nothing to withdraw.
  std::optional<SubnetId> scope = SubnetId::parse(scope_text);
  if (!scope) return "not held";
  std::optional<InstalledSubnetRelation> held = find_installed_subnet_relation(s, *scope);
  if (!held) return "not held";
  auto node = s.node.lock();
  if (!node) return "unconfirmed: " + std::string(kDraining);
  auto r = on_runtime<Result<bool, SubnetAdmissionError>>(
      s, [node, v = held->verifier, a = held->admission, l = s.withdrawal_limit] { return withdraw(node, v, a, l); });
  // Counts a withdrawal once its step has been tried, whatever the answer was.
  s.withdrawals.fetch_add(1);
  if (!r) return "unconfirmed: " + std::string(kDraining);
  if (!r->ok()) return "unconfirmed: " + r->error().message();
  return "confirmed";
}

// The link state's entry of a standalone relation, as the operation left it.
void note_attachment(SubnetRelations& s, const std::string& identity, SubnetAttachmentEntry entry) {
  std::lock_guard lock(s.control->relations_mu);
  if (s.control->link) s.control->link->standalone[identity] = std::move(entry);
}

SubnetAdmission admission_of(const SubnetOffer& offer) { return {offer.authority, offer.scope, offer.rights}; }

// A membership this join made and did not finish: its store and its entry
// go, so that nothing says it reached a state it never did.
void forget_unfinished(SubnetRelations& s, const std::string& identity) {
  {
    // The record goes before its directory, so a lookup cannot find a membership whose files are
    // being removed. The scope releases subnets_mu before relations_mu is taken.
    std::lock_guard lock(s.subnets_mu);
    std::erase_if(s.standalone, [&](const StandaloneMembership& m) { return m.name() == identity; });
  }
  // With an error code, remove_all reports a failure without throwing; the link entry is erased
  // either way.
  std::error_code ec;
  std::filesystem::remove_all(s.subnets_dir() + "/" + identity, ec);
  std::lock_guard lock(s.control->relations_mu);
  if (s.control->link) s.control->link->standalone.erase(identity);
}

// Creates `dir` owner-only with its missing parents (the memberships hold
// credentials).
std::optional<std::string> create_private_dir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return ec.message();
  // Runs for a directory that already existed too, so an older one with wider permissions is
  // narrowed to 0700.
  if (::chmod(dir.c_str(), 0700) != 0) return std::strerror(errno);
  return std::nullopt;
}

}  // namespace

// Takes a copy of what the operations need under relations_mu, so that they can go on without the
// lock. nullopt means there is no join or that it has no bundle yet.
std::optional<JoinCredentials> join_credentials(SubnetRelations& s) {
  std::lock_guard lock(s.control->relations_mu);
  auto join = std::static_pointer_cast<DeviceJoinState>(s.control->join);
  if (!join || !join->bundle()) return std::nullopt;
  JoinCredentials c;
  c.device = join->identity().keypair;
  c.verifier = join->bundle()->contact_node_id();
  c.enrolled_issuer = join->invite().issuer;
  c.subnet_offer = join->invite().subnet_offer;
  if (const auto& bytes = join->bundle()->subnet_credentials()) {
    auto set = SubnetCredentialSet::decode(*bytes);
    // A set that does not decode leaves subnet empty; the other credentials still serve standalone
    // links.
    if (set.ok()) c.subnet = std::move(set).value();
  }
  return c;
}

// Looks at the join's own relation first, unless it was left, and then at the standalone records.
// The result is a copy, usable after the locks are released.
std::optional<InstalledSubnetRelation> find_installed_subnet_relation(SubnetRelations& s, const SubnetId& scope) {
  if (!s.join_subnet_left.load()) {
    if (std::optional<JoinCredentials> c = join_credentials(s)) {
      if (c->subnet && c->subnet->leaf().scope == scope) {
        const SubnetGrant& leaf = c->subnet->leaf();
        return InstalledSubnetRelation{true, c->verifier, {leaf.authority, leaf.scope, leaf.rights}, *c->subnet, {},
                                       c->device};
      }
    }
  }
  // Fetched before subnets_mu is taken, because join_credentials locks relations_mu.
  std::optional<JoinCredentials> creds = join_credentials(s);
  std::lock_guard lock(s.subnets_mu);
  for (const StandaloneMembership& m : s.standalone) {
    const StandaloneMembershipRecord& r = m.record();
    // Passes over memberships that were left, those still pending and so without credentials, and
    // those for another scope.
    if (r.left_at || !r.subnet || !r.invite.subnet_offer || r.invite.subnet_offer->scope != scope) continue;
    // device is null when the join gives no credentials; activation tests it before asking for
    // admission.
    return InstalledSubnetRelation{false, r.issuer_node, admission_of(*r.invite.subnet_offer), *r.subnet,
                                   m.name(),
                                   creds ? creds->device : nullptr};
  }
  return std::nullopt;
}

// nullopt covers both a node without join credentials and a join that came without a subnet grant.
std::optional<uint64_t> join_subnet_expiry(SubnetRelations& s) {
  std::optional<JoinCredentials> c = join_credentials(s);
  if (!c || !c->subnet) return std::nullopt;
  return c->subnet->leaf().not_after;
}

// Works in a fixed order: check the link, refuse an unasked switch, make or find the store,
// redeem, record the attachment, withdraw the previous one, ask for admission. A failed admission
// does not undo the join: the reply then says "installed" with admitted false and the reason in
// detail.
std::string subnet_join_operation(SubnetRelations& s, const std::string& request) {
  RelationsChange change(s);
  if (!join_of(s)) return error_reply(kNoJoin);
  const json req = parse_request(request);
  if (!req.contains("token") || !req["token"].is_string()) return error_reply("malformed subnet_join request");
  // A missing switch field, or one that is not a boolean, counts as not asked.
  const bool switch_asked = req.contains("switch") && req["switch"].is_boolean() && req["switch"].get<bool>();
  auto decoded = InviteToken::decode(req["token"].get<std::string>());
  if (!decoded.ok()) return error_reply("invalid link: " + decoded.error().message());
  const InviteRecord link = std::move(decoded).value();
  // The set must hold Subnet and nothing else, so a link that also grants another relation is
  // refused here.
  if (link.relations != RelationSet{InviteRelation::Subnet} || !link.subnet_offer) {
    return error_reply("not a standalone subnet link (a mesh invite is redeemed with `zev-edev join`)");
  }
  std::optional<JoinCredentials> creds = join_credentials(s);
  if (!creds) return error_reply("this node's join holds no credentials");
  if (link.issuer != creds->enrolled_issuer) {
    return error_reply("this link was issued by " + root_fingerprint(link.issuer) +
                       ", not by the node this device enrolled with; standalone              links are "
                       "redeemed only there");
  }
  // The name depends on the link and the kind, and serves both as directory name and as record
  // key. Running the same link again therefore finds the earlier membership and resumes it.
  const std::string identity = standalone_membership_dir_name(StandaloneKind::Subnet, link);
  const SubnetOffer& offer = *link.subnet_offer;
  const std::string scope_text = offer.scope.to_string();
  const std::string rights_text = render_route_flags(offer.rights);
  const NodeId verifier = creds->verifier;

  std::optional<std::string> current;
  {
    std::lock_guard lock(s.attachments_mu);
    current = attachment_get(s.attachments, verifier);
  }
  // With A active, a link for B is a switch and a link for A is not; with nothing active there is
  // nothing to switch from.
  const bool switching = current && *current != scope_text;
  // Refused before a store is made or the link redeemed, so the operator can repeat the command
  // with the same link.
  if (switching && !switch_asked) {
    return error_reply(*current + " is the active subnet attachment at this verifier; `subnet join --switch` makes " +
                       scope_text + " active instead (" + *current + " stays stored)");
  }

  // Empty means that the link still has to be redeemed.
  std::optional<SubnetCredentialSet> installed;
  bool fresh = false;  // the store was made by this request
  {
    // Lookup and creation share one lock, so the record cannot appear or vanish between them.
    std::lock_guard lock(s.subnets_mu);
    if (StandaloneMembership* m = find_record(s, identity)) {
      if (m->record().left_at) {
        return error_reply("this device left that subnet membership at unix " + std::to_string(*m->record().left_at) +
                           "; ask for a new link");
      }
      // An installed membership brings its credentials and skips redemption; a pending one leaves
      // this empty and asks again.
      installed = m->record().subnet;
    } else {
      const std::string dir = s.subnets_dir();
      const std::string path = dir + "/" + identity;
      if (std::optional<std::string> failed = create_private_dir(dir)) {
        return error_reply("subnet membership " + path + ": " + *failed);
      }
      // The store is made before the node is asked, so a pending answer already has a membership
      // to wait in.
      auto created = StandaloneMembership::create(path, StandaloneKind::Subnet, link, creds->device->entity_id(),
                                                  verifier, *s.ops);
      if (!created.ok()) return error_reply("subnet membership " + path + ": " + created.error().message());
      s.standalone.push_back(std::move(created).value());
      fresh = true;
    }
  }

  if (!installed) {
    auto node = s.node.lock();
    if (!node) return error_reply(kDraining);
    auto answer = on_runtime<Result<StandaloneOutcome, std::string>>(
        s, [node, d = creds->device, raw = link.raw, verifier, l = s.redeem_limit] {
          return redeem_link(node, d, raw, verifier, l);
        });
    // Gives up this thread's hold on the node before the answer is handled.
    node.reset();
    if (!answer) return error_reply(kDraining);
    if (!answer->ok()) {
      // Only a store made by this request is removed. A membership that was pending before
      // survives a failed retry.
      if (fresh) forget_unfinished(s, identity);
      return error_reply("redemption failed: the redemption request to node " + hex_u64(verifier) +
                         " (the node this device enrolled with): " + answer->error() +
                         (fresh ? "; nothing was kept, run `subnet join` again"
                                : "; the membership stays pending, run `subnet join` again"));
    }
    const StandaloneOutcome& got = answer->value();
    // Returns before the attachment is touched: a membership awaiting approval does not become
    // active, and the current one stays as it was.
    if (got.kind == StandaloneOutcome::Kind::Pending) {
      note_attachment(s, identity, new_attachment_entry(offer.scope, offer.rights, "pending_approval"));
      json reply = {{"next", "the operator approves it with `invite approve`; this node asks again by itself"},
                    {"rights", rights_text},
                    {"scope", scope_text},
                    {"state", "pending_approval"}};
      return reply.dump();
    }
    if (got.kind != StandaloneOutcome::Kind::Subnet || !got.subnet) {
      if (fresh) forget_unfinished(s, identity);
      return error_reply("the node answered with another relation");
    }
    std::lock_guard lock(s.subnets_mu);
    // Looked up again because subnets_mu was released during the redemption, and the record may
    // have moved or gone since.
    StandaloneMembership* m = find_record(s, identity);
    if (!m) return error_reply(kDraining);
    // Stored before the attachment is recorded, so a failed write cannot leave this scope active
    // without its credentials.
    if (auto stored = m->persist_subnet(*got.subnet); !stored.ok()) {
      return error_reply("credentials not installed: " + stored.error().message());
    }
    installed = *got.subnet;
  }

  {
    std::lock_guard lock(s.attachments_mu);
    std::optional<SysError> failed;
    // Only an asked-for switch replaces another scope. Otherwise the verifier had no attachment
    // when it was read, or had this one already.
    if (switching) {
      if (auto set = attachment_set(s.attachments, verifier, scope_text); !set.ok()) failed = set.error();
    } else if (auto set = attachment_set_if_absent(s.attachments, verifier, scope_text); !set.ok()) {
      failed = set.error();
    }
    if (failed) return error_reply("the active attachment was not recorded: " + failed->message());
  }
  json previous = nullptr;
  json previous_withdrawal = nullptr;
  // The new attachment is already recorded, so an unconfirmed withdrawal is reported in the reply
  // but does not stop the join.
  if (switching) {
    previous = *current;
    previous_withdrawal = withdraw_previous(s, *current);
  }

  json admitted = false;
  json detail = nullptr;
  if (auto node = s.node.lock()) {
    // An empty r means the step did not complete on the runtime, and a filled one may still hold
    // the verifier's refusal; each leaves admitted false and fills detail.
    auto r = on_runtime<Status<SubnetAdmissionError>>(
        s, [node, d = creds->device, c = *installed, verifier, a = admission_of(offer), l = s.admission_limit] {
          return admit(node, d, c, verifier, a, l);
        });
    if (r && r->ok()) {
      admitted = true;
    } else {
      detail = r ? r->error().message() : std::string(kDraining);
    }
  } else {
    detail = kDraining;
  }
  const uint64_t expires_at = installed->leaf().not_after;
  // The entry is active even when admission failed, since active tells which scope is recorded
  // here and admitted tells how the request went.
  SubnetAttachmentEntry entry{scope_text, rights_text, "installed", {}, true, admitted.get<bool>(), expires_at};
  if (!detail.is_null()) entry.detail = detail.get<std::string>();
  note_attachment(s, identity, std::move(entry));

  json reply = {{"active", true},
                {"admitted", admitted},
                {"detail", detail},
                {"device", hex_encode(creds->device->entity_id().span())},
                {"expires_at", expires_at},
                {"previous", previous},
                {"previous_withdrawal", previous_withdrawal},
                {"rights", rights_text},
                {"scope", scope_text},
                {"state", "installed"}};
  return reply.dump();
}

// Records the departure first, then corrects the link report, and only then withdraws the relation
// if it was active. A withdrawal that fails changes the reply but not the departure. A second
// leave of the same scope succeeds with newly_left false.
std::string subnet_leave_operation(SubnetRelations& s, const std::string& request) {
  RelationsChange change(s);
  const json req = parse_request(request);
  std::optional<SubnetId> scope;
  if (req.contains("scope") && req["scope"].is_string()) scope = SubnetId::parse(req["scope"].get<std::string>());
  if (!scope) return error_reply("malformed scope");
  const std::string scope_text = scope->to_string();
  const uint64_t now = unix_seconds_now();

  std::string relation;
  bool newly_left = false;
  NodeId verifier = 0;
  SubnetAdmission admission;
  std::optional<JoinCredentials> creds = join_credentials(s);
  // Does not look at join_subnet_left, so a repeated leave of the join's scope comes here too. The
  // join takes precedence over a standalone record of the same scope.
  if (creds && creds->subnet && creds->subnet->leaf().scope == *scope) {
    relation = "join";
    verifier = creds->verifier;
    const SubnetGrant& leaf = creds->subnet->leaf();
    admission = {leaf.authority, leaf.scope, leaf.rights};
    // An existing marker is left alone, which keeps the time of the first departure and newly_left
    // false.
    if (!read_subnet_left_marker(s.state_root)) {
      if (auto written = write_subnet_left_marker(s.state_root, scope_text, now, *s.ops); !written.ok()) {
        return error_reply("the departure was not recorded: " + written.error().message());
      }
      newly_left = true;
    }
    // Set only after the marker is in place: a failed write returns above with the relation still
    // in use. From here find_installed_subnet_relation passes over the join's relation.
    s.join_subnet_left.store(true);
  } else {
    std::lock_guard lock(s.subnets_mu);
    for (StandaloneMembership& m : s.standalone) {
      const StandaloneMembershipRecord& r = m.record();
      if (!r.invite.subnet_offer || r.invite.subnet_offer->scope != *scope) continue;
      // Installed, or already left (a second leave answers newly_left false).
      if (!r.subnet && !r.left_at) continue;
      // The verifier and the admission are taken before mark_left runs, so the withdrawal below
      // needs nothing more from the record.
      verifier = r.issuer_node;
      admission = admission_of(*r.invite.subnet_offer);
      auto marked = m.mark_left(now);
      if (!marked.ok()) return error_reply("the departure was not recorded: " + marked.error().message());
      newly_left = *marked;
      relation = "standalone";
      break;
    }
  }
  // A membership that is still pending ends here as well, since it has neither credentials nor a
  // departure.
  if (relation.empty()) return error_reply("this device holds no subnet relation at " + scope_text);

  {
    std::lock_guard lock(s.control->relations_mu);
    if (s.control->link) {
      // A left relation is neither installed nor the active attachment any
      // more, whatever the withdrawal below comes to.
      if (relation == "join") {
        s.control->link->subnet_active = false;
        s.control->link->subnet_admitted.reset();
        s.control->link->subnet_detail = "left";
      }
      // Matches by scope, so each entry at that scope is marked, not just the one for the record
      // found above.
      for (auto& [key, entry] : s.control->link->standalone) {
        if (entry.scope != scope_text) continue;
        entry.state = "left";
        entry.detail = "left";
        entry.active = false;
        entry.admitted.reset();
      }
    }
  }

  bool was_active = false;
  {
    std::lock_guard lock(s.attachments_mu);
    std::optional<std::string> active = attachment_get(s.attachments, verifier);
    // An attachment to another scope at the same verifier stays untouched: leaving A while B is
    // active gives "not_active" and sends nothing.
    was_active = active && *active == scope_text;
  }
  json withdrawal = "not_active";
  json withdrawal_detail = nullptr;
  json dropped = nullptr;
  if (was_active) {
    auto node = s.node.lock();
    std::optional<Result<bool, SubnetAdmissionError>> r;
    if (node) {
      // Waits for at most the node's own step with withdrawal_limit passed to it; attachments_mu
      // is free meanwhile.
      r = on_runtime<Result<bool, SubnetAdmissionError>>(
          s, [node, verifier, admission, l = s.withdrawal_limit] { return withdraw(node, verifier, admission, l); });
    }
    s.withdrawals.fetch_add(1);
    if (r && r->ok()) {
      withdrawal = "confirmed";
      // Carries the verifier's answer, true or false; dropped stays null when no withdrawal was
      // confirmed.
      dropped = r->value();
    } else {
      withdrawal = "unconfirmed";
      withdrawal_detail = r ? r->error().message() : std::string(kDraining);
    }
    // The attachment goes whether or not the withdrawal was confirmed, because the relation counts
    // as left on this device either way.
    std::lock_guard lock(s.attachments_mu);
    (void)attachment_remove(s.attachments, verifier, scope_text);
  }
  json reply = {
      {"credential_validity", "unchanged: valid until it expires or the operator runs `subnet remove`"},
      {"credentials", relation == "join" ? "disabled: kept in the join, never presented or renewed" : "erased"},
      {"dropped", dropped},
      {"left", true},
      {"newly_left", newly_left},
      {"relation", relation},
      {"scope", scope_text},
      {"was_active", was_active},
      {"withdrawal", withdrawal},
      {"withdrawal_detail", withdrawal_detail}};
  return reply.dump();
}

// Moves the active attachment to a relation this device already holds; nothing is redeemed.
// Depending on presented_by_task, it asks for admission itself or waits for the renewal task to
// report one.
std::string subnet_activate_operation(SubnetRelations& s, const std::string& request) {
  RelationsChange change(s);
  const json req = parse_request(request);
  std::optional<SubnetId> scope;
  if (req.contains("scope") && req["scope"].is_string()) scope = SubnetId::parse(req["scope"].get<std::string>());
  if (!scope) return error_reply("malformed scope");
  const std::string scope_text = scope->to_string();
  // Pending and left memberships do not count as held, so they cannot be made active.
  std::optional<InstalledSubnetRelation> held = find_installed_subnet_relation(s, *scope);
  if (!held) return error_reply("this device holds no installed subnet relation at " + scope_text);

  std::optional<std::string> previous;
  {
    std::lock_guard lock(s.attachments_mu);
    previous = attachment_get(s.attachments, held->verifier);
    // Already active: answers changed false, without a withdrawal or a new admission.
    if (previous && *previous == scope_text) {
      return json{{"active", true}, {"changed", false}, {"scope", scope_text}}.dump();
    }
    // The read above and this write share one lock, so previous is exactly the scope being
    // replaced.
    if (auto set = attachment_set(s.attachments, held->verifier, scope_text); !set.ok()) {
      return error_reply("the switch was not recorded: " + set.error().message());
    }
  }
  // The renewal task presents the new relation in its next pass, which this
  // operation waits for below: it must not wait for the operation's end.
  s.revision.fetch_add(1);
  json previous_withdrawal = nullptr;
  // previous differs from the new scope here, since the equal case has returned.
  if (previous) previous_withdrawal = withdraw_previous(s, *previous);

  // Null means that no answer is known, as opposed to false for a refusal.
  json admitted = nullptr;
  if (!s.presented_by_task) {
    // Without a node or a device key no request is made and admitted stays null; the attachment
    // has been switched all the same.
    if (auto node = s.node.lock(); node && held->device) {
      auto r = on_runtime<Status<SubnetAdmissionError>>(
          s, [node, d = held->device, c = held->credentials, v = held->verifier, a = held->admission,
              l = s.admission_limit] { return admit(node, d, c, v, a, l); });
      if (r) admitted = r->ok();
      // Taken after the runtime step has finished, so the report stays free for other threads
      // while the verifier is asked.
      std::lock_guard lock(s.control->relations_mu);
      if (s.control->link && r) {
        ReattachReport& link = *s.control->link;
        // The join's relation has its own fields in the report, while standalone ones are entries
        // of the map below.
        if (held->join) {
          link.subnet_active = true;
          link.subnet_admitted = r->ok();
          link.subnet_detail = r->ok() ? std::nullopt : std::optional(r->error().message());
        }
        for (auto& [key, entry] : link.standalone) {
          // Going from standalone A to B sets B's entry active with the new answer and clears
          // active on A's; entries at other scopes keep their state.
          if (key == held->identity) {
            entry.active = true;
            entry.admitted = r->ok();
            entry.detail = r->ok() ? std::nullopt : std::optional(r->error().message());
          } else if (entry.active.value_or(false) && previous && entry.scope == *previous) {
            entry.active = false;
          }
        }
      }
    }
    return json{{"active", true},
                {"admitted", admitted},
                {"changed", true},
                {"previous", previous ? json(*previous) : json(nullptr)},
                {"previous_withdrawal", previous_withdrawal},
                {"scope", scope_text}}
        .dump();
  }
  // The renewal task presents the new relation; its report is awaited.
  for (int attempt = 0; attempt < s.activate_attempts && admitted.is_null(); ++attempt) {
    {
      // Held for one look only and released before the sleep, so that the task can write its
      // report in between.
      std::lock_guard lock(s.control->relations_mu);
      if (s.control->link) {
        const ReattachReport& link = *s.control->link;
        if (held->join) {
          // Both fields must be set: an active relation without an admission result is still being
          // worked on, and the loop looks again.
          if (link.subnet_active.value_or(false) && link.subnet_admitted) admitted = *link.subnet_admitted;
        } else {
          for (const auto& [key, entry] : link.standalone) {
            if (entry.scope == scope_text && entry.active.value_or(false) && entry.admitted) admitted = *entry.admitted;
          }
        }
      }
    }
    // Bounds the wait at about activate_attempts times activate_poll: 20 attempts at 100 ms would
    // give up after some 2 seconds, and the reply then carries admitted null.
    if (admitted.is_null()) std::this_thread::sleep_for(s.activate_poll);
  }
  json reply = {{"active", true},
                {"admitted", admitted},
                {"changed", true},
                {"previous", previous ? json(*previous) : json(nullptr)},
                {"previous_withdrawal", previous_withdrawal},
                {"scope", scope_text}};
  return reply.dump();
}

}  // namespace zev
