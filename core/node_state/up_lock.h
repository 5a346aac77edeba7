// The lifetime lock: `up.lock` in the node directory, flock-held by the
// running node for its whole life, and the errors raised around it.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/identity/enrollment_store.h"
#include "core/node_state/node_state_error.h"
#include "platform/file_lock.h"
#include "platform/result.h"

namespace zev {

enum class UpLockProbe { Absent, Free, Held };

struct UpLockWait {
  int attempts = 200;
  std::chrono::milliseconds pause{10};
  // Test seam; the default sleeps (resuming after a signal for the time left).
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Opens (creating 0600, never truncating) and exclusively locks up.lock,
// retrying while another process holds it. The lock lasts while the returned
// lock stays open.
Result<FileLock, NodeStateError> acquire_up_lock(const std::string& node_dir,
                                                 const UpLockWait& wait = {});

// Whether a node holds the lock, without keeping it.
Result<UpLockProbe, NodeStateError> probe_up_lock(const std::string& node_dir);

// "a node is already running for {dir}{ (incarnation …, pid …)}; see …", or,
// when the control file names a pid that no longer runs, that the node may
// still be stopping and to try again.
NodeStateError already_running_error(const std::string& node_dir);
// The error of the locked store that is the node directory.
NodeStateError node_state_error(const std::string& node_dir, const EnrollmentStorageError& error);

}  // namespace zev
