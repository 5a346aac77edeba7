/*
 * Pins the replication config's validation messages and equality, the file config's defaults, and
 * the decimal text of floats. The validation test takes a fresh config from valid() for each case,
 * applies one edit, and expects either success or one exact message. Cases that break two rules at
 * once fix which refusal is reported first. The float tests at the end cover the number forms
 * those messages print, such as 1.5 and -0.
 */
#include "core/hulvo/config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace zev {
namespace {

// This baseline has to pass validation itself, or the refusals below could not be traced to a
// case's edit. Placement and leader keep their defaults.
ReplicationConfig valid() {
  ReplicationConfig c;
  c.factor = 3;
  c.heartbeat_ms = 1000;
  c.replication_budget_fraction = 0.5f;
  c.background_fraction = 0.0f;
  return c;
}

// Gives n distinct ids, 0x1000, 0x2000 and so on, so a list holds a duplicate only where a case
// adds one.
std::vector<NodeId> ids(int n) {
  std::vector<NodeId> v;
  for (int i = 1; i <= n; ++i) v.push_back(static_cast<NodeId>(i * 0x1000));
  return v;
}

// Every refusal with its exact text, and the boundaries that pass.
TEST(ReplicationConfig, ValidationTexts) {
  using Edit = std::function<void(ReplicationConfig&)>;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Sixteen hex digits, so the length is right and only the upper-case letters can cause the
  // refusal.
  const std::string upper = "0123456789ABCDEF";
  struct Case {
    const char* what;
    Edit edit;
    const char* text;  // nullptr: valid
  };
  const Case cases[] = {
      {"factor 0", [](auto& c) { c.factor = 0; }, "replication factor 0 below minimum 1"},
      {"factor 17", [](auto& c) { c.factor = 17; }, "replication factor 17 above maximum 16"},
      {"factor 1", [](auto& c) { c.factor = 1; }, nullptr},
      {"factor 16", [](auto& c) { c.factor = 16; }, nullptr},
      {"heartbeat 99", [](auto& c) { c.heartbeat_ms = 99; }, "heartbeat_ms 99 below minimum 100 ms"},
      {"heartbeat 300001", [](auto& c) { c.heartbeat_ms = 300001; }, "heartbeat_ms 300001 above maximum 300000 ms"},
      {"heartbeat 100", [](auto& c) { c.heartbeat_ms = 100; }, nullptr},
      {"heartbeat 300000", [](auto& c) { c.heartbeat_ms = 300000; }, nullptr},
      {"budget 1.0", [](auto& c) { c.replication_budget_fraction = 1.0f; }, nullptr},
      {"budget subnormal", [](auto& c) { c.replication_budget_fraction = std::numeric_limits<float>::denorm_min(); },
       nullptr},
      {"budget 0", [](auto& c) { c.replication_budget_fraction = 0.0f; },
       "replication_budget_fraction 0 outside (0.0, 1.0] or non-finite"},
      {"budget -0", [](auto& c) { c.replication_budget_fraction = -0.0f; },
       "replication_budget_fraction -0 outside (0.0, 1.0] or non-finite"},
      {"budget 1.5", [](auto& c) { c.replication_budget_fraction = 1.5f; },
       "replication_budget_fraction 1.5 outside (0.0, 1.0] or non-finite"},
      {"budget NaN", [&](auto& c) { c.replication_budget_fraction = nan; },
       "replication_budget_fraction NaN outside (0.0, 1.0] or non-finite"},
      {"budget inf", [&](auto& c) { c.replication_budget_fraction = inf; },
       "replication_budget_fraction inf outside (0.0, 1.0] or non-finite"},
      {"background 0", [](auto& c) { c.background_fraction = 0.0f; }, nullptr},
      {"background -0", [](auto& c) { c.background_fraction = -0.0f; }, nullptr},
      {"background 1.0", [](auto& c) { c.background_fraction = 1.0f; },
       "background_fraction 1 outside [0.0, 1.0) or non-finite"},
      {"background 0.1", [](auto& c) { c.background_fraction = -0.1f; },
       "background_fraction -0.1 outside [0.0, 1.0) or non-finite"},
      {"pinned empty", [](auto& c) { c.placement = PlacementStrategy::pinned_to({}); },
       "PlacementStrategy::Pinned must list at least one NodeId"},
      {"pinned 16", [](auto& c) { c.placement = PlacementStrategy::pinned_to(ids(16)); }, nullptr},
      {"pinned 17 before duplicates",
       [](auto& c) {
         // ids(16) is just at the ceiling. Repeating its first id makes 17 nodes and a duplicate
         // at once, and the expected text is the one about the count, so the size has to be
         // checked before duplicates.
         auto v = ids(16);
         v.push_back(v[0]);
         c.placement = PlacementStrategy::pinned_to(v);
       },
       "PlacementStrategy::Pinned has 17 nodes; ceiling is 16"},
      {"pinned duplicate, smallest reported", [](auto& c) { c.placement = PlacementStrategy::pinned_to({7, 3, 7, 3}); },
       "PlacementStrategy::Pinned contains duplicate NodeId 0x3"},
      {"leader not pinned",
       [](auto& c) {
         c.placement = PlacementStrategy::pinned_to({0xab, 0xcd});
         c.leader_pinned = 0xef01;
       },
       "leader_pinned 0xef01 is not in the PlacementStrategy::Pinned set"},
      {"leader pinned", [](auto& c) {
         c.placement = PlacementStrategy::pinned_to({0xab, 0xcd});
         c.leader_pinned = 0xcd;
       }, nullptr},
      {"leader ignored under Standard", [](auto& c) { c.leader_pinned = 0xef01; }, nullptr},
      {"strict key missing even with a bad colocate-with",
       [](auto& c) {
         // This value would be refused by itself, so the case shows that the missing strict key is
         // reported ahead of a malformed colocate-with.
         c.placement = PlacementStrategy::colocation_strict();
         c.placement_metadata["colocate-with"] = "nope";
       },
       "ColocationStrict placement requires placement_metadata[\"colocate-with-strict\"]"},
      {"strict with a chain hash", [](auto& c) {
         c.placement = PlacementStrategy::colocation_strict();
         c.placement_metadata["colocate-with-strict"] = "0123456789abcdef";
       }, nullptr},
      {"upper-case chain hash", [&](auto& c) { c.placement_metadata["colocate-with"] = upper; },
       "placement_metadata[colocate-with] = 0123456789ABCDEF is not a 16-digit lowercase hex chain hash"},
      {"15-digit chain hash", [](auto& c) { c.placement_metadata["colocate-with"] = "0123456789abcde"; },
       "placement_metadata[colocate-with] = 0123456789abcde is not a 16-digit lowercase hex chain hash"},
      {"17-digit strict hash under Pinned",
       [](auto& c) {
         // The strict key is checked for its form even though the placement is Pinned and does not
         // require it. The value has one digit too many.
         c.placement = PlacementStrategy::pinned_to({1});
         c.placement_metadata["colocate-with-strict"] = "0123456789abcdef0";
       },
       "placement_metadata[colocate-with-strict] = 0123456789abcdef0 is not a 16-digit lowercase hex chain hash"},
      {"other keys are free", [](auto& c) { c.placement_metadata["intent"] = "ANY thing"; }, nullptr},
  };
  for (const auto& c : cases) {
    ReplicationConfig cfg = valid();
    c.edit(cfg);
    auto r = cfg.validate();
    if (c.text == nullptr) {
      EXPECT_TRUE(r.ok()) << c.what << ": " << (r.ok() ? "" : r.error().message());
    } else {
      // ASSERT ends the test here, later cases included, because the next line reads an error that
      // a successful result does not hold.
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error().message(), c.text) << c.what;
    }
  }
}

