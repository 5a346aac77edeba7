/*
 * Carries a channel link from its token to a relation attached on the running node, leaving enough
 * on disk for a later call to pick up where an earlier one stopped. A join checks the link against
 * the device's own enrollment, finds or creates a store for it, redeems it only if that store
 * holds no chain, persists the chain and then attaches. A restore reads the same stores and goes
 * straight to the attach. channels_mu covers the stores and relations_mu the control's join and
 * relation list; the join path takes them one after the other and holds neither while it waits on
 * the runtime.
 */
#include "cli/channel_relations.h"

#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "cli/subnet_relations.h"
#include "core/control/channel_link.h"
#include "core/control/control_operations.h"
#include "core/enrollment/invite_args.h"
#include "core/enrollment/invite_token.h"
#include "core/zori/node.h"
#include "core/zori/session_tables.h"
#include "platform/file_checks.h"
#include "platform/hex.h"
#include "platform/runtime.h"
#include "sdk/enrollment/device.h"
#include "sdk/enrollment/standalone.h"
#include "sdk/enrollment/standalone_membership.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {
namespace {

using nlohmann::json;

constexpr const char* kNoJoinForChannel =
    "this node did not join a mesh: a standalone channel link extends an existing membership (run `zev-edev join` "
    "first)";
// One text for every way the node can go away under a request: the node or runtime is gone,
// block_on fails, or the membership record has vanished between two lookups.
constexpr const char* kChannelDraining = "node is draining";

// The parameters are taken by value so that the coroutine frame owns them: `*device` is handed on
// as a reference and must stay valid until the awaited request has finished.
asio::awaitable<Result<StandaloneOutcome, std::string>> redeem_channel_link(std::shared_ptr<ZoriNode> node,
                                                                            EntityKeypairHandle device,
                                                                            Bytes invite, NodeId verifier,
                                                                            Duration limit) {
  auto asking = request_standalone_membership(node, *device, std::move(invite), verifier, limit);
  co_return co_await std::move(asking);
}

// Holds the shared_ptr in its frame for the same reason: attach_channel_link gets only `*node`, so
// this copy keeps the node alive across the await.
asio::awaitable<ChannelStatus> attach_on_runtime(std::optional<NodeId> peer, Duration limit,
                                                 std::shared_ptr<ZoriNode> node, ChannelLinkMembership membership,
                                                 bool left) {
  auto attaching = attach_channel_link(peer, limit, *node, std::move(membership), left);
  co_return co_await std::move(attaching);
}

// Name, token root and rights come from the offer in the link; the chain is passed separately
// because it is issued later, and is empty for a membership that was left.
ChannelLinkMembership link_membership(const ChannelOffer& offer, TokenChain chain) {
  return ChannelLinkMembership{offer.name, offer.token_root.bytes, offer.rights, std::move(chain)};
}

// A relation attached again (the same link joined twice, or restored) takes
// the place of the earlier one of its identity.
void put_relation(SubnetRelations& s, ChannelRelation relation) {
  // Takes relations_mu itself, so a caller must have released it.
  std::lock_guard lock(s.control->relations_mu);
  for (ChannelRelation& r : s.control->channel_relations) {
    // Replacing in place keeps one entry per identity, so a repeated join does not make a channel
    // show up twice.
    if (r.standalone_key == relation.standalone_key) {
      r = std::move(relation);
      return;
    }
  }
  s.control->channel_relations.push_back(std::move(relation));
}

}  // namespace

// The pointer leads into the vector, so it dies with the next push_back or reassignment; look the
// record up again after releasing the lock. Null when no store has that identity.
StandaloneMembership* find_standalone_channel_record(SubnetRelations& s, const std::string& identity) {
  for (StandaloneMembership& m : s.standalone_channels) {
    if (m.name() == identity) return &m;
  }
  return nullptr;
}

bool control_entry_matches(const std::vector<ChannelRelation>& relations, const std::string& channel,
                           const std::string& identity) {
  for (const ChannelRelation& r : relations) {
    // Left relations never block a new join, whatever their identity.
    if (r.status.state == "left" || r.status.channel != channel) continue;
    // With an active entry for channel c stored under key A, a join with identity A gives false
    // and may attach again, while identity B gives true. An entry with an empty key gives true for
    // both.
    if (r.standalone_key.empty() || r.standalone_key != identity) return true;
  }
  return false;
}

