#include "core/compute/lifecycle_handle.h"

#include "core/compute/daemon_registry.h"
#include "platform/log.h"
#include "platform/runtime.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {

namespace {
constexpr const char* kLogLifecycleDaemon = "zez::adapter::zez::behavior::lifecycle::daemon";
}  // namespace

void LifecycleHandle::add_daemon(std::shared_ptr<HostedDaemon> daemon, std::shared_ptr<DaemonStopHook> hook) {
  std::lock_guard hold(lock_);
  daemons_.push_back(Started{std::move(daemon), std::move(hook)});
}

void LifecycleHandle::keep(std::shared_ptr<void> part) {
  std::lock_guard hold(lock_);
  parts_.push_back(std::move(part));
}

LifecycleHandle::~LifecycleHandle() {
  Runtime* rt = Runtime::current();
  for (Started& s : daemons_) {
    if (!s.hook) continue;
    std::shared_ptr<DaemonStopHook> hook = std::move(s.hook);
    if (rt != nullptr) {
      // Detached: dropping the handle never waits for a hook.
      (void)spawn(*rt, [hook]() -> asio::awaitable<void> {
        auto stopping = hook->on_stop();
        co_await std::move(stopping);
      });
      continue;
    }
    ZEV_LOG_WARN(kLogLifecycleDaemon,
                 "LifecycleHandle dropped outside the async runtime; on_stop skipped, the daemon must clean up "
                 "through its own shutdown flag",
                 log_field("daemon", s.daemon ? s.daemon->name() : std::string()));
  }
  daemons_.clear();
  parts_.clear();
}

}  // namespace zev

#pragma GCC diagnostic pop
