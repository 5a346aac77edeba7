// Aborts a task that may not be known yet: an abort asked for before the
// task is armed reaches it as it is armed. Safe from any thread.
#pragma once

#include <mutex>
#include <utility>

#include "platform/task.h"

namespace zev {

class AbortLatch {
 public:
  void abort() {
    std::lock_guard lock(mu_);
    aborted_ = true;
    task_.abort();
  }
  void arm(JoinHandle<void> task) {
    std::lock_guard lock(mu_);
    task_ = std::move(task);
    if (aborted_) task_.abort();
  }

 private:
  std::mutex mu_;
  JoinHandle<void> task_;
  bool aborted_ = false;
};

}  // namespace zev