std::string channel_join_operation(SubnetRelations& s, const std::string& request, Duration attach_limit) {
  // Lives until the function returns, so it spans every refusal below as well as the success.
  RelationsChange change(s);
  {
    std::lock_guard lock(s.control->relations_mu);
    if (!s.control->join) return control_error_json(kNoJoinForChannel);
  }
  // With exceptions switched off, bad JSON yields a discarded value, which is_object() rejects.
  // The contains() test must come before the lookup, since operator[] on a const json requires the
  // key to exist.
  const json req = json::parse(request, nullptr, false);
  if (!req.is_object() || !req.contains("token") || !req["token"].is_string()) {
    return control_error_json("malformed channel_join request");
  }
  auto decoded = InviteToken::decode(req["token"].get<std::string>());
  if (!decoded.ok()) return control_error_json("invalid link: " + decoded.error().message());
  const InviteRecord link = std::move(decoded).value();
  // The set must be exactly {Channel}: a link that grants the channel along with another relation
  // is refused too. The offer is checked here because it is dereferenced below without another
  // test.
  if (link.relations != RelationSet{InviteRelation::Channel} || !link.channel_offer) {
    return control_error_json("not a standalone channel link (a mesh invite is redeemed with `zev-edev join`)");
  }
  std::optional<JoinCredentials> creds = join_credentials(s);
  if (!creds) return control_error_json("this node's join holds no credentials");
  if (link.issuer != creds->enrolled_issuer) {
    return control_error_json("this link was issued by " + root_fingerprint(link.issuer) +
                              ", not by the node this device enrolled with; standalone links are redeemed only there");
  }
  // Serves as the directory name of the store, the lookup key among the records and the key of the
  // relation, which is how a second join with the same link finds the first one's work.
  const std::string identity = standalone_membership_dir_name(StandaloneKind::Channel, link);
  const ChannelOffer& offer = *link.channel_offer;
  const std::string channel = offer.name.to_string();
  {
    std::lock_guard lock(s.control->relations_mu);
    // Asked before anything is created, so a refused link leaves no directory behind.
    if (control_entry_matches(s.control->channel_relations, channel, identity)) {
      return control_error_json("this device already holds an active credential for " + channel +
                                "; leave it first (`channel leave " + channel + "`)");
    }
  }

  // Stays empty for a new store and for a pending one without a chain; both then go through the
  // redemption. A stored chain skips it.
  std::optional<TokenChain> installed;
  {
    std::lock_guard lock(s.channels_mu);
    if (StandaloneMembership* m = find_standalone_channel_record(s, identity)) {
      if (m->record().left_at) {
        return control_error_json("this device left that channel membership at unix " +
                                  std::to_string(*m->record().left_at) + "; ask for a new link");
      }
      installed = m->record().chain;
    } else {
      const std::string dir = s.channels_dir();
      const std::string path = dir + "/" + identity;
      if (auto made = create_private_directories(dir, *s.ops); !made.ok()) {
        return control_error_json("channel membership " + path + ": " + made.error().message());
      }
      // The store is created before the node is asked, so a join that fails or waits for approval
      // is found again by its identity on the next attempt.
      auto created = StandaloneMembership::create(path, StandaloneKind::Channel, link, creds->device->entity_id(),
                                                  creds->verifier, *s.ops);
      if (!created.ok()) return control_error_json("channel membership " + path + ": " + created.error().message());
      s.standalone_channels.push_back(std::move(created).value());
    }
  }

  auto node = s.node.lock();
  if (!node || s.runtime == nullptr) return control_error_json(kChannelDraining);
  if (!installed) {
    // channels_mu is free by now, as the wait may last the whole redeem_limit, by default 10 + 15
    // = 25 s. The lambda passes copies, so the coroutine refers to none of this function's locals.
    auto answer = s.runtime->block_on([node, d = creds->device, raw = link.raw, v = creds->verifier,
                                       l = s.redeem_limit] { return redeem_channel_link(node, d, raw, v, l); });
    // Two results are nested: the outer one tells whether the runtime ran the call, the inner one
    // whether the redemption succeeded.
    if (!answer.ok()) return control_error_json(kChannelDraining);
    if (!answer->ok()) {
      // The membership's store stays pending, holding no chain.
      return control_error_json("redemption failed: " + answer->error() +
                                "; nothing was installed, run `channel join` again");
    }
    const StandaloneOutcome& got = answer->value();
    // Nothing is persisted here, so the record still has no chain and the next join asks the node
    // again.
    if (got.kind == StandaloneOutcome::Kind::Pending) {
      return json{{"channel", channel},
                  {"next", "the operator approves it with `invite approve`; then run `channel join` again"},
                  {"state", "pending_approval"}}
          .dump();
    }
    if (got.kind != StandaloneOutcome::Kind::Channel) return control_error_json("the node answered with another relation");
    auto chain = TokenChain::decode(got.chain);
    if (!chain.ok()) return control_error_json("the node answered with a malformed chain");
    std::lock_guard lock(s.channels_mu);
    // Looked up afresh because the lock was released during the wait and the vector may have been
    // changed or replaced since.
    StandaloneMembership* m = find_standalone_channel_record(s, identity);
    if (!m) return control_error_json(kChannelDraining);
    // Persisting comes before attaching: if it fails, the function returns and no relation runs on
    // a chain that the store does not hold.
    if (auto stored = m->persist_channel(*chain, unix_secs(node->clock().wall_now())); !stored.ok()) {
      return control_error_json("chain not installed: " + stored.error().message());
    }
    installed = std::move(chain).value();
  }

  // `mutable` lets the lambda move the membership out, which makes it good for a single call.
  auto attached = s.runtime->block_on([node, peer = creds->verifier, attach_limit,
                                       membership = link_membership(offer, *installed)]() mutable {
    return attach_on_runtime(peer, attach_limit, node, std::move(membership), false);
  });
  if (!attached.ok()) return control_error_json(kChannelDraining);
  ChannelStatus status = std::move(attached).value();
  std::optional<uint64_t> subscribed_on;
  // Notes which session incarnation the subscription belongs to; it stays empty when the status
  // reports no subscription.
  if (status.subscribed == true) subscribed_on = session_incarnation(*node, creds->verifier);
  put_relation(s, ChannelRelation{identity, status, subscribed_on});
  json reply = json::parse(status.to_json());
  reply["device"] = hex_encode(creds->device->entity_id().span());
  return reply.dump();
}

