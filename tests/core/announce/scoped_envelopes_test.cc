/*
 * Seals scoped announcements and opens them again with the audience key to see who can read them,
 * what they name and when they expire. One path seals a node's services for its owner's audience;
 * the other seals one envelope for each usable grant, under that grant's own secret. Provider
 * supplies keys, certificate and grants that belong together, and open() undoes the sealing. In
 * both paths the expiry is the earliest of the limits that apply, and nothing is sealed when no
 * time is left.
 */
#include "core/announce/scoped_envelopes.h"

#include <gtest/gtest.h>

#include "core/capabilities/capability_set.h"
#include "core/org/org_capability_grant.h"
#include "core/org/scoped_announcement.h"
#include "owner_cert_support.h"
#include "platform/log_capture.h"

namespace zev {
namespace {

constexpr uint64_t kNow = 1'700'000'000;

// The members are initialised in the order they are declared, and that order matters: the
// certificate needs both keypairs, the config needs the certificate, and the audience needs the
// organisation.
struct Provider {
  OrgKeypair org = OrgKeypair::generate();
  EntityKeypair node = EntityKeypair::generate();
  OrgMembershipCert cert =
      owner_cert_test::cert_for(org, node.entity_id(), kNow - 10, kNow + 3600, 2);
  NodeAuthorityConfig owner{1, org.org_id(), cert, 0};
  OwnerAudienceCredential audience = OwnerAudienceCredential::generate(org.org_id());

