/*
 * Exercises node_invite_create in process, against a real ledger in a temporary directory and a
 * clock that stands still. A request goes in as JSON text; what comes out is compared in up to
 * four places: the reply, the decoded token, the relation record on disk and the ledger's offer
 * count. Refusals are matched by their text and must leave no trace in the ledger or its
 * directories. The last test needs none of that setup and checks by itself the rule that decides
 * whether a subnet offer fits the issuer's grant.
 */
#include "cli/node_invite_create.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "core/enrollment/invite_args.h"
#include "core/enrollment/invite_token.h"
#include "platform/hex.h"
#include "support/temp_dir.h"

namespace zev {
namespace node_invite_create_test {

// The fixture's clock, the grant and the channel token are all based on this second, so expected
// expiry times are exact sums and not ranges.
constexpr uint64_t kNow = 1'700'000'000;

ByteArray<32> filled(uint8_t v) {
  ByteArray<32> a;
  a.fill(v);
  return a;
}

// An enrolling node's ledger and minter: a subnet issuer for 3.9 with
// attach and route, a channel grant on "chat" (publish and subscribe), a
// resolver that knows only "node.lan:7000" and literal addresses.
struct Minting {
  // Members are destroyed in reverse order, so the service goes away before the clock and the
  // directory it was built on. Keep `tmp` and `clock` declared ahead of it.
  testing::TempDir tmp;
  ManualClock clock{Instant{}, WallTime{std::chrono::seconds(kNow)}};
  EntityKeypair issuer = EntityKeypair::from_secret(filled(0x11));
  EntityKeypair authority = EntityKeypair::from_secret(filled(0x12));
  EntityKeypair channel_root = EntityKeypair::from_secret(filled(0x13));
  std::unique_ptr<InviteService> service;
  InviteMinter minter;
  std::set<std::string> served;  // channels served trusting the grant's root

  Minting() {
    auto ledger = EnrollmentLedger::create(tmp / "ledger", issuer.entity_id(), {});
    EXPECT_TRUE(ledger.ok());
    service = std::make_unique<InviteService>(std::move(ledger).value(),
                                              org_dir_for(tmp / "ledger"), clock);
    minter.issuer = std::make_shared<const EntityKeypair>(issuer.clone());
    minter.trust_domain = "home.lab";
    minter.trust_domain_id[0] = 7;
    minter.responder_key = filled(0x44);
    minter.default_endpoint = "node.lan:7000";
    // The authority signs for the issuer, two different keys, so a record naming the wrong one is
    // noticed. The 4 is the topology epoch that the relation records are checked for later.
    auto grant = SubnetIssuerGrant::issue(authority, authority.entity_id(),
                                          *SubnetId::parse("3.9"), 4, issuer.entity_id(),
                                          kRouteAttach | kRouteRoute, 1, kNow - 10, 86400);
    EXPECT_TRUE(grant.ok());
    minter.subnet = std::make_shared<const SubnetNodeIssuer>(
        SubnetNodeIssuer{issuer.clone(), *grant, 3600, 1});
    ChannelName chat = ChannelName::create("chat").value();
    // The channel token runs 7200 seconds from kNow, much less than the default invite of 86400,
    // so the tests can tell the two expiry times apart.
    auto link = PermissionToken::issue(channel_root, issuer.entity_id(), channel_hash(chat),
                                       kChannelPublish | kChannelSubscribe, 1, 0, 7200, kNow);
    EXPECT_TRUE(link.ok());
    minter.channel_grants.push_back(AcceptedChannelGrant{chat, *link});
    // The lambda keeps `this`, so a Minting must stay where it was built. It looks at `served` on
    // each call, which lets a test add a channel after construction.
    minter.serves_with_root = [this](std::string_view channel, const EntityId& root) {
      return root == channel_root.entity_id() && served.count(std::string(channel)) != 0;
    };
    // No name lookup leaves the process: "gone.lan:5" is neither the known name nor a literal
    // address, so it fails the same way on any machine.
    minter.resolve = [](std::string_view text) -> std::optional<SocketAddr> {
      if (text == "node.lan:7000") return SocketAddr::v4({10, 0, 0, 2}, 7000);
      return SocketAddr::parse(text);
    };
  }

