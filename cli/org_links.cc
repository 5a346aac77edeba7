/*
 * Handles standalone org links on a running node: joining an org by link, keeping links that await
 * approval, and leaving the org. A join request is checked, redeemed over the node's runtime, and
 * then either kept as pending or adopted through org_adoption_job. Pending links exist twice, as
 * files in the pending directory and as entries in OrgLinks::pending, which pending_mu guards;
 * load_pending_org_links fills the list from the files. The two operations answer with JSON text,
 * failures included.
 */
#include "cli/org_links.h"

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "cli/authority_status.h"
#include "cli/output/printer.h"
#include "cli/subnet_relations.h"
#include "core/control/control_operations.h"
#include "core/enrollment/invite_args.h"
#include "core/enrollment/invite_token.h"
#include "core/node_state/markers.h"
#include "core/node_state/state_root.h"
#include "core/org/authority_directory.h"
#include "core/zori/node.h"
#include "platform/durable_write.h"
#include "platform/file_checks.h"
#include "platform/hex.h"
#include "platform/runtime.h"
#include "sdk/enrollment/standalone.h"
#include "sdk/enrollment/standalone_membership.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {
namespace {

// The device handle is taken by value so that the keypair behind `*device` lives as long as this
// coroutine's frame, across the whole wait.
asio::awaitable<Result<StandaloneOutcome, std::string>> redeem_org_link(std::shared_ptr<ZoriNode> node,
                                                                        EntityKeypairHandle device, Bytes invite,
                                                                        NodeId verifier, Duration limit) {
  auto asking = request_standalone_membership(node, *device, std::move(invite), verifier, limit);
  co_return co_await std::move(asking);
}

// The link's file in `orgs-pending` (owner-only: it is a bearer link),
// written whole or not at all.
std::optional<std::string> keep_pending_link(OrgLinks& links, const std::string& identity, const InviteRecord& link) {
  if (auto made = create_private_directories(links.pending_dir(), *links.ops); !made.ok()) {
    return made.error().message();
  }
  DurableWriteOutcome written = durable_write_file(links.pending_dir() + "/" + identity, link.raw, {}, *links.ops);
  // landed() alone decides success; the error only supplies the text and may be absent, hence the
  // fallback.
  if (!written.landed()) return written.error ? written.error->message() : std::string("not written");
  return std::nullopt;
}

}  // namespace

// Adoption runs through spawn_blocking so that its blocking work stays off the thread that drives
// this coroutine. The closure owns its inputs except `ops`, which is a bare pointer and must
// outlive the job. The result is nested: the outer layer says whether the task ran, the inner one
// whether the adoption succeeded.
asio::awaitable<Result<OutValue, std::string>> org_adoption_job(std::string state_root, std::shared_ptr<ZoriNode> node,
                                                                OrgMembershipCert cert, std::optional<Bytes> audience,
                                                                FileOps* ops) {
  auto job = [state_root = std::move(state_root), node = std::move(node), cert = std::move(cert),
              audience = std::move(audience), ops]() -> Result<OutValue, std::string> {
    // Turns the optional audience into the pointer the callee takes, null when there is none. The
    // view refers to the closure's own bytes, so it holds for the duration of the call.
    std::optional<ByteSpan> view;
    if (audience) view = ByteSpan(*audience);
    return adopt_and_install_org_authority(state_root, *node, cert, view ? &*view : nullptr, *ops);
  };
  auto running = spawn_blocking(std::move(job));
  Result<Result<OutValue, std::string>, JoinError> done = co_await std::move(running);
  if (!done.ok()) co_return err(std::string("org adoption task failed"));
  co_return std::move(done).value();
}

size_t OrgLinks::pending_count() {
  std::lock_guard lock(pending_mu);
  return pending.size();
}

// Reads the directory before taking the lock. Entries are appended without comparing identities,
// so the list should not hold these files yet.
void load_pending_org_links(OrgLinks& links) {
  std::vector<PendingOrgInvite> found = list_pending_org_invites(links.pending_dir());
  std::lock_guard lock(links.pending_mu);
  for (PendingOrgInvite& f : found) links.pending.push_back({std::move(f.file_name), std::move(f.invite)});
}

