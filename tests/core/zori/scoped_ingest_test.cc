/*
 * Seals owner and granted announcements, passes them through verification and storage in one
 * node's org state, and reads the outcome from the store, the counters and the captured log. The
 * fixture's install() gives the node its authority and floor store, the offer helpers build
 * announcements that are correct by default so a test can spoil one part, and ingest() submits
 * them. A granted offer needs its grant installed first, or it is dropped before verification. The
 * bool from ingest asks for another try and does not mean success, so a stored offer and a final
 * refusal both give false.
 */
#include "core/zori/scoped_ingest.h"

#include <gtest/gtest.h>

#include "core/capabilities/capability_set.h"
#include "core/org/org_support.h"
#include "platform/log_capture.h"

namespace zev {
namespace {

using testing::kOrgNow;
using E = ScopedVerifyError;

// These are seeds for testing::org_key, not ids; the OrgId is taken from the key that a seed
// yields.
constexpr uint8_t kOwnOrg = 1;
constexpr uint8_t kForeignOrg = 2;

// The same seed gives the same identity again, so tests call keypair(5) or keypair(6) wherever
// they need a provider's entity id instead of keeping the pair.
EntityKeypair keypair(uint8_t seed) {
  ByteArray<32> s;
  s.fill(seed);
  return EntityKeypair::from_secret(s);
}

ByteArray<32> filled(uint8_t v) {
  ByteArray<32> b;
  b.fill(v);
  return b;
}

Bytes descriptor_of(std::initializer_list<std::string_view> tags) {
  CapabilitySet set;
  for (auto t : tags) set.add_tag(t);
  return set.encode_compact();
}

// The window opens at kOrgNow and lasts ttl seconds, so with no skew a time of kOrgNow - 1 is too
// early and kOrgNow + ttl is too late.
OrgMembershipCert cert(uint8_t org_seed, const EntityId& member, uint32_t generation,
                       uint64_t ttl = 3600) {
  auto c = OrgMembershipCert::issue_at(testing::org_key(org_seed), member, generation, ttl, kOrgNow);
  EXPECT_TRUE(c.ok());
  return *c;
}

// The key has to be cloned by hand. The copy goes to the node while the issued grant keeps its own
// secret, which granted_offer() still needs for sealing.
OrgAudienceSecret copy_of(const OrgAudienceSecret& s) {
  return OrgAudienceSecret{s.grant_id, s.audience_handle, s.audience_key.clone()};
}

// A node of org 1 (entity 7) with its owner audience; providers are entity
// 5 of org 1 and entity 6 of org 2.
class ScopedIngestTest : public ::testing::Test {
 protected:
  void SetUp() override { install(0); }

  // Each call generates a new owner credential, and owner_offer() reads handle and key from
  // authority_, so an owner offer must be sealed after the install it is meant for. The own
  // generation of 3 is what a floor of 4 later undercuts.
  void install(uint64_t skew, uint32_t own_generation = 3) {
    authority_ = std::make_shared<const NodeAuthority>(NodeAuthority{
        store_,
        NodeAuthorityConfig{1, own_org_, cert(kOwnOrg, node_.entity_id(), own_generation), skew},
        OwnerAudienceCredential::generate(own_org_)});
    // One hold of epoch.mu covers both setters, so whoever takes that lock never finds the new
    // authority beside the old store.
    std::lock_guard lock(org_->epoch.mu);
    org_->set_installed_authority(authority_);
    org_->set_installed_store(store_);
  }

  // Unset optionals fall back to the correct value in owner_offer(). With designated initializers
  // a case names just the field it wants wrong, and the remaining fields cannot cause the refusal.
  struct Owner {
    std::optional<OrgId> org;
    std::optional<ByteArray<32>> handle;
    std::optional<ByteArray<32>> key;
    std::optional<OrgMembershipCert> cert;
    uint64_t version = 10;
    uint64_t expires_at = kOrgNow + 300;
    Bytes descriptor = descriptor_of({"zrpc:echo", "zrpc:sum"});
  };
  ScopedAnnouncement owner_offer(const Owner& o) {
    const EntityKeypair p = keypair(5);
    auto a = ScopedAnnouncement::seal(
        p, o.org.value_or(own_org_), o.cert.value_or(cert(kOwnOrg, p.entity_id(), 3)),
        o.handle.value_or(authority_->audience.audience_handle), ByteArray<32>{},
        o.key ? std::span<const uint8_t, 32>(*o.key) : authority_->audience.audience_key.span(),
        o.version, o.expires_at, o.descriptor);
    EXPECT_TRUE(a.ok());
    return *a;
  }

