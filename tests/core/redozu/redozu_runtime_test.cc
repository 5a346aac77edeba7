#include "core/redozu/redozu_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/log_capture.h"
#include "tests/support/runtime_support.h"

namespace zev {
namespace {

using testing::eventually;
using testing::make_runtime;

constexpr const char* kDropWarning = "RedoZuRuntime dropped without shutdown — aborted in-flight tasks";

TEST(RedoZuRuntime, OrderlyStopAppliesQueuedEventsWithoutTheDropWarning) {
  auto rt = make_runtime(2);
  ManualClock clock;
  LogCapture logs;
  auto sup = RedoZuRuntime::start(*rt, 7, clock);
  RedoZuHandle handle = sup->handle();
  // Queued without waiting for the loop: the stop must still see them applied.
  for (uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(handle.try_submit(AdminEvent{CordonNode{i}}).ok());
  EXPECT_EQ(sup->stopped_state(), nullptr);
  auto stopped = rt->block_on(sup->stop());
  ASSERT_TRUE(stopped.ok());
  EXPECT_TRUE(*stopped);
  ASSERT_NE(sup->stopped_state(), nullptr);
  EXPECT_EQ(sup->stopped_state()->admin_audit().size(), 3u);
  EXPECT_EQ(logs.count("RedoZuLoop exiting — Shutdown event received"), 1u);

  auto late = handle.try_submit(AdminEvent{CordonNode{9}});
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().kind, SubmitErrorKind::LoopClosed);
  EXPECT_FALSE(sup->handle().try_submit(AdminEvent{CordonNode{9}}).ok());
  auto again = rt->block_on(sup->stop());
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(*again);
  sup.reset();
  EXPECT_EQ(logs.count(kDropWarning), 0u);
}

TEST(RedoZuRuntime, BareDropAbortsWithOneWarning) {
  // The dropped runtime's tasks may still be ending on the workers when the
  // test does: the clock they sleep on outlives the workers.
  ManualClock clock;
  auto rt = make_runtime(2);
  LogCapture logs;
  auto a = RedoZuRuntime::start(*rt, 7, clock);
  auto b = RedoZuRuntime::start(*rt, 7, clock);
  EXPECT_NE(a->epoch_id(), b->epoch_id());
  ASSERT_TRUE(clock.wait_for_sleepers(2, std::chrono::seconds(30)));
  a.reset();
  EXPECT_EQ(logs.count(kDropWarning), 1u);
  auto stopped = rt->block_on(b->stop());
  ASSERT_TRUE(stopped.ok());
  EXPECT_TRUE(*stopped);
  b.reset();
  EXPECT_EQ(logs.count(kDropWarning), 1u);
}

class OnePeerRtt final : public LocalityProbe {
 public:
  explicit OnePeerRtt(uint64_t node) : node_(node) {}
  std::vector<std::pair<uint64_t, Duration>> sample() override { return {{node_, std::chrono::milliseconds(900)}}; }

 private:
  uint64_t node_;
};

// Readers, registrations and the executor's failures run beside the ticks:
// the shared parts are the only state that crosses tasks.
TEST(RedoZuRuntime, ReadersAndRegistrationsRunBesideTheTicks) {
  auto rt = make_runtime(3);
  ManualClock clock;
  auto dispatcher = std::make_shared<RecordingDispatcher>();
  RuntimeParts parts;
  parts.executor.dispatcher = dispatcher;
  auto sup = RedoZuRuntime::start(*rt, 7, clock, parts);
  ASSERT_TRUE(clock.wait_for_sleepers(2, std::chrono::seconds(30)));

  std::atomic<bool> done{false};
  std::atomic<uint64_t> loads{0};
  std::thread reader([&] {
    uint64_t node = 100;
    while (!done.load()) {
      const auto snap = sup->snapshot();
      loads.fetch_add(snap->peers.size() + 1);
      if (node < 110) sup->probes().add(std::shared_ptr<LocalityProbe>(std::make_shared<OnePeerRtt>(node++)));
      (void)sup->failure_ring()->records();
    }
  });
  // Every slow peer the probes report is marked to be avoided, and the
  // executor dispatches the marks.
  ASSERT_TRUE(eventually([&] {
    clock.advance(std::chrono::milliseconds(250));
    return sup->snapshot()->avoid_list.size() == 10;
  }));
  done.store(true);
  reader.join();
  EXPECT_GT(loads.load(), 0u);
  ASSERT_TRUE(eventually([&] { return dispatcher->emitted().size() >= 10; }));
  EXPECT_EQ(sup->dropped_actions(), 0u);
  auto stopped = rt->block_on(sup->stop());
  ASSERT_TRUE(stopped.ok());
  EXPECT_TRUE(*stopped);
}

// Every dispatch fails for good, so the executor writes the failure ring the
// loop and the readers read.
class RefusingDispatcher final : public ActionDispatcher {
 public:
  asio::awaitable<Result<void, DispatchError>> dispatch(ExecutorAction) override {
    co_return err(DispatchError{"no route", std::nullopt});
  }
};

// Producers racing on a small queue, from plain threads and from tasks,
// beside snapshot and failure-ring readers and an executor recording
// failures: every event is applied once, none is lost to a full queue.
TEST(RedoZuRuntime, SubmittersOnAFullQueueBesideTheExecutorsFailures) {
  auto rt = make_runtime(3);
  ManualClock clock;
  RuntimeParts parts;
  parts.executor.dispatcher = std::make_shared<RefusingDispatcher>();
  auto sup = RedoZuRuntime::start(*rt, 7, clock, parts);
  ASSERT_TRUE(clock.wait_for_sleepers(2, std::chrono::seconds(30)));
  sup->probes().add(std::shared_ptr<LocalityProbe>(std::make_shared<OnePeerRtt>(100)));

  constexpr int kThreads = 3;
  constexpr int kPerThread = 400;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      (void)sup->snapshot()->log_ring->size();
      (void)sup->failure_ring()->records();
    }
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      RedoZuHandle handle = sup->handle();
      for (int i = 0; i < kPerThread; ++i) {
        RedoZuEvent line = LogLine{std::nullopt, std::to_string(t) + "/" + std::to_string(i), LogLevel::Info};
        if (i % 2 == 0) {
          auto sent = rt->block_on(handle.submit(std::move(line)));
          ASSERT_TRUE(sent.ok() && sent->ok());
          continue;
        }
        for (;;) {
          auto tried = handle.try_submit(std::move(line));
          if (tried.ok()) break;
          ASSERT_EQ(tried.error().code(), "queue_full");
          line = std::move(*tried.error().event);
          std::this_thread::yield();
        }
      }
    });
  }
  // Ticks meanwhile: the probe's slow peer is marked, and each mark fails.
  ASSERT_TRUE(eventually([&] {
    clock.advance(std::chrono::milliseconds(250));
    return !sup->failure_ring()->records().empty();
  }));
  for (std::thread& p : producers) p.join();
  done.store(true);
  reader.join();
  auto stopped = rt->block_on(sup->stop());
  ASSERT_TRUE(stopped.ok());
  EXPECT_TRUE(*stopped);
  ASSERT_NE(sup->stopped_state(), nullptr);
  std::set<std::string> lines;
  for (const LogRingEntry& e : sup->stopped_state()->log_ring()) {
    if (e.message.find('/') != std::string::npos) lines.insert(e.message);
  }
  EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace zev