  // Requests are raw text so that a case can hold numbers such as 1.5 or 18446744073709551615
  // exactly as a client would send them.
  Result<std::string, std::string> create(const std::string& request) {
    auto parsed = read_strict_json(request);
    EXPECT_TRUE(parsed.ok()) << request;
    return node_invite_create(*service, minter, *parsed);
  }
  // The lock is held while the offers are read, as the ledger is guarded by the service's mutex.
  size_t offers() {
    std::lock_guard lock(service->ledger_mu);
    return service->ledger.offer_views().value().size();
  }
};

using nlohmann::json;

// Every refusal comes before the ledger: no offer, no side record.
TEST(NodeInviteCreate, RefusalsLeaveLedgerAndFilesUntouched) {
  // A well-formed org id, so that the standalone case with two relations fails for their number
  // and not for the id.
  const std::string org = std::string(64, 'a');
  // The overflow row uses the largest 64-bit value: added to 1,700,000,000 it would wrap round to
  // 1,699,999,999, an expiry before now. The "global outside" row names no rights, and its error
  // shows that attach is assumed.
  struct Case {
    const char* name;
    std::string request;
    std::string error;
  } cases[] = {
      {"ttl 0", R"({"ttl_secs":0})", "invitation TTL must be a positive whole number of seconds"},
      {"ttl overflow", R"({"ttl_secs":18446744073709551615})",
       "invitation expiry timestamp overflow"},
      {"short subject", R"({"subject":"0xabc"})", "subject must be a full 64-hex entity id"},
      {"addr without port", R"({"addr":"node.lan"})",
       "--addr: invalid redemption endpoint: port required"},
      {"addr port 0", R"({"addr":"node.lan:0"})", "--addr: invalid redemption endpoint: invalid port"},
      {"addr unresolved", R"({"addr":"gone.lan:5"})", "address gone.lan:5 does not resolve"},
      {"bad org", R"({"org":"xyz"})", "an org id is 64 hex characters"},
      {"standalone two", R"({"standalone":true,"org":")" + org + R"(","channel":"chat"})",
       "a standalone link carries one relation: a subnet, an org or a channel"},
      {"standalone none", R"({"standalone":true})",
       "a standalone link needs a subnet, an org or a channel"},
      {"global outside", R"({"subnet":"global"})",
       "subnet global with attach is outside this node's issuer grant (3.9 with at most "
       "attach,route)"},
      {"rights outside", R"({"subnet":"3.9.1","subnet_rights":"export"})",
       "subnet 3.9.1 with export is outside this node's issuer grant (3.9 with at most "
       "attach,route)"},
      {"bad path", R"({"subnet":"3.x"})",
       "subnet path `3.x`: `x` is not a level in 0..=255; expected a dotted path like `3.9` or "
       "`global`"},
      {"channel depth", R"({"channel_depth":2})",
       "channel_depth is not supported: a channel credential lives exactly as long as this "
       "node's grant, cannot delegate, and names this node as publisher"},
      {"channel without rights", R"({"channel":"chat"})",
       "--channel needs --channel-rights (publish and/or subscribe)"},
      {"bad rights", R"({"channel":"chat","channel_rights":"read"})",
       "channel rights are `publish` and/or `subscribe`, not `read`"},
      {"no grant", R"({"channel":"news","channel_rights":"publish"})",
       "this node has no grant for channel news; start it with --channel-grant (from `channel "
       "issue-grant`)"},
      {"subscribe unserved", R"({"channel":"chat","channel_rights":"subscribe"})", ""},
  };
  Minting m;
  const std::string root = hex_encode(m.channel_root.entity_id().span());
  // The root's hex is known only once the fixture exists, so the last row's error is filled in
  // here. That row must stay last: a case added after it would have its own error overwritten.
  cases[std::size(cases) - 1].error = "a subscribe link needs chat served here trusting root " +
                                      root + "; run `zev-edev channel serve chat --token-root " +
                                      root + "` first";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = m.create(c.request);
    ASSERT_FALSE(r.ok()) << *r;
    EXPECT_EQ(r.error(), c.error);
  }
  // Checked once after all the rows, since the fixture is shared and an offer left by any of them
  // would still be counted.
  EXPECT_EQ(m.offers(), 0u);
  EXPECT_FALSE(std::filesystem::exists(m.service->relations_dir));
  EXPECT_FALSE(std::filesystem::exists(m.service->offers_dir));

