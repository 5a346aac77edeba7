/*
 * Checks check_registration, which takes a decoded registration frame, verifies its constraints
 * and interest digests and gives back the interest they describe. Each failure has its own error
 * and raises the counters that fit it. The tests build a good frame, change one thing after its
 * digests were set, and compare the error and both counters.
 */
#include "core/sensing/registration_check.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

// The node list is out of order and names 9 twice on purpose: the last test replaces it with {4,
// 9} and expects the digest to hold.
SensingInterest checked_interest() {
  SensingInterest i;
  i.capability = "room.temperature";
  i.constraints.entries = {{"unit", "C"}, {"zone", "3"}};
  i.first_bound = WideDuration{0, 0};
  i.selector = SensingSelector::of_nodes({9, 4, 9});
  i.quorum = {SensingQuorum::Form::Clamped, 2};
  i.audience.fill(0x42);
  return i;
}

TEST(SensingRegistrationCheck, AcceptsEveryRegistrationFormAndRebuildsTheInterest) {
  const SensingInterest interest = checked_interest();
  SensingFrame provider = SensingFrame::provider_registration(interest, 4, WideDuration::from_secs(1),
                                                              WideDuration::from_secs(30));
  SensingFrame consumer = provider;
  consumer.form = SensingFrame::Form::CapabilityRegistration;
  SensingFrame org = provider;
  org.form = SensingFrame::Form::OrgCapabilityRegistration;
  SensingFrame provider_org = provider;
  provider_org.form = SensingFrame::Form::ProviderOrgRegistration;
  for (const SensingFrame& f : {provider, consumer, org, provider_org}) {
    SCOPED_TRACE(static_cast<int>(f.form));
    RegistrationCheckCounters counters;
    auto r = check_registration(f, counters);
    ASSERT_TRUE(r.ok()) << r.error().debug();
    EXPECT_EQ(*r, interest);
    EXPECT_EQ(counters.constraint_refusals.load(), 0u);
    EXPECT_EQ(counters.digest_mismatches.load(), 0u);
  }
}

TEST(SensingRegistrationCheck, RefusalsCountWhatFailed) {
  const SensingFrame good = SensingFrame::provider_registration(
      checked_interest(), 4, WideDuration::from_secs(1), WideDuration::from_secs(30));
  struct Case {
    const char* name;
    void (*change)(SensingFrame&);
    const char* debug;
    uint64_t constraint_refusals;
    uint64_t digest_mismatches;
  };
  // The blob is checked before the interest digest, so a constraints fault is reported as such. A
  // wrong constraints digest raises both counters, a blob that cannot be read only the first, and
  // an interest mismatch only the second. A release is turned away before either is touched.
  const Case cases[] = {
      {"release", [](SensingFrame& f) { f = SensingFrame::release_of(f.registration.interest_digest, 4); },
       "NotARegistration", 0, 0},
      {"blob cut short", [](SensingFrame& f) { f.registration.constraints.pop_back(); },
       "Constraints(Truncated)", 1, 0},
      {"constraints digest wrong", [](SensingFrame& f) { f.registration.constraints_digest.bytes[0] ^= 1; },
       "Constraints(DigestMismatch)", 1, 1},
      {"interest digest wrong", [](SensingFrame& f) { f.registration.interest_digest.bytes[5] ^= 1; },
       "InterestDigestMismatch", 0, 1},
      {"audience changed in transit", [](SensingFrame& f) { f.registration.audience[0] = 0; },
       "InterestDigestMismatch", 0, 1},
      {"quorum changed in transit",
       [](SensingFrame& f) { f.registration.quorum = {SensingQuorum::Form::Default, 0}; },
       "InterestDigestMismatch", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from its own copy and its own counters, so changes do not add up.
    SensingFrame f = good;
    c.change(f);
    RegistrationCheckCounters counters;
    auto r = check_registration(f, counters);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().debug(), c.debug);
    EXPECT_EQ(counters.constraint_refusals.load(), c.constraint_refusals);
    EXPECT_EQ(counters.digest_mismatches.load(), c.digest_mismatches);
  }
}

// A selector list reordered by a relay still names the same interest.
TEST(SensingRegistrationCheck, SelectorOrderOnTheWireDoesNotMatter) {
  SensingFrame f = SensingFrame::provider_registration(checked_interest(), 4, WideDuration::from_secs(1),
                                                       WideDuration::from_secs(30));
  // The interest digest in the frame was computed from {9, 4, 9}, and neither the order nor the
  // repeated 9 may count.
  f.registration.selector = SensingSelector::of_nodes({4, 9});
  RegistrationCheckCounters counters;
  EXPECT_TRUE(check_registration(f, counters).ok());
}

}  // namespace
}  // namespace zev
