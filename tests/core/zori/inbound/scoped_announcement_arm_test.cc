#include "core/zori/inbound/scoped_announcement_arm.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "core/capabilities/capability_set.h"
#include "core/org/org_support.h"

namespace zev {
namespace {

using testing::kOrgNow;
using RelayAdmission = ScopedRelayCache::Admission;

EntityKeypair keypair(uint8_t seed) {
  ByteArray<32> s;
  s.fill(seed);
  return EntityKeypair::from_secret(s);
}

ScopedRelayCache::Key key(uint8_t provider, uint64_t version) {
  ScopedRelayCache::Key k;
  k.provider.bytes[0] = provider;
  k.version = version;
  return k;
}

TEST(ScopedRelayCache, BoundsPerSenderAndInAll) {
  ScopedRelayCache cache;
  for (uint64_t v = 0; v < 1024; ++v) ASSERT_EQ(cache.admit(key(1, v), 7, 0, 100), RelayAdmission::New);
  // The 1,025th record of one sender is dropped; another sender's is not.
  EXPECT_EQ(cache.admit(key(1, 1024), 7, 0, 100), RelayAdmission::Drop);
  EXPECT_EQ(cache.admit(key(1, 1024), 8, 0, 100), RelayAdmission::New);
  EXPECT_EQ(cache.held_by(7), 1024u);
  for (NodeId sender = 9; cache.size() < 8192; ++sender) {
    for (uint64_t v = 0; v < 1024 && cache.size() < 8192; ++v) {
      ASSERT_EQ(cache.admit(key(static_cast<uint8_t>(sender), v), sender, 0, 100), RelayAdmission::New);
    }
  }
  // A full cache makes room for a new sender's record.
  EXPECT_EQ(cache.admit(key(200, 1), 99, 0, 100), RelayAdmission::New);
  EXPECT_EQ(cache.size(), 8192u);
  EXPECT_EQ(cache.evicted(), 1u);
  // Records live 600 seconds from their first copy.
  EXPECT_EQ(cache.admit(key(200, 1), 99, 0, 699), RelayAdmission::Drop);
  EXPECT_EQ(cache.admit(key(200, 1), 99, 0, 700), RelayAdmission::New);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.held_by(7), 0u);

  // A copy closer to its provider is admitted once per improvement.
  EXPECT_EQ(cache.admit(key(200, 1), 5, 3, 700), RelayAdmission::Drop);  // hop 3 vs 0 stored
  EXPECT_EQ(cache.admit(key(201, 1), 5, 3, 700), RelayAdmission::New);
  EXPECT_EQ(cache.admit(key(201, 1), 6, 1, 701), RelayAdmission::Improved);
  EXPECT_EQ(cache.admit(key(201, 1), 6, 1, 701), RelayAdmission::Drop);
  EXPECT_EQ(cache.admit(key(201, 1), 6, 2, 701), RelayAdmission::Drop);
  EXPECT_EQ(cache.held_by(5), 1u);  // the record stays its first sender's
  cache.forget(key(201, 1));
  EXPECT_EQ(cache.held_by(5), 0u);
  EXPECT_EQ(cache.admit(key(201, 1), 6, 2, 701), RelayAdmission::New);
}

// Peers that fill the cache lose their own oldest records to a newcomer:
// the one holding the most gives up its oldest first.
TEST(ScopedRelayCache, AFullCacheEvictsTheOldestRecordOfTheSenderHoldingTheMost) {
  ScopedRelayCache cache;
  for (uint64_t v = 0; v < 1024; ++v) ASSERT_EQ(cache.admit(key(1, v), 1, 0, 100), RelayAdmission::New);
  for (NodeId sender = 2; cache.size() < 8192; ++sender) {
    for (uint64_t v = 0; v < 1023 && cache.size() < 8192; ++v) {
      ASSERT_EQ(cache.admit(key(static_cast<uint8_t>(sender), v), sender, 0, 100), RelayAdmission::New);
    }
  }
  EXPECT_EQ(cache.admit(key(50, 0), 50, 0, 100), RelayAdmission::New);
  EXPECT_EQ(cache.size(), 8192u);
  EXPECT_EQ(cache.held_by(1), 1023u);
  EXPECT_EQ(cache.held_by(50), 1u);
  // Sender 1's first record went; its second is still there.
  EXPECT_EQ(cache.admit(key(1, 1), 2, 0, 100), RelayAdmission::Drop);
  EXPECT_EQ(cache.admit(key(1, 0), 2, 0, 100), RelayAdmission::New);
  EXPECT_EQ(cache.evicted(), 2u);

  // Expiry follows each record's own time, also when the clock stepped back.
  EXPECT_EQ(cache.admit(key(51, 0), 50, 0, 40), RelayAdmission::New);  // lapses at 640
  EXPECT_EQ(cache.admit(key(52, 0), 50, 0, 640), RelayAdmission::New);
  EXPECT_EQ(cache.admit(key(51, 0), 50, 0, 640), RelayAdmission::New);  // lapsed, so new again
  EXPECT_EQ(cache.admit(key(50, 0), 50, 0, 640), RelayAdmission::Drop);  // lives until 700
}

// An arm over a node of org 1 (entity 7) whose forwards are recorded.
class ScopedArmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto own = OrgMembershipCert::issue_at(testing::org_key(1), keypair(7).entity_id(), 1, 86400,
                                           kOrgNow);
    authority_ = std::make_shared<const NodeAuthority>(NodeAuthority{
        testing::memory_floor_store(), NodeAuthorityConfig{1, org_id_, *own, 0},
        OwnerAudienceCredential::generate(org_id_)});
    ScopedArmParts parts;
    parts.org = org_;
    parts.state = state_;
    parts.forward = [this](Bytes event, NodeId from) {
      std::lock_guard lock(mu_);
      forwarded_.push_back({std::move(event), from});
    };
    arm_ = std::make_unique<ScopedAnnouncementArm>(std::move(parts));
  }
  void adopt() {
    std::lock_guard lock(org_->epoch.mu);
    org_->set_installed_authority(authority_);
    org_->set_installed_store(authority_->store);
  }
  // An owner-audience offer of provider 5 (org 1).
  Bytes event(uint8_t hop, uint64_t version = 1, uint64_t expires_at = kOrgNow + 300) {
    const EntityKeypair p = keypair(5);
    auto cert = OrgMembershipCert::issue_at(testing::org_key(1), p.entity_id(), 1, 86400, kOrgNow);
    CapabilitySet set;
    set.add_tag("zrpc:echo");
    auto a = ScopedAnnouncement::seal(p, org_id_, *cert, authority_->audience.audience_handle,
                                      ByteArray<32>{}, authority_->audience.audience_key.span(),
                                      version, expires_at, set.encode_compact());
    EXPECT_TRUE(a.ok());
    return encode_scoped_event(hop, *a);
  }
  std::vector<uint8_t> forwarded_hops() {
    std::lock_guard lock(mu_);
    std::vector<uint8_t> out;
    for (const auto& [e, from] : forwarded_) out.push_back(e[1]);
    return out;
  }
  uint64_t ingested() const { return state_->counters.inserted + state_->counters.updated; }

  const NodeId provider_node_ = keypair(5).node_id();
  OrgId org_id_ = testing::org_key(1).org_id();
  NodeAuthorityHandle authority_;
  std::shared_ptr<NodeOrgState> org_ = std::make_shared<NodeOrgState>();
  std::shared_ptr<ScopedArmState> state_ = std::make_shared<ScopedArmState>();
  std::unique_ptr<ScopedAnnouncementArm> arm_;
  std::mutex mu_;
  std::vector<std::pair<Bytes, NodeId>> forwarded_;
};

