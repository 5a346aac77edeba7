/*
 * Checks how daemon observations enter the event queue and how supervisor signals leave through
 * the hub. Both directions use bounded queues that never make the sender wait: what does not fit
 * is dropped and counted. Signals reach the hub by direct broadcast, through a dispatcher that
 * announces stops, and through an observer of drain start and end.
 */
#include "core/redozu/redozu_signals.h"

#include <gtest/gtest.h>

#include "tests/support/runtime_support.h"

namespace zev {
namespace {

using std::chrono::milliseconds;
using testing::make_runtime;

// Takes only what is already queued and stops at the first failed receive, so it never blocks. It
// also empties the subscription, so a later call sees new signals alone.
std::vector<SupervisorSignal> drain(BoundedReceiver<SupervisorSignal>& r) {
  std::vector<SupervisorSignal> out;
  for (auto got = r.try_recv(); got.ok(); got = r.try_recv()) out.push_back(*got);
  return out;
}

TEST(ObservationSink, AFullQueueDropsAndCountsInsteadOfWaiting) {
  RedoZuEventQueue queue = make_event_queue(2);
  ObservationSink sink(queue.handle);
  for (int i = 0; i < 5; ++i) sink.observe(DaemonRef{1, "a"}, DaemonSaturation{0.5f});
  // Two of the five observations fill the queue and the other three are dropped.
  EXPECT_EQ(sink.dropped(), 3u);
  auto first = queue.receiver.try_recv();
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(std::holds_alternative<DaemonObserved>(*first));
  queue.receiver.close();
  // The receive above freed a slot, so this drop comes from the closed receiver and not from a
  // full queue.
  sink.observe(DaemonRef{1, "a"}, DaemonSaturation{0.5f});
  EXPECT_EQ(sink.dropped(), 4u);
}

TEST(RedoZuSignals, BroadcastsReachEverySubscriberAndAFullOneLosesOnlyItsCopy) {
  ManualClock clock;
  RedoZuSignals hub;
  SignalSubscription full = hub.subscribe_broadcast(1);
  SignalSubscription roomy = hub.subscribe_broadcast();
  struct Case {
    uint32_t kind;
    std::optional<uint32_t> value;
    std::optional<Instant> until;
    SupervisorSignal expected;
  };
  const Instant now = clock.now();
  // The expected signals show which inputs survive: the remaining time only for kind 1, the value
  // only for kind 3. A deadline that is past or absent gives 0.
  const Case cases[] = {
      {1, 5, now + milliseconds(1500), {1, 0, 1500}},
      {2, 5, now + milliseconds(1500), {2, 0, 0}},
      {3, 5, now + milliseconds(1500), {3, 5, 0}},
      {4, std::nullopt, now + milliseconds(1500), {4, 0, 0}},
      {0, std::nullopt, now - milliseconds(1), {0, 0, 0}},
      {1, std::nullopt, std::nullopt, {1, 0, 0}},
  };
  for (const Case& c : cases) hub.broadcast(c.kind, c.value, c.until, now);
  const auto got = drain(roomy.signals);
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i], cases[i].expected);
  }
  EXPECT_EQ(drain(full.signals).size(), 1u);
  // With one slot it keeps the first signal and loses the other five, while the roomy subscriber
  // gets all six.
  EXPECT_EQ(full.subscriber->dropped(), std::size(cases) - 1);
  EXPECT_EQ(roomy.subscriber->dropped(), 0u);
}

TEST(SignalingDispatcher, AStopIsAnnouncedToItsDaemonOnlyBeforeItIsDispatched) {
  auto rt = make_runtime(2);
  ManualClock clock;
  auto hub = std::make_shared<RedoZuSignals>();
  auto inner = std::make_shared<RecordingDispatcher>();
  SignalingDispatcher dispatcher(inner, hub, clock);
  SignalSubscription four = hub->subscribe_daemon(4);
  struct Case {
    const char* name;
    ExecutorAction action;
    std::vector<SupervisorSignal> to_four;
  };
  const Instant now = clock.now();
  const Case cases[] = {
      {"stop with time left", StopDaemon{DaemonRef{4, "a"}, "r", now + milliseconds(30000)}, {{0, 0, 30000}}},
      {"stop past its deadline", StopDaemon{DaemonRef{4, "a"}, "r", now - milliseconds(5)}, {{0, 0, 0}}},
      {"stop of a daemon nobody subscribed for", StopDaemon{DaemonRef{5, "b"}, "r", now}, {}},
      {"a start says nothing", StartDaemon{DaemonRef{4, "a"}}, {}},
  };
  size_t dispatched = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rt->block_on(dispatcher.dispatch(c.action));
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->ok());
    EXPECT_EQ(inner->emitted().size(), ++dispatched);
    // Draining after each case keeps signals from running into the next one. The stop for daemon 5
    // and the start must leave nothing here, though both are still dispatched.
    EXPECT_EQ(drain(four.signals), c.to_four);
  }
  inner->prime(DispatchError{"refused", std::nullopt});
  auto failed = rt->block_on(dispatcher.dispatch(cases[0].action));
  ASSERT_TRUE(failed.ok());
  ASSERT_FALSE(failed->ok());
  EXPECT_EQ(failed->error().message, "refused");
  EXPECT_EQ(drain(four.signals).size(), 1u);  // announced before the dispatch failed
}

TEST(SignalBroadcaster, DrainStartAndEndGoOutAsKindsOneAndTwo) {
  ManualClock clock;
  auto hub = std::make_shared<RedoZuSignals>();
  SignalSubscription sub = hub->subscribe_broadcast();
  SignalBroadcaster observer(hub, clock);
  observer.signal(DrainStarted{clock.now() + std::chrono::seconds(600)});
  observer.signal(DrainEnded{});
  // The 600 s deadline goes out as 600000 ms remaining; the end of a drain has no deadline and
  // carries 0.
  EXPECT_EQ(drain(sub.signals), (std::vector<SupervisorSignal>{{1, 0, 600000}, {2, 0, 0}}));
}

}  // namespace
}  // namespace zev
