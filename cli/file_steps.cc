/*
 * Waits for an exclusive lock on a lock file, and writes secret bytes to a new file that is
 * unlinked again when a later step fails. Opening, locking, writing and syncing go through the
 * given FileOps, and a UniqueFd takes each opened descriptor. Failures come back as values.
 */
#include "cli/file_steps.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "platform/durable_write.h"

namespace zev {

SysResult<FileLock> lock_forwarding_store_file(const std::string& lock_path, FileOps& ops) {
  // A bare file name has an empty parent path, which create_directories would report as an error.
  auto parent = std::filesystem::path(lock_path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return err(SysError{"mkdir", parent.string(), ec.value()});
  }
  auto fd = ops.open(lock_path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (!fd) return err(fd.error());
  UniqueFd file(*fd, ops);
  for (;;) {
    auto locked = ops.flock(file.get(), LOCK_EX);
    if (locked) break;
    // A signal can interrupt the blocking wait, so EINTR asks again; other errors end it.
    if (!locked.error().is(EINTR)) return err(locked.error());
  }
  // Already locked; FileLock only takes the descriptor over.
  auto held = FileLock::lock(std::move(file), LockMode::Exclusive, LockWait::TryOnce, lock_path);
  if (!held) return err(held.error().sys);
  return std::move(held).value();
}

SysStatus write_seed_temp(const std::string& temp_path, SecretBuffer bytes, FileOps& ops) {
  // O_EXCL refuses an existing path. That failure returns at once, so the unlink below only
  // concerns a file created here.
  auto fd = ops.open(temp_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (!fd) return err(fd.error());
  SysStatus outcome;
  {
    UniqueFd file(*fd, ops);
    size_t done = 0;
    while (done < bytes.size() && outcome.ok()) {
      // A write may be short: if 4 of 10 bytes go out, the next round starts at offset 4 with 6
      // left.
      size_t chunk = std::min<size_t>(bytes.size() - done, std::numeric_limits<int32_t>::max());
      auto n = ops.write(file.get(), bytes.span().subspan(done, chunk));
      if (!n) {
        if (!n.error().is(EINTR)) outcome = err(n.error());
      } else if (*n == 0) {
        // Zero progress would repeat this loop forever, so it counts as an I/O error.
        outcome = err(SysError{"write", temp_path, EIO});
      } else {
        done += *n;
      }
    }
    if (outcome.ok()) {
      for (;;) {
        auto synced = ops.fsync(file.get());
        if (synced) break;
        if (!synced.error().is(EINTR)) {
          outcome = err(synced.error());
          break;
        }
      }
    }
  }
  // The descriptor is closed by now and the bytes are no longer needed, so they are wiped before
  // any cleanup.
  bytes.reset();
  if (!outcome.ok()) {
    auto removed = ops.unlink(temp_path);
    if (!removed && !removed.error().is(ENOENT)) {
      std::fprintf(stderr,
                   "warning: failed to remove partially-written seed temp %s: %s;              "
                   "REMOVE IT MANUALLY \u2014 it may contain key material.\n",
                   temp_path.c_str(), errno_text(removed.error().code).c_str());
    }
  }
  return outcome;
}

}  // namespace zev
