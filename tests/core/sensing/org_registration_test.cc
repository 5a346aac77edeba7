/*
 * Runs one organisation registration frame through the two-stage check, check_org_shape and then
 * check_org_registration, and compares the outcome with a table. A base fixture describes an input
 * that is admitted, and each table row edits that fixture before the frame is built from it.
 * Admission must return the organisation's id and leave the refusal counters at zero. Refusal must
 * give the exact debug text and count its own kind once.
 */
#include "core/sensing/org_registration.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/capabilities/org_membership_cert.h"
#include "core/org/org_keypair.h"

namespace zev {
namespace org_registration_test {
namespace {

constexpr uint64_t kNow = 1'765'000'000;
constexpr NodeId kProvider = 0x7070;
constexpr NodeId kSender = 0x5151;

OrgKeypair org_key(uint8_t fill) {
  ByteArray<32> seed;
  seed.fill(fill);
  return OrgKeypair::from_seed(seed);
}

// The id depends only on the fill byte, so separate calls with 0x51 name the same member, which
// lets the fixture's sender match its certificate.
EntityId member_id(uint8_t fill) {
  ByteArray<32> seed;
  seed.fill(fill);
  return EntityKeypair::from_secret(seed).entity_id();
}

// A provider-addressed org registration of member 0x51 of org 0x0A, checked
// by a provider of that org; each case changes one input.
struct OrgCase {
  // Must stay declared ahead of cert and authority: members initialise in declaration order, and
  // both initialisers read org.
  const OrgKeypair org = org_key(0x0A);
  EntityId sender = member_id(0x51);
  // Generation 4, valid for 3600 s from kNow. Changing sender later does not touch this
  // certificate, which is how a row produces a member mismatch.
  OrgMembershipCert cert = *OrgMembershipCert::issue_at(org, member_id(0x51), 4, 3600, kNow);
  SensingInterest interest;
  OrgAuthorityInputs authority{true, org.org_id(), 300};
  FloorMap floors;
  SensingFrame::Form form = SensingFrame::Form::ProviderOrgRegistration;
  NodeId consumer = kSender;