// Returns true when the entry is to be kept: it has no org offer, or its offer is for another org.
// For an offer equal to `org_hex` it also deletes the link's file, so calling it is not a mere
// test. A failed deletion is ignored and still returns false.
bool fingerprint_matches_hex(const std::string& org_hex, const std::string& pending_dir, const PendingOrgLink& entry) {
  if (!entry.link.org_offer || hex_encode(entry.link.org_offer->span()) != org_hex) return true;
  std::error_code ec;
  std::filesystem::remove(pending_dir + "/" + entry.identity, ec);
  return false;
}

// Finds the org in three steps: the authority installed in the live node, then an earlier left
// marker, then the membership on disk. The marker ends the search with a report of the earlier
// departure, so it has to be read before the membership.
std::string org_leave_operation(OrgLinks& links, const std::string& incarnation) {
  using nlohmann::json;
  const std::string authority_dir = authority_dir_of(links.state_root);
  std::optional<std::string> org;
  if (auto node = links.node.lock()) {
    if (auto authority = node->installed_authority()) org = hex_encode(authority->config.owner_org);
  }
  if (!org) {
    // A repeated leave succeeds without writing; fields the marker lacks become JSON null.
    if (std::optional<LeftMarker> marker = read_left_marker(authority_dir)) {
      return json{{"incarnation", incarnation},
                  {"left", true},
                  {"left_at", marker->left_at ? json(*marker->left_at) : json()},
                  {"newly_left", false},
                  {"org", marker->org ? json(*marker->org) : json()},
                  {"stopping", false}}
          .dump();
    }
    org = read_owner_membership(authority_dir);
    if (!org) return control_error_json("this node is not an org member; nothing to leave");
  }
  // The marker is written before the pending links are dropped, so a failed write leaves those
  // links as they were.
  const uint64_t now = unix_seconds_now();
  // A control connection's thread: the durable write may block here.
  if (SysStatus written = write_left_marker(authority_dir, *org, now, *links.ops); !written.ok()) {
    return control_error_json("the departure was not recorded: " + written.error().message());
  }
  {
    // Removes the org's pending links from list and disk together under the lock. A link left
    // behind could be asked about again and bring the device back into the org.
    std::lock_guard lock(links.pending_mu);
    const std::string dir = links.pending_dir();
    std::erase_if(links.pending, [&](const PendingOrgLink& e) { return !fingerprint_matches_hex(*org, dir, e); });
  }
  return json{{"incarnation", incarnation}, {"left", true},  {"left_at", now},
              {"newly_left", true},         {"org", *org},   {"stopping", true}}
      .dump();
}

