#include "core/identity/enrollment_store.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "core/identity/state_files.h"
#include "platform/file_checks.h"
#include "platform/hex.h"
#include "platform/random.h"
#include "platform/secure_bytes.h"

namespace zev {
namespace {

using Kind = EnrollmentStorageError::Kind;

EnrollmentStorageError error(Kind kind) { return EnrollmentStorageError{kind, 0, {}}; }

// The folder is opened without following links; one reached through a
// link is refused by name, with what to do instead.
EnrollmentStorageError linked_folder(const std::string& dir) {
  EnrollmentStorageError e = error(Kind::SecurityValidation);
  e.linked_folder = dir;
  return e;
}

EnrollmentStorageError io(const SysError& e) { return EnrollmentStorageError{Kind::Io, e.code, e.message()}; }

std::string in_dir(const std::string& dir, const char* name) { return join_path(dir, name); }

// Opens and fully flushes a directory or file, then closes it.
SysStatus flush_path(FileOps& ops, const std::string& path, int flags) {
  ZEV_TRY_ASSIGN(UniqueFd fd, open_fd(ops, path, flags | O_CLOEXEC));
  ZEV_TRY(full_flush(ops, fd.get()));
  return fd.close();
}

// Everything `create` made, removed again unless the creation is kept.
class CreationGuard {
 public:
  CreationGuard(FileOps& ops, std::string dir) : ops_(ops), dir_(std::move(dir)) {}
  ~CreationGuard() {
    if (!keep_) (void)remove_tree(ops_, dir_);
  }
  void keep() { keep_ = true; }

