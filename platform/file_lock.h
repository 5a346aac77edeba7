// Advisory whole-file locks (flock) and lock sidecars.
#pragma once

#include <cstdint>
#include <string>

#include "platform/file_ops.h"
#include "platform/result.h"

namespace zev {

enum class LockMode { Exclusive, Shared };
enum class LockWait { Block, TryOnce };

struct LockError {
  enum class Kind {
    Sys,         // a system call failed (`sys`)
    Busy,        // TryOnce and another holder has a conflicting lock
    NotRegular,  // the lock file is not a regular file
    HardLinks,   // a sidecar with a link count other than 1 (`link_count`)
  };
  Kind kind = Kind::Sys;
  std::string path;  // the lock file
  SysError sys;
  uint64_t link_count = 0;

  // Neutral text; owners of a lock add their own wording.
  std::string message() const;
};

// Holds a flock on a descriptor it owns; closing the descriptor releases it.
// flock locks belong to the open file description: two opens of one file
// exclude each other, even within one process. A forked child inherits the
// descriptor and with it the lock, which lasts until every copy is closed.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

  // Locks an open descriptor (taking ownership of it). On failure the
  // descriptor is closed.
  static Result<FileLock, LockError> lock(UniqueFd fd, LockMode mode, LockWait wait,
                                          std::string path_for_errors = {});

  // Opens `path` write-only (created 0600 when missing, never truncated, no
  // symbolic link followed, non-blocking so a planted FIFO cannot hang the
  // open), refuses a non-regular file and locks it.
  static Result<FileLock, LockError> open(const std::string& path, LockMode mode, LockWait wait,
                                          FileOps& ops = default_file_ops());

  bool held() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  // Releases the lock by closing the descriptor.
  void release() { fd_.reset(); }

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// The sidecar of a guarded file: its path with ".lock" appended.
std::string lock_sidecar_path(const std::string& guarded);

// Opens and locks the sidecar of `guarded`. After the lock is granted the
// sidecar must have exactly one hard link: a second link would let two
// guarded paths share one lock file (or a planted link redirect it).
Result<FileLock, LockError> lock_sidecar(const std::string& guarded, LockMode mode, LockWait wait,
                                         FileOps& ops = default_file_ops());

}  // namespace zev
