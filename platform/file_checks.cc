/*
 * Judges from ownership and mode bits whether files and directories are under the control of the
 * effective user, and opens or creates them on those terms. The small predicates look at a
 * FileStat the caller already has, while the functions taking a FileOps make their file system
 * calls through it and return failures as results. The directory functions are separate steps that
 * a caller combines: one creates missing levels, one reports on a directory without changing it,
 * one sets its mode, and one examines what lies above it.
 */
#include "platform/file_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

namespace zev {

uint32_t effective_uid() { return static_cast<uint32_t>(::geteuid()); }

bool owned_by_effective_user(const FileStat& st) { return st.uid == effective_uid(); }
bool has_group_or_other_bits(const FileStat& st) { return (st.mode & 077) != 0; }
bool is_group_or_other_writable(const FileStat& st) { return (st.mode & 022) != 0; }

// Ownership is tested first, so a foreign file that is also writable by others is reported by its
// owner. Mode 0644 passes because 0644 & 022 is 0, while 0664 leaves 020 and is refused. Being
// readable by others is no reason here.
std::optional<std::string> untrusted_file_reason(const FileStat& st) {
  if (!owned_by_effective_user(st)) return "it is owned by another user (uid " + std::to_string(st.uid) + ")";
  if (is_group_or_other_writable(st)) return std::string("other users may write it");
  return std::nullopt;
}
bool has_sticky_bit(const FileStat& st) { return (st.mode & S_ISVTX) != 0; }

std::string OpenRegularError::message() const {
  switch (kind) {
    case Kind::Sys: return sys.message();
    case Kind::Symlink: return path + ": is a symbolic link";
    case Kind::NotRegular: return path + ": not a regular file";
  }
  return path;
}

Result<UniqueFd, OpenRegularError> open_regular_file(const std::string& path,
                                                     const OpenRegularOptions& options,
                                                     FileOps& ops) {
  // Without O_NONBLOCK the open of a FIFO would wait for a writer before its type could be
  // checked. O_NOCTTY keeps a terminal at this path from becoming the controlling terminal.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (!options.follow_symlinks) flags |= O_NOFOLLOW;
  auto fd = open_fd(ops, path, flags);
  if (!fd.ok()) {
    OpenRegularError e{OpenRegularError::Kind::Sys, path, fd.error().at(path)};
    // Under O_NOFOLLOW a link in the last component makes open fail with ELOOP. When links are
    // followed, the same code means too many of them and stays a Sys error.
    if (!options.follow_symlinks && fd.error().is(ELOOP)) e.kind = OpenRegularError::Kind::Symlink;
    return err(e);
  }
  auto st = ops.fstat(fd->get());
  if (!st.ok()) return err(OpenRegularError{OpenRegularError::Kind::Sys, path, st.error().at(path)});
  if (!st->is_regular()) return err(OpenRegularError{OpenRegularError::Kind::NotRegular, path, {}});
  // Regular files never block; the flag only guarded the open itself.
  auto flags_now = ops.get_status_flags(fd->get());
  if (!flags_now.ok()) {
    return err(OpenRegularError{OpenRegularError::Kind::Sys, path, flags_now.error().at(path)});
  }
  // Setting status flags replaces the whole set, so the current flags are read first and only
  // O_NONBLOCK is taken out.
  if (auto r = ops.set_status_flags(fd->get(), *flags_now & ~O_NONBLOCK); !r.ok()) {
    return err(OpenRegularError{OpenRegularError::Kind::Sys, path, r.error().at(path)});
  }
  return std::move(fd).value();
}

// Works in two climbs: the first goes up the text of the path until something exists, the second
// checks levels up to the root. With only "/a" existing, "/a/b/c" leads to checks of "/a" and then
// "/". `dir` itself is not examined.
SysResult<std::optional<AncestorProblem>> find_unsafe_ancestor(const std::string& dir,
                                                               FileOps& ops) {
  // Nearest existing ancestor; missing levels are stepped over.
  std::optional<std::string> parent = parent_path(dir);
  for (;;) {
    if (!parent || parent->empty()) return std::optional<AncestorProblem>();
    if (ops.stat(*parent).ok()) break;
    parent = parent_path(*parent);
  }
  // Once links are resolved, cutting off the last name gives the real parent directory. On an
  // unresolved path it could give the directory holding a link instead.
  ZEV_TRY_ASSIGN(std::string current, ops.realpath(*parent));
  const uint32_t euid = effective_uid();
  for (;;) {
    ZEV_TRY_ASSIGN(FileStat st, ops.lstat(current));
    // Root is accepted as an owner since it can change the tree whatever the modes say.
    if (st.uid != euid && st.uid != 0) {
      return std::optional<AncestorProblem>(AncestorProblem{
          AncestorProblem::Kind::ForeignOwner, current, st.uid, st.permissions()});
    }
    // In a sticky directory others may add entries but not rename or remove ones they do not own.
    // Mode 01777 therefore passes and 0777 does not.
    if (is_group_or_other_writable(st) && !has_sticky_bit(st)) {
      return std::optional<AncestorProblem>(AncestorProblem{
          AncestorProblem::Kind::WritableWithoutSticky, current, st.uid, st.permissions()});
    }
    // Tested after the checks, so "/" is examined too before the walk ends.
    if (current == "/") return std::optional<AncestorProblem>();
    auto up = parent_path(current);
    current = up && !up->empty() ? *up : "/";
  }
}

SysResult<DirectoryState> inspect_private_directory(const std::string& dir, FileOps& ops) {
  auto st = ops.lstat(dir);
  if (!st.ok()) {
    if (st.error().is(ENOENT)) return DirectoryState{DirectoryState::Kind::Missing, {}};
    return err(std::move(st).error());
  }
  DirectoryState out{DirectoryState::Kind::Ok, *st};
  // The first match decides: a foreign directory with mode 0777 is reported as ForeignOwner, not
  // Writable.
  if (!st->is_directory()) {
    out.kind = DirectoryState::Kind::NotDirectory;
  } else if (!owned_by_effective_user(*st)) {
    out.kind = DirectoryState::Kind::ForeignOwner;
  } else if (is_group_or_other_writable(*st)) {
    out.kind = DirectoryState::Kind::Writable;
  }
  return out;
}

SysResult<int> create_private_directories(const std::string& dir, FileOps& ops) {
  // Filled from the innermost level outwards and then walked backwards, since mkdir needs the
  // parent to exist. With only "/a" present, "/a/b/c" gives {"/a/b/c", "/a/b"}, "/a/b" is made
  // first, and the result is 2.
  std::vector<std::string> missing;
  std::optional<std::string> p = dir;
  while (p && !p->empty()) {
    auto st = ops.stat(*p);
    if (st.ok()) break;
    // Only ENOENT counts as missing. Another failure, such as a denied search, ends the call
    // before anything has been created.
    if (!st.error().is(ENOENT)) return err(std::move(st).error());
    missing.push_back(*p);
    p = parent_path(*p);
  }
  int created = 0;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    auto made = ops.mkdir(*it, 0700);
    if (made.ok()) {
      ++created;
      continue;
    }
    // Another process made it since the stat: a directory there is as good.
    if (!made.error().is(EEXIST)) return err(std::move(made).error());
    auto st = ops.stat(*it);
    // The EEXIST from mkdir is what the caller gets, even when it is the second stat that failed.
    if (!st.ok() || !st->is_directory()) return err(std::move(made).error());
  }
  return created;
}