TEST_F(ScopedArmTest, WhatIsDroppedBeforeTheCache) {
  adopt();
  const Bytes good = event(0);
  Bytes bad_signature = good;
  bad_signature.back() ^= 1;
  Bytes bad_shape = good;
  bad_shape.push_back(0);
  struct Case {
    const char* name;
    Bytes event;
    NodeId from;
    uint64_t now;
  };
  const Case cases[] = {
      {"no sender id", good, 0, kOrgNow},
      {"shape", bad_shape, provider_node_, kOrgNow},
      {"signature", bad_signature, provider_node_, kOrgNow},
      {"hop 0 from another peer", good, 77, kOrgNow},
      {"expired 300 seconds ago", good, provider_node_, kOrgNow + 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    arm_->on_event(c.event, c.from, c.now);
    EXPECT_EQ(state_->cache.size(), 0u);
  }
  EXPECT_TRUE(forwarded_hops().empty());
  // Hop 1 may come from any peer, up to 299 seconds after its expiry.
  arm_->on_event(event(1), 77, kOrgNow + 599);
  EXPECT_EQ(state_->cache.size(), 1u);
  EXPECT_EQ(forwarded_hops(), std::vector<uint8_t>{2});
}

TEST_F(ScopedArmTest, NewAndCloserCopiesAreRelayedOnlyNewOnesIngested) {
  adopt();
  arm_->on_event(event(3), 77, kOrgNow);
  arm_->on_event(event(1), 78, kOrgNow);
  arm_->on_event(event(1), 79, kOrgNow);
  arm_->on_event(event(2), 79, kOrgNow);
  EXPECT_EQ(forwarded_hops(), (std::vector<uint8_t>{4, 2}));
  EXPECT_EQ(ingested(), 1u);
  EXPECT_EQ(state_->counters.stale.load(), 0u);
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(forwarded_[0].second, 77u);
    EXPECT_EQ(forwarded_[1].second, 78u);
  }

  // Hop 14 goes on as 15; hop 15 is taken but goes no further.
  arm_->on_event(event(14, 2), 77, kOrgNow);
  arm_->on_event(event(15, 3), 77, kOrgNow);
  EXPECT_EQ(forwarded_hops(), (std::vector<uint8_t>{4, 2, 15}));
  EXPECT_EQ(ingested(), 3u);
}

TEST_F(ScopedArmTest, ANodeOutsideTheAudienceStillRelays) {
  // No authority installed: ingest ignores everything.
  arm_->on_event(event(0), provider_node_, kOrgNow);
  EXPECT_EQ(forwarded_hops(), std::vector<uint8_t>{1});
  EXPECT_EQ(ingested(), 0u);
  arm_->on_event(event(0), provider_node_, kOrgNow);
  EXPECT_EQ(forwarded_hops(), std::vector<uint8_t>{1});  // a repeat is suppressed
}

TEST_F(ScopedArmTest, ARetryFlagForgetsTheKey) {
  adopt();
  // Poisoned floors: the ingest asks for the next copy.
  ASSERT_TRUE(authority_->store->mark_poisoned());
  arm_->on_event(event(0), provider_node_, kOrgNow);
  EXPECT_EQ(state_->cache.size(), 0u);
  EXPECT_EQ(ingested(), 0u);
  authority_->store->clear_poison_after_recovery();
  arm_->on_event(event(0), provider_node_, kOrgNow);
  EXPECT_EQ(ingested(), 1u);
  EXPECT_EQ(state_->cache.size(), 1u);
  EXPECT_EQ(forwarded_hops(), (std::vector<uint8_t>{1, 1}));
}

}  // namespace
}  // namespace zev
