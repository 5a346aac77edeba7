// A snapshot store: one record kept durably in an owner-only directory of its
// own ("enrollment.lock" and "enrollment.snapshot"), owned by one open store
// at a time through non-blocking exclusive locks on the directory and on its
// lock file. The bytes are opaque here.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/bytes.h"
#include "platform/file_lock.h"
#include "platform/file_ops.h"
#include "platform/result.h"

namespace zev {

inline constexpr size_t kEnrollmentSnapshotLimit = 64 * 1024 * 1024;
inline constexpr const char* kEnrollmentLockName = "enrollment.lock";
inline constexpr const char* kEnrollmentSnapshotName = "enrollment.snapshot";

struct EnrollmentStorageError {
  enum class Kind {
    SecurityValidation,
    DirectoryExists,
    AlreadyOwned,
    Io,
    TooLarge,
    DurabilityUncertain,
  };
  Kind kind = Kind::Io;
  int code = 0;            // Io: the errno (0 when the failure has none)
  std::string io_message;  // Io: the system error text
  // SecurityValidation: the store folder reached through a symbolic link
  // (named by the path given), when that is what was refused.
  std::string linked_folder;

  std::string message() const;
  bool not_found() const { return kind == Kind::Io && code == ENOENT; }
};

// Opens a store file read-only without following links or blocking; accepts
// only a regular file with one hard link, owned by us, with no group or other
// permission bit.
Result<UniqueFd, EnrollmentStorageError> open_owner_only_file(const std::string& path,
                                                              FileOps& ops = default_file_ops());

// What owning a store holds. The directory's lock stands while its lock file
// is removed and made again (a backup tool drops empty files); the lock
// file's lock is the one older openers take.
struct EnrollmentStoreLock {
  FileLock directory;
  FileLock file;
};

class EnrollmentStore {
 public:
  // Makes `dir` (which must not exist; its parent must) with its lock file and
  // the initial snapshot. On failure everything it made is removed again, so
  // the directory can be created afresh.
  static Result<EnrollmentStore, EnrollmentStorageError> create(const std::string& dir,
                                                                ByteSpan initial,
                                                                FileOps& ops = default_file_ops());
  // Takes the lock and republishes the snapshot (full flush, rename, directory
  // flush) before handing the store out: this is how a poisoned store recovers.
  static Result<EnrollmentStore, EnrollmentStorageError> open(const std::string& dir,
                                                              FileOps& ops = default_file_ops());
  // The directory `dir` and then its lock file, each opened and locked
  // without waiting; a missing lock file is made again only under the
  // directory's lock. Either held elsewhere: AlreadyOwned, nothing written.
  static Result<EnrollmentStoreLock, EnrollmentStorageError> acquire_lock(
      const std::string& dir, FileOps& ops = default_file_ops());

  EnrollmentStore(EnrollmentStore&&) noexcept = default;
  EnrollmentStore& operator=(EnrollmentStore&&) noexcept = default;

  Result<Bytes, EnrollmentStorageError> read_snapshot() const;
  Status<EnrollmentStorageError> replace_snapshot(ByteSpan bytes);

  const std::string& dir() const { return dir_; }
  bool poisoned() const { return poisoned_; }

 private:
  EnrollmentStore(std::string dir, EnrollmentStoreLock lock, FileOps& ops)
      : dir_(std::move(dir)), lock_(std::move(lock)), ops_(&ops) {}

  std::string dir_;
  EnrollmentStoreLock lock_;
  FileOps* ops_;
  bool poisoned_ = false;
};

}  // namespace zev