TEST(ReplicationConfig, EqualityForTheReopenRule) {
  ReplicationConfig a = valid(), b = valid();
  EXPECT_EQ(a, b);
  a.placement = PlacementStrategy::pinned_to({1, 2});
  b.placement = PlacementStrategy::pinned_to({2, 1});
  EXPECT_NE(a, b);  // order matters
  b.placement = PlacementStrategy::pinned_to({1, 2});
  EXPECT_EQ(a, b);
  // The two configs were equal one line earlier, so the NaN alone makes the difference. A config
  // holding NaN does not even equal its own copy.
  a.replication_budget_fraction = b.replication_budget_fraction = std::numeric_limits<float>::quiet_NaN();
  EXPECT_NE(a, b);  // NaN never equal
}

TEST(HulvoFileConfig, Defaults) {
  const HulvoFileConfig c = HulvoFileConfig::defaults();
  EXPECT_FALSE(c.persistent);
  EXPECT_EQ(c.fsync_policy.kind, FsyncPolicy::Kind::Never);
  // One check for three limits: any of them set by default makes the chain true and fails the
  // test.
  EXPECT_FALSE(c.retention_max_events || c.retention_max_bytes || c.retention_max_age_ns);
  // 64 * 1024 * 1024, that is 64 MiB.
  EXPECT_EQ(c.heap_reserve_bytes, 67108864u);
  EXPECT_EQ(c.tail_capacity, 1024u);
  EXPECT_FALSE(c.replication || c.blob_adapter_id || c.adapter_registry);
}

// The text has just enough digits to read back as the same float. Whole numbers get no decimal
// point, and zero keeps its sign.
TEST(FormatFraction, ShortestRoundTripWithoutExponent) {
  EXPECT_EQ(format_fraction(1.5f), "1.5");
  EXPECT_EQ(format_fraction(0.1f), "0.1");
  // The nearest float to 1e20 is really 100000002004087734272. A 1 with twenty zeros is enough to
  // read back as that float, so the exact digits are not printed.
  EXPECT_EQ(format_fraction(1e20f), "100000000000000000000");
  EXPECT_EQ(format_fraction(-std::numeric_limits<float>::infinity()), "-inf");
  EXPECT_EQ(format_fraction(0.0f), "0");
  EXPECT_EQ(format_fraction(-0.0f), "-0");
  EXPECT_EQ(format_fraction(1.0f), "1");
  EXPECT_EQ(format_fraction(0.00125f), "0.00125");
  // The smallest subnormal float is about 1.4e-45. A single 1 in the 45th decimal place already
  // rounds to it when read back, hence 44 zeros before the 1.
  EXPECT_EQ(format_fraction(std::numeric_limits<float>::denorm_min()), "0." + std::string(44, '0') + "1");
}

}  // namespace
}  // namespace zev
