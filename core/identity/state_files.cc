/*
 * Checks the directory that holds authority files, and opens, writes and locks such files.
 * check_directory vets the ancestors, inspects the directory itself, creates it when missing and
 * finally tightens it. The open, write and lock functions wrap platform helpers and translate
 * their outcomes into the error types and texts used here. None of these three runs the directory
 * check itself, so a caller that relies on it has to call it separately.
 */
#include "core/identity/state_files.h"

#include <cerrno>
#include <cstdio>

namespace zev {
namespace {

// Pads to four digits, so 0775 prints as 0775 and 01777 as 1777, which keeps the sticky bit
// visible.
std::string octal4(uint32_t mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04o", mode);
  return buf;
}

StateFileError untrusted(const std::string& path, std::string reason) {
  return StateFileError{StateFileError::Kind::Untrusted, path, std::move(reason)};
}

StateFileError io(const std::string& path, std::string message) {
  return StateFileError{StateFileError::Kind::Io, path, std::move(message)};
}

}  // namespace

// open_regular reports refused symlinks and non-regular files as EINVAL, so they do not read as a
// missing file here.
bool StateOpenError::not_found() const { return code == ENOENT; }

Status<StateFileError> check_ancestors(const std::string& dir, FileOps& ops) {
  auto found = find_unsafe_ancestor(dir, ops);
  // A failed walk is Io because it says nothing about who controls the ancestors; only a problem
  // actually found is Untrusted.
  if (!found.ok()) return err(io(dir, "authority directory ancestor: " + found.error().message()));
  if (!found->has_value()) return {};
  const AncestorProblem& p = **found;
  std::string why;
  if (p.kind == AncestorProblem::Kind::ForeignOwner) {
    why = "owned by uid " + std::to_string(p.owner) + ", neither the current user " +
          std::to_string(effective_uid()) + " nor root";
  } else {
    // Whoever can write to a directory can rename or remove entries of other users in it, unless
    // the sticky bit is set. That is the difference between modes 1777 and 0777.
    why = "group/other-writable without the sticky bit (mode " + octal4(p.mode) + ")";
  }
  return err(untrusted(dir, "ancestor " + p.path + " " + why +
                                " — another account could replace the authority directory "
                                "entry through it"));
}

Status<StateFileError> AuthorityFileStore::check_directory(const std::string& dir,
                                                           FileOps& ops) {
  // Ancestors come first: an account able to swap one of them could replace the directory after it
  // was inspected, which would make the checks below worthless.
  ZEV_TRY(check_ancestors(dir, ops));
  auto state = inspect_private_directory(dir, ops);
  if (!state.ok()) return err(io(dir, "authority directory: " + state.error().message()));
  switch (state->kind) {
    case DirectoryState::Kind::Ok:
      break;
    case DirectoryState::Kind::ForeignOwner:
      return err(untrusted(dir, "owned by uid " + std::to_string(state->stat.uid) +
                                    ", not the current effective user " +
                                    std::to_string(effective_uid())));
    case DirectoryState::Kind::Writable:
      return err(untrusted(
          dir, "group/other-writable (mode " + octal4(state->stat.permissions() & 0777) + ")"));
    case DirectoryState::Kind::NotDirectory:
      return err(untrusted(dir, "path exists but is not a directory"));
    case DirectoryState::Kind::Missing: {
      auto made = create_private_directories(dir, ops);
      if (!made.ok()) return err(io(dir, "authority directory: " + made.error().message()));
      // The new levels are ancestors of the directory now.
      ZEV_TRY(check_ancestors(dir, ops));
      break;
    }
  }
  // Reached for a directory that passed and for one just created. Each refusal has already
  // returned, so a directory owned by someone else is not modified.
  auto tightened = tighten_directory(dir, ops);
  if (!tightened.ok())
    return err(io(dir, "authority directory: " + tightened.error().message()));
  return {};
}

Result<UniqueFd, StateOpenError> AuthorityFileStore::open_regular(const std::string& path,
                                                                  FileOps& ops) {
  auto fd = open_regular_file(path, {}, ops);
  if (fd.ok()) return std::move(fd).value();
  const OpenRegularError& e = fd.error();
  switch (e.kind) {
    case OpenRegularError::Kind::Symlink:
      return err(StateOpenError{EINVAL, "refusing symlink: authority files must be regular files"});
    case OpenRegularError::Kind::NotRegular:
      return err(StateOpenError{
          EINVAL, "refusing non-regular file: authority files must be regular files"});
    case OpenRegularError::Kind::Sys:
      break;
  }
  return err(StateOpenError{e.sys.code, e.sys.message()});
}

AtomicWriteOutcome atomic_write_file(const std::string& target, ByteSpan bytes, FileOps& ops) {
  DurableWriteOptions options;
  options.mode = 0600;
  options.create_parents = true;
  options.parent_mode = 0777;
  DurableWriteOutcome out = durable_write_file(target, bytes, options, ops);
  switch (out.state) {
    case DurableWriteState::Published:
      return {AtomicWriteOutcome::Kind::Published, {}};
    case DurableWriteState::PublishedUnsynced:
      // Kept apart from NotPublished so that a caller does not assume the old content is still in
      // place. Without an error the text is empty and the code 0.
      return {AtomicWriteOutcome::Kind::PublishedUnsynced,
              out.error ? out.error->message() : std::string(), out.error ? out.error->code : 0};
    case DurableWriteState::NotPublished:
      break;
  }
  // Running out of temp names gets a text of its own and no error code, unlike the general failure
  // below.
  if (out.failed_step == DurableWriteStep::TempNamesExhausted)
    return {AtomicWriteOutcome::Kind::NotPublished,
            "could not create a fresh temp file after 4 attempts"};
  return {AtomicWriteOutcome::Kind::NotPublished,
          out.error ? out.error->message() : std::string("write failed"),
          out.error ? out.error->code : 0};
}

Result<StateLock, StateFileError> StateLock::open(const std::string& guarded, FileOps& ops) {
  // Block makes this call wait while another holder has the exclusive lock, so it can take
  // arbitrarily long. On success the lock moves into the returned StateLock.
  auto lock = lock_sidecar(guarded, LockMode::Exclusive, LockWait::Block, ops);
  if (lock.ok()) return StateLock(std::move(lock).value());
  const LockError& e = lock.error();
  std::string text;
  switch (e.kind) {
    case LockError::Kind::NotRegular:
      text = "refusing non-regular file: inodes must be regular files";
      break;
    case LockError::Kind::HardLinks:
      text = "refusing .lock sidecar with " + std::to_string(e.link_count) +
             " hard links (expected 1) — a hard-linked sidecar would alias two backing paths";
      break;
    default: {
      // A FIFO with no reader refuses a non-blocking write-only open (ENXIO)
      // before its type can be checked on a descriptor; name it the same way.
      bool fifo_like = false;
      if (e.sys.is(ENXIO)) {
        // lstat looks at the sidecar without opening it, so it cannot hang on a FIFO. If it fails
        // or finds a regular file, the lock error's own message is used instead.
        auto st = ops.lstat(lock_sidecar_path(guarded));
        fifo_like = st.ok() && !st->is_regular();
      }
      text = fifo_like
                 ? std::string("refusing non-regular file: inodes must be regular files")
                 : e.message();
      break;
    }
  }
  // Each lock failure comes back as Io, refused file types and hard links included, and carries
  // the guarded path rather than the sidecar's.
  return err(io(guarded, "state lock: " + text));
}

}  // namespace zev
