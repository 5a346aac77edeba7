/*
 * Follows an owner certificate through a node: whether the node still sends its own, whether it
 * believes one carried by an announcement, and when a believed ownership is taken back out of the
 * fold. The three functions under test share one floor rule, by which a generation equal to the
 * floor passes and a lower one fails. They differ on time: sending allows a clock skew, receiving
 * allows none. The checks take the time as an argument, so no test waits, and LogCapture shows
 * which reason stopped a certificate.
 */
#include "core/announce/owner_cert.h"

#include <gtest/gtest.h>

#include "platform/ed25519.h"
#include "platform/log_capture.h"
#include "owner_cert_support.h"

namespace zev {
namespace {

using owner_cert_test::armed;
using owner_cert_test::cert_for;

constexpr uint64_t kStart = 1'000'000;
constexpr uint64_t kEnd = kStart + 86'400;
// The longest window a certificate may have: 730 days of 86,400 seconds. Exactly this length
// passes and one second more is refused.
constexpr uint64_t kMaxWindow = 63'072'000;

// Made once on first use and then shared, so certificates, floors and projections built in
// different places name the same organisation. The key is generated afresh in each run, so no test
// may depend on its bytes.
const OrgKeypair& org() {
  static const OrgKeypair k = OrgKeypair::generate();
  return k;
}
const EntityKeypair& node() {
  static const EntityKeypair k = EntityKeypair::generate();
  return k;
}

// Keys the floor by organisation and member together, so a floor filed under another organisation
// does not touch `c`.
FloorMap floor_at(const OrgMembershipCert& c, uint32_t floor) {
  return FloorMap{{FloorKey{c.org_id, EntityId(c.member_entity_id)}, floor}};
}

// With a skew the accepted range is [not_before - skew, not_after + skew), computed without
// wrapping. For the good certificate and a skew of 300 that runs from 999,700 up to, but not
// including, 1,086,700.
TEST(OwnerCertEmission, WindowSkewAndFloorTable) {
  const OrgMembershipCert good = cert_for(org(), node().entity_id(), kStart, kEnd);
  OrgMembershipCert bad_sig = good;
  bad_sig.signature[5] ^= 1;
  const OrgMembershipCert max_window = cert_for(org(), node().entity_id(), kStart, kStart + kMaxWindow);
  const OrgMembershipCert too_long = cert_for(org(), node().entity_id(), kStart, kStart + kMaxWindow + 1);
  // Equal ends make an empty window, the boundary case of the rule that not_after must be greater
  // than not_before.
  const OrgMembershipCert reversed = cert_for(org(), node().entity_id(), kStart, kStart);
  // In unsigned arithmetic 100 - 300 would wrap to a huge value and refuse time 0, so the lower
  // bound has to stop at 0.
  const OrgMembershipCert early = cert_for(org(), node().entity_id(), 100, kEnd);
  // Here not_after + 300 would wrap to 299 and make the certificate look long expired, so the
  // upper bound has to stop at UINT64_MAX. The lower bound is UINT64_MAX - 1300, which puts
  // UINT64_MAX - 1301 one second too early.
  const OrgMembershipCert late = cert_for(org(), node().entity_id(), UINT64_MAX - 1000, UINT64_MAX);
  OrgMembershipCert bad_org = good;
  // Fills the id with 1, then 2 and so on until the bytes are no curve point. The genuine id
  // decodes, so the loop changes it at least once. The signature no longer fits either, yet the
  // row expects the key to be named as the reason.
  for (uint8_t b = 1; ed25519_point_decodes(bad_org.org_id); ++b) bad_org.org_id.fill(b);

  struct Case {
    const char* name;
    OrgMembershipCert cert;
    uint64_t skew;
    uint64_t now;
    bool emitted;
    const char* error;  // the WARN's error field, when dark
  } cases[] = {
      {"inside", good, 0, kStart, true, nullptr},
      {"skew 300 early edge", good, 300, kStart - 300, true, nullptr},
      {"skew 300 one before", good, 300, kStart - 301, false, "certificate not yet valid"},
      {"skew 300 late edge", good, 300, kEnd + 299, true, nullptr},
      {"skew 300 end", good, 300, kEnd + 300, false, "certificate expired"},
      {"skew 301", good, 301, kStart, false, "clock-skew tolerance exceeds MAX_TOKEN_CLOCK_SKEW_SECS"},
      {"window exactly max", max_window, 0, kStart, true, nullptr},
      {"window max plus one", too_long, 0, kStart, false,
       "certificate validity window exceeds MAX_ORG_CERT_TTL_SECS"},
      {"reversed", reversed, 0, kStart, false,
       "certificate validity window is zero or reversed (not_after <= not_before)"},
      {"bad org key", bad_org, 0, kStart, false, "invalid org public key"},
      {"bad signature", bad_sig, 0, kStart, false, "invalid signature"},
      {"lower bound saturates at 0", early, 300, 0, true, nullptr},
      {"upper bound saturates", late, 300, UINT64_MAX - 1, true, nullptr},
      {"before a late window", late, 300, UINT64_MAX - 1301, false, "certificate not yet valid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    OwnerAuthorityReading r = armed(c.cert, {}, c.skew);
    auto out = owner_cert_emission_check(r, *r.owner_state, c.now);
    EXPECT_EQ(out.has_value(), c.emitted);
    if (c.emitted) {
      EXPECT_EQ(*out, c.cert);
      EXPECT_EQ(logs.size(), 0u);
    } else {
      // ASSERT, because the next line reads the first captured line and needs it to exist.
      ASSERT_EQ(logs.count("owner-cert emission dark: installed certificate is no longer valid"), 1u);
      EXPECT_NE(logs.lines().at(0).find(c.error), std::string::npos) << logs.lines().at(0);
    }
  }
}

TEST(OwnerCertEmission, ArmingAuthorityExhaustionAndFloors) {
  const OrgMembershipCert c = cert_for(org(), node().entity_id(), kStart, kEnd, 7);
  {
    LogCapture logs;
    OwnerAuthorityReading r = armed(c);
    // Being unarmed is an ordinary state, so the check refuses without a log line, unlike the dark
    // states below.
    r.emission_armed = false;
    EXPECT_FALSE(owner_cert_emission_check(r, *r.owner_state, kStart));
    EXPECT_EQ(logs.size(), 0u);
  }
  {
    OwnerAuthorityReading r = armed(c);
    r.authority.reset();  // no snapshot: no floor check
    EXPECT_TRUE(owner_cert_emission_check(r, *r.owner_state, kStart));
  }
  {
    LogCapture logs;
    OwnerAuthorityReading r = armed(c);
    // An exhausted generation stops emission although the floor table is empty.
    r.authority->exhausted = true;
    EXPECT_FALSE(owner_cert_emission_check(r, *r.owner_state, kStart));
    EXPECT_EQ(logs.count("owner-cert emission dark: revocation publication generation \n"
                         "                     exhausted \u2014 the floor view's currentness can no "
                         "longer be \n                     witnessed"),
              1u);
  }
  // Generation 7 meets floor 7 and passes; floor 8 further down stops it. The config comes from a
  // second temporary reading, which lives until the end of the full expression and so outlasts the
  // call.
  EXPECT_TRUE(owner_cert_emission_check(armed(c, floor_at(c, 7)), *armed(c).owner_state, kStart));
  // A floor for the same member under another org does nothing.
  FloorMap other{{FloorKey{OrgKeypair::generate().org_id(), node().entity_id()}, 9}};
  EXPECT_TRUE(owner_cert_emission_check(armed(c, other), *armed(c).owner_state, kStart));
  LogCapture logs;
  EXPECT_FALSE(owner_cert_emission_check(armed(c, floor_at(c, 8)), *armed(c).owner_state, kStart));
  EXPECT_EQ(logs.count("owner-cert emission dark: revocation floor rose above this node's own "
                       "certificate \u2014 renew via `zev-edev node adopt`"),
            1u);
}

TEST(ApplyOwnerCert, RefusalTableKeepsTheAnnouncement) {
  const EntityKeypair& kp = node();
  const OrgMembershipCert good = cert_for(org(), kp.entity_id(), kStart, kEnd, 4);
  // Signed correctly and inside its window, so the foreign member is its one defect.
  const OrgMembershipCert other_member = cert_for(org(), EntityKeypair::generate().entity_id(), kStart, kEnd);
  OrgMembershipCert bad_sig = good;
  bad_sig.signature[0] ^= 1;
  // A node id of 0 selects the id that the keypair derives. Whether the announcement was
  // signature-verified is passed to apply_owner_cert as a flag, so a row can claim it without
  // signing anything.
  auto announcement = [&](std::optional<OrgMembershipCert> cert, NodeId node_id = 0) {
    CapabilityAnnouncement a = build_capability_announcement(node_id ? node_id : kp.node_id(),
                                                             kp.entity_id(), 1, {}, WallTime{});
    a.owner_cert = std::move(cert);
    return a;
  };
  struct Case {
    const char* name;
    CapabilityAnnouncement a;
    bool verified;
    std::optional<uint32_t> floor;
    uint64_t now;
    const char* log;  // the DEBUG line when dropped
  } cases[] = {
      {"no certificate", announcement(std::nullopt), true, {}, kStart, nullptr},
      {"unsigned", announcement(good), false, {}, kStart,
       "dropping owner cert: enclosing announcement is not signature-verified (announcement handling "
       "unchanged)"},
      {"other member", announcement(other_member), true, {}, kStart,
       "dropping owner cert: member does not match announcing entity (announcement kept)"},
      {"node id not derived", announcement(good, kp.node_id() ^ 1), true, {}, kStart,
       "dropping owner cert: announcing entity does not derive the announced node id \u2014 an "
       "ownership projection under a mismatched node id could never be retracted (announcement kept)"},
      {"bad signature", announcement(bad_sig), true, {}, kStart,
       "dropping unverifiable owner cert (announcement kept)"},
      {"no skew before", announcement(good), true, {}, kStart - 1,
       "dropping unverifiable owner cert (announcement kept)"},
      {"no skew at end", announcement(good), true, {}, kEnd,
       "dropping unverifiable owner cert (announcement kept)"},
      {"floor above", announcement(good), true, 5u, kStart,
       "dropping owner cert below revocation floor (announcement kept)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    FloorMap floors;
    if (c.floor) floors = floor_at(good, *c.floor);
    // A null table means no floor is checked. The last row sets floor 5 against generation 4.
    EXPECT_FALSE(apply_owner_cert(c.a, c.verified, c.floor ? &floors : nullptr, c.now));
    if (c.log) {
      EXPECT_EQ(logs.count(c.log), 1u);
    } else {
      EXPECT_EQ(logs.size(), 0u);
    }
  }

  const CapabilityAnnouncement a = announcement(good);
  const OwnershipProjection want{good.org_id, 4};
  EXPECT_EQ(apply_owner_cert(a, true, nullptr, kStart), want);
  // kEnd - 1 is the last accepted second: the window is half-open and no skew is added.
  EXPECT_EQ(apply_owner_cert(a, true, nullptr, kEnd - 1), want);
  FloorMap equal = floor_at(good, 4);
  EXPECT_EQ(apply_owner_cert(a, true, &equal, kStart), want);
}

TEST(RetractBelowFloor, ReadsTheFloorOfTheProjectedOrgAndEntity) {
  ManualClock clock;
  CapabilityFold fold(clock);
  const EntityId entity = node().entity_id();
  const OwnershipProjection owner{org().org_id(), 5};
  CapabilityPayload p;
  p.publisher = entity.node_id();
  p.generation = 1;
  p.ownership = owner;
  ASSERT_TRUE(fold.apply_payload(std::move(p)).ok());
  // Dereferences the lookup, so the entry itself has to stay in the fold once its ownership is
  // retracted.
  auto owned = [&] { return fold.find_entry({0, entity.node_id()})->ownership.has_value(); };

  retract_below_floor(fold, nullptr, entity, owner);
  EXPECT_TRUE(owned());
  // Floor 5 equals the projected generation and keeps it. The 9 belongs to another organisation,
  // so a lookup by entity alone would retract here.
  FloorMap floors{{FloorKey{org().org_id(), entity}, 5},
                  {FloorKey{OrgKeypair::generate().org_id(), entity}, 9}};
  retract_below_floor(fold, &floors, entity, owner);
  EXPECT_TRUE(owned());
  floors[FloorKey{org().org_id(), entity}] = 6;
  retract_below_floor(fold, &floors, entity, owner);
  EXPECT_FALSE(owned());
}

}  // namespace
}  // namespace zev
