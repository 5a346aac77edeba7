/*
 * Pins down what happens to a device's subnet relation when its node starts: when a leaf is due
 * for renewal, which status JSON is reported and which steps run. start_joined_subnet gets the
 * offer, the encoded credentials, the attachment table and two callbacks, the legs, for renewal
 * and admission. The fixture's legs count their calls, so a case can show that a step was skipped
 * as well as that it ran. The table and the counters belong to the fixture and carry over between
 * calls within one test.
 */
#include "cli/joined_subnet.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/node_state/attachment_table.h"
#include "platform/faulty_file_ops.h"
#include "support/temp_dir.h"

namespace zev {
namespace joined_subnet_test {

using nlohmann::json;
using testing::TempDir;

// Up to 60 s the margin is a third of the whole lifetime, above that a third of what exceeds 60 s,
// rounded down but at least 1. So 3600 gives (3600 - 60) / 3 = 1180 and 60 gives 20, while 61
// gives 1 / 3 = 0, raised to 1.
TEST(SubnetRenewalMargin, AThirdOfTheLifetimeBeyondAMinuteNeverZero) {
  struct Case {
    uint64_t lifetime;
    uint64_t margin;
  } cases[] = {{3600, 1180}, {30, 10}, {2, 1}, {0, 1}, {61, 1}, {60, 20}, {64, 1}, {66, 2},
               {86400, 28780}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lifetime);
    EXPECT_EQ(subnet_renewal_margin(c.lifetime), c.margin);
  }
  // Lifetime 3600 s, margin 1180 s: the leaf falls due at 13,600 - 1180 = 12,420, that second
  // included.
  SubnetGrant leaf;
  leaf.not_before = 10'000;
  leaf.not_after = 13'600;
  EXPECT_FALSE(subnet_leaf_due(leaf, 12'419));
  EXPECT_TRUE(subnet_leaf_due(leaf, 12'420));  // 1,180 s left
  EXPECT_TRUE(subnet_leaf_due(leaf, 20'000));
  leaf.not_after = 9'000;  // a window that runs backwards counts as 0 s
  // A lifetime of 0 still has a margin of 1 s, so the leaf is due from 9,000 - 1 = 8,999.
  EXPECT_TRUE(subnet_leaf_due(leaf, 8'999));
}

// One relation at start: the verifier table decides whether it is active,
// a due leaf is renewed only while attached, admission only when active
// and attached. The legs record whether they were used.
class JoinedSubnetStartTest : public ::testing::Test {
 protected:
  static constexpr NodeId kVerifier = 0x77;
  static constexpr uint64_t kNow = 50'000;
  EntityKeypair authority = EntityKeypair::from_secret(ByteArray<32>{9});
  EntityKeypair device = EntityKeypair::from_secret(ByteArray<32>{8});
  // Uses authority, which must stay declared above it, as members are initialised in declaration
  // order. Rights 1 | 2 appear as "attach,route" in the status.
  SubnetOffer offer{authority.entity_id(), *SubnetId::parse("3.9.1"), 2, 1 | 2};
  TempDir dir;
  AttachmentTable table{dir / "subnet.active.json", {}, &default_file_ops()};
  int renewals = 0;
  int admissions = 0;

  // Takes scope and rights from offer so that the leaf matches it. The leaf ends at not_before +
  // ttl: leaf(kNow - 100, 3600) expires at kNow + 3500.
  SubnetCredentialSet leaf(uint64_t not_before, uint64_t ttl) {
    return SubnetCredentialSet{*SubnetGrant::issue(authority, authority.entity_id(), offer.scope, 2,
                                                   device.entity_id(), offer.rights, 1, not_before,
                                                   ttl)};
  }
  // Without a renewed set the renew leg fails; without a refusal the admit leg accepts. Both
  // lambdas copy these arguments because they run after legs() has returned.
  JoinedSubnetLegs legs(std::optional<SubnetCredentialSet> renewed,
                        std::optional<std::string> refusal) {
    JoinedSubnetLegs l;
    l.renew = [this, renewed]() -> Result<SubnetCredentialSet, std::string> {
      ++renewals;
      if (!renewed) return err(std::string("renewal refused: expired"));
      return *renewed;
    };
    l.admit = [this, refusal](const SubnetCredentialSet&) {
      ++admissions;
      return refusal;
    };
    return l;
  }
};

// At 50,000 the fresh leaf has 3500 s left, more than its margin, so renew is not called. The due
// leaf ends at 50,600 and is renewed if the device is attached. When that renewal fails, the held
// leaf still goes to admission and the failure is reported in renew_error.
TEST_F(JoinedSubnetStartTest, StatusPerSituation) {
  const SubnetCredentialSet fresh = leaf(kNow - 100, 3600);
  const SubnetCredentialSet due = leaf(kNow - 3000, 3600);  // 600 s left, margin 1,180
  const SubnetCredentialSet renewed = leaf(kNow, 3600);
  struct Case {
    const char* name;
    SubnetCredentialSet held;
    std::optional<std::string> other_active;  // the verifier's entry before
    bool attached;
    std::optional<SubnetCredentialSet> renewal;
    std::optional<std::string> refusal;
    // In the status, admitted is null when another scope is active, and false when admission was
    // refused or the device is detached.
    json want;
    int renewals, admissions;
  } cases[] = {
      {"fresh, admitted", fresh, std::nullopt, true, std::nullopt, std::nullopt,
       {{"active", true}, {"admitted", true}, {"detail", nullptr}, {"expires_at", kNow + 3500},
        {"renew_error", nullptr}, {"renewed", false}, {"rights", "attach,route"}, {"scope", "3.9.1"}},
       0, 1},
      {"due, renewed, refused", due, std::nullopt, true, renewed,
       std::string("subnet admission refused: subnet:expired"),
       {{"active", true}, {"admitted", false}, {"detail", "subnet admission refused: subnet:expired"},
        {"expires_at", kNow + 3600}, {"renew_error", nullptr}, {"renewed", true},
        {"rights", "attach,route"}, {"scope", "3.9.1"}},
       1, 1},
      {"due, renewal fails", due, std::nullopt, true, std::nullopt, std::nullopt,
       {{"active", true}, {"admitted", true}, {"detail", nullptr}, {"expires_at", kNow + 600},
        {"renew_error", "renewal refused: expired"}, {"renewed", false},
        {"rights", "attach,route"}, {"scope", "3.9.1"}},
       1, 1},
      {"detached: nothing sent", due, std::nullopt, false, renewed, std::nullopt,
       {{"active", true}, {"admitted", false}, {"detail", "not attached"},
        {"expires_at", kNow + 600}, {"renew_error", nullptr}, {"renewed", false},
        {"rights", "attach,route"}, {"scope", "3.9.1"}},
       0, 0},
      {"another scope active", fresh, std::string("3.9.2"), true, std::nullopt, std::nullopt,
       {{"active", false}, {"admitted", nullptr},
        {"detail", "stored, not the active attachment at this verifier (`subnet activate 3.9.1` "
                   "switches)"},
        {"expires_at", kNow + 3500}, {"renew_error", nullptr}, {"renewed", false},
        {"rights", "attach,route"}, {"scope", "3.9.1"}},
       0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one table; without this, the scope recorded by the previous case would
    // already be active here.
    table.entries.clear();
    if (c.other_active) table.entries[kVerifier] = *c.other_active;
    renewals = admissions = 0;
    auto started = start_joined_subnet(offer, c.held.encode(), kVerifier, false, table, c.attached,
                                       kNow, legs(c.renewal, c.refusal));
    ASSERT_TRUE(started.ok()) << started.error().message;
    ASSERT_TRUE(started->has_value());
    const JoinedSubnetStart& s = **started;
    EXPECT_EQ(json::parse(s.status_json), c.want);
    // nlohmann's default objects keep their keys sorted, so dump() gives one fixed text. This also
    // catches changes in spacing or order that the parsed comparison lets through.
    EXPECT_EQ(s.status_json, c.want.dump());  // members in name order
    EXPECT_EQ(renewals, c.renewals);
    EXPECT_EQ(admissions, c.admissions);
    EXPECT_EQ(s.renewed.has_value(), c.want["renewed"].get<bool>());
    // The relation is recorded as the verifier's active one unless another was.
    EXPECT_EQ(table.entries.at(kVerifier), c.other_active.value_or("3.9.1"));
  }
}

// None of these three starts is an error. A departed relation still yields a status, while a
// missing offer or undecodable credentials yield an empty optional.
TEST_F(JoinedSubnetStartTest, LeftNoOfferOrUnreadableCredentials) {
  const Bytes held = leaf(kNow - 100, 3600).encode();
  auto left = start_joined_subnet(offer, held, kVerifier, true, table, true, kNow, legs({}, {}));
  ASSERT_TRUE(left.ok() && left->has_value());
  EXPECT_EQ((*left)->status_json, R"({"rights":"attach,route","scope":"3.9.1","state":"left"})");
  EXPECT_FALSE((*left)->active);
  EXPECT_TRUE(table.entries.empty());

  auto no_offer = start_joined_subnet(std::nullopt, held, kVerifier, false, table, true, kNow, legs({}, {}));
  ASSERT_TRUE(no_offer.ok());
  EXPECT_FALSE(no_offer->has_value());
  auto garbage = start_joined_subnet(offer, Bytes{1, 2, 3}, kVerifier, false, table, true, kNow, legs({}, {}));
  ASSERT_TRUE(garbage.ok());
  EXPECT_FALSE(garbage->has_value());
  EXPECT_EQ(renewals + admissions, 0);
}

TEST_F(JoinedSubnetStartTest, AnUnsavedAttachmentEndsTheStart) {
  FaultyFileOps faulty(default_file_ops());
  faulty.fail_nth(FileOp::Rename, 1, EIO);
  // table keeps a plain pointer to a local of this test, so it must not save again once the body
  // has ended.
  table.ops = &faulty;
  auto started = start_joined_subnet(offer, leaf(kNow - 100, 3600).encode(), kVerifier, false,
                                     table, true, kNow, legs({}, {}));
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().code, 1);
  // rfind at position 0 matches only a prefix, which leaves the text of the system error open.
  EXPECT_EQ(started.error().message.rfind("subnet attachment record: ", 0), 0u)
      << started.error().message;
  // The attachment is saved before admission, so a scope that could not be recorded is not
  // presented.
  EXPECT_EQ(admissions, 0);
}

}  // namespace joined_subnet_test
}  // namespace zev
