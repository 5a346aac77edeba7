/*
 * Checks what a LifecycleHandle does with its daemons' stop hooks when it is destroyed. Both tests
 * load it through fill() and let it go out of scope, once inside a runtime coroutine and once on a
 * plain thread. The hooks share an atomic count, and a weak pointer to the first daemon shows
 * whether the handle let go of it.
 */
#include "core/compute/lifecycle_handle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "core/compute/daemon_registry.h"
#include "platform/log_capture.h"
#include "platform/runtime.h"
#include "support/runtime_support.h"

namespace zev {
namespace lifecycle_handle_test {
namespace {

struct NamedDaemon : HostedDaemon {
  explicit NamedDaemon(std::string n) : n(std::move(n)) {}
  std::string name() const override { return n; }
  std::string n;
};

struct CountingHook : DaemonStopHook {
  explicit CountingHook(std::atomic<int>& stops, std::promise<void>* last = nullptr) : stops(stops), last(last) {}
  asio::awaitable<void> on_stop() override {
    // Only the second stop fulfils the promise; setting it twice would throw. The count of 2
    // matches the two hooks that fill() installs.
    if (++stops == 2 && last) last->set_value();
    co_return;
  }
  std::atomic<int>& stops;
  std::promise<void>* last;
};

// Three daemons, two with stop hooks.
void fill(LifecycleHandle& h, std::atomic<int>& stops, std::promise<void>* last,
          std::weak_ptr<HostedDaemon>& watched) {
  auto a = std::make_shared<NamedDaemon>("a");
  // A weak pointer, so that watching does not itself keep the daemon alive.
  watched = a;
  h.add_daemon(a, std::make_shared<CountingHook>(stops, last));
  h.add_daemon(std::make_shared<NamedDaemon>("b"));
  h.add_daemon(std::make_shared<NamedDaemon>("c"), std::make_shared<CountingHook>(stops, last));
}

TEST(LifecycleHandle, InsideTheRuntimeEachHookGetsOneStopTask) {
  std::unique_ptr<Runtime> rt = testing::make_runtime(2);
  std::atomic<int> stops{0};
  std::promise<void> both;
  std::weak_ptr<HostedDaemon> watched;
  auto dropped = rt->block_on([&]() -> asio::awaitable<void> {
    // The handle dies as this coroutine ends, while still on the runtime.
    LifecycleHandle h;
    fill(h, stops, &both, watched);
    co_return;
  });
  ASSERT_TRUE(dropped.ok());
  // The hooks run as tasks of their own and may still be pending when block_on returns, so the
  // count is read only after this wait.
  ASSERT_EQ(both.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(stops.load(), 2);
  EXPECT_TRUE(watched.expired());
}

TEST(LifecycleHandle, OutsideTheRuntimeHooksAreSkippedWithAWarningEach) {
  LogCapture logs;
  std::atomic<int> stops{0};
  std::weak_ptr<HostedDaemon> watched;
  {
    LifecycleHandle h;
    fill(h, stops, nullptr, watched);
    h.keep(std::make_shared<int>(1));
  }
  EXPECT_EQ(stops.load(), 0);
  EXPECT_TRUE(watched.expired());
  std::vector<std::string> named;
  for (const CapturedLog& r : logs.records()) {
    EXPECT_EQ(r.level, LogLevel::Warn);
    EXPECT_EQ(r.target, "zez::adapter::zez::behavior::lifecycle::daemon");
    named.push_back(r.field("daemon").value_or("?"));
  }
  // Daemon b has no hook, so nothing is skipped for it and it gets no warning.
  EXPECT_EQ(named, (std::vector<std::string>{"a", "c"}));
}

}  // namespace
}  // namespace lifecycle_handle_test
}  // namespace zev