SysStatus tighten_directory(const std::string& dir, FileOps& ops) {
  auto fd = open_fd(ops, dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (!fd.ok()) return err(fd.error().at(dir));
  // A mode already right is left alone: a chmod writes the directory's
  // inode, and stores check their directory before every write.
  auto st = ops.fstat(fd->get());
  if (!st.ok()) return err(st.error().at(dir));
  // permissions() includes the setuid, setgid and sticky bits, so 02700 also differs from 0700 and
  // is rewritten.
  if (st->permissions() == 0700) return {};
  if (auto r = ops.fchmod(fd->get(), 0700); !r.ok()) return err(r.error().at(dir));
  return {};
}

SysResult<std::string> absolute_path(const std::string& path, FileOps& ops) {
  std::string start;
  if (!path.empty() && path.front() == '/') {
    start = path;
  } else {
    ZEV_TRY_ASSIGN(std::string cwd, ops.current_directory());
    start = join_path(cwd, path);
  }
  // Rebuilt part by part from the root. With current directory "/w", "a//./b/../c/" becomes
  // "/w/a/b/../c". The ".." is kept because, if b is a link, dropping "b/.." would name a
  // different place. An empty path gives the current directory.
  std::string out = "/";
  std::string_view rest(start);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (out.back() != '/') out += '/';
    out += part;
  }
  return out;
}

SysResult<std::string> canonical_path(const std::string& path, FileOps& ops) {
  return ops.realpath(path);
}

}  // namespace zev
