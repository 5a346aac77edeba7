/*
 * Tests a broadcast channel in which each receiver reads at its own pace from a buffer of limited
 * size. A receiver sees the values sent after it subscribed, learns how many it lost if it falls
 * too far behind, and gets Closed once the last sender is gone and the values left have been read.
 * Receiving is a coroutine, so the tests run it on a runtime with block_on or as spawned tasks.
 */
#include "platform/broadcast.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/runtime.h"
#include "support/runtime_support.h"

namespace zev {
namespace {

using testing::eventually;
using testing::make_runtime;

// Records a failed receive as -1, so a lag or a close shows up in the compared list instead of
// ending the read. The receiver is taken by reference and must outlive the coroutine.
asio::awaitable<std::vector<int>> take(BroadcastReceiver<int>& rx, int n) {
  std::vector<int> out;
  for (int i = 0; i < n; ++i) {
    auto r = co_await rx.recv();
    out.push_back(r.ok() ? *r : -1);
  }
  co_return out;
}

TEST(Broadcast, EachReceiverSeesEveryValueSentAfterItSubscribed) {
  auto rt = make_runtime(2);
  BroadcastSender<int> tx(8);
  auto early = tx.subscribe();
  // The result of send is the number of receivers subscribed at that moment: 1 here, and 2 once
  // late has joined.
  EXPECT_EQ(tx.send(1), 1u);
  auto late = tx.subscribe();
  EXPECT_EQ(tx.send(2), 2u);
  EXPECT_EQ(tx.send(3), 2u);
  EXPECT_EQ(*rt->block_on(take(early, 3)), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(*rt->block_on(take(late, 2)), (std::vector<int>{2, 3}));
}

TEST(Broadcast, AReceiverBehindByMoreThanTheCapacityIsToldHowManyItMissed) {
  auto rt = make_runtime(2);
  BroadcastSender<int> tx(4);
  auto slow = tx.subscribe();
  auto fast = tx.subscribe();
  // Ten values go through a buffer of four, so 6 to 9 are kept and 0 to 5 are lost to a receiver
  // that has read nothing.
  for (int i = 0; i < 10; ++i) tx.send(i);

  auto lag = rt->block_on(slow.recv());
  // There are two results, one inside the other: the outer says whether the task finished, the
  // inner is what recv returned.
  ASSERT_TRUE(lag.ok());
  ASSERT_FALSE(lag->ok());
  EXPECT_EQ(lag->error().kind, BroadcastRecvError::Kind::Lagged);
  EXPECT_EQ(lag->error().skipped, 6u);
  // It goes on from the oldest value still kept.
  EXPECT_EQ(*rt->block_on(take(slow, 4)), (std::vector<int>{6, 7, 8, 9}));

  // Exactly `capacity` behind is not a lag.
  BroadcastSender<int> tx2(4);
  auto rx2 = tx2.subscribe();
  for (int i = 0; i < 4; ++i) tx2.send(i);
  EXPECT_EQ(*rt->block_on(take(rx2, 4)), (std::vector<int>{0, 1, 2, 3}));
  (void)fast;
}

TEST(Broadcast, ParkedReceiversWakeOnSendAndSeeClosedAfterTheLastSender) {
  auto rt = make_runtime(4);
  auto tx = std::make_unique<BroadcastSender<int>>(4);
  std::vector<BroadcastReceiver<int>> rxs;
  // All receivers are added before the first reader starts, because the readers hold references
  // into this vector and growing it would move the elements.
  for (int i = 0; i < 3; ++i) rxs.push_back(tx->subscribe());
  std::vector<JoinHandle<std::vector<int>>> readers;
  for (auto& rx : rxs) {
    readers.push_back(spawn(*rt, [&rx]() -> asio::awaitable<std::vector<int>> {
      std::vector<int> got;
      for (;;) {
        auto r = co_await rx.recv();
        if (!r.ok()) {
          EXPECT_EQ(r.error().kind, BroadcastRecvError::Kind::Closed);
          break;
        }
        got.push_back(*r);
      }
      co_return got;
    }));
  }
  // A reader may not have reached recv() yet. The result is the same, since both values fit in the
  // buffer of four.
  tx->send(10);
  auto copy = std::make_unique<BroadcastSender<int>>(*tx);
  tx.reset();  // a copy still sends
  copy->send(20);
  // This drops the last sender. Readers still get the 20 before they see Closed, which ends their
  // loops and lets the joins below return.
  copy.reset();
  for (auto& h : readers) EXPECT_EQ(*h.blocking_join(), (std::vector<int>{10, 20}));
}

}  // namespace
}  // namespace zev
