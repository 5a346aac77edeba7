// The file seam: every system call that durable or security-sensitive file code
// makes goes through a FileOps, so tests can make any single step fail.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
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

  // "fsync /x/y: Input/output error" (or "fsync: ..." without a path).
  std::string message() const;
  // The system's text for `code` alone: "Input/output error".
  std::string text() const;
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

struct DirEntry {
  enum class Type { regular, directory, symlink, other };
  std::string name;
  Type type = Type::other;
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

// Calls the operating system.
class SystemFileOps : public FileOps {
 public:
  SysResult<int> open(const std::string& path, int flags, mode_t mode) override;
  SysResult<int> openat(int dirfd, const std::string& path, int flags, mode_t mode) override;
  SysStatus close(int fd) override;
  SysResult<int> dup(int fd) override;
  SysResult<size_t> write(int fd, ByteSpan data) override;
  SysResult<size_t> pwrite(int fd, ByteSpan data, uint64_t offset) override;
  SysResult<size_t> read(int fd, MutableByteSpan buf) override;
  SysResult<size_t> pread(int fd, MutableByteSpan buf, uint64_t offset) override;
  SysStatus ftruncate(int fd, uint64_t length) override;
  SysStatus fsync(int fd) override;
  SysStatus fdatasync(int fd) override;
  SysResult<FileStat> fstat(int fd) override;
  SysResult<FileStat> stat(const std::string& path) override;
  SysResult<FileStat> lstat(const std::string& path) override;
  SysStatus fchmod(int fd, mode_t mode) override;
  SysResult<int> get_status_flags(int fd) override;
  SysStatus set_status_flags(int fd, int flags) override;
  SysStatus flock(int fd, int operation) override;
  SysStatus rename(const std::string& from, const std::string& to) override;
  SysStatus renameat(int from_dirfd, const std::string& from, int to_dirfd,
                     const std::string& to) override;
  SysStatus link(const std::string& existing, const std::string& new_path) override;
  SysStatus unlink(const std::string& path) override;
  SysStatus unlinkat(int dirfd, const std::string& path, int flags) override;
  SysStatus mkdir(const std::string& path, mode_t mode) override;
  SysStatus rmdir(const std::string& path) override;
  SysResult<std::vector<DirEntry>> list_directory(const std::string& path) override;
  SysResult<std::string> realpath(const std::string& path) override;
  SysResult<std::string> current_directory() override;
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

// Which FileOps call a fault applies to.
enum class FileOp {
  open, close, dup, write, pwrite, read, pread, ftruncate, fsync, fdatasync,
  fstat, stat, lstat, fchmod, get_status_flags, set_status_flags, flock,
  rename, link, unlink, mkdir, rmdir, list_directory, realpath, current_directory,
};
std::string_view file_op_name(FileOp op);

// One injected failure. Calls of `op` that match `path` (any path when empty;
// for descriptor calls, the path the descriptor was opened with; for rename
// and link, either path) are counted; calls number `first` to
// `first + count - 1` fail (count 0: every call from `first` on).
struct Fault {
  FileOp op = FileOp::open;
  std::string path;
  uint64_t first = 1;
  uint64_t count = 1;
  int error = EIO;
  // write/pwrite only: instead of failing, transfer at most this many bytes.
  std::optional<size_t> short_transfer;
};

// A FileOps for tests: forwards to another FileOps and applies the faults it
// was given. It also records every call as "op path" for order checks.
// (openat, renameat and unlinkat count as open, rename and unlink.)
class FaultyFileOps final : public FileOps {
 public:
  explicit FaultyFileOps(FileOps& base) : base_(base) {}

  void inject(Fault fault);
  // Shorthands: fail the nth call of `op`; every call on `path`; calls
  // n .. n+count-1 with `error` (an EINTR run, say); a short nth write.
  void fail_nth(FileOp op, uint64_t n, int error);
  void fail_path(FileOp op, std::string path, int error);
  void fail_run(FileOp op, uint64_t first, uint64_t count, int error);
  void short_write_nth(uint64_t n, size_t bytes);
  void clear_faults();

  uint64_t calls(FileOp op) const;
  std::vector<std::string> log() const;
  // Forgets the calls made so far (log and counts); faults keep their own.
  void clear_log();

  SysResult<int> open(const std::string& path, int flags, mode_t mode) override;
  SysResult<int> openat(int dirfd, const std::string& path, int flags, mode_t mode) override;
  SysStatus close(int fd) override;
  SysResult<int> dup(int fd) override;
  SysResult<size_t> write(int fd, ByteSpan data) override;
  SysResult<size_t> pwrite(int fd, ByteSpan data, uint64_t offset) override;
  SysResult<size_t> read(int fd, MutableByteSpan buf) override;
  SysResult<size_t> pread(int fd, MutableByteSpan buf, uint64_t offset) override;
  SysStatus ftruncate(int fd, uint64_t length) override;
  SysStatus fsync(int fd) override;
  SysStatus fdatasync(int fd) override;
  SysResult<FileStat> fstat(int fd) override;
  SysResult<FileStat> stat(const std::string& path) override;
  SysResult<FileStat> lstat(const std::string& path) override;
  SysStatus fchmod(int fd, mode_t mode) override;
  SysResult<int> get_status_flags(int fd) override;
  SysStatus set_status_flags(int fd, int flags) override;
  SysStatus flock(int fd, int operation) override;
  SysStatus rename(const std::string& from, const std::string& to) override;
  SysStatus renameat(int from_dirfd, const std::string& from, int to_dirfd,
                     const std::string& to) override;
  SysStatus link(const std::string& existing, const std::string& new_path) override;
  SysStatus unlink(const std::string& path) override;
  SysStatus unlinkat(int dirfd, const std::string& path, int flags) override;
  SysStatus mkdir(const std::string& path, mode_t mode) override;
  SysStatus rmdir(const std::string& path) override;
  SysResult<std::vector<DirEntry>> list_directory(const std::string& path) override;
  SysResult<std::string> realpath(const std::string& path) override;
  SysResult<std::string> current_directory() override;

 private:
  struct Armed {
    Fault fault;
    uint64_t seen = 0;
  };
  struct Hit {
    bool fail = false;
    int error = 0;
    std::optional<size_t> short_transfer;
  };
  // Counts the call, logs it and says whether a fault applies.
  Hit check(FileOp op, const std::string& path, const std::string& second = {});
  std::string fd_path(int fd) const;
  std::string at_path(int dirfd, const std::string& path) const;
  void remember(int fd, std::string path);
  void forget(int fd);

  FileOps& base_;
  mutable std::mutex mu_;
  std::vector<Armed> faults_;
  std::map<FileOp, uint64_t> calls_;
  std::vector<std::string> log_;
  std::map<int, std::string> fd_paths_;
};

}  // namespace zev
