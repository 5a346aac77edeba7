/*
 * Checks a JSON invite request against what the minter can offer, mints the invite and answers
 * with a JSON text that carries its token. Request fields are read through small lookups, and
 * endpoint, relations and expiry are settled before anything is minted or stored. The offer is
 * then recorded in the ledger, whose returned id keys the org and relation record files. The token
 * goes into the reply after those writes have succeeded.
 */
#include "cli/node_invite_create.h"

#include <limits>

#include "cli/authority_parsers.h"
#include "core/enrollment/host_port.h"
#include "core/enrollment/invite_args.h"
#include "core/enrollment/invite_token.h"
#include "platform/hex.h"

namespace zev {
namespace {

// Seconds; used when ttl_secs is absent or not an unsigned number. A ttl_secs of 0 counts as given
// and is refused later.
constexpr uint64_t kDefaultInviteTtl = 86400;

// Points into request, as do the views text_member returns, so request has to outlive them. The
// first member with the key wins; a request that is not an object has none.
const JsonValue* member(const JsonValue& request, std::string_view key) {
  if (request.kind != JsonValue::Kind::Object) return nullptr;
  for (const auto& m : request.members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

std::optional<std::string_view> text_member(const JsonValue& request, std::string_view key) {
  const JsonValue* v = member(request, key);
  if (!v || v->kind != JsonValue::Kind::String) return std::nullopt;
  return std::string_view(v->text);
}

// Only a JSON true counts; 1 or a string reads as false.
bool true_member(const JsonValue& request, std::string_view key) {
  const JsonValue* v = member(request, key);
  return v && v->kind == JsonValue::Kind::Bool && v->boolean;
}

// Matches the exact text of the name and returns a pointer into the minter's own list.
const AcceptedChannelGrant* grant_named(const InviteMinter& m, std::string_view channel) {
  for (const AcceptedChannelGrant& g : m.channel_grants) {
    if (g.channel.text() == channel) return &g;
  }
  return nullptr;
}

// Builds an offer from rights this node holds itself: name and rights must parse, a grant must
// exist, the rights must fit in it, and subscribe also needs the channel served here.
Result<ChannelOffer, std::string> check_channel_relation(const InviteMinter& m,
                                                         std::string_view channel,
                                                         std::optional<std::string_view> rights) {
  ZEV_TRY_ASSIGN(ChannelName name, parse_channel_name_arg(channel));
  if (!rights) return err(std::string("--channel needs --channel-rights (publish and/or subscribe)"));
  ZEV_TRY_ASSIGN(const uint8_t requested, parse_channel_rights(*rights));
  const AcceptedChannelGrant* grant = grant_named(m, channel);
  if (!grant) {
    return err("this node has no grant for channel " + std::string(channel) +
               "; start it with --channel-grant (from `channel issue-grant`)");
  }
  // Other bits of the grant are masked away, so they neither widen the offer nor show up in the
  // message. With publish alone held, a request for publish and subscribe leaves the subscribe bit
  // in requested & ~held and is refused.
  const uint32_t held = grant->grant.rights & (kChannelPublish | kChannelSubscribe);
  if (requested == 0 || (requested & ~held) != 0) {
    return err(render_channel_rights(requested) + " on " + std::string(channel) +
               " is outside this node's grant (at most " +
               render_channel_rights(static_cast<uint8_t>(held)) + ")");
  }
  const EntityId root = grant->grant.issuer;
  // A publish-only link skips this test. An unset serves_with_root callback counts as not served.
  if ((requested & kChannelSubscribe) != 0 &&
      !(m.serves_with_root && m.serves_with_root(channel, root))) {
    const std::string r = hex_encode(root.span());
    const std::string c(channel);
    return err("a subscribe link needs " + c + " served here trusting root " + r +
               "; run `zev-edev channel serve " + c + " --token-root " + r + "` first");
  }
  return ChannelOffer{std::move(name), root, requested};
}

void text_or_null(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_json_string(out, *text);
  } else {
    out += "null";
  }
}

std::string channel_reply_json(const ChannelOffer& c, std::optional<uint64_t> grant_expiry) {
  std::string summary = channel_summary_json(c.name, c.token_root, c.rights);
  summary.pop_back();  // the members below sort between "channel" and "rights"
  // The insertion point is found by text, so channel_summary_json must write a rights member that
  // follows another one; otherwise find yields npos and insert throws std::out_of_range.
  const size_t rights_at = summary.find(",\"rights\":");
  std::string extra = ",\"credential_expires_at\":";
  extra += grant_expiry ? std::to_string(*grant_expiry) : "null";
  extra += ",\"delegation\":\"none: the device's credential cannot delegate further\"";
  extra += ",\"publisher\":";
  append_json_string(extra, (c.rights & kChannelSubscribe) != 0
                                ? "this node (the issuer)"
                                : "none: publish is local to the device");
  summary.insert(rights_at, extra);
  summary += '}';
  return summary;
}

// Shorter than the subnet part of relation_record_json, which also keeps the authority and the
// topology epoch.
std::string subnet_reply_json(const SubnetOffer& s) {
  std::string out = "{\"rights\":";
  append_json_string(out, render_route_flags(s.rights));
  out += ",\"scope\":";
  append_json_string(out, s.scope.to_string());
  out += '}';
  return out;
}

// Takes the relations and offers from the minted record, not from the request. The text is parsed
// again before it is stored.
std::string relation_record_json(const InviteRecord& r, bool standalone) {
  std::string out = "{\"channel\":";
  out += r.channel_offer ? channel_summary_json(r.channel_offer->name, r.channel_offer->token_root,
                                                r.channel_offer->rights)
                         : "null";
  out += ",\"org\":";
  text_or_null(out, r.org_offer ? std::optional(hex_encode(r.org_offer->span())) : std::nullopt);
  out += ",\"relations\":[";
  for (size_t i = 0; i < r.relations.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, relation_title(r.relations[i]));
  }
  out += "],\"standalone\":";
  out += standalone ? "true" : "false";
  out += ",\"subnet\":";
  if (r.subnet_offer) {
    const SubnetOffer& s = *r.subnet_offer;
    out += "{\"authority\":";
    append_json_string(out, hex_encode(s.authority.span()));
    out += ",\"rights\":";
    append_json_string(out, render_route_flags(s.rights));
    out += ",\"scope\":";
    append_json_string(out, s.scope.to_string());
    out += ",\"topology_epoch\":" + std::to_string(s.topology_epoch) + '}';
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

}  // namespace

// Authority and epoch must be equal, the scope must lie within the grant's, and no rights bit may
// go beyond max_rights: 0b11 against 0b01 leaves 0b10 and fails.
bool subnet_offer_within_grant(const SubnetIssuerGrant& grant, const SubnetOffer& offer) {
  return offer.authority == grant.authority && offer.topology_epoch == grant.topology_epoch &&
         grant.scope.contains(offer.scope) && (offer.rights & ~grant.max_rights) == 0;
}

Result<std::string, std::string> node_invite_create(InviteService& service,
                                                    const InviteMinter& minter,
                                                    const JsonValue& request) {
  if (!minter.issuer) return err(std::string("this node does not mint invites"));
  // Read once, so issued_at, expires_at and the ledger call share the same time.
  const uint64_t now = service.now_unix();
  uint64_t ttl = kDefaultInviteTtl;
  if (const JsonValue* v = member(request, "ttl_secs"); v && v->kind == JsonValue::Kind::Unsigned) {
    ttl = v->unsigned_value;
  }
  const bool approval = true_member(request, "require_approval");

  std::optional<EntityId> subject;
  if (auto text = text_member(request, "subject")) {
    auto parsed = parse_subject_id(*text);
    if (!parsed) return err(std::string("subject must be a full 64-hex entity id"));
    subject = *parsed;
  }

  std::optional<std::string> endpoint;
  if (auto addr = text_member(request, "addr")) {
    auto checked = parse_host_port(*addr);
    if (!checked) {
      return err("--addr: " +
                 InviteError::endpoint(message(checked.error())).message());
    }
    endpoint = std::string(*addr);
  } else {
    endpoint = minter.default_endpoint;
  }
  // One way to reach the node is enough: an endpoint, given or known by default, or a relay.
  if (!endpoint && !minter.relay) {
    return err(std::string(
        "no direct address is known for this node (no --public-addr, no router mapping, "
        "wildcard bind) and no relay is set; pass --addr <host:port> reachable by the joiner, "
        "or run `up --enroll --relay <host:port>`"));
  }
  // Applies to the default endpoint too, and even when a relay is set. Without a resolver an
  // endpoint is refused.
  if (endpoint && !(minter.resolve && minter.resolve(*endpoint))) {
    return err("address " + *endpoint + " does not resolve");
  }

  const bool standalone = true_member(request, "standalone");
  std::optional<EntityId> org;
  if (auto text = text_member(request, "org")) {
    auto parsed = parse_invite_org_id(*text);
    if (!parsed) return err(std::string("an org id is 64 hex characters"));
    org = *parsed;
  }
  const std::optional<std::string_view> subnet_text = text_member(request, "subnet");
  const std::optional<std::string_view> channel_text = text_member(request, "channel");
  // Counts the relations besides Zori. With standalone, exactly one is required: org plus channel
  // counts 2 and is refused here, 0 is refused in the branch below. Without standalone they may be
  // combined.
  const int count = (org ? 1 : 0) + (subnet_text ? 1 : 0) + (channel_text ? 1 : 0);
  if (standalone && count >= 2) {
    return err(std::string("a standalone link carries one relation: a subnet, an org or a channel"));
  }

  // Filled in the order Zori, Subnet, Org, Channel. A standalone link leaves Zori out, so one for
  // an org starts empty and ends as just Org.
  RelationSet relations;
  std::optional<SubnetOffer> subnet_offer;
  if (!subnet_text) {
    if (!standalone) {
      relations = {InviteRelation::Zori};
    } else if (!org && !channel_text) {
      return err(std::string("a standalone link needs a subnet, an org or a channel"));
    }
  } else {
    if (!minter.subnet) {
      return err(std::string(
          "this node has no subnet issuer; start it with --subnet-issuer-grant and "
          "--subnet-issuer-key"));
    }
    auto scope = parse_subnet_path(*subnet_text);
    if (!scope) return err(scope.error().message);
    auto flags = parse_route_flags(text_member(request, "subnet_rights").value_or("attach"));
    if (!flags) return err(flags.error());
    const SubnetIssuerGrant& grant = minter.subnet->grant;
    // Authority and epoch are copied from the grant, so in the check that follows only the scope
    // and the rights can fail.
    SubnetOffer offer{grant.authority, *scope, grant.topology_epoch, *flags};
    if (!subnet_offer_within_grant(grant, offer)) {
      return err("subnet " + scope->to_string() + " with " + render_route_flags(*flags) +
                 " is outside this node's issuer grant (" + grant.scope.to_string() +
                 " with at most " + render_route_flags(grant.max_rights) + ")");
    }
    subnet_offer = offer;
    relations = standalone ? RelationSet{InviteRelation::Subnet}
                           : RelationSet{InviteRelation::Zori, InviteRelation::Subnet};
  }
  if (org) relations.push_back(InviteRelation::Org);

  for (std::string_view key : {"channel_ttl", "channel_depth", "channel_publisher"}) {
    const JsonValue* v = member(request, key);
    // An explicit null passes like an absent key; another value is refused instead of being
    // silently ignored.
    if (v && v->kind != JsonValue::Kind::Null) {
      return err(std::string(key) +
                 " is not supported: a channel credential lives exactly as long as this node's "
                 "grant, cannot delegate, and names this node as publisher");
    }
  }
  std::optional<uint64_t> grant_expiry;
  std::optional<ChannelOffer> channel_offer;
  if (channel_text) {
    // A missing grant is no error yet: check_channel_relation refuses it just below, so an offer
    // that gets through has an expiry to report.
    if (const AcceptedChannelGrant* g = grant_named(minter, *channel_text)) {
      grant_expiry = g->grant.expires;
    }
    ZEV_TRY_ASSIGN(ChannelOffer offer, check_channel_relation(minter, *channel_text,
                                                              text_member(request, "channel_rights")));
    channel_offer = std::move(offer);
    relations.push_back(InviteRelation::Channel);
  }

  if (ttl == 0) return err(std::string("invitation TTL must be a positive whole number of seconds"));
  // Written as a subtraction because now + ttl could wrap. With now at 100, a ttl of max - 100
  // still fits and max - 99 is refused.
  if (ttl > std::numeric_limits<uint64_t>::max() - now) {
    return err(std::string("invitation expiry timestamp overflow"));
  }
  const uint64_t expires = now + ttl;

  InviteTerms terms;
  terms.trust_domain = minter.trust_domain;
  terms.trust_domain_id = minter.trust_domain_id;
  terms.direct_endpoint = endpoint;
  terms.relay = minter.relay;
  terms.subnet_offer = subnet_offer;
  terms.org_offer = org;
  terms.channel_offer = channel_offer;
  terms.responder_key = minter.responder_key;
  terms.issued_at = now;
  terms.expires_at = expires;
  // Groups as (approval || org): an org invite needs approval even when the request did not ask
  // for it.
  terms.approval = approval || org ? ApprovalMode::RequireApproval : ApprovalMode::Preauthorized;
  terms.intended_subject = subject;
  terms.relations = relations;
  auto minted = InviteRecord::mint(terms, *minter.issuer);
  if (!minted) return err(minted.error().message());
  const InviteRecord& invite = *minted;

  OfferId offer_id{};
  {
    // Guards the ledger for this one call; the lock is released before the record files are
    // written.
    std::lock_guard lock(service.ledger_mu);
    auto recorded = service.ledger.record_offer(invite.offer_terms(), now);
    if (!recorded) return err(recorded.error().message());
    offer_id = *recorded;
  }
  // Both record files are stored under the id the ledger returned, so they can only follow
  // record_offer.
  if (org) {
    if (auto written = write_org_offer_record(service.offers_dir, offer_id, *org, *service.ops);
        !written) {
      return err("org offer record: " + errno_text(written.error().code));
    }
  }
  // write_ledger_json is given a parsed value, so the built text goes through the strict reader,
  // and a parse failure ends the call before the file is written.
  auto record = read_strict_json(relation_record_json(invite, standalone));
  if (!record) return err("offer relation record: " + record.error().message());
  if (auto written = write_ledger_json(service.relations_dir, offer_id, *record, *service.ops);
      !written) {
    return err("offer relation record: " + errno_text(written.error().code));
  }

  // Members are appended by hand in alphabetical order; a new one belongs at its sorted place.
  std::string out = "{\"approval\":";
  append_json_string(out, to_string(invite.approval));
  out += ",\"bearer\":";
  // An invite without an intended subject is reported as a bearer invite.
  out += subject ? "false" : "true";
  out += ",\"channel\":";
  out += channel_offer ? channel_reply_json(*channel_offer, grant_expiry) : "null";
  out += ",\"endpoint\":";
  text_or_null(out, endpoint);
  out += ",\"expires_at\":" + std::to_string(expires);
  out += ",\"issuer_fingerprint\":";
  append_json_string(out, root_fingerprint(minter.issuer->entity_id()));
  out += ",\"offer_id\":";
  append_json_string(out, offer_id_text(offer_id));
  out += ",\"org\":";
  text_or_null(out, org ? std::optional(hex_encode(org->span())) : std::nullopt);
  out += ",\"relay\":";
  text_or_null(out, minter.relay ? std::optional(minter.relay->endpoint) : std::nullopt);
  out += ",\"standalone\":";
  out += standalone ? "true" : "false";
  out += ",\"subnet\":";
  out += subnet_offer ? subnet_reply_json(*subnet_offer) : "null";
  out += ",\"token\":";
  append_json_string(out, InviteToken::encode(invite).text());
  out += '}';
  return out;
}

}  // namespace zev
