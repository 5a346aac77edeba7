// The file seam: every system call that durable or security-sensitive file code
// makes goes through a FileOps, so tests can make any single step fail.
// SystemFileOps (system_file_ops.h) makes the calls; FaultyFileOps
// (faulty_file_ops.h) wraps another FileOps and fails the calls a test picks.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"
#include "platform/result.h"

namespace zev {

// A failed system call. `path` is empty when the call worked on a descriptor
// whose path is unknown; callers that know it attach it with `at`.
struct SysError {
  std::string op;
  std::string path;
  int code = 0;

  // "fsync /x/y: Input/output error" (or "fsync: ..." without a path);
  // errno_text(code) is the system's part alone.
  std::string message() const;
  // A copy carrying `p` when no path is set yet.
  SysError at(std::string_view p) const;
  bool is(int errno_value) const { return code == errno_value; }
};

// strerror, thread-safe.
std::string errno_text(int code);

template <class T>
using SysResult = Result<T, SysError>;
using SysStatus = Status<SysError>;

// What fstat/stat/lstat report, reduced to what callers check.
struct FileStat {
  uint32_t mode = 0;  // st_mode: type and permission bits
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t nlink = 0;
  uint64_t size = 0;
  uint64_t dev = 0;
  uint64_t ino = 0;

  bool is_regular() const;
  bool is_directory() const;
  bool is_symlink() const;
  bool is_fifo() const;
  // Permission bits including setuid, setgid and sticky (mode & 07777).
  uint32_t permissions() const { return mode & 07777; }
};

// What statvfs reports of a file system, reduced to what an unprivileged
// user may still take: bytes and inodes left after the reserve.
struct FsSpace {
  uint64_t block_size = 0;    // f_frsize: the unit of allocation
  uint64_t free_bytes = 0;    // f_bavail * f_frsize
  uint64_t free_inodes = 0;   // f_favail
  uint64_t total_inodes = 0;  // f_files; 0 where the file system does not count them

  bool counts_inodes() const { return total_inodes != 0; }
};

struct DirEntry {
  enum class Type { Regular, Directory, Symlink, Other };
  std::string name;
  Type type = Type::Other;
};

// Each method is one system call (list_directory and realpath excepted), with
// no retry: EINTR and short transfers reach the caller, which is what lets
// the helpers below be tested against them.
class FileOps {
 public:
  virtual ~FileOps() = default;

  virtual SysResult<int> open(const std::string& path, int flags, mode_t mode = 0) = 0;
  virtual SysResult<int> openat(int dirfd, const std::string& path, int flags, mode_t mode = 0) = 0;
  virtual SysStatus close(int fd) = 0;
  virtual SysResult<int> dup(int fd) = 0;

  virtual SysResult<size_t> write(int fd, ByteSpan data) = 0;
  virtual SysResult<size_t> pwrite(int fd, ByteSpan data, uint64_t offset) = 0;
  virtual SysResult<size_t> read(int fd, MutableByteSpan buf) = 0;
  virtual SysResult<size_t> pread(int fd, MutableByteSpan buf, uint64_t offset) = 0;
  virtual SysStatus ftruncate(int fd, uint64_t length) = 0;
  virtual SysStatus fsync(int fd) = 0;
  virtual SysStatus fdatasync(int fd) = 0;

  virtual SysResult<FileStat> fstat(int fd) = 0;
  virtual SysResult<FileStat> stat(const std::string& path) = 0;
  virtual SysResult<FileStat> lstat(const std::string& path) = 0;
  virtual SysStatus fchmod(int fd, mode_t mode) = 0;
  // The file system holding `path`.
  virtual SysResult<FsSpace> statvfs(const std::string& path) = 0;
  // File status flags (F_GETFL / F_SETFL).
  virtual SysResult<int> get_status_flags(int fd) = 0;
  virtual SysStatus set_status_flags(int fd, int flags) = 0;
  // flock(2); `operation` is LOCK_SH/LOCK_EX/LOCK_UN, optionally | LOCK_NB.
  virtual SysStatus flock(int fd, int operation) = 0;

  virtual SysStatus rename(const std::string& from, const std::string& to) = 0;
  virtual SysStatus renameat(int from_dirfd, const std::string& from, int to_dirfd,
                             const std::string& to) = 0;
  virtual SysStatus link(const std::string& existing, const std::string& new_path) = 0;
  virtual SysStatus unlink(const std::string& path) = 0;
  virtual SysStatus unlinkat(int dirfd, const std::string& path, int flags) = 0;
  virtual SysStatus mkdir(const std::string& path, mode_t mode) = 0;
  virtual SysStatus rmdir(const std::string& path) = 0;