Result<std::vector<ChannelRelation>, std::string> restore_standalone_channels(SubnetRelations& s,
                                                                              Duration attach_limit) {
  auto node = s.node.lock();
  if (!node || s.runtime == nullptr) return err(std::string(kChannelDraining));
  auto loaded = load_standalone_memberships(s.channels_dir(), StandaloneKind::Channel,
                                            unix_secs(node->clock().wall_now()), *s.ops);
  // Returning before the assignment below leaves the records already in memory untouched when the
  // load fails.
  if (!loaded.ok()) return err(loaded.error());
  std::vector<ChannelRelation> restored;
  // Held through all the attaches below, so a channel_join that reaches its store lookup waits
  // until the restore has returned.
  std::lock_guard lock(s.channels_mu);
  s.standalone_channels = std::move(loaded).value();
  for (const StandaloneMembership& m : s.standalone_channels) {
    const StandaloneMembershipRecord& r = m.record();
    if (!r.invite.channel_offer || (!r.chain && !r.left_at)) continue;  // pending: asked again by `channel join`
    std::optional<NodeId> peer;
    // Without a session to the issuer the peer stays empty, and the attach still runs.
    if (node->sessions().session_of(r.issuer_node)) peer = r.issuer_node;
    ChannelLinkMembership membership = link_membership(*r.invite.channel_offer, r.chain.value_or(TokenChain{}));
    // A left membership may still have its chain on disk; it is dropped here so that the attach
    // never receives it.
    if (r.left_at) membership.chain = TokenChain{};
    auto status = s.runtime->block_on([node, peer, attach_limit, membership = std::move(membership),
                                       left = r.left_at.has_value()]() mutable {
      return attach_on_runtime(peer, attach_limit, node, std::move(membership), left);
    });
    // Ends the whole restore: relations attached so far are not returned, though the loaded
    // records stay in `standalone_channels`.
    if (!status.ok()) return err(std::string(kChannelDraining));
    std::optional<uint64_t> subscribed_on;
    if (peer && status->subscribed == true) subscribed_on = session_incarnation(*node, *peer);
    restored.push_back(ChannelRelation{m.name(), std::move(status).value(), subscribed_on});
  }
  // The relations are only returned, not entered into the control's list; that is left to the
  // caller.
  return restored;
}

}  // namespace zev

#pragma GCC diagnostic pop
