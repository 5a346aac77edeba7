// Owns the daemons the lifecycle module started: when the handle goes, each
// daemon's stop hook is started on the async runtime (never awaited), then
// the daemons and the parts kept with them are released.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <vector>

namespace zev {

class HostedDaemon;

class DaemonStopHook {
 public:
  virtual ~DaemonStopHook() = default;
  // Its failure is not observed.
  virtual asio::awaitable<void> on_stop() = 0;
};

class LifecycleHandle {
 public:
  LifecycleHandle() = default;
  LifecycleHandle(const LifecycleHandle&) = delete;
  LifecycleHandle& operator=(const LifecycleHandle&) = delete;
  // Outside the async runtime the hooks are skipped with a warning each: the
  // daemons then stop through their own shutdown flag.
  ~LifecycleHandle();

  void add_daemon(std::shared_ptr<HostedDaemon> daemon, std::shared_ptr<DaemonStopHook> hook = nullptr);
  // Released after the daemons.
  void keep(std::shared_ptr<void> part);

 private:
  struct Started {
    std::shared_ptr<HostedDaemon> daemon;
    std::shared_ptr<DaemonStopHook> hook;
  };
  std::mutex lock_;
  std::vector<Started> daemons_;
  std::vector<std::shared_ptr<void>> parts_;
};

}  // namespace zev