  // A grant of org 2 to org 1 on "zrpc:echo", with its secret installed.
  IssuedCapabilityGrant grant(uint32_t rights = kGrantDiscover,
                              std::optional<GrantTarget> target = std::nullopt,
                              std::optional<OrgId> grantee = std::nullopt, uint64_t ttl = 3600) {
    // By default the grant matches granted_offer(): issued by org 2 to this node's org, for
    // "zrpc:echo", aimed at entity 6. The refusal cases change the target, the grantee or the
    // lifetime.
    auto g = OrgCapabilityGrant::issue_at(
        testing::org_key(kForeignOrg), grantee.value_or(own_org_),
        org_capability_digest("zrpc:echo"), rights,
        target.value_or(GrantTarget::node(keypair(6).entity_id())), ttl, kOrgNow);
    EXPECT_TRUE(g.ok());
    return std::move(*g);
  }
  void install_grant(const IssuedCapabilityGrant& g) {
    org_->consumer_grants->install(g.grant, copy_of(*g.secret));
  }
  // org_seed sets both the claimed org and the certificate's issuer, so the two still agree with
  // each other. Passing kOwnOrg therefore makes the provider disagree only with the org that
  // issued the grant.
  ScopedAnnouncement granted_offer(const IssuedCapabilityGrant& g,
                                   Bytes descriptor = descriptor_of({"zrpc:echo"}),
                                   uint8_t org_seed = kForeignOrg) {
    const EntityKeypair p = keypair(6);
    auto a = ScopedAnnouncement::seal(p, testing::org_key(org_seed).org_id(),
                                      cert(org_seed, p.entity_id(), 1), g.secret->audience_handle,
                                      g.grant.grant_id, g.secret->audience_key.span(), 10,
                                      kOrgNow + 300, descriptor);
    EXPECT_TRUE(a.ok());
    return *a;
  }

  // 42 is the sending node's id, which the log shows in hex as 0x2a. The default time lies 10
  // seconds into the windows that open at kOrgNow.
  bool ingest(const ScopedAnnouncement& a, uint64_t now = kOrgNow + 10) {
    return ingest_scoped_announcement(*org_, counters_, a, 42, now);
  }
  size_t stored() {
    auto lock = org_->scoped->lock();
    return org_->scoped->size();
  }

  OrgId own_org_ = testing::org_key(kOwnOrg).org_id();
  EntityKeypair node_ = keypair(7);
  std::shared_ptr<NodeOrgState> org_ = std::make_shared<NodeOrgState>();
  RevocationStore::Handle store_ = testing::memory_floor_store();
  NodeAuthorityHandle authority_;
  ScopedIngestCounters counters_;
};

TEST_F(ScopedIngestTest, OwnerAndGrantedOffersAreStoredWithTheirDigests) {
  ASSERT_FALSE(ingest(owner_offer({})));
  EXPECT_EQ(counters_.inserted.load(), 1u);
  // A record is found by its audience and its provider. For an owner audience the middle part is
  // the org id; for a granted one, further down, it is the grant id.
  const ScopedRecordKey owner_key{
      {ScopedAudienceKind::Owner, own_org_, authority_->audience.audience_handle},
      keypair(5).entity_id()};
  {
    // The block releases the store's lock before the next ingest writes to the same store.
    auto lock = org_->scoped->lock();
    const ScopedRecord* r = org_->scoped->find(owner_key);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->org, own_org_);
    EXPECT_EQ(r->cert_generation, 3u);
    EXPECT_EQ(r->expires_at, kOrgNow + 300);
    std::vector<CapabilityDigest> want{org_capability_digest("zrpc:echo"),
                                       org_capability_digest("zrpc:sum")};
    // The index keeps a record's digests in sorted order, not in tag order, so the expected list
    // is sorted before the comparison.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(*org_->scoped->indexed_digests(owner_key), want);
  }
  EXPECT_EQ(org_->discovery_changes.get(), 1u);
  EXPECT_FALSE(ingest(owner_offer({})));  // the same version again
  EXPECT_EQ(counters_.stale.load(), 1u);

  const IssuedCapabilityGrant g = grant();
  install_grant(g);
  ASSERT_FALSE(ingest(granted_offer(g)));
  EXPECT_EQ(counters_.inserted.load(), 2u);
  auto lock = org_->scoped->lock();
  const ScopedRecord* r = org_->scoped->find(
      {{ScopedAudienceKind::Granted, g.grant.grant_id, g.secret->audience_handle},
       keypair(6).entity_id()});
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->org, testing::org_key(kForeignOrg).org_id());
  EXPECT_EQ(r->grant_signature, g.grant.signature);
}