  // What the node lacks.
  m.minter.subnet = nullptr;
  // Scope 3.9 would have fitted the grant just removed, so the missing issuer is the one reason
  // left to refuse.
  auto no_issuer = m.create(R"({"subnet":"3.9"})");
  ASSERT_FALSE(no_issuer.ok());
  EXPECT_EQ(no_issuer.error(),
            "this node has no subnet issuer; start it with --subnet-issuer-grant and "
            "--subnet-issuer-key");
  // The fixture sets no relay, so without the default endpoint an invite has nowhere to point to.
  m.minter.default_endpoint.reset();
  auto nowhere = m.create("{}");
  ASSERT_FALSE(nowhere.ok());
  EXPECT_EQ(nowhere.error().rfind("no direct address is known for this node", 0), 0u);
  EXPECT_EQ(m.offers(), 0u);
}

// What each accepted request mints: the token's own record, the reply and
// the relation record agree, and the ledger holds one offer per invite.
TEST(NodeInviteCreate, MintsRecordsAndReplies) {
  Minting m;
  // This is what lets the subscribe row pass; the same kind of request is refused in the test
  // above, where nothing is served.
  m.served.insert("chat");
  const EntityId device(filled(0x5d));
  const std::string device_hex = hex_encode(device.span());
  const std::string org_hex = std::string(64, 'c');
  // A ttl of -5 or 1.5 falls back to 86400, unlike 0, which is refused. The text "yes" does not
  // count as asking for approval, while true does, and an org invite requires approval unasked.
  // Standalone rows lack the Zori relation.
  struct Case {
    const char* name;
    std::string request;
    RelationSet relations;
    uint64_t ttl;
    const char* approval;
    bool bearer;
  } cases[] = {
      {"empty", "{}", {InviteRelation::Zori}, 86400, "preauthorized", true},
      {"negative ttl, approval as text", R"({"ttl_secs":-5,"require_approval":"yes"})",
       {InviteRelation::Zori}, 86400, "preauthorized", true},
      {"fractional ttl", R"({"ttl_secs":1.5,"require_approval":true})", {InviteRelation::Zori},
       86400, "require_approval", true},
      {"subject", R"({"ttl_secs":60,"subject":"0x)" + device_hex + R"("})",
       {InviteRelation::Zori}, 60, "preauthorized", false},
      {"org", R"({"org":")" + org_hex + R"("})", {InviteRelation::Zori, InviteRelation::Org},
       86400, "require_approval", true},
      {"subnet", R"({"subnet":"3.9.4","subnet_rights":"attach,route"})",
       {InviteRelation::Zori, InviteRelation::Subnet}, 86400, "preauthorized", true},
      {"standalone subnet", R"({"standalone":true,"subnet":"3.9"})", {InviteRelation::Subnet},
       86400, "preauthorized", true},
      {"publish", R"({"channel":"chat","channel_rights":"publish","channel_depth":null})",
       {InviteRelation::Zori, InviteRelation::Channel}, 86400, "preauthorized", true},
      {"standalone subscribe", R"({"standalone":true,"channel":"chat","channel_rights":"subscribe"})",
       {InviteRelation::Channel}, 86400, "preauthorized", true},
  };
  // The rows share one ledger, so offers add up and the expected count has to grow with each of
  // them.
  size_t made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = m.create(c.request);
    ASSERT_TRUE(r.ok()) << r.error();
    ++made;
    const json reply = json::parse(*r);
    auto record = InviteToken::decode(reply["token"].get<std::string>());
    ASSERT_TRUE(record.ok()) << record.error().message();
    EXPECT_EQ(record->relations, c.relations);
    EXPECT_EQ(record->issued_at, kNow);
    // For the subject row this is 1,700,000,000 + 60 = 1,700,000,060; the rows without a usable
    // ttl give 1,700,086,400.
    EXPECT_EQ(record->expires_at, kNow + c.ttl);
    EXPECT_EQ(reply["expires_at"], kNow + c.ttl);
    EXPECT_EQ(reply["approval"], c.approval);
    EXPECT_EQ(to_string(record->approval), c.approval);
    EXPECT_EQ(reply["bearer"], c.bearer);
    // An invite is a bearer one exactly when its token names no subject, so the two sides must be
    // opposites.
    EXPECT_EQ(record->intended_subject.has_value(), !c.bearer);
    EXPECT_EQ(reply["endpoint"], "node.lan:7000");
    EXPECT_EQ(record->direct_endpoint, "node.lan:7000");
    EXPECT_EQ(record->responder_key, filled(0x44));
    EXPECT_EQ(record->issuer, m.issuer.entity_id());
    EXPECT_EQ(reply["issuer_fingerprint"], root_fingerprint(m.issuer.entity_id()));
    EXPECT_EQ(m.offers(), made);

    auto offer = parse_offer_id(reply["offer_id"].get<std::string>());
    ASSERT_TRUE(offer.ok());
    auto relation = read_ledger_json(m.service->relations_dir, *offer);
    ASSERT_TRUE(relation.has_value());
    // The record is read as the project's own JSON value, so it is written out and parsed again to
    // be compared with the reply in one type.
    std::string relation_text;
    append_json_value(relation_text, *relation);
    const json rec = json::parse(relation_text);
    json names = json::array();
    // JSON arrays compare element by element, so the record must list the relations in the order
    // RelationSet yields them.
    for (InviteRelation rel : c.relations) names.push_back(relation_title(rel));
    EXPECT_EQ(rec["relations"], names);
    EXPECT_EQ(rec["standalone"], reply["standalone"]);
    // Compares presence on both sides: an org invite must have its offer record on disk, and the
    // others must not.
    EXPECT_EQ(read_org_offer_record(m.service->offers_dir, *offer).has_value(),
              record->org_offer.has_value());
    if (record->subnet_offer) {
      EXPECT_EQ(rec["subnet"]["authority"], hex_encode(m.authority.entity_id().span()));
      EXPECT_EQ(rec["subnet"]["topology_epoch"], 4);
      EXPECT_EQ(reply["subnet"]["scope"], record->subnet_offer->scope.to_string());
    } else {
      // Both objects are const, and looking up an absent key in a const nlohmann::json is
      // undefined. The key therefore has to be there with a null value, not left out.
      EXPECT_TRUE(rec["subnet"].is_null());
      EXPECT_TRUE(reply["subnet"].is_null());
    }
    if (record->channel_offer) {
      // The credential ends with the node's own channel token at kNow + 7200, although the invite
      // itself can be redeemed until kNow + 86400.
      EXPECT_EQ(reply["channel"]["credential_expires_at"], kNow + 7200);
      EXPECT_EQ(reply["channel"]["root"], hex_encode(m.channel_root.entity_id().span()));
      EXPECT_EQ(reply["channel"]["publisher"],
                record->channel_offer->rights == kChannelPublish
                    ? "none: publish is local to the device"
                    : "this node (the issuer)");
      EXPECT_EQ(rec["channel"]["rights"], reply["channel"]["rights"]);
    } else {
      EXPECT_TRUE(reply["channel"].is_null());
    }
  }

