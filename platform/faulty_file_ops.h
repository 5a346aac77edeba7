// A FileOps for tests that makes chosen calls fail.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_ops.h"
#include "platform/kernel_copy.h"

namespace zev {

// Which FileOps call a fault applies to.
enum class FileOp {
  Open, Close, Dup, Write, Pwrite, Read, Pread, CopyFileRange, Ftruncate, Fsync, Fdatasync,
  Fstat, Stat, Lstat, Fchmod, Statvfs, GetStatusFlags, SetStatusFlags, Flock,
  Rename, Link, Unlink, Mkdir, Rmdir, ListDirectory, Realpath, CurrentDirectory,
};
std::string_view file_op_name(FileOp op);

// One injected failure. Calls of `op` that match `path` (any path when empty;
// for descriptor calls, the path the descriptor was opened with; for rename,
// link and copy_file_range, either path) are counted; calls number `first` to
// `first + count - 1` fail (count 0: every call from `first` on).
struct Fault {
  FileOp op = FileOp::Open;
  std::string path;
  uint64_t first = 1;
  uint64_t count = 1;
  int error = EIO;
  // write, pwrite and copy_file_range only: instead of failing, transfer at
  // most this many bytes.
  std::optional<size_t> short_transfer;
  // Instead of failing, the call waits this long and then runs: a disk whose
  // flushes queue behind other writeback. Other faults on the call still apply.
  std::optional<std::chrono::milliseconds> delay;
};

// A FileOps for tests: forwards to another FileOps and applies the faults it
// was given. It also records every call as "op path" for order checks.
// (openat, renameat and unlinkat count as open, rename and unlink.) Kernel
// copies reach the base when it makes them; else they fail with ENOSYS and
// callers copy through a buffer.
class FaultyFileOps final : public FileOps, public KernelCopy {
 public:
  explicit FaultyFileOps(FileOps& base) : base_(base) {}
  ~FaultyFileOps() override;
  FaultyFileOps(const FaultyFileOps&) = delete;
  FaultyFileOps& operator=(const FaultyFileOps&) = delete;

  void inject(Fault fault);
  // Shorthands: fail the nth call of `op`; every call on `path`; calls
  // n .. n+count-1 with `error` (an EINTR run, say); a short nth write.
  void fail_nth(FileOp op, uint64_t n, int error);
  void fail_path(FileOp op, std::string path, int error);
  void fail_run(FileOp op, uint64_t first, uint64_t count, int error);
  void short_write_nth(uint64_t n, size_t bytes);
  // The nth call of `op` on `path` (any path when empty) waits `delay` first.
  void delay_nth(FileOp op, std::string path, uint64_t n, std::chrono::milliseconds delay);
  void clear_faults();
  // From now on statvfs answers `space` for every path the base finds
  // (nullopt: the base's answer again).
  void set_space(std::optional<FsSpace> space);

  uint64_t calls(FileOp op) const;
  std::vector<std::string> log() const;
  // Forgets the calls made so far (log and counts); faults keep their own.
  void clear_log();

  // Power-loss mode. From this call on, a change counts as durable only once
  // flushed: bytes written to a file since its last fsync, and entries
  // created, renamed or removed in a directory since that directory's last
  // fsync, are undone by lose_power(). A rename waits for both directories.
  // `stash_dir` (on the same file system, outside the tree under test) keeps
  // what unlink and rename replace until then. fsync and fdatasync stop
  // reaching the device: the mode alone decides what survives.
  void track_power_loss(std::string stash_dir);
  // From the (n+1)th call on, every call fails with EIO, as if the machine
  // had stopped; close still releases the descriptor.
  void cut_power_after(uint64_t n);
  bool power_cut() const;
  // Puts the real file system in the state a power cut leaves: undoes every
  // change that was not durable, then ends the mode and the cut. Close the
  // descriptors opened through this FileOps first.
  void lose_power();

  SysResult<int> open(const std::string& path, int flags, mode_t mode) override;
  SysResult<int> openat(int dirfd, const std::string& path, int flags, mode_t mode) override;
  SysStatus close(int fd) override;
  SysResult<int> dup(int fd) override;
  SysResult<size_t> write(int fd, ByteSpan data) override;
  SysResult<size_t> pwrite(int fd, ByteSpan data, uint64_t offset) override;
  SysResult<size_t> read(int fd, MutableByteSpan buf) override;
  SysResult<size_t> pread(int fd, MutableByteSpan buf, uint64_t offset) override;
  SysResult<size_t> copy_file_range(int in, uint64_t in_offset, int out, size_t length) override;
  SysStatus ftruncate(int fd, uint64_t length) override;
  SysStatus fsync(int fd) override;
  SysStatus fdatasync(int fd) override;
  SysResult<FileStat> fstat(int fd) override;
  SysResult<FileStat> stat(const std::string& path) override;
  SysResult<FileStat> lstat(const std::string& path) override;
  SysStatus fchmod(int fd, mode_t mode) override;
  SysResult<FsSpace> statvfs(const std::string& path) override;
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
    std::chrono::milliseconds delay{0};
  };
  // Counts the call, logs it and says whether a fault applies; waits out a
  // delay first.
  Hit check(FileOp op, const std::string& path, const std::string& second = {});
  Hit match(FileOp op, const std::string& path, const std::string& second);
  std::string fd_path(int fd) const;
  std::string at_path(int dirfd, const std::string& path) const;
  void remember(int fd, std::string path);
  void forget(int fd);

  // Power-loss tracking, under `power_mu_`.
  struct FileSnapshot {
    int restore_fd = -1;  // read-write, for putting `content` back
    Bytes content;        // as of the last fsync
  };
  struct DirChange {
    enum class Kind { Create, Mkdir, Rename, Unlink, Rmdir };
    Kind kind = Kind::Create;
    std::string path;
    std::string to;     // Rename
    std::string stash;  // Rename: the replaced target; Unlink: the file
    mode_t mode = 0;    // Rmdir
    std::set<std::string> unflushed;  // directories whose fsync it waits for
  };
  // Held across a tracked call; empty when the mode is off.
  std::unique_lock<std::mutex> power_guard();
  // Before a change of the contents of `fd` (or of `path`'s file).
  void snapshot_fd(int fd);
  void snapshot_path(const std::string& path);
  void keep_snapshot(int restore_fd);
  std::string stash(const std::string& path);
  void record(DirChange change);
  void flushed(int fd);

  FileOps& base_;
  mutable std::mutex power_mu_;
  std::atomic<bool> tracking_{false};
  std::string stash_dir_;
  uint64_t stash_seq_ = 0;
  std::map<std::pair<uint64_t, uint64_t>, FileSnapshot> snapshots_;  // by (dev, ino)
  std::vector<DirChange> changes_;

  mutable std::mutex mu_;
  std::optional<FsSpace> space_;
  std::optional<uint64_t> cut_after_;
  uint64_t since_arm_ = 0;
  bool cut_ = false;
  std::vector<Armed> faults_;
  std::map<FileOp, uint64_t> calls_;
  std::vector<std::string> log_;
  std::map<int, std::string> fd_paths_;
};

}  // namespace zev