 private:
  FileOps& ops_;
  std::string dir_;
  bool keep_ = false;
};

// Makes the missing lock file of `dir` again (0600, flushed with its
// directory), only while the snapshot is present and passes the file checks.
// The caller holds the directory's lock, so no live owner is left holding a
// removed lock file it could not see replaced.
Status<EnrollmentStorageError> recreate_lock_file(const std::string& dir, FileOps& ops) {
  const std::string snapshot = in_dir(dir, kEnrollmentSnapshotName);
  ZEV_TRY(open_owner_only_file(snapshot, ops));
  const std::string path = in_dir(dir, kEnrollmentLockName);
  auto fd = open_fd(ops, path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!fd.ok()) {
    if (fd.error().is(EEXIST)) return {};
    return err(io(fd.error().at(path)));
  }
  if (auto r = ops.fchmod(fd->get(), 0600); !r.ok()) return err(io(r.error().at(path)));
  if (auto r = full_flush(ops, fd->get()); !r.ok()) return err(io(r.error().at(path)));
  if (auto r = fd->close(); !r.ok()) return err(io(r.error().at(path)));
  if (auto r = flush_path(ops, dir, O_RDONLY | O_DIRECTORY); !r.ok()) return err(io(r.error().at(dir)));
  return {};
}

Result<FileLock, EnrollmentStorageError> lock_exclusive(UniqueFd fd, const std::string& path) {
  auto lock = FileLock::lock(std::move(fd), LockMode::Exclusive, LockWait::TryOnce, path);
  if (lock.ok()) return std::move(lock).value();
  if (lock.error().kind == LockError::Kind::Busy) return err(error(Kind::AlreadyOwned));
  return err(io(lock.error().sys));
}

// The store directory itself, opened without following a link: unlike the
// lock file inside, nothing removes it while an owner runs.
Result<FileLock, EnrollmentStorageError> lock_directory(const std::string& dir, FileOps& ops) {
  auto fd = open_fd(ops, dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (!fd.ok()) {
    if (fd.error().is(ELOOP) || fd.error().is(ENOTDIR)) {
      // A link shows as either, by the system's choice.
      auto st = ops.lstat(dir);
      if (st.ok() && st->is_symlink()) return err(linked_folder(dir));
      return err(error(Kind::SecurityValidation));
    }
    return err(io(fd.error().at(dir)));
  }
  return lock_exclusive(std::move(fd).value(), dir);
}

}  // namespace

std::string EnrollmentStorageError::message() const {
  switch (kind) {
    case Kind::SecurityValidation:
      if (!linked_folder.empty()) {
        return "enrollment storage security validation failed: the folder " + linked_folder +
               " is a symbolic link, and the store is never opened through one; give the real folder's path "
               "instead, or replace the link with the folder it points to";
      }
      return "enrollment storage security validation failed";
    case Kind::DirectoryExists:
      return "enrollment storage directory already exists";
    case Kind::AlreadyOwned:
      return "enrollment storage is already owned";
    case Kind::Io:
      return "enrollment storage I/O: " + io_message;
    case Kind::TooLarge:
      return "enrollment snapshot exceeds its size limit";
    case Kind::DurabilityUncertain:
      return "enrollment storage durability uncertain; close and reopen before use";
  }
  return "enrollment storage error";
}

Result<UniqueFd, EnrollmentStorageError> open_owner_only_file(const std::string& path,
                                                              FileOps& ops) {
  auto fd = open_regular_file(path, {}, ops);
  if (fd.ok()) {
    auto st = ops.fstat(fd->get());
    if (!st.ok()) return err(io(st.error().at(path)));
    if (st->nlink != 1 || st->uid != effective_uid() || (st->mode & 077) != 0)
      return err(error(Kind::SecurityValidation));
    return std::move(fd).value();
  }
  if (fd.error().kind != OpenRegularError::Kind::Sys) return err(error(Kind::SecurityValidation));
  // The open failed: a link or other non-regular entry is a security refusal,
  // anything else (a missing file included) the open's own failure.
  auto st = ops.lstat(path);
  if (st.ok() && !st->is_regular()) return err(error(Kind::SecurityValidation));
  return err(io(fd.error().sys));
}

Result<EnrollmentStoreLock, EnrollmentStorageError> EnrollmentStore::acquire_lock(
    const std::string& dir, FileOps& ops) {
  ZEV_TRY_ASSIGN(FileLock directory, lock_directory(dir, ops));
  std::string path = in_dir(dir, kEnrollmentLockName);
  auto opened = open_owner_only_file(path, ops);
  if (!opened.ok() && opened.error().not_found()) {
    // The lock file is empty, so backups that skip empty files lose it; a
    // store whose snapshot is still sound gets it back.
    ZEV_TRY(recreate_lock_file(dir, ops));
    opened = open_owner_only_file(path, ops);
  }
  if (!opened.ok()) return err(std::move(opened).error());
  ZEV_TRY_ASSIGN(FileLock file, lock_exclusive(std::move(opened).value(), path));
  return EnrollmentStoreLock{std::move(directory), std::move(file)};
}

Result<EnrollmentStore, EnrollmentStorageError> EnrollmentStore::create(const std::string& dir_arg,
                                                                        ByteSpan initial,
                                                                        FileOps& ops) {
  if (initial.size() > kEnrollmentSnapshotLimit) return err(error(Kind::TooLarge));
  auto abs = absolute_path(dir_arg, ops);
  if (!abs.ok()) return err(io(abs.error()));
  const std::string dir = *abs;

  auto existing = ops.lstat(dir);
  if (existing.ok()) return err(error(Kind::DirectoryExists));
  // ENOTDIR: some component above is not a directory, which the parent check
  // below refuses as a security failure.
  if (!existing.error().is(ENOENT) && !existing.error().is(ENOTDIR))
    return err(io(existing.error()));

  auto parent = parent_path(dir);
  if (!parent || parent->empty()) return err(error(Kind::SecurityValidation));
  auto parent_st = ops.stat(*parent);
  if (!parent_st.ok()) return err(io(parent_st.error()));
  if (!parent_st->is_directory()) return err(error(Kind::SecurityValidation));

  // Everything is made in a staging directory beside `dir` and renamed into
  // place complete: a creator killed half-way leaves no `dir` that open()
  // cannot read and create() refuses. A concurrent creator that renames
  // first makes our rename fail, and we report DirectoryExists.
  if (!check_ancestors(dir, ops).ok()) return err(error(Kind::SecurityValidation));
  const std::string base = file_name(dir);
  uint8_t salt[8];
  random_bytes(salt, "enrollment storage staging name");
  const std::string staging = join_path(*parent, "." + base + ".creating-" + hex_encode(salt));
  if (auto made = ops.mkdir(staging, 0700); !made.ok()) return err(io(made.error().at(staging)));
  CreationGuard guard(ops, staging);
  if (!AuthorityFileStore::check_directory(staging, ops).ok())
    return err(error(Kind::SecurityValidation));

  {
    std::string lock_path = in_dir(staging, kEnrollmentLockName);
    auto fd = open_fd(ops, lock_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!fd.ok()) return err(io(fd.error().at(lock_path)));
    if (auto r = ops.fchmod(fd->get(), 0600); !r.ok()) return err(io(r.error().at(lock_path)));
    if (auto r = full_flush(ops, fd->get()); !r.ok()) return err(io(r.error().at(lock_path)));
    if (auto r = fd->close(); !r.ok()) return err(io(r.error().at(lock_path)));
  }

  // The locks are on the directory and the file, so they stay ours across
  // the rename.
  ZEV_TRY_ASSIGN(EnrollmentStoreLock lock, acquire_lock(staging, ops));
  EnrollmentStore store(staging, std::move(lock), ops);
  ZEV_TRY(store.replace_snapshot(initial));
  if (auto moved = ops.rename(staging, dir); !moved.ok()) {
    if (moved.error().is(EEXIST) || moved.error().is(ENOTEMPTY) || moved.error().is(EISDIR))
      return err(error(Kind::DirectoryExists));
    return err(io(moved.error().at(dir)));
  }
  guard.keep();
  store.dir_ = dir;
  if (auto r = flush_path(ops, *parent, O_RDONLY | O_DIRECTORY); !r.ok()) {
    return err(error(Kind::DurabilityUncertain));
  }
  return store;
}

Result<EnrollmentStore, EnrollmentStorageError> EnrollmentStore::open(const std::string& dir_arg,
                                                                      FileOps& ops) {
  auto abs = absolute_path(dir_arg, ops);
  if (!abs.ok()) return err(io(abs.error()));
  const std::string dir = *abs;
  auto st = ops.lstat(dir);
  if (!st.ok()) return err(io(st.error()));
  if (st->is_symlink()) return err(linked_folder(dir));
  if (!st->is_directory()) return err(error(Kind::SecurityValidation));
  if (!AuthorityFileStore::check_directory(dir, ops).ok())
    return err(error(Kind::SecurityValidation));
  ZEV_TRY_ASSIGN(EnrollmentStoreLock lock, acquire_lock(dir, ops));
  EnrollmentStore store(dir, std::move(lock), ops);
  {
    ZEV_TRY_ASSIGN(Bytes current, store.read_snapshot());
    auto replaced = store.replace_snapshot(current);
    secure_wipe(current.data(), current.size());
    ZEV_TRY(std::move(replaced));
  }
  return store;
}

Result<Bytes, EnrollmentStorageError> EnrollmentStore::read_snapshot() const {
  if (poisoned_) return err(error(Kind::DurabilityUncertain));
  FileOps& ops = *ops_;
  std::string path = in_dir(dir_, kEnrollmentSnapshotName);
  ZEV_TRY_ASSIGN(UniqueFd fd, open_owner_only_file(path, ops));
  auto st = ops.fstat(fd.get());
  if (!st.ok()) return err(io(st.error().at(path)));
  if (st->size > kEnrollmentSnapshotLimit) return err(error(Kind::TooLarge));

  // Room for the size seen plus one byte, so growth since fstat shows; never
  // more than the limit plus one. Outgrown buffers are wiped: snapshots can
  // hold secrets.
  Bytes buf(static_cast<size_t>(st->size) + 1);
  size_t used = 0;
  for (;;) {
    if (used == buf.size()) {
      if (buf.size() > kEnrollmentSnapshotLimit) {
        secure_wipe(buf.data(), buf.size());
        return err(error(Kind::TooLarge));
      }
      Bytes bigger(std::min(buf.size() * 2, kEnrollmentSnapshotLimit + 1));
      std::copy(buf.begin(), buf.end(), bigger.begin());
      secure_wipe(buf.data(), buf.size());
      buf.swap(bigger);
    }
    auto n = ops.read(fd.get(), MutableByteSpan(buf).subspan(used));
    if (!n.ok()) {
      if (n.error().is(EINTR)) continue;
      secure_wipe(buf.data(), buf.size());
      return err(io(n.error().at(path)));
    }
    if (*n == 0) break;
    used += *n;
  }
  if (used > kEnrollmentSnapshotLimit) {
    secure_wipe(buf.data(), buf.size());
    return err(error(Kind::TooLarge));
  }
  secure_wipe(buf.data() + used, buf.size() - used);
  buf.resize(used);
  return buf;
}

Status<EnrollmentStorageError> EnrollmentStore::replace_snapshot(ByteSpan bytes) {
  if (poisoned_) return err(error(Kind::DurabilityUncertain));
  if (bytes.size() > kEnrollmentSnapshotLimit) return err(error(Kind::TooLarge));
  FileOps& ops = *ops_;
  if (!AuthorityFileStore::check_directory(dir_, ops).ok())
    return err(error(Kind::SecurityValidation));
  std::string path = in_dir(dir_, kEnrollmentSnapshotName);
  auto st = ops.lstat(path);
  if (st.ok()) {
    ZEV_TRY(open_owner_only_file(path, ops));
  } else if (!st.error().is(ENOENT)) {
    return err(io(st.error()));
  }
  AtomicWriteOutcome out = atomic_write_file(path, bytes, ops);
  switch (out.kind) {
    case AtomicWriteOutcome::Kind::Published:
      return {};
    case AtomicWriteOutcome::Kind::NotPublished:
      // The cause (a full disk above all) is what the user can act on.
      return err(EnrollmentStorageError{
          Kind::Io, out.code, "snapshot replacement failed before publication: " + out.message});
    case AtomicWriteOutcome::Kind::PublishedUnsynced:
      poisoned_ = true;
      return err(error(Kind::DurabilityUncertain));
  }
  return err(error(Kind::Io));
}

}  // namespace zev
