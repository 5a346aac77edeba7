/*
 * Pins down how a bounded channel with many senders and receivers behaves when it is full, closed,
 * cancelled or abandoned by one side. Sender and receiver handles can be copied, and the tests
 * drop one by assigning an empty handle over it. Threads use the non-blocking calls, while
 * coroutines spawned on a runtime use the awaiting ones. Where a coroutine must be parked first,
 * the test polls the count of blocked senders or waiting receivers, since acting earlier could
 * take a different path.
 */
#include "platform/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/runtime.h"
#include "support/runtime_support.h"

namespace zev {
namespace {

using testing::eventually;
using testing::make_runtime;

TEST(BoundedChannel, TrySendReportsFullAndClosedAndHandsTheValueBack) {
  // A move-only payload shows that a refused value is really moved back inside the error, not
  // copied or lost.
  auto [tx, rx] = bounded_channel<std::unique_ptr<int>>(2);
  EXPECT_TRUE(tx.try_send(std::make_unique<int>(1)).ok());
  EXPECT_TRUE(tx.try_send(std::make_unique<int>(2)).ok());

  auto full = tx.try_send(std::make_unique<int>(3));
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().kind, TrySendErrorKind::Full);
  ASSERT_TRUE(full.error().value);
  EXPECT_EQ(*full.error().value, 3);

  // The first star unwraps the result, the second the pointer. Taking 1 frees one of the two
  // slots, so 4 fits behind 2.
  EXPECT_EQ(**rx.try_recv(), 1);
  EXPECT_TRUE(tx.try_send(std::make_unique<int>(4)).ok());

  rx.close();
  auto closed = tx.try_send(std::make_unique<int>(5));
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().kind, TrySendErrorKind::Closed);
  EXPECT_EQ(*closed.error().value, 5);

  // What was queued before the close is still delivered, then Closed.
  EXPECT_EQ(**rx.try_recv(), 2);
  EXPECT_EQ(**rx.try_recv(), 4);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
}

