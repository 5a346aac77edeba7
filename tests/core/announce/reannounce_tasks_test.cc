/*
 * Exercises the tasks that announce a node's capabilities again after a change, and the time to
 * live such an announcement carries. The burst test runs on a hand-driven clock and brings the
 * task to a known waiting point before each step: first waiting for a change, then sleeping in its
 * debounce. The change-driven task runs until the stop signal is set, while the serve_rpc one ends
 * after a single attempt.
 */
#include "core/announce/reannounce_tasks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "announcer_support.h"
#include "platform/log_capture.h"

namespace zev {
namespace {

using announce_test::AnnouncerFixture;
using std::chrono::milliseconds;

TEST(ChangeAnnounceTtl, TwiceTheLargerIntervalWithinItsBounds) {
  struct Case {
    const char* name;
    WideDuration refresh, min_interval, ttl;
  } cases[] = {
      {"defaults", WideDuration::from_secs(150), WideDuration::from_secs(10), WideDuration::from_secs(300)},
      {"refresh never", WideDuration::max(), WideDuration::from_secs(10), WideDuration::from_secs(300)},
      {"at least a second", WideDuration::from_millis(200), WideDuration::from_millis(300),
       WideDuration::from_secs(1)},
      {"nanos carry", WideDuration{1, 600'000'000}, WideDuration::zero(), WideDuration{3, 200'000'000}},
      {"saturates", WideDuration::from_secs(5), WideDuration::max(), WideDuration::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChangeAnnounceSettings s;
    s.refresh_interval = c.refresh;
    s.min_interval = c.min_interval;
    EXPECT_EQ(change_announce_ttl(s), c.ttl);
  }
  // An endless duration is clamped to 2^32 - 1 seconds.
  EXPECT_EQ(announce_ttl_secs(WideDuration::max()), 4294967295u);
}

TEST(ChangeDrivenAnnounce, ABurstOfChangesIsAnnouncedOnce) {
  AnnouncerFixture f;
  auto bursts = std::make_shared<std::atomic<int>>(0);
  auto task = spawn(*f.rt, change_driven_announce_task(f.announcer, ChangeAnnounceSettings{},
                                                       [bursts] { ++*bursts; }));
  // The task has to be listening before the first signal, so that this signal is what wakes it.
  ASSERT_TRUE(testing::eventually([&] { return f.announcer->capability_change().waiters() == 1; }));
  f.announcer->note_capability_change();
  ASSERT_TRUE(f.clock.wait_for_sleepers(1, milliseconds(5000)));  // the debounce
  f.announcer->note_capability_change();
  f.services->record("svc", 1);
  f.announcer->note_capability_change();
  // The clock moves only by this call, so the changes noted above all fall within one debounce.
  f.clock.advance(milliseconds(100));
  ASSERT_TRUE(testing::eventually([&] { return *bursts == 1; }));
  // Back to waiting: the changes made while settling were covered.
  ASSERT_TRUE(testing::eventually([&] { return f.announcer->capability_change().waiters() == 1; }));
  // No sleeper means that the later changes did not start a second debounce.
  EXPECT_EQ(f.clock.sleepers(), 0u);
  EXPECT_EQ(f.peers->count(), 2u);
  EXPECT_EQ(f.sent_announcement(0).ttl_secs, 300u);
  f.stop->set();
  EXPECT_TRUE(task.blocking_join().ok());
}

TEST(ChangeDrivenAnnounce, NeverDebounceAnnouncesNothingAndEndsAtShutdown) {
  AnnouncerFixture f;
  ChangeAnnounceSettings s;
  s.debounce = WideDuration::max();
  auto task = spawn(*f.rt, change_driven_announce_task(f.announcer, s, nullptr));
  f.announcer->note_capability_change();
  // The stop may reach the task before or during its endless debounce; either way it has to end
  // without announcing.
  f.stop->set();
  EXPECT_TRUE(task.blocking_join().ok());
  EXPECT_EQ(f.peers->count(), 0u);
}

TEST(ServeRpcReannounce, LogsOnlyAFailureWithTheService) {
  AnnouncerFixture f;
  {
    LogCapture logs;
    f.rt->block_on(serve_rpc_reannounce_task("calc", f.announcer)).value();
    EXPECT_EQ(logs.count("serve_rpc: auto re-announce failed"), 0u);
    EXPECT_EQ(f.sent_announcement(0).ttl_secs, 300u);
  }
  CapabilitySet big;
  // This many tags gets the set refused at publishing, which makes the announce fail.
  for (int i = 0; i < 8193; ++i) big.add_tag("t" + std::to_string(i));
  f.announcer->set_current_capability_set(big);
  LogCapture logs;
  f.rt->block_on(serve_rpc_reannounce_task("calc", f.announcer)).value();
  ASSERT_EQ(logs.count("serve_rpc: auto re-announce failed"), 1u);
  // Held in a local so that begin and end belong to one container and `it` stays valid below.
  auto records = logs.records();
  auto it = std::find_if(records.begin(), records.end(), [](const CapturedLog& r) {
    return r.message == "serve_rpc: auto re-announce failed";
  });
  EXPECT_EQ(it->level, LogLevel::Warn);
  EXPECT_EQ(it->field("service"), "calc");
  EXPECT_TRUE(it->field("error")->find("announce: published capability set refused") !=
              std::string::npos);
}

}  // namespace
}  // namespace zev