  OrgCase() {
    interest.capability = "rtt";
    interest.selector = SensingSelector::of_node(kProvider);
    interest.audience = org_audience(org.org_id()).bytes;
  }
  // Built on demand so that it picks up a row's edits. The factory sets its own form and consumer,
  // so both are overwritten afterwards.
  SensingFrame frame() const {
    SensingFrame f = SensingFrame::provider_org_registration(interest, kProvider, WideDuration::from_secs(1),
                                                             WideDuration::from_secs(30), cert);
    f.form = form;
    f.registration.consumer = consumer;
    return f;
  }
};

TEST(OrgRegistration, ChecksRefuseInOrderAndCountEachKind) {
  using Kind = OrgRegistrationRefusal::Kind;
  struct Case {
    const char* name;
    std::function<void(OrgCase&)> change;
    std::optional<std::string> refused;  // the debug text; none: admitted
  };
  // Reissues with a genuine signature, so only the times or generation can cause a refusal. With
  // 300 s skew, a start of kNow + 300 is admitted and kNow + 301 is not. At the other end, issuing
  // at kNow - 3900 for 3600 s ends at kNow - 300 and counts as expired, while an end of kNow - 299
  // is still admitted.
  auto cert_at = [](OrgCase& c, uint64_t issued, uint64_t ttl, uint32_t generation = 4) {
    c.cert = *OrgMembershipCert::issue_at(c.org, c.sender, generation, ttl, issued);
  };
  // Boundary rows come in pairs to pin the comparisons: generation 4 fails under floor 5 but
  // passes at floor 4. Floors are keyed by organisation and member, so a floor of 9 for member
  // 0x52 leaves 0x51 unaffected.
  const Case cases[] = {
      {"admitted", nullptr, std::nullopt},
      {"another member's certificate", [](OrgCase& c) { c.sender = member_id(0x52); }, "SenderMemberMismatch"},
      {"member mismatch before any validity",
       [](OrgCase& c) {
         // Three faults at once; the expected text proves the member comparison precedes both the
         // authority and signature checks.
         c.sender = member_id(0x52);
         c.authority.adopted = false;
         c.cert.signature.fill(0);
       },
       "SenderMemberMismatch"},
      {"no authority", [](OrgCase& c) { c.authority.adopted = false; }, "MissingAuthority"},
      {"foreign org", [](OrgCase& c) { c.authority.org = org_key(0x0B).org_id(); }, "ForeignOrg"},
      {"skew 301", [](OrgCase& c) { c.authority.skew_secs = 301; },
       "CertInvalid(clock-skew tolerance exceeds MAX_TOKEN_CLOCK_SKEW_SECS)"},
      {"bad signature", [](OrgCase& c) { c.cert.signature[0] ^= 1; }, "CertInvalid(invalid signature)"},
      {"300 s early within 300 s skew", [&](OrgCase& c) { cert_at(c, kNow + 300, 3600); }, std::nullopt},
      {"301 s early", [&](OrgCase& c) { cert_at(c, kNow + 301, 3600); }, "CertInvalid(certificate not yet valid)"},
      {"not_after at now minus skew", [&](OrgCase& c) { cert_at(c, kNow - 300 - 3600, 3600); },
       "CertInvalid(certificate expired)"},
      {"one second later", [&](OrgCase& c) { cert_at(c, kNow - 300 - 3599, 3600); }, std::nullopt},
      {"generation 4 under floor 5",
       [](OrgCase& c) { c.floors[FloorKey{c.org.org_id(), c.sender}] = 5; }, "BelowFloor"},
      {"generation 4 at floor 4", [](OrgCase& c) { c.floors[FloorKey{c.org.org_id(), c.sender}] = 4; },
       std::nullopt},
      {"floor of another member", [](OrgCase& c) { c.floors[FloorKey{c.org.org_id(), member_id(0x52)}] = 9; },
       std::nullopt},
      {"another org's audience", [](OrgCase& c) { c.interest.audience = org_audience(org_key(0x0B).org_id()).bytes; },
       "AudienceMismatch"},
      {"a Nodes selector of the provider alone",
       [](OrgCase& c) { c.interest.selector = SensingSelector::of_nodes({kProvider}); }, "SelectorTargetMismatch"},
      {"a Node selector of another node", [](OrgCase& c) { c.interest.selector = SensingSelector::of_node(9); },
       "SelectorTargetMismatch"},
      {"plain provider form",
       [](OrgCase& c) { c.form = SensingFrame::Form::ProviderRegistration; }, "NotOrgRegistration"},
      {"leader-addressed from another consumer",
       [](OrgCase& c) {
         c.form = SensingFrame::Form::OrgCapabilityRegistration;
         // Differs from kSender, which the loop passes as the sending node.
         c.consumer = 0x9999;
       },
       "ConsumerBindingMismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture and fresh counters per row keep edits and counts from leaking into the next
    // one.
    OrgCase in;
    // The first row holds an empty function, and calling that would throw.
    if (c.change) c.change(in);
    RegistrationCheckCounters check_counters;
    OrgRegistrationCounters counters;
    const SensingFrame frame = in.frame();
    auto shaped = check_org_shape(frame, check_counters, counters);
    // The second stage takes the first stage's result, so a shape refusal skips it and is carried
    // over as the final outcome.
    Result<OrgId, OrgRegistrationRefusal> out =
        shaped.ok() ? check_org_registration(*shaped, kSender, in.sender, in.authority, in.floors, kNow, counters)
                    : Result<OrgId, OrgRegistrationRefusal>(err(shaped.error()));
    if (!c.refused) {
      ASSERT_TRUE(out.ok()) << out.error().debug();
      EXPECT_EQ(*out, in.org.org_id());
      for (size_t k = 0; k < OrgRegistrationRefusal::kKinds; ++k) {
        EXPECT_EQ(counters.count(static_cast<Kind>(k)), 0u);
      }
      continue;
    }
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().debug(), *c.refused);
    EXPECT_EQ(counters.count(out.error().kind), 1u);
  }
}

}  // namespace
}  // namespace org_registration_test
}  // namespace zev