TEST(BoundedChannel, ManyProducerThreadsAndTasksLoseAndDuplicateNothing) {
  auto rt = make_runtime(4);
  // Four slots for 12,000 values keep the producers running into a full channel.
  constexpr int kThreads = 3, kTasks = 3, kPerProducer = 2000, kCapacity = 4;
  auto [tx, rx] = bounded_channel<int>(kCapacity);
  std::atomic<int> full_seen{0};

  std::vector<JoinHandle<std::vector<int>>> consumers;
  for (int c = 0; c < 3; ++c) {
    // Each consumer owns its own copy of the receiver and stops when recv yields nothing, which
    // means closed and drained.
    consumers.push_back(spawn(*rt, [rx = rx]() mutable -> asio::awaitable<std::vector<int>> {
      std::vector<int> got;
      for (;;) {
        auto v = co_await rx.recv();
        if (!v) break;
        got.push_back(*v);
      }
      co_return got;
    }));
  }
  rx = BoundedReceiver<int>();  // only the consumers hold the receiving side

  std::vector<JoinHandle<void>> async_producers;
  for (int p = 0; p < kTasks; ++p) {
    async_producers.push_back(spawn(*rt, [tx = tx, p]() mutable -> asio::awaitable<void> {
      for (int i = 0; i < kPerProducer; ++i) {
        // Producers own disjoint ranges: threads send 0 to 5999 and tasks 6000 to 11999. Task 1 at
        // i = 5 sends (3 + 1) * 2000 + 5 = 8005.
        auto r = co_await tx.send((kThreads + p) * kPerProducer + i);
        if (!r.ok()) throw std::runtime_error("channel closed under a sender");
      }
    }));
  }
  std::vector<std::thread> threads;
  for (int p = 0; p < kThreads; ++p) {
    threads.emplace_back([tx = tx, p, &full_seen]() mutable {
      for (int i = 0; i < kPerProducer; ++i) {
        int v = p * kPerProducer + i;
        for (;;) {
          auto r = tx.try_send(v);
          if (r.ok()) break;
          ASSERT_EQ(r.error().kind, TrySendErrorKind::Full);
          ++full_seen;
          // Retries with the value returned in the error, as a caller with a move-only type would
          // have to.
          v = r.error().value;
          std::this_thread::yield();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (auto& h : async_producers) ASSERT_TRUE(h.blocking_join().ok());
  tx = BoundedSender<int>();  // last sender gone: consumers end after draining

  // One counter per value sent: 0 at the end means lost, 2 means delivered twice.
  std::vector<int> seen((kThreads + kTasks) * kPerProducer, 0);
  for (auto& h : consumers) {
    auto got = h.blocking_join();
    ASSERT_TRUE(got.ok());
    for (int v : *got) ++seen[v];
  }
  for (size_t v = 0; v < seen.size(); ++v) ASSERT_EQ(seen[v], 1) << "value " << v;
  // Proves that the full path was really taken, as the run would otherwise say nothing about it.
  EXPECT_GT(full_seen, 0);
}

TEST(BoundedChannel, SendWaitsWhileFullAndCloseHandsItsValueBack) {
  auto rt = make_runtime(2);
  auto [tx, rx] = bounded_channel<std::string>(1);
  ASSERT_TRUE(tx.try_send("a").ok());
  auto blocked = spawn(*rt, tx.send("b"));
  ASSERT_TRUE(eventually([&] { return tx.blocked_senders() == 1; }));
  EXPECT_FALSE(blocked.is_finished());
  EXPECT_EQ(*rx.try_recv(), "a");  // frees the slot: "b" moves in
  // The outer result is the task's, the inner one is that of the send itself.
  ASSERT_TRUE(blocked.blocking_join()->ok());
  EXPECT_EQ(*rx.try_recv(), "b");

  ASSERT_TRUE(tx.try_send("c").ok());
  auto stuck = spawn(*rt, tx.send("d"));
  ASSERT_TRUE(eventually([&] { return tx.blocked_senders() == 1; }));
  rx.close();
  auto r = stuck.blocking_join();
  // The task finishes normally although its send fails, so the two results differ here.
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error().value, "d");
  auto last = rt->block_on(rx.recv());
  // "c" was accepted before the close and is still delivered. "d" never got a slot and went back
  // to its sender, so the next recv reports the end.
  EXPECT_EQ(*last, std::optional<std::string>("c"));
  auto end = rt->block_on(rx.recv());
  EXPECT_EQ(*end, std::nullopt);
}

TEST(BoundedChannel, DroppingEverySenderEndsWaitingReceivers) {
  auto rt = make_runtime(2);
  auto ch = bounded_channel<int>(2);
  auto tx2 = ch.sender;
  auto waiting = spawn(*rt, ch.receiver.recv());
  ASSERT_TRUE(eventually([&] { return ch.receiver.waiting_receivers() == 1; }));
  ch.sender = BoundedSender<int>();
  EXPECT_FALSE(tx2.is_closed());  // one sender is still alive
  EXPECT_FALSE(waiting.is_finished());
  tx2 = BoundedSender<int>();
  auto r = waiting.blocking_join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, std::nullopt);
}

TEST(BoundedChannel, DroppingEveryReceiverClosesForSenders) {
  auto ch = bounded_channel<int>(2);
  auto rx2 = ch.receiver;
  ch.receiver = BoundedReceiver<int>();
  EXPECT_TRUE(ch.sender.try_send(1).ok());
  // One of the two slots is still free at this point, so the refusal below comes from the missing
  // receivers and not from a full queue.
  rx2 = BoundedReceiver<int>();
  EXPECT_EQ(ch.sender.try_send(2).error().kind, TrySendErrorKind::Closed);
}

TEST(BoundedChannel, ACancelledReceiverDoesNotSwallowTheNextValue) {
  auto rt = make_runtime(2);
  auto [tx, rx] = bounded_channel<int>(1);
  auto cancelled = spawn(*rt, rx.recv());
  ASSERT_TRUE(eventually([&] { return rx.waiting_receivers() == 1; }));
  cancelled.abort();
  auto r = cancelled.blocking_join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_cancelled());
  // Cancelling must remove the waiter. A stale entry would be handed the 1 sent below, and
  // try_recv would find nothing.
  EXPECT_EQ(rx.waiting_receivers(), 0u);
  ASSERT_TRUE(tx.try_send(1).ok());
  EXPECT_EQ(*rx.try_recv(), 1);
}

TEST(BoundedChannel, AValueHandedToAParkedReceiverReachesIt) {
  auto rt = make_runtime(2);
  auto [tx, rx] = bounded_channel<int>(1);
  auto parked = spawn(*rt, rx.recv());
  ASSERT_TRUE(eventually([&] { return rx.waiting_receivers() == 1; }));
  ASSERT_TRUE(tx.try_send(5).ok());
  EXPECT_EQ(rx.size(), 0u);  // went straight to the receiver, not the queue
  // With a capacity of 1 this succeeds only because 5 never took up the slot.
  ASSERT_TRUE(tx.try_send(6).ok());
  auto got = parked.blocking_join();
  EXPECT_EQ(*got, std::optional<int>(5));
  EXPECT_EQ(*rx.try_recv(), 6);
}

}  // namespace
}  // namespace zev
