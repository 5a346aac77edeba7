#include "core/rpc/call_cancel_registry.h"

#include <gtest/gtest.h>

#include "support/runtime_support.h"

namespace zev {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(CallCancelRegistry, CancelBeforeTheCallStartsEndsItAtOnce) {
  ManualClock clock;
  CallCancelRegistry reg(clock);
  EXPECT_FALSE(reg.cancel(7));  // no call holds it yet: a tombstone
  EXPECT_EQ(reg.size(), 1u);
  const auto n = reg.acquire(7);
  EXPECT_TRUE(n->try_take());
  EXPECT_FALSE(n->try_take());  // one permit only
  reg.release(7);
  EXPECT_EQ(reg.size(), 0u);
}

TEST(CallCancelRegistry, CancelWakesTheWaitingCall) {
  ManualClock clock;
  CallCancelRegistry reg(clock);
  const auto n = reg.acquire(9);
  auto rt = testing::make_runtime(2);
  std::atomic<bool> woke{false};
  auto task = [n, &woke]() -> asio::awaitable<void> {
    co_await n->wait();
    woke = true;
  };
  auto handle = spawn(*rt, task);
  EXPECT_TRUE(reg.cancel(9));
  EXPECT_TRUE(testing::eventually([&] { return woke.load(); }));
  (void)handle;
}

TEST(CallCancelRegistry, KeyZeroIsNoKey) {
  ManualClock clock;
  CallCancelRegistry reg(clock);
  const auto a = reg.acquire(0);
  EXPECT_EQ(reg.acquire(0), a);
  EXPECT_FALSE(reg.cancel(0));
  EXPECT_FALSE(a->try_take());
  reg.release(0);
  EXPECT_EQ(reg.size(), 0u);
}

TEST(CallCancelRegistry, TombstonesAreSweptAfterTheirLife) {
  ManualClock clock;
  CallCancelRegistry reg(clock);
  reg.cancel(1);
  clock.advance(seconds(119));
  reg.acquire(2);  // a sweep: the tombstone is 119 s old
  reg.release(2);
  EXPECT_EQ(reg.size(), 1u);
  clock.advance(seconds(1));
  reg.acquire(3);  // 120 s: swept
  reg.release(3);
  EXPECT_EQ(reg.size(), 0u);

  // Sweeps run at most once a second.
  reg.cancel(4);
  clock.advance(seconds(120));
  reg.acquire(5);
  reg.release(5);
  EXPECT_EQ(reg.size(), 0u);
  reg.cancel(6);
  clock.advance(seconds(120) - milliseconds(1));
  reg.acquire(5);
  reg.release(5);
  clock.advance(milliseconds(1));  // 120 s old, but the last sweep was < 1 s ago
  reg.acquire(5);
  reg.release(5);
  EXPECT_EQ(reg.size(), 1u);
}

TEST(CallCancelRegistry, TwoCallsShareAKeyUntilTheFirstEnds) {
  ManualClock clock;
  CallCancelRegistry reg(clock);
  const auto first = reg.acquire(11);
  const auto second = reg.acquire(11);
  EXPECT_EQ(first, second);
  reg.release(11);  // the first call ended
  EXPECT_FALSE(reg.cancel(11));
  EXPECT_FALSE(second->try_take());  // a fresh entry the second call does not see
  // A cancelled key held by a live call leaves no tombstone to sweep.
  const auto third = reg.acquire(12);
  EXPECT_TRUE(reg.cancel(12));
  clock.advance(seconds(300));
  reg.acquire(13);
  reg.release(13);
  EXPECT_TRUE(third->try_take());
  EXPECT_EQ(reg.size(), 1u);  // 11's tombstone swept, 12 held by its call
}

}  // namespace
}  // namespace zev
