/*
 * Runs the sweep against a single record that expires at second 50, just short of that second and
 * then exactly on it, and reads the effect from the log, the change version and the store's size.
 */
#include "core/zori/scoped_discovery_sweep.h"

#include <gtest/gtest.h>

#include "platform/log_capture.h"

namespace zev {
namespace {

using namespace std::chrono_literals;

TEST(ScopedDiscoverySweep, EachTickRunsTheExpiryPassAsAWriter) {
  auto org = std::make_shared<NodeOrgState>();
  ScopedRecord r;
  r.descriptor = Bytes{};
  r.audience.kind = ScopedAudienceKind::Owner;
  r.announcement_version = 1;
  r.expires_at = 50;
  org->write_scoped([&](ScopedDiscoveryStore& s) {
    return s.upsert(r, {CapabilityDigest{}}, 10, nullptr);
  });
  ScopedDiscoverySweep sweep(org);
  LogCapture log;
  // At 49.999 s the record must stay: a time rounded up to 50 would already reach expires_at.
  sweep.sweep({Instant{}, WallTime{} + 49s + 999ms});
  EXPECT_EQ(log.count("scoped discovery: swept fully-forgotten entries"), 0u);
  const uint64_t published = org->discovery_changes.version();
  sweep.sweep({Instant{}, WallTime{} + 50s});
  EXPECT_EQ(log.count("scoped discovery: swept fully-forgotten entries"), 1u);
  EXPECT_EQ(log.records().back().field("forgotten"), "1");
  EXPECT_EQ(org->discovery_changes.version(), published + 1);
  {
    auto lock = org->scoped->lock();
    EXPECT_EQ(org->scoped->size(), 0u);
  }
  // A node that is gone is not swept.
  ScopedDiscoverySweep orphan{std::weak_ptr<NodeOrgState>()};
  // The empty weak pointer leaves nothing to check afterwards; the call only has to return.
  orphan.sweep({Instant{}, WallTime{} + 60s});
}

}  // namespace
}  // namespace zev
