/*
 * Exercises a leader that merges consumers with the same interest into one record and one set of
 * provider branches. Admission creates or joins the record in state.interests and enters the
 * consumer in state.table, while state.delivery tracks which samples each consumer has had or is
 * still owed. Time is passed in with each call, so nothing lapses or falls due by itself. When the
 * table drops holders, its result has to go through settle_leader_rows, which brings the delivery
 * rows and the interests into line.
 */
#include "core/sensing/coalesced_interest.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

constexpr auto kSec1 = std::chrono::seconds(1);

SensingInterest coalesced_interest(uint8_t audience) {
  SensingInterest i;
  i.capability = "room.temperature";
  i.audience.fill(audience);
  return i;
}

// Latency in milliseconds equals the id, and root and reachability are the same for all, so 31 and
// 32 come first and 33 is left as the backup.
std::vector<ProviderCandidate> three_providers() {
  std::vector<ProviderCandidate> out;
  for (NodeId n : {31, 32, 33}) {
    ProviderCandidate c;
    c.node = n;
    c.latency = WideDuration::from_millis(n);
    c.same_root = true;
    c.reachable = true;
    out.push_back(c);
  }
  return out;
}

class CoalescedAdmission : public ::testing::Test {
 protected:
  // The hold lasts 30 s from now unless the consumer is admitted again. The interval is how often
  // it wants samples, and defaults to 1 s.
  Result<LeaderAdmission, CapabilityRegistrationError> admit(const SensingInterest& i, NodeId consumer, Instant now,
                                                       uint64_t interval_s = 1) {
    return admit_coalesced(state, i, consumer, WideDuration::from_secs(interval_s), WideDuration::from_secs(30),
                           three_providers(), now);
  }

  // Default fan-out 2, one backup.
  LeaderState state{LeaderLimits{2, 1, 3, 8}, /*max_interests_per_peer=*/4, /*continuity_multiplier=*/3};
  Instant t = Instant{} + std::chrono::hours(5);
};

TEST_F(CoalescedAdmission, FirstConsumerCreatesLaterOnesJoinAndGetTheLastSamples) {
  const SensingInterest interest = coalesced_interest(0x11);
  auto first = admit(interest, 101, t);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->outcome, LeaderAdmission::Outcome::Created);
  EXPECT_EQ(first->primary, (std::vector<NodeId>{31, 32}));
  EXPECT_EQ(first->branches, (std::vector<NodeId>{31, 32}));
  EXPECT_TRUE(first->cached_samples.empty());
  EXPECT_EQ(state.interests.at(first->key).backups, std::vector<NodeId>{33});

  // A sample arrives from provider 31 and reaches consumer 101.
  const SensingKey k31{interest.capability, interest.digest(), 31};
  SensingAttestation a;
  // Capability, digest and origin repeat the three parts of the key, so the sample belongs to that
  // provider's row.
  a.capability = interest.capability;
  a.interest_digest = interest.digest();
  a.origin = 31;
  a.incarnation = 4;
  a.seq = 8;
  const SensingSample sample = *SensingSample::from_attestation(k31, a);
  // Consumer 101 is the one holder, so one delivery comes back. The sample is also kept, which
  // lets the next consumer start with it.
  ASSERT_EQ(state.delivery.due_deliveries(state.table, t, sample, true).size(), 1u);

  auto second = admit(interest, 102, t + kSec1, 2);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->outcome, LeaderAdmission::Outcome::Joined);
  ASSERT_EQ(second->cached_samples.size(), 1u) << "only provider 31 has a sample yet";
  EXPECT_EQ(second->cached_samples[0].holder, HolderId::peer(102));
  EXPECT_EQ(second->cached_samples[0].sample, sample);
  EXPECT_TRUE(second->cached_samples[0].continuous);
  const HolderDeliveryRecord* rec = state.delivery.holder_delivery_record(k31, HolderId::peer(102));
  ASSERT_NE(rec, nullptr);
  // 102 joined at 1 s with an interval of 2 s and received the cached sample on joining, hence 3
  // s.
  EXPECT_EQ(rec->next_due, t + 3 * kSec1) << "due again one requested interval later";

  // Renewal by a known consumer creates no second cached delivery.
  auto again = admit(interest, 102, t + 2 * kSec1, 2);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->cached_samples.empty());
}

// The audience is part of the digest, so only a record whose authority was
// changed after admission (or marked) can disagree; the test changes it.
TEST_F(CoalescedAdmission, AnotherAuthorityIsRefusedAndChangesNothing) {
  const SensingInterest interest = coalesced_interest(0x11);
  ASSERT_TRUE(admit(interest, 101, t).ok());
  const CoalescedKey k{interest.capability, interest.digest()};
  state.interests.at(k).authority.fill(0x22);
  auto refused = admit(interest, 102, t);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, CapabilityRegistrationError::Kind::AuthorityMismatch);
  // The refusal has to come before the consumer is entered in the table, or 102 would hold a
  // provider it was denied.
  EXPECT_FALSE(state.table.find_holder({k.first, k.second, 31}, HolderId::peer(102)).has_value());

  // With the authority restored, the mark alone must be enough to refuse.
  state.interests.at(k).authority.fill(0x11);
  state.interests.at(k).authority_mismatch = true;
  EXPECT_EQ(admit(interest, 102, t).error().kind, CapabilityRegistrationError::Kind::AuthorityMismatch);
}

