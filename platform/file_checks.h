// Checks on files and directories that guard owner-only state and secrets.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/bytes.h"
#include "platform/file_ops.h"
#include "platform/result.h"

namespace zev {

// ---- checks on what fstat/lstat reported ------------------------------------

uint32_t effective_uid();
bool owned_by_effective_user(const FileStat& st);
// Any group or other permission bit (mode & 077).
bool has_group_or_other_bits(const FileStat& st);
// Group-write or other-write (mode & 022).
bool is_group_or_other_writable(const FileStat& st);
bool has_sticky_bit(const FileStat& st);
// Why a file that grants access must not be trusted: another user's ("it is
// owned by another user (uid N)") or writable by others ("other users may
// write it"). Nothing for a file of this user that only it may write.
std::optional<std::string> untrusted_file_reason(const FileStat& st);

// ---- safe open of a regular file ----------------------------------------------

struct OpenRegularError {
  enum class Kind {
    Sys,         // open or fstat failed (`sys`; ENOENT for a missing file)
    Symlink,     // the last component is a symbolic link (links not followed)
    NotRegular,  // a directory, FIFO, socket or device
  };
  Kind kind = Kind::Sys;
  std::string path;
  SysError sys;

  std::string message() const;
};

struct OpenRegularOptions {
  // Follow a symbolic link in the last component (the checks then apply to
  // the file it reaches).
  bool follow_symlinks = false;
};

// Opens `path` read-only with O_NONBLOCK|O_CLOEXEC|O_NOCTTY (and O_NOFOLLOW
// unless following links), checks the open descriptor is a regular file, then
// clears O_NONBLOCK. A planted FIFO or device is refused without blocking or
// reading from it; the file checked is the file returned.
Result<UniqueFd, OpenRegularError> open_regular_file(const std::string& path,
                                                     const OpenRegularOptions& options = {},
                                                     FileOps& ops = default_file_ops());

// ---- directories ------------------------------------------------------------------

// An ancestor through which another account could replace the directory.
struct AncestorProblem {
  enum class Kind {
    ForeignOwner,           // owned by neither the effective user nor root
    WritableWithoutSticky,  // group/other-writable and no sticky bit
  };
  Kind kind = Kind::ForeignOwner;
  std::string path;  // the canonical path of the ancestor
  uint32_t owner = 0;
  uint32_t mode = 0;  // permission bits (mode & 07777)
};

// Walks from the nearest existing ancestor of `dir` (missing levels are
// skipped), resolved to its canonical path, up to "/", without following links
// on the way. Returns the first ancestor another account could use to replace
// `dir`, or nullopt when there is none.
SysResult<std::optional<AncestorProblem>> find_unsafe_ancestor(const std::string& dir,
                                                               FileOps& ops = default_file_ops());

// What lstat says about a would-be private directory.
struct DirectoryState {
  enum class Kind {
    Missing,
    NotDirectory,  // includes a symbolic link to a directory
    ForeignOwner,  // a directory not owned by the effective user (root too)
    Writable,      // a directory with group-write or other-write
    Ok,            // a directory owned by us and not group/other-writable
  };
  Kind kind = Kind::Missing;
  FileStat stat;  // when it exists
};
SysResult<DirectoryState> inspect_private_directory(const std::string& dir,
                                                    FileOps& ops = default_file_ops());

// Creates `dir` and its missing ancestors one level at a time, outermost
// first, each with mode 0700. Returns how many directories it created; a
// level another process creates meanwhile is taken as it is.
SysResult<int> create_private_directories(const std::string& dir,
                                          FileOps& ops = default_file_ops());

// Sets the permission bits of the directory `dir` to exactly 0700 through a
// descriptor opened without following links; a directory already 0700 is
// not written.
SysStatus tighten_directory(const std::string& dir, FileOps& ops = default_file_ops());

// ---- paths ---------------------------------------------------------------------------

// The absolute, lexically normalised path: "." and repeated separators go,
// ".." stays in place, no link is resolved. Relative paths are taken from the
// current directory.
SysResult<std::string> absolute_path(const std::string& path, FileOps& ops = default_file_ops());

// Every link and ".." resolved (realpath); the path must exist.
SysResult<std::string> canonical_path(const std::string& path, FileOps& ops = default_file_ops());

}  // namespace zev
