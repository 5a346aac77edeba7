/*
 * Takes flock locks and turns the ways this can fail into a LockError. The calls are layered:
 * lock_sidecar derives a path and uses FileLock::open, which opens and checks the file and passes
 * the descriptor to FileLock::lock, where flock is called. The descriptor moves along inside its
 * owner, so a failure at a later step closes it and gives up a lock already granted.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace zev {

std::string LockError::message() const {
  switch (kind) {
    case Kind::Sys: return sys.message();
    case Kind::Busy: return "lock " + path + ": held by another owner";
    case Kind::NotRegular: return "lock " + path + ": not a regular file";
    case Kind::HardLinks:
      return "lock " + path + ": " + std::to_string(link_count) + " hard links (expected 1)";
  }
  return "lock " + path;
}

namespace {

LockError sys_error(const SysError& e, const std::string& path) {
  LockError le;
  le.kind = LockError::Kind::Sys;
  le.path = path;
  le.sys = e.at(path);
  return le;
}

LockError kind_error(LockError::Kind kind, const std::string& path) {
  LockError le;
  le.kind = kind;
  le.path = path;
  return le;
}

}  // namespace

Result<FileLock, LockError> FileLock::lock(UniqueFd fd, LockMode mode, LockWait wait,
                                           std::string path_for_errors) {
  int op = mode == LockMode::Exclusive ? LOCK_EX : LOCK_SH;
  if (wait == LockWait::TryOnce) op |= LOCK_NB;
  for (;;) {
    auto r = fd.ops().flock(fd.get(), op);
    if (r.ok()) return FileLock(std::move(fd));
    // A signal can interrupt a blocking wait; going round again resumes waiting instead of
    // reporting a failure.
    if (r.error().is(EINTR)) continue;
    if (r.error().is(EWOULDBLOCK)) return err(kind_error(LockError::Kind::Busy, path_for_errors));
    return err(sys_error(r.error(), path_for_errors));
  }
}

Result<FileLock, LockError> FileLock::open(const std::string& path, LockMode mode, LockWait wait,
                                           FileOps& ops) {
  // A FIFO with no reader fails this open with ENXIO and comes back as Sys; one with a reader
  // opens and is refused by the type check below.
  auto fd = open_fd(ops, path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                    0600);
  if (!fd.ok()) return err(sys_error(fd.error(), path));
  auto st = ops.fstat(fd->get());
  if (!st.ok()) return err(sys_error(st.error(), path));
  if (!st->is_regular()) return err(kind_error(LockError::Kind::NotRegular, path));
  return lock(std::move(fd).value(), mode, wait, path);
}

std::string lock_sidecar_path(const std::string& guarded) { return guarded + ".lock"; }

Result<FileLock, LockError> lock_sidecar(const std::string& guarded, LockMode mode, LockWait wait,
                                         FileOps& ops) {
  std::string sidecar = lock_sidecar_path(guarded);
  ZEV_TRY_ASSIGN(FileLock lock, FileLock::open(sidecar, mode, wait, ops));
  // Checked after the lock is granted, so the count is the one in force while
  // we hold it.
  auto st = ops.fstat(lock.fd());
  if (!st.ok()) return err(sys_error(st.error(), sidecar));
  // A count of 0 means the name was removed while we waited, so a newcomer would create and lock a
  // different file. Returning here destroys `lock` and so releases it.
  if (st->nlink != 1) {
    LockError le = kind_error(LockError::Kind::HardLinks, sidecar);
    le.link_count = st->nlink;
    return err(le);
  }
  return lock;
}

}  // namespace zev