TEST_F(CoalescedAdmission, NoBranchKeepsTheRecordOnlyWhileAnotherConsumerHoldsIt) {
  const SensingInterest interest = coalesced_interest(0x11);
  const CoalescedKey k{interest.capability, interest.digest()};
  // An interval of 6 s stays above the 5 s floors applied next, so 101 can renew where the default
  // 1 s of 102 cannot be served.
  ASSERT_TRUE(admit(interest, 101, t, 6).ok());
  for (NodeId p : {31, 32}) state.table.apply_floor({k.first, k.second, p}, WideDuration::from_secs(5), t);
  // One second past the 30 s hold, so a step of this size outlasts a consumer that has not
  // renewed.
  const Instant later = t + 31 * kSec1;

  // 101 renewed: a 1 s request is below both floors, the record stays.
  ASSERT_TRUE(admit(interest, 101, later, 6).ok());
  auto kept = admit(interest, 102, later);
  ASSERT_FALSE(kept.ok());
  EXPECT_EQ(kept.error().kind, CapabilityRegistrationError::Kind::NoBranchAdmitted);
  EXPECT_TRUE(state.interests.contains(k));

  // 101 lapsed (not yet swept): nobody holds a provider, the record goes.
  EXPECT_EQ(admit(interest, 102, later + 31 * kSec1).error().kind, CapabilityRegistrationError::Kind::NoBranchAdmitted);
  EXPECT_FALSE(state.interests.contains(k));
}

TEST_F(CoalescedAdmission, SettlingLapsedConsumersRemovesTheInterestWithTheLast) {
  const SensingInterest interest = coalesced_interest(0x11);
  const CoalescedKey k{interest.capability, interest.digest()};
  const SensingKey k31{k.first, k.second, 31};
  ASSERT_TRUE(admit(interest, 101, t, 1).ok());
  // 102 asks for 3 s against 101's 1 s, and holds for 60 s against 30 s, so it outlives 101 and
  // its slower interval takes over.
  ASSERT_TRUE(admit_coalesced(state, interest, 102, WideDuration::from_secs(3), WideDuration::from_secs(60),
                              three_providers(), t)
                  .ok());

  // 101 lapses first: the rows stay with 102's interval.
  settle_leader_rows(state, state.table.sweep(t + 30 * kSec1), t + 30 * kSec1);
  ASSERT_NE(state.delivery.row(k31), nullptr);
  EXPECT_EQ(state.delivery.row(k31)->continuity.interval, WideDuration::from_secs(3));
  EXPECT_TRUE(state.interests.contains(k));

  // 102 fails: the rows go idle, the delivery rows and the interest go.
  settle_leader_rows(state, state.table.collect_for_peer(102, t + 31 * kSec1), t + 31 * kSec1);
  EXPECT_EQ(state.delivery.row(k31), nullptr);
  EXPECT_FALSE(state.interests.contains(k));
  // Holder records are pruned against the table, so this runs after both consumers have left it.
  state.delivery.prune_holder_records(state.table, t + 31 * kSec1);
  EXPECT_EQ(state.delivery.holder_record_count(), 0u);
}

TEST_F(CoalescedAdmission, WithheldSamplesReachConsumersWhenDue) {
  const SensingInterest interest = coalesced_interest(0x11);
  const SensingKey k31{interest.capability, interest.digest(), 31};
  ASSERT_TRUE(admit(interest, 101, t, 2).ok());
  SensingAttestation a;
  a.capability = interest.capability;
  a.interest_digest = interest.digest();
  a.origin = 31;
  a.incarnation = 4;
  a.seq = 1;
  a.floor = WideDuration::from_secs(1);
  ASSERT_EQ(state.delivery.due_deliveries(state.table, t, *SensingSample::from_attestation(k31, a), true).size(), 1u);
  a.seq = 2;
  const Instant half = t + std::chrono::milliseconds(500);
  // The first sample made the next one due at 2 s. This one comes at 0.5 s, so it is withheld and
  // the record marked suppressed, to be handed out later.
  ASSERT_TRUE(state.delivery.due_deliveries(state.table, half, *SensingSample::from_attestation(k31, a), true).empty());
  ASSERT_TRUE(state.delivery.holder_delivery_record(k31, HolderId::peer(101))->suppressed);

  EXPECT_TRUE(leader_withheld_deliveries(state, t + std::chrono::milliseconds(1999)).empty()) << "not due yet";
  // Due at exactly 2 s, while 1999 ms was still too early. The item carries seq 2, the withheld
  // sample, not the one already delivered.
  auto items = leader_withheld_deliveries(state, t + 2 * kSec1);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].holder, HolderId::peer(101));
  EXPECT_EQ(items[0].sample.seq, 2u);
  EXPECT_TRUE(items[0].continuous);
  // An empty result does not mean the call did nothing: at 10 s it also moves the row to Broken,
  // which the check below reads from the table.
  EXPECT_TRUE(leader_withheld_deliveries(state, t + 10 * kSec1).empty()) << "delivered once";

  // Past the continuity deadline the row breaks, and the table notes it.
  EXPECT_EQ(state.table.interest(k31)->continuity, static_cast<uint8_t>(ContinuityState::Broken));
}

TEST_F(CoalescedAdmission, ChoiceRefusalsCreateNothing) {
  SensingInterest wide = coalesced_interest(0x11);
  // Exactly 4 providers are asked for and the limit is 3. The refusal carries both numbers and
  // must come before a record or a row is made.
  wide.quorum = {SensingQuorum::Form::Exact, 4};
  auto refused = admit(wide, 101, t);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), CapabilityRegistrationError::quorum_over_fanout(4, 3));
  EXPECT_TRUE(state.interests.empty());
  EXPECT_EQ(state.table.row_count(), 0u);

  SensingInterest named = coalesced_interest(0x11);
  // Node 7 is not among the three providers offered, yet it becomes the single branch because the
  // selector names it.
  named.selector = SensingSelector::of_node(7);
  auto direct = admit(named, 101, t);
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(direct->branches, std::vector<NodeId>{7}) << "a named provider needs no candidate entry";
}

}  // namespace
}  // namespace zev
