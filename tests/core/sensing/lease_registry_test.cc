/*
 * Checks the bookkeeping of LeaseRegistry on its own, with no mesh, clock or frames. The registry
 * keeps one record per lease key, with its holders, their smallest interval as the cadence, and a
 * token. Removing a holder returns a LeaseChange that tells the caller whether to withdraw the
 * provider row, register it at a looser cadence or leave it, and surviving_cadence gives the same
 * answer in advance.
 */
#include "core/sensing/lease_registry.h"

#include <gtest/gtest.h>

namespace zev {
namespace lease_registry_test {
namespace {

WideDuration ms(uint64_t n) { return WideDuration::from_millis(n); }

struct RegistryRig {
  LeaseRegistry registry;
  LeaseKey key = LeaseKey::of_provider(9, {}, {});
  std::shared_ptr<const SensingInterest> interest = std::make_shared<const SensingInterest>();

  // A record whose holders asked for these intervals (none: no interval).
  explicit RegistryRig(std::vector<std::optional<WideDuration>> intervals) {
    LeaseRecord r;
    r.interest = interest;
    r.token = 4;
    // The maximum is the neutral start for a minimum, and it stays as the cadence if no holder has
    // an interval.
    WideDuration smallest = WideDuration::max();
    // Ids count from 1 in list order, so the removed value in a case is the position of an
    // interval.
    uint64_t id = 1;
    for (const auto& i : intervals) {
      r.holders[id] = {id, i};
      if (i && *i < smallest) smallest = *i;
      ++id;
    }
    r.cadence = smallest;
    registry.create(key, std::move(r));
  }
};

// What removing one holder reports, and that the preview says the same
// without changing the record.
TEST(LeaseRegistry, RemovingAHolderReportsWhatTheProviderRowNeeds) {
  struct Case {
    const char* name;
    std::vector<std::optional<WideDuration>> intervals;
    uint64_t removed;
    LeaseChange::Kind kind;
    WideDuration cadence;  // Register
  };
  const Case cases[] = {
      {"the only holder", {ms(100)}, 1, LeaseChange::Kind::Withdraw, {}},
      {"the smallest interval", {ms(100), ms(300), ms(200)}, 1, LeaseChange::Kind::Register, ms(200)},
      {"not the smallest", {ms(100), ms(300)}, 2, LeaseChange::Kind::Unchanged, {}},
      {"the smallest shared", {ms(100), ms(100)}, 1, LeaseChange::Kind::Unchanged, {}},
      {"the others have no interval", {ms(100), std::nullopt}, 1, LeaseChange::Kind::Unchanged, {}},
      {"no such holder", {ms(100)}, 7, LeaseChange::Kind::Unchanged, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegistryRig rig(c.intervals);
    // The preview has to come before the removal; the holder count checked next shows that it left
    // the record alone.
    const LeaseChange preview = rig.registry.surviving_cadence(rig.key, c.removed);
    EXPECT_EQ(rig.registry.lookup(rig.key)->holder_count, c.intervals.size());
    const LeaseChange change = rig.registry.remove_holder(rig.key, c.removed);
    EXPECT_EQ(preview.kind, c.kind);
    EXPECT_EQ(change.kind, c.kind);
    const auto after = rig.registry.lookup(rig.key);
    switch (c.kind) {
      case LeaseChange::Kind::Withdraw:
        EXPECT_EQ(change.interest, rig.interest);
        EXPECT_FALSE(after.has_value());
        break;
      case LeaseChange::Kind::Register:
        EXPECT_EQ(change.cadence, c.cadence);
        EXPECT_EQ(preview.cadence, c.cadence);
        EXPECT_EQ(after->cadence, c.cadence);
        // Loosening the cadence keeps the installation's token, so a schedule made under it stays
        // valid.
        EXPECT_EQ(after->token, 4u);
        break;
      case LeaseChange::Kind::Unchanged:
        ASSERT_TRUE(after.has_value());
        // Holds for all of these cases, even when the only holder with an interval leaves: the
        // survivors name no other cadence, so the 100 ms stays.
        EXPECT_EQ(after->cadence, ms(100));
        break;
    }
  }
  RegistryRig none({ms(1)});
  EXPECT_EQ(none.registry.remove_holder(LeaseKey::of_provider(10, {}, {}), 1).kind, LeaseChange::Kind::Unchanged);
}

TEST(LeaseRegistry, JoiningTightensTheCadenceAndNeverLoosensIt) {
  RegistryRig rig({ms(200)});
  EXPECT_TRUE(rig.registry.join(rig.key, {2, ms(500)}));
  EXPECT_EQ(rig.registry.lookup(rig.key)->cadence, ms(200));
  EXPECT_TRUE(rig.registry.join(rig.key, {3, ms(50)}));
  EXPECT_EQ(rig.registry.lookup(rig.key)->cadence, ms(50));
  EXPECT_EQ(rig.registry.lookup(rig.key)->holder_count, 3u);
  EXPECT_TRUE(rig.registry.holds(rig.key, 3));
  EXPECT_FALSE(rig.registry.join(LeaseKey::of_audience({}, {}), {4, ms(1)}));
  // Creating over an existing key is refused and does not replace the record, as the three holders
  // erased next confirm.
  EXPECT_FALSE(rig.registry.create(rig.key, LeaseRecord{}));
  EXPECT_EQ(rig.registry.erase(rig.key), 3u);
  EXPECT_EQ(rig.registry.erase(rig.key), 0u);
}

}  // namespace
}  // namespace lease_registry_test
}  // namespace zev
