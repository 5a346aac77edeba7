#include "core/node_state/up_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string_view>
#include <thread>

#include "core/node_state/control_file.h"
#include "core/node_state/state_root.h"

namespace zev {
namespace {

std::string up_lock_path(const std::string& node_dir) {
  return node_dir + "/" + std::string(kUpLockName);
}

NodeStateError lock_error(const std::string& node_dir, const SysError& e) {
  return NodeStateError{"lifetime lock " + node_dir + ": " + errno_text(e.code), 1};
}

// Whether a process that signals still reach has exited, and only waits
// to be reaped: its state in /proc/<pid>/stat, after the name in brackets
// (which may hold anything), is Z or X.
bool process_exited(uint32_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return false;
  const std::string_view stat(buf, static_cast<size_t>(n));
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string_view::npos || name_end + 2 >= stat.size()) return false;
  const char state = stat[name_end + 2];
  return state == 'Z' || state == 'X';
}

// Whether `pid` names a live process, another user's included; one that
// has exited and is not yet reaped runs no more.
bool process_exists(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  return !process_exited(pid);
}

}  // namespace

Result<FileLock, NodeStateError> acquire_up_lock(const std::string& node_dir,
                                                 const UpLockWait& wait) {
  FileOps& ops = default_file_ops();
  std::string path = up_lock_path(node_dir);
  auto fd = ops.open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (!fd) return err(lock_error(node_dir, fd.error()));
  UniqueFd file(*fd, ops);
  for (int attempt = 1;; ++attempt) {
    auto locked = ops.flock(file.get(), LOCK_EX | LOCK_NB);
    if (locked) {
      // Only the flock was tried here; FileLock::lock takes the descriptor over.
      return FileLock::lock(std::move(file), LockMode::Exclusive, LockWait::TryOnce, path)
          .value();
    }
    if (locked.error().is(EINTR)) {
      --attempt;
      continue;
    }
    if (!locked.error().is(EWOULDBLOCK)) return err(lock_error(node_dir, locked.error()));
    if (attempt >= wait.attempts) return err(already_running_error(node_dir));
    if (wait.sleep) {
      wait.sleep(wait.pause);
    } else {
      std::this_thread::sleep_for(wait.pause);
    }
  }
}

Result<UpLockProbe, NodeStateError> probe_up_lock(const std::string& node_dir) {
  FileOps& ops = default_file_ops();
  auto fd = ops.open(up_lock_path(node_dir), O_RDONLY | O_CLOEXEC);
  if (!fd) {
    if (fd.error().is(ENOENT)) return UpLockProbe::Absent;
    return err(lock_error(node_dir, fd.error()));
  }
  UniqueFd file(*fd, ops);
  auto locked = ops.flock(file.get(), LOCK_EX | LOCK_NB);
  if (locked) return UpLockProbe::Free;
  if (locked.error().is(EWOULDBLOCK)) return UpLockProbe::Held;
  return err(lock_error(node_dir, locked.error()));
}

NodeStateError already_running_error(const std::string& node_dir) {
  auto f = ControlFile::read(node_dir);
  if (!f) {
    return NodeStateError{"a node is already running for " + node_dir + "; see `zev-edev node status`", 1};
  }
  const std::string detail = "incarnation " + f->incarnation + ", pid " + std::to_string(f->pid);
  // The lock is still held, so a node still owns the directory; a pid that
  // no longer runs is one whose lock the kernel has not released yet.
  if (!process_exists(f->pid)) {
    return NodeStateError{"the node for " + node_dir + " may still be stopping (" + detail +
                              " no longer runs); try again in a moment",
                          1};
  }
  return NodeStateError{
      "a node is already running for " + node_dir + " (" + detail + "); see `zev-edev node status`", 1};
}

NodeStateError node_state_error(const std::string& node_dir, const EnrollmentStorageError& error) {
  switch (error.kind) {
    case EnrollmentStorageError::Kind::SecurityValidation:
      return NodeStateError{
          "node state directory " + node_dir + " failed ownership/permission validation", 2};
    case EnrollmentStorageError::Kind::AlreadyOwned:
      return already_running_error(node_dir);
    default:
      return NodeStateError{"node state " + node_dir + ": " + error.message(), 1};
  }
}

}  // namespace zev