// Checks run from cheap to costly: the join, the request, the link and its issuer are all settled
// before the network is used. Nothing is written to disk until the issuing node has answered.
std::string org_join_operation(OrgLinks& links, SubnetRelations& relations, const std::string& request) {
  RelationsChange change(relations);
  using nlohmann::json;
  {
    // Held for this check only, so the lock is free during the redemption below.
    std::lock_guard lock(relations.control->relations_mu);
    if (!relations.control->join) {
      return control_error_json(
          "this node did not join a mesh: a standalone org link extends an existing membership (run `zev-edev join` "
          "first)");
    }
  }
  // With exceptions turned off, malformed text yields a discarded value, which then fails the
  // is_object test.
  const json req = json::parse(request, nullptr, false);
  if (!req.is_object() || !req.contains("token") || !req["token"].is_string()) {
    return control_error_json("malformed org_join request");
  }
  auto decoded = InviteToken::decode(req["token"].get<std::string>());
  if (!decoded.ok()) return control_error_json("invalid link: " + decoded.error().message());
  const InviteRecord link = std::move(decoded).value();
  // The relation set must be exactly Org. A link that carries Org together with another relation
  // is refused even though it has an org offer.
  if (link.relations != RelationSet{InviteRelation::Org} || !link.org_offer) {
    return control_error_json("not a standalone org link (a mesh invite is redeemed with `zev-edev join`)");
  }
  std::optional<JoinCredentials> creds = join_credentials(relations);
  if (!creds) return control_error_json("this node's join holds no credentials");
  if (link.issuer != creds->enrolled_issuer) {
    return control_error_json("this link was issued by " + root_fingerprint(link.issuer) +
                              ", not by the node this device enrolled with; standalone links are redeemed only there");
  }
  // Org links share the subnet links' identity label.
  const std::string identity = standalone_membership_dir_name(StandaloneKind::Subnet, link);
  const std::string org_hex = hex_encode(link.org_offer->span());
  const std::string device = hex_encode(creds->device->entity_id().span());

  // Turns the weak reference into a strong one, which keeps the node alive for the rest of the
  // operation.
  auto node = links.node.lock();
  if (!node || relations.runtime == nullptr) return control_error_json("node is draining");
  // Blocks the calling thread until the redemption ends. The lambda is not a coroutine itself: it
  // passes its captures as parameters to redeem_org_link, whose frame then owns them, so the
  // closure need not outlive the call.
  auto answer = relations.runtime->block_on([node, d = creds->device, raw = link.raw, v = creds->verifier,
                                             l = relations.redeem_limit] { return redeem_org_link(node, d, raw, v, l); });
  // A failure of the outer result means the runtime did not run the task; the inner one carries
  // the reason the redemption failed.
  if (!answer.ok()) return control_error_json("node is draining");
  if (!answer->ok()) return control_error_json("redemption failed: " + answer->error());
  const StandaloneOutcome& got = answer->value();
  if (got.kind == StandaloneOutcome::Kind::Pending) {
    // The file is written before the list entry, so a link that could not be stored is reported as
    // an error and not listed.
    if (std::optional<std::string> failed = keep_pending_link(links, identity, link)) {
      return control_error_json("keeping the pending link: " + *failed);
    }
    {
      std::lock_guard lock(links.pending_mu);
      // Redeeming the same link again while it awaits approval gives the same identity and must
      // not add a second entry.
      const bool known = std::any_of(links.pending.begin(), links.pending.end(),
                                     [&](const PendingOrgLink& e) { return e.identity == identity; });
      if (!known) links.pending.push_back({identity, link});
    }
    return json{{"device", device},
                {"next", "the operator approves it with `org approve --org-key`; this node asks again by itself"},
                {"org", org_hex},
                {"state", "pending_approval"}}
        .dump();
  }
  // An Org answer without a certificate is refused as well, since the adoption below dereferences
  // it.
  if (got.kind != StandaloneOutcome::Kind::Org || !got.cert) {
    return control_error_json("the node answered with another relation");
  }
  auto adopting = relations.runtime->block_on([root = relations.state_root, node, cert = *got.cert,
                                                audience = got.audience, ops = links.ops]() mutable {
    return org_adoption_job(std::move(root), std::move(node), std::move(cert), std::move(audience), ops);
  });
  if (!adopting.ok()) return control_error_json("the membership was issued but not adopted: org adoption task failed");
  Result<OutValue, std::string> adopted = std::move(adopting).value();
  if (!adopted.ok()) return control_error_json("the membership was issued but not adopted: " + adopted.error());
  // Cleared only after a successful adoption; the error returns above leave a pending link in
  // place. A link that was never pending has no file, and its removal is simply a no-op.
  std::error_code ec;
  std::filesystem::remove(links.pending_dir() + "/" + identity, ec);
  {
    std::lock_guard lock(links.pending_mu);
    std::erase_if(links.pending, [&](const PendingOrgLink& e) { return e.identity == identity; });
  }
  // The reply is the adoption report with two keys added. If the report cannot be rendered as an
  // object, an empty one takes its place, because the membership is already installed and must not
  // be answered as a failure.
  auto rendered = render_json(*adopted, false);
  json reply = rendered.ok() ? json::parse(*rendered, nullptr, false) : json::object();
  if (!reply.is_object()) reply = json::object();
  reply["device"] = device;
  reply["state"] = "installed";
  return reply.dump();
}

}  // namespace zev

#pragma GCC diagnostic pop
