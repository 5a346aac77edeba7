/*
 * Runs the scoped expiry sweep two ways: as a task spawned on a runtime with a manual clock, and
 * as a single pass called directly with a time in seconds. In the task tests records go in through
 * write_scoped, the test waits until the task sleeps on the clock, and only then moves time. The
 * task works concurrently with the test, so its effects are polled for.
 */
#include "core/org/scoped_expiry_sweep.h"

#include <gtest/gtest.h>

#include "core/org/node_org_state.h"
#include "platform/log_capture.h"
#include "platform/runtime.h"
#include "platform/shutdown_signal.h"
#include "platform/task.h"
#include "support/runtime_support.h"

namespace zev {
namespace {

using namespace std::chrono_literals;

ScopedRecord owner_record(uint8_t provider, uint64_t expires_at) {
  ScopedRecord r;
  r.descriptor = Bytes{1, 0, 0};
  r.audience.kind = ScopedAudienceKind::Owner;
  r.provider.bytes[0] = provider;
  r.announcement_version = 1;
  r.expires_at = expires_at;
  return r;
}

struct Harness {
  std::unique_ptr<Runtime> rt = testing::make_runtime();
  // The wall clock starts half a second into second 1,000.
  ManualClock clock{Instant{}, WallTime{} + 1000s + 500ms};
  std::shared_ptr<NodeOrgState> org = std::make_shared<NodeOrgState>();
  std::shared_ptr<ShutdownSignal> shutdown = std::make_shared<ShutdownSignal>();
  JoinHandle<void> task;

  // Spawned in the body, once the members it is handed have been built.
  Harness() { task = spawn(*rt, scoped_expiry_sweep_task(org, shutdown, clock)); }
  ~Harness() {
    // The signal must precede the join, which would otherwise wait on a task with no reason to
    // end. Joining here also finishes the task before the members are destroyed.
    shutdown->set();
    (void)task.blocking_join();
  }
  void insert(uint8_t provider, uint64_t expires_at) {
    org->write_scoped([&](ScopedDiscoveryStore& s) {
      // The 1000 matches the whole second in which the manual clock starts.
      return s.upsert(owner_record(provider, expires_at), {CapabilityDigest{}}, 1000, nullptr);
    });
  }
  bool live(uint8_t provider) {
    // The lookup uses expiry 0, so it relies on the key leaving expires_at out.
    ScopedRecordKey key = owner_record(provider, 0).key();
    auto lock = org->scoped->lock();
    const ScopedRecord* r = org->scoped->find(key);
    // A tombstone can still be found under its key but has no descriptor, so finding the record is
    // not enough.
    return r && r->descriptor;
  }
};

TEST(ScopedExpirySweep, TombstonesARecordAtTheExactSecondOfItsExpiry) {
  LogCapture capture;
  Harness h;
  // Nothing to expire: the task waits for a change, not on the clock.
  EXPECT_EQ(testing::settled_sleepers(h.clock), 0u);
  h.insert(1, 1005);
  ASSERT_TRUE(h.clock.wait_for_sleepers(1, 10s));

  h.clock.advance(4s + 499ms);  // 1004.999
  ASSERT_TRUE(h.clock.wait_for_sleepers(1, 10s));
  EXPECT_TRUE(h.live(1));
  h.clock.advance(1ms);  // 1005.000
  EXPECT_TRUE(testing::eventually([&] { return !h.live(1); }));
  EXPECT_TRUE(testing::eventually(
      [&] { return capture.count("scoped discovery: exact-expiry swept") == 1; }));
  // One publication for the insert and one for the sweep.
  EXPECT_TRUE(testing::eventually([&] { return h.org->discovery_changes.get() == 2; }));
}

TEST(ScopedExpirySweep, AnEarlierOfferPublishedMeanwhileMovesTheTimerForward) {
  Harness h;
  h.insert(1, 1010);
  ASSERT_TRUE(h.clock.wait_for_sleepers(1, 10s));
  h.insert(2, 1002);
  // The publication wakes the task, which sleeps again towards 1002.
  ASSERT_TRUE(testing::eventually([&] { return h.clock.sleepers() == 1; }));
  h.clock.advance(1500ms);  // 1002.000
  EXPECT_TRUE(testing::eventually([&] { return !h.live(2); }));
  EXPECT_TRUE(h.live(1));
  ASSERT_TRUE(h.clock.wait_for_sleepers(1, 10s));
  h.clock.advance(8s);
  EXPECT_TRUE(testing::eventually([&] { return !h.live(1); }));
}

TEST(ScopedExpirySweep, RunsAPassOnlyAsAWriterAndPublishesWhatChanged) {
  NodeOrgState org;
  org.write_scoped([](ScopedDiscoveryStore& s) {
    return s.upsert(owner_record(1, 50), {CapabilityDigest{}}, 10, nullptr);
  });
  const uint64_t version = org.discovery_changes.version();
  // Expiry is inclusive: a record expiring at 50 survives a pass at 49 and goes at 50.
  EXPECT_EQ(run_scoped_expiry_pass(org, 49), 0u);
  EXPECT_EQ(org.discovery_changes.version(), version);  // nothing changed, nothing published
  EXPECT_EQ(run_scoped_expiry_pass(org, 50), 1u);
  EXPECT_EQ(org.discovery_changes.version(), version + 1);
  EXPECT_EQ(org.discovery_changes.get(), 2u);
  // Times before the epoch clamp to 0 instead of wrapping, and fractions of a second are cut off.
  EXPECT_EQ(scoped_unix_secs(WallTime{} - 5s), 0u);
  EXPECT_EQ(scoped_unix_secs(WallTime{} + 7s + 999ms), 7u);
}

}  // namespace
}  // namespace zev