  // Every entry but "." and "..", sorted by name. Types come from the
  // directory listing, or from lstat where the file system does not say.
  virtual SysResult<std::vector<DirEntry>> list_directory(const std::string& path) = 0;
  virtual SysResult<std::string> realpath(const std::string& path) = 0;
  virtual SysResult<std::string> current_directory() = 0;
};

// The process-wide FileOps (a SystemFileOps unless replaced).
FileOps& default_file_ops();
// Replaces the process-wide FileOps; nullptr restores the system one.
// Returns the previous one. The caller keeps `ops` alive while installed.
FileOps* set_default_file_ops(FileOps* ops);

// Installs a FileOps for the lifetime of the guard (tests).
class ScopedFileOps {
 public:
  explicit ScopedFileOps(FileOps& ops) : previous_(set_default_file_ops(&ops)) {}
  ~ScopedFileOps() { set_default_file_ops(previous_); }
  ScopedFileOps(const ScopedFileOps&) = delete;
  ScopedFileOps& operator=(const ScopedFileOps&) = delete;

 private:
  FileOps* previous_;
};

// Owns a descriptor and closes it through the FileOps that opened it.
class UniqueFd {
 public:
  UniqueFd() = default;
  UniqueFd(int fd, FileOps& ops) : fd_(fd), ops_(&ops) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.fd_), ops_(o.ops_) { o.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  FileOps& ops() const { return *ops_; }
  // Gives up ownership without closing.
  int release();
  // Closes now (errors ignored).
  void reset();
  // Closes now and reports a failure of close.
  SysStatus close();

 private:
  int fd_ = -1;
  FileOps* ops_ = nullptr;
};

// The process's file-mode creation mask, read without changing it where the
// system reports it (/proc/self/status); elsewhere set and put back at once.
mode_t current_umask();

// Opens `path` into a UniqueFd.
SysResult<UniqueFd> open_fd(FileOps& ops, const std::string& path, int flags, mode_t mode = 0);

// fsync retried while interrupted (EINTR). This is the full flush to stable
// storage: Linux fsync reaches the device cache flush that other systems only
// give through a separate control (F_FULLFSYNC).
SysStatus full_flush(FileOps& ops, int fd);

// Writes every byte, continuing after short writes and EINTR.
SysStatus write_all(FileOps& ops, int fd, ByteSpan data);
SysStatus pwrite_all(FileOps& ops, int fd, ByteSpan data, uint64_t offset);
// Reads until end of file, retrying EINTR.
SysResult<Bytes> read_all(FileOps& ops, int fd);
// Reads until end of file or until `buf` is full; returns the bytes read.
// Bytes past the buffer are never read.
SysResult<size_t> read_into(FileOps& ops, int fd, MutableByteSpan buf);
// Reads the whole file, refusing one longer than `max_bytes` with EFBIG.
SysResult<Bytes> read_all_capped(FileOps& ops, int fd, size_t max_bytes);

// Creates `path` and its missing ancestors with `mode` (before the umask);
// existing directories (or links to them) are fine.
SysStatus create_directories(FileOps& ops, const std::string& path, mode_t mode);
// The same, and the entry of each directory it creates is made durable: the
// parent that gained it is fully flushed at once. Without that a power cut
// can take a new directory away with every flushed file in it.
SysStatus create_directories_durably(FileOps& ops, const std::string& path, mode_t mode);
// Opens a directory read-only and fully flushes it, making the entries
// created, renamed or removed in it durable.
SysStatus flush_directory(FileOps& ops, const std::string& dir);
// Removes `path` and, for a directory, everything below it. Symbolic links are
// removed, never followed. A missing path is not an error.
SysStatus remove_tree(FileOps& ops, const std::string& path);

// Path text helpers (paths are byte strings; no encoding is assumed).
// `a` + "/" + `b`, without doubling the separator; `b` absolute replaces `a`.
std::string join_path(std::string_view a, std::string_view b);
// The parent of the last component, or nullopt when the last component is not
// a name ("/", "." or ".."). A bare name gives "".
std::optional<std::string> parent_path(std::string_view path);
// The last component ("" for "/").
std::string file_name(std::string_view path);

}  // namespace zev