  // A relay and no direct endpoint: the invite names only the relay.
  m.minter.default_endpoint.reset();
  // The relay is set only after the table has run, because the rows above expect the direct
  // endpoint in the reply.
  m.minter.relay = InviteRelay{"relay.lan:9000", {}};
  auto relayed = m.create("{}");
  ASSERT_TRUE(relayed.ok()) << relayed.error();
  const json reply = json::parse(*relayed);
  EXPECT_TRUE(reply["endpoint"].is_null());
  EXPECT_EQ(reply["relay"], "relay.lan:9000");
}

// The scope rule's examples, and the authority, epoch and flags.
TEST(NodeInviteCreate, SubnetOfferWithinGrant) {
  auto id = [](const char* t) { return *SubnetId::parse(t); };
  // The grant is filled in by hand and never signed, since the rule compares fields only.
  SubnetIssuerGrant grant;
  grant.authority = EntityId(filled(1));
  grant.topology_epoch = 4;
  grant.max_rights = kRouteAttach | kRouteRoute;
  // A scope covers itself and the paths below it: 3.9 takes in 3.9.4 but not its parent 3, its
  // neighbour 4.9 or global, while global takes in 7.1.2. Rights must be a subset, so export fails
  // even on an equal scope.
  struct Case {
    const char* grant_scope;
    const char* scope;
    uint8_t rights;
    bool within;
  } cases[] = {
      {"3", "3.9", kRouteAttach, true},       {"3.9", "3", kRouteAttach, false},
      {"3.9", "3.9.4", kRouteAttach, true},   {"3.9", "4.9", kRouteAttach, false},
      {"3.9", "global", kRouteAttach, false}, {"global", "7.1.2", kRouteRoute, true},
      {"3.9", "3.9", kRouteExport, false},    {"3.9", "3.9", kRouteAttach | kRouteRoute, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.grant_scope) + " / " + c.scope);
    grant.scope = id(c.grant_scope);
    // Authority and epoch match the grant in every row, so only scope and rights can decide the
    // result.
    EXPECT_EQ(subnet_offer_within_grant(grant, SubnetOffer{grant.authority, id(c.scope), 4, c.rights}),
              c.within);
  }
  grant.scope = id("3");
  // With equal scopes, this offer differs from the grant in its authority, and the next one in its
  // epoch, 5 against 4. Either is enough to refuse.
  EXPECT_FALSE(subnet_offer_within_grant(grant, SubnetOffer{EntityId(filled(2)), id("3"), 4, 1}));
  EXPECT_FALSE(subnet_offer_within_grant(grant, SubnetOffer{grant.authority, id("3"), 5, 1}));
}

}  // namespace node_invite_create_test
}  // namespace zev