TEST_F(ScopedIngestTest, RefusalsCarryTheirCodes) {
  // The offer is a function, so it is sealed inside the loop, when its case runs. A case that
  // leaves out the time is judged at kOrgNow + 10.
  struct Case {
    const char* name;
    std::function<ScopedAnnouncement()> offer;
    E code;
    uint64_t now = kOrgNow + 10;
  };
  const EntityKeypair p = keypair(5);
  const IssuedCapabilityGrant good = grant();
  install_grant(good);
  // The 600 second lifetime ends exactly at the time used by its case. The offer itself expired at
  // kOrgNow + 300, so the expected GrantInvalid also shows that the grant's window is judged
  // before the offer's expiry.
  const IssuedCapabilityGrant short_lived = grant(kGrantDiscover, std::nullopt, std::nullopt, 600);
  install_grant(short_lived);
  const IssuedCapabilityGrant elsewhere = grant(kGrantDiscover, std::nullopt, filled(9));
  install_grant(elsewhere);
  const IssuedCapabilityGrant other_node =
      grant(kGrantDiscover, GrantTarget::node(keypair(8).entity_id()));
  install_grant(other_node);
  IssuedCapabilityGrant wrong_secret = grant();
  // The handle is the right one and only the key differs. A wrong handle would be dropped earlier,
  // with no verify refusal counted, and the secret would never be compared with the grant.
  org_->consumer_grants->install(
      wrong_secret.grant,
      OrgAudienceSecret{wrong_secret.grant.grant_id, wrong_secret.secret->audience_handle,
                        SecretBytes<32>(filled(0x13))});

  // Bounds are hit exactly: an offer that expires at kOrgNow + 10 is already expired at kOrgNow +
  // 10. The certificate case one second before kOrgNow relies on the fixture's skew of 0.
  const Case cases[] = {
      {"envelope org", [&] { return owner_offer({.org = filled(3)}); }, E::EnvelopeOrgNotOurs},
      {"owner handle", [&] { return owner_offer({.handle = filled(3)}); }, E::AudienceHandleMismatch},
      {"certificate of another member",
       [&] { return owner_offer({.cert = cert(kOwnOrg, keypair(8).entity_id(), 3)}); },
       E::ProviderCertUnbound},
      {"certificate of another org",
       [&] { return owner_offer({.cert = cert(kForeignOrg, p.entity_id(), 3)}); },
       E::ProviderCertUnbound},
      {"certificate not yet valid", [&] { return owner_offer({}); }, E::ProviderCertInvalid,
       kOrgNow - 1},
      {"offer expired", [&] { return owner_offer({.expires_at = kOrgNow + 10}); }, E::Expired},
      {"wrong audience key", [&] { return owner_offer({.key = filled(3)}); }, E::AeadOpenFailed},
      {"grant out of its window", [&] { return granted_offer(short_lived); }, E::GrantInvalid,
       kOrgNow + 600},
      {"grant for another org", [&] { return granted_offer(elsewhere); }, E::GrantNotForThisOrg},
      {"secret not the grant's", [&] { return granted_offer(wrong_secret); },
       E::InstalledSecretMismatch},
      {"provider not the target", [&] { return granted_offer(other_node); },
       E::ProviderOutsideTarget},
      {"provider of the wrong org",
       [&] { return granted_offer(good, descriptor_of({"zrpc:echo"}), kOwnOrg); },
       E::ProviderCertUnbound},
      {"two tags", [&] { return granted_offer(good, descriptor_of({"zrpc:echo", "zrpc:sum"})); },
       E::NotSingleCapabilityShape},
      {"a tag and metadata",
       [&] {
         // There is still a single tag here, so it is the metadata entry alone that breaks the
         // single capability shape.
         CapabilitySet set;
         set.add_tag("zrpc:echo");
         set.metadata["k"] = "v";
         return granted_offer(good, set.encode_compact());
       },
       E::NotSingleCapabilityShape},
      {"another tag", [&] { return granted_offer(good, descriptor_of({"zrpc:other"})); },
       E::CapabilityNotAuthorized},
  };
  uint64_t refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case makes the last record belong to this offer, and the running
    // count demands exactly one more refusal per case.
    LogCapture log;
    EXPECT_FALSE(ingest(c.offer(), c.now));
    EXPECT_EQ(counters_.verify_refused.load(), ++refused);
    const auto records = log.records();
    ASSERT_FALSE(records.empty());
    const CapturedLog& line = records.back();
    EXPECT_EQ(line.message, "scoped-ann: verify refused");
    EXPECT_EQ(line.field("error"), std::string(message(c.code)));
    EXPECT_EQ(line.field("from_node"), "0x2a");
  }
  EXPECT_EQ(stored(), 0u);
}