  // A discover grant of `issuer` on "zrpc:<service>" for another org.
  ConsumerGrant grant(const OrgKeypair& issuer, std::string_view service, const GrantTarget& target,
                      uint64_t not_before = kNow - 100, uint64_t ttl = 86400) {
    auto g = OrgCapabilityGrant::issue_at(issuer, OrgKeypair::generate().org_id(),
                                          org_capability_digest("zrpc:" + std::string(service)),
                                          kGrantDiscover, target, ttl, not_before);
    EXPECT_TRUE(g.ok());
    return ConsumerGrant{g->grant, std::move(*g->secret), 0};
  }
  void add(ConsumerGrantMap& m, ConsumerGrant g) {
    // The id is copied out first because the right side of an assignment is evaluated before the
    // left, so `g` would already be moved from when the key was read.
    const auto id = g.grant.grant_id;
    m[id] = std::make_shared<const ConsumerGrant>(std::move(g));
  }
};

// The announcement an envelope holds, with its descriptor's tags.
struct Opened {
  ScopedAnnouncement announcement;
  std::vector<std::string> tags;
};

// Puts two bytes before the envelope, as decode_scoped_event expects an event and not a bare
// envelope. The outer signature is checked before the content is decrypted, and a key of another
// audience would show as a failed open.
Opened open(const Bytes& envelope, std::span<const uint8_t, 32> key) {
  Bytes event{1, 0};
  event.insert(event.end(), envelope.begin(), envelope.end());
  auto decoded = decode_scoped_event(event);
  EXPECT_TRUE(decoded);
  EXPECT_TRUE(verify_outer_signature(decoded->announcement));
  auto plain = decoded->announcement.open(key);
  EXPECT_TRUE(plain.ok());
  Opened out{decoded->announcement, {}};
  auto set = CapabilitySet::decode_bounded(*plain);
  EXPECT_TRUE(set);
  for (const auto& t : set->tags) out.tags.push_back(t.to_string());
  return out;
}

TEST(ScopedEnvelopes, OwnerScopedServicesGoToTheOwnerAudience) {
  Provider s;
  auto envelopes = seal_owner_scoped_announcement(s.node, s.owner, s.audience, s.cert, {"echo"},
                                                  42, kNow, 300);
  ASSERT_EQ(envelopes.size(), 1u);
  const Opened o = open(envelopes[0], s.audience.audience_key.span());
  EXPECT_EQ(o.tags, std::vector<std::string>{"zrpc:echo"});
  EXPECT_TRUE(o.announcement.owner_audience());
  EXPECT_EQ(o.announcement.audience_handle, s.audience.audience_handle);
  EXPECT_EQ(o.announcement.announcement_version, 42u);
  EXPECT_EQ(o.announcement.expires_at, kNow + 300);
  EXPECT_EQ(o.announcement.provider_cert, s.cert);
  // UINT64_MAX - 5 + 300 would wrap to 294, long past, and the envelope would be dropped. The
  // certificate runs to UINT64_MAX so that it does not cap the expiry first.
  const OrgMembershipCert endless =
      owner_cert_test::cert_for(s.org, s.node.entity_id(), kNow - 10, UINT64_MAX, 2);
  EXPECT_EQ(seal_owner_scoped_announcement(s.node, s.owner, s.audience, endless, {"a"}, 1,
                                           UINT64_MAX - 5, 300)
                .size(),
            1u);  // the expiry saturates

  // A keypair that cannot sign seals nothing and says so.
  LogCapture log;
  // from_public gives a keypair with only the public half.
  EXPECT_TRUE(seal_owner_scoped_announcement(EntityKeypair::from_public(s.node.entity_id()), s.owner,
                                             s.audience, s.cert, {"echo"}, 1, kNow, 300)
                  .empty());
  EXPECT_EQ(log.count("owner-scoped announcement seal failed; envelope dropped this round"), 1u);
}

// The owner-scoped envelope must not outlive the certificate it carries:
// an audience member would keep the provider listed after its membership
// ended.
TEST(ScopedEnvelopes, OwnerScopedExpiryIsCappedByTheCertificate) {
  Provider s;
  struct Case {
    const char* name;
    uint64_t cert_until;
    std::optional<uint64_t> expires_at;
  };
  // The expected value is the smaller of kNow + 300 and the certificate's end. When that is kNow
  // itself, the envelope would have no life left, so none is made.
  const Case cases[] = {
      {"ttl first", kNow + 3600, kNow + 300},
      {"certificate ends with the ttl", kNow + 300, kNow + 300},
      {"certificate ends first", kNow + 50, kNow + 50},
      {"certificate ends now", kNow, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Passed beside s.owner, whose own copy still runs to kNow + 3600, so the cap has to come from
    // this argument.
    const OrgMembershipCert cert =
        owner_cert_test::cert_for(s.org, s.node.entity_id(), kNow - 10, c.cert_until, 2);
    auto envelopes =
        seal_owner_scoped_announcement(s.node, s.owner, s.audience, cert, {"echo"}, 1, kNow, 300);
    // ASSERT, because the code below indexes the first envelope.
    ASSERT_EQ(envelopes.size(), c.expires_at ? 1u : 0u);
    if (!c.expires_at) continue;
    const Opened o = open(envelopes[0], s.audience.audience_key.span());
    EXPECT_EQ(o.announcement.expires_at, *c.expires_at);
    EXPECT_EQ(o.announcement.provider_cert, cert);
  }
}

TEST(ScopedEnvelopes, OneEnvelopePerGrantThatTargetsThisNodeAndNamesAService) {
  Provider s;
  const OrgKeypair foreign = OrgKeypair::generate();
  ConsumerGrantMap grants;
  // Of the five grants only the first two count: one names this node, the other any node of its
  // organisation. The rest fail on a service that is not offered, a foreign issuer and another
  // node. The service "sum" has no grant and so gets no envelope.
  s.add(grants, s.grant(s.org, "echo", GrantTarget::node(s.node.entity_id())));
  s.add(grants, s.grant(s.org, "echo", GrantTarget::any_owned_by(s.org.org_id())));
  s.add(grants, s.grant(s.org, "other", GrantTarget::node(s.node.entity_id())));
  s.add(grants, s.grant(foreign, "echo", GrantTarget::any_owned_by(foreign.org_id())));
  s.add(grants, s.grant(s.org, "echo", GrantTarget::node(EntityKeypair::generate().entity_id())));
  auto envelopes = seal_granted_audience_announcements(s.node, s.owner, s.cert, grants,
                                                       {"echo", "sum"}, 7, kNow, 300);
  ASSERT_EQ(envelopes.size(), 2u);
  // In grant order, each under its own grant's audience.
  std::vector<ByteArray<32>> sealed_for;
  // Works out the expected grants afresh by walking the map, since its order follows the grant ids
  // and not the order of insertion. The first test drops the foreign issuer and the service
  // "other", the second the grant for another node.
  for (const auto& [id, g] : grants) {
    if (g->grant.issuer_org != s.org.org_id() || g->grant.capability != org_capability_digest("zrpc:echo")) continue;
    if (g->grant.target.kind == GrantTarget::Kind::Node && g->grant.target.id != s.node.entity_id().bytes) continue;
    sealed_for.push_back(id);
  }
  ASSERT_EQ(sealed_for.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const auto& g = grants.at(sealed_for[i]);
    // Opening envelope i with the secret of grant i proves the pairing, since the two grants have
    // different secrets.
    const Opened o = open(envelopes[i], g->secret.audience_key.span());
    EXPECT_EQ(o.announcement.grant_id, sealed_for[i]);
    EXPECT_EQ(o.announcement.audience_handle, g->secret.audience_handle);
    // The node also offers "sum", but this audience may learn only of the granted service.
    EXPECT_EQ(o.tags, std::vector<std::string>{"zrpc:echo"});
    EXPECT_EQ(o.announcement.expires_at, kNow + 300);
  }
}

TEST(ScopedEnvelopes, ExpiryIsTheEarliestOfTtlGrantAndCertificate) {
  Provider s;
  struct Case {
    const char* name;
    uint64_t grant_from;
    uint64_t grant_ttl;
    uint64_t cert_until;
    uint64_t skew;
    std::optional<uint64_t> expires_at;
  };
  // The skew decides whether a grant counts as valid now, but does not extend the expiry. The
  // grant from kNow - 1000 for 800 s ended at kNow - 200: a skew of 300 still admits it, yet its
  // expiry has passed and nothing is sealed. A start at kNow + 10 is admitted by a skew of 20.
  const Case cases[] = {
      {"ttl first", kNow - 100, 86400, kNow + 3600, 0, kNow + 300},
      {"grant ends first", kNow - 100, 200, kNow + 3600, 0, kNow + 100},
      {"certificate ends first", kNow - 100, 86400, kNow + 50, 0, kNow + 50},
      {"grant ended 200 s ago, within the skew", kNow - 1000, 800, kNow + 3600, 300, std::nullopt},
      {"grant not yet valid", kNow + 10, 800, kNow + 3600, 0, std::nullopt},
      {"grant starting within the skew", kNow + 10, 800, kNow + 3600, 20, kNow + 300},
      {"skew above 300", kNow - 100, 86400, kNow + 3600, 301, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on a copy, so the skew of one row does not carry over to the next.
    NodeAuthorityConfig owner = s.owner;
    owner.verification_skew_secs = c.skew;
    const OrgMembershipCert cert =
        owner_cert_test::cert_for(s.org, s.node.entity_id(), kNow - 10, c.cert_until, 2);
    ConsumerGrantMap grants;
    s.add(grants, s.grant(s.org, "echo", GrantTarget::node(s.node.entity_id()), c.grant_from,
                          c.grant_ttl));
    auto envelopes =
        seal_granted_audience_announcements(s.node, owner, cert, grants, {"echo"}, 1, kNow, 300);
    ASSERT_EQ(envelopes.size(), c.expires_at ? 1u : 0u);
    if (!c.expires_at) continue;
    // The map holds exactly one grant in each round, so begin() is the one the envelope was sealed
    // for.
    const Opened o = open(envelopes[0], grants.begin()->second->secret.audience_key.span());
    EXPECT_EQ(o.announcement.expires_at, *c.expires_at);
  }
}

}  // namespace
}  // namespace zev
