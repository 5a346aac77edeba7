// Owner-only state on disk: checked state directories, no-follow opens of the
// files inside them, atomic durable replacement and lock sidecars.
//
// absolute_path, lock_sidecar_path, temp_sibling_name and
// sync_parent_directory come from the platform headers included here.
#pragma once

#include <cstdint>
#include <string>

#include "platform/bytes.h"
#include "platform/durable_write.h"
#include "platform/file_checks.h"
#include "platform/file_lock.h"
#include "platform/file_ops.h"
#include "platform/result.h"

namespace zev {

struct StateFileError {
  enum class Kind {
    Untrusted,  // not a trusted owner-only boundary; `detail` is the reason
    Io,         // an operating-system failure; `detail` is the message
  };
  Kind kind = Kind::Io;
  std::string path;  // the directory or file the caller asked about
  std::string detail;
};

// An open failure with the text callers show. `code` is the errno (EINVAL for
// the refusals), so callers can read ENOENT as an absent file.
struct StateOpenError {
  int code = 0;
  std::string message;
  bool not_found() const;
};

// The directory and file operations of the node authority directory and the
// other owner-only state directories. Stateless: each call repeats every check.
class AuthorityFileStore {
 public:
  // Creates `dir` owner-only when missing (each missing level 0700), refuses it
  // when it or any ancestor could be replaced by another account, and sets it
  // to exactly 0700.
  static Status<StateFileError> check_directory(const std::string& dir,
                                                FileOps& ops = default_file_ops());

  // Opens a state file read-only; a symbolic link, directory, FIFO or device is
  // refused (without blocking on a FIFO).
  static Result<UniqueFd, StateOpenError> open_regular(const std::string& path,
                                                       FileOps& ops = default_file_ops());
};

// Every existing ancestor of `dir` must be owned by us or root, and be
// group/other-writable only with the sticky bit.
Status<StateFileError> check_ancestors(const std::string& dir, FileOps& ops = default_file_ops());

struct AtomicWriteOutcome {
  enum class Kind {
    NotPublished,       // the target is unchanged; the temporary file is gone
    PublishedUnsynced,  // the target holds the new bytes; the directory flush failed
    Published,          // new bytes in place, file and directory flushed
  };
  Kind kind = Kind::NotPublished;
  std::string message;  // for the first two
  int code = 0;         // the failed step's errno, 0 when it has none

  bool published() const { return kind == Kind::Published; }
};

// Replaces `target` atomically and durably (temporary sibling 0600, full
// flush, rename, directory flush). Missing parents are created (0777 before
// the umask).
AtomicWriteOutcome atomic_write_file(const std::string& target, ByteSpan bytes,
                                     FileOps& ops = default_file_ops());

// An exclusive lock on the ".lock" sidecar of a guarded file, held until the
// object is released. Opening waits for the lock.
class StateLock {
 public:
  // Failures are Io and carry the guarded path (not the sidecar's).
  static Result<StateLock, StateFileError> open(const std::string& guarded,
                                                FileOps& ops = default_file_ops());

  StateLock(StateLock&&) noexcept = default;
  StateLock& operator=(StateLock&&) noexcept = default;

  int fd() const { return lock_.fd(); }
  void release() { lock_.release(); }

 private:
  explicit StateLock(FileLock lock) : lock_(std::move(lock)) {}
  FileLock lock_;
};

}  // namespace zev