TEST_F(ScopedIngestTest, FloorsRefuseTheProviderAndThisNodeItself) {
  const ScopedAnnouncement offer = owner_offer({});
  const IssuedCapabilityGrant g = grant();
  install_grant(g);
  LogCapture log;
  // The provider's certificate has generation 3, so a floor of 4 puts it below; a floor of 3 would
  // equal it.
  testing::raise_floor(*store_, own_org_, keypair(5).entity_id(), 4);
  EXPECT_FALSE(ingest(offer));
  EXPECT_EQ(log.records().back().field("error"),
            std::string(message(E::ProviderBelowFloor)));
  // The node's own certificate below its floor refuses every offer, owner
  // or granted, first.
  testing::raise_floor(*store_, own_org_, node_.entity_id(), 4);
  // The provider is still below its own floor, so the changed error proves that the node's
  // membership is checked before the provider's.
  EXPECT_FALSE(ingest(offer));
  EXPECT_EQ(log.records().back().field("error"), std::string(message(E::OwnMembershipBelowFloor)));
  // No floor was raised for entity 6 or org 2, so this offer is refused on the node's account
  // alone.
  EXPECT_FALSE(ingest(granted_offer(g)));
  EXPECT_EQ(log.records().back().field("error"), std::string(message(E::OwnMembershipBelowFloor)));
  EXPECT_EQ(stored(), 0u);
}

TEST_F(ScopedIngestTest, SkewWidensTheCertificateWindowUpToThreeHundredSeconds) {
  const OrgMembershipCert c = cert(kOwnOrg, keypair(5).entity_id(), 3, 600);
  struct Case {
    uint64_t skew;
    uint64_t now;
    std::optional<E> refused;
  };
  // The certificate covers kOrgNow up to, but not including, kOrgNow + 600. A skew of 300
  // stretches that to -300 up to +900, so +899 passes and +900 fails. A skew of 301 is not cut
  // down to 300: the certificate is refused even at +10, well inside its plain window.
  const Case cases[] = {
      {300, kOrgNow + 600 + 299, std::nullopt},
      {300, kOrgNow + 600 + 300, E::ProviderCertInvalid},
      {300, kOrgNow - 300, std::nullopt},
      {301, kOrgNow + 10, E::ProviderCertInvalid},
      {0, kOrgNow + 599, std::nullopt},
      {0, kOrgNow + 600, E::ProviderCertInvalid},
  };
  uint64_t version = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.skew) + " at +" + std::to_string(k.now - kOrgNow + 0));
    install(k.skew);
    LogCapture log;
    // The offer outlives the latest time tried, +900, so its own expiry cannot decide a case. The
    // rising version keeps an offer from being turned away as stale.
    const ScopedAnnouncement a =
        owner_offer({.cert = c, .version = version++, .expires_at = kOrgNow + 10'000});
    EXPECT_FALSE(ingest(a, k.now));
    if (k.refused) {
      EXPECT_EQ(log.records().back().field("error"), std::string(message(*k.refused)));
    } else {
      EXPECT_EQ(log.count("scoped-ann: scoped capability ingested"), 1u);
    }
  }
}

TEST_F(ScopedIngestTest, WhatIsDroppedBeforeVerifying) {
  LogCapture log;
  // No installed authority: ignored without a word.
  auto bare = std::make_shared<NodeOrgState>();
  // The announcement is sealed with the fixture's authority; only the receiving state lacks one.
  EXPECT_FALSE(ingest_scoped_announcement(*bare, counters_, owner_offer({}), 42, kOrgNow));
  EXPECT_EQ(log.size(), 0u);

  // A grant that is not installed, or whose handle differs: a trace line,
  // no counter.
  const IssuedCapabilityGrant g = grant();
  EXPECT_FALSE(ingest(granted_offer(g)));
  EXPECT_EQ(log.count("scoped-ann: no installed consumer grant for this grant id; drop"), 1u);
  // Same grant id and key as the offer, but another handle. The lookup by id now succeeds, which
  // moves the drop to the handle comparison.
  org_->consumer_grants->install(
      g.grant, OrgAudienceSecret{g.grant.grant_id, filled(0x55), g.secret->audience_key.clone()});
  EXPECT_FALSE(ingest(granted_offer(g)));
  EXPECT_EQ(log.count("scoped-ann: consumer grant audience-handle mismatch; drop"), 1u);
  EXPECT_EQ(counters_.verify_refused.load(), 0u);

  // An owner descriptor that is no capability set offers nothing but is kept.
  EXPECT_FALSE(ingest(owner_offer({.descriptor = Bytes{0xFF, 0x01}})));
  auto lock = org_->scoped->lock();
  const ScopedRecordKey key{
      {ScopedAudienceKind::Owner, own_org_, authority_->audience.audience_handle},
      keypair(5).entity_id()};
  ASSERT_NE(org_->scoped->find(key), nullptr);
  EXPECT_TRUE(org_->scoped->indexed_digests(key)->empty());
}

TEST_F(ScopedIngestTest, UncertainFloorsAskForARetryAndFrozenOnesDoNot) {
  const ScopedAnnouncement offer = owner_offer({});
  LogCapture log;
  // Poison is a state the store can recover from, hence the request for a retry. It has to be
  // cleared before the steps below, which need a readable floor view.
  ASSERT_TRUE(store_->mark_poisoned());
  EXPECT_TRUE(ingest(offer));
  EXPECT_EQ(log.count("scoped-ann: revocation view poisoned; ingest refused until recovery"), 1u);
  store_->clear_poison_after_recovery();

  // Floors republished between the verification and the store.
  ScopedVerdict verdict = verify_scoped_announcement(*org_, counters_, offer, 42, kOrgNow + 10);
  ASSERT_TRUE(verdict.verified);
  // Entity 9 has no part in the offer. Any new publication of floors makes the verdict outdated,
  // even one that would not change its result.
  testing::raise_floor(*store_, own_org_, keypair(9).entity_id(), 1);
  EXPECT_TRUE(store_verified_scoped_record(*org_, counters_, std::move(*verdict.verified), 42,
                                           kOrgNow + 10));
  EXPECT_EQ(counters_.publication_race.load(), 1u);
  EXPECT_EQ(stored(), 0u);
  EXPECT_FALSE(ingest(offer));  // the next copy goes through
  EXPECT_EQ(stored(), 1u);

  // At the largest value the generation cannot rise to mark another publication. Waiting would not
  // help, so ingest returns false, unlike the poisoned case.
  store_->set_publication_generation_for_testing(UINT64_MAX);
  testing::raise_floor(*store_, own_org_, keypair(9).entity_id(), 2);
  // Version 11 is newer than the stored 10, so the offer cannot simply be stale.
  EXPECT_FALSE(ingest(owner_offer({.version = 11})));
  // The line breaks and the indentation are part of the logged text and must match it exactly.
  EXPECT_EQ(log.count("scoped-ann: revocation publication generation exhausted; \n"
                      "                     ingest refused — the floor view's currentness can "
                      "no longer \n"
                      "                     be witnessed"),
            1u);
}

TEST_F(ScopedIngestTest, AFullStoreAsksForARetryAndWarnsAtPowersOfTwoOfItsRefusals) {
  // Fills the store directly, without sealing or verifying 1024 announcements. The records stay
  // live until kOrgNow + 5000, so none has expired to make room when the offer arrives at +10.
  org_->write_scoped([&](ScopedDiscoveryStore& s) {
    for (int i = 0; i < 1024; ++i) {
      ScopedRecord r;
      r.descriptor = Bytes{};
      r.audience = {ScopedAudienceKind::Owner, own_org_, authority_->audience.audience_handle};
      r.provider.bytes[0] = 0xF0;
      // The index is split over two bytes to give each record its own provider, since equal keys
      // would share one entry: 300 becomes 1 and 44.
      r.provider.bytes[1] = static_cast<uint8_t>(i >> 8);
      r.provider.bytes[2] = static_cast<uint8_t>(i);
      r.announcement_version = 1;
      r.expires_at = kOrgNow + 5000;
      s.upsert(std::move(r), {}, kOrgNow, nullptr);
    }
    return 0;
  });
  const ScopedAnnouncement offer = owner_offer({});
  LogCapture log;
  // 2050 tries go just past 2048, the last power of two expected, so the two refusals after it
  // must add no warning.
  for (int i = 0; i < 2050; ++i) ASSERT_TRUE(ingest(offer));
  EXPECT_EQ(counters_.at_capacity.load(), 2050u);
  std::vector<std::string> refusals;
  for (const CapturedLog& r : log.records()) {
    // Only the fixed start of the message is compared; the count is read from its own field.
    if (r.message.starts_with("scoped-ann: private-discovery store AT CAPACITY")) {
      refusals.push_back(*r.field("refusals"));
    }
  }
  EXPECT_EQ(refusals, (std::vector<std::string>{"1", "2", "4", "8", "16", "32", "64", "128", "256", "512",
                                                "1024", "2048"}));
}

}  // namespace
}  // namespace zev
