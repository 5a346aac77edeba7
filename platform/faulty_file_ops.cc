#include "platform/faulty_file_ops.h"

#include <fcntl.h>

#include <algorithm>

namespace zev {

std::string_view file_op_name(FileOp op) {
  switch (op) {
    case FileOp::Open: return "open";
    case FileOp::Close: return "close";
    case FileOp::Dup: return "dup";
    case FileOp::Write: return "write";
    case FileOp::Pwrite: return "pwrite";
    case FileOp::Read: return "read";
    case FileOp::Pread: return "pread";
    case FileOp::Ftruncate: return "ftruncate";
    case FileOp::Fsync: return "fsync";
    case FileOp::Fdatasync: return "fdatasync";
    case FileOp::Fstat: return "fstat";
    case FileOp::Stat: return "stat";
    case FileOp::Lstat: return "lstat";
    case FileOp::Fchmod: return "fchmod";
    case FileOp::GetStatusFlags: return "get_status_flags";
    case FileOp::SetStatusFlags: return "set_status_flags";
    case FileOp::Flock: return "flock";
    case FileOp::Rename: return "rename";
    case FileOp::Link: return "link";
    case FileOp::Unlink: return "unlink";
    case FileOp::Mkdir: return "mkdir";
    case FileOp::Rmdir: return "rmdir";
    case FileOp::ListDirectory: return "list_directory";
    case FileOp::Realpath: return "realpath";
    case FileOp::CurrentDirectory: return "current_directory";
  }
  return "?";
}

void FaultyFileOps::inject(Fault fault) {
  std::lock_guard<std::mutex> g(mu_);
  faults_.push_back(Armed{std::move(fault), 0});
}

void FaultyFileOps::fail_nth(FileOp op, uint64_t n, int error) {
  inject(Fault{op, {}, n, 1, error, std::nullopt});
}

void FaultyFileOps::fail_path(FileOp op, std::string path, int error) {
  inject(Fault{op, std::move(path), 1, 0, error, std::nullopt});
}

void FaultyFileOps::fail_run(FileOp op, uint64_t first, uint64_t count, int error) {
  inject(Fault{op, {}, first, count, error, std::nullopt});
}

void FaultyFileOps::short_write_nth(uint64_t n, size_t bytes) {
  inject(Fault{FileOp::Write, {}, n, 1, 0, bytes});
}

void FaultyFileOps::clear_faults() {
  std::lock_guard<std::mutex> g(mu_);
  faults_.clear();
}

uint64_t FaultyFileOps::calls(FileOp op) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

std::vector<std::string> FaultyFileOps::log() const {
  std::lock_guard<std::mutex> g(mu_);
  return log_;
}

void FaultyFileOps::clear_log() {
  std::lock_guard<std::mutex> g(mu_);
  log_.clear();
  calls_.clear();
}

FaultyFileOps::Hit FaultyFileOps::check(FileOp op, const std::string& path,
                                        const std::string& second) {
  std::lock_guard<std::mutex> g(mu_);
  ++calls_[op];
  std::string entry(file_op_name(op));
  if (!path.empty()) entry += " " + path;
  if (!second.empty()) entry += " " + second;
  log_.push_back(std::move(entry));
  Hit hit;
  for (auto& a : faults_) {
    const Fault& f = a.fault;
    if (f.op != op) continue;
    if (!f.path.empty() && f.path != path && f.path != second) continue;
    ++a.seen;
    bool in_range = a.seen >= f.first && (f.count == 0 || a.seen < f.first + f.count);
    if (in_range && !hit.fail && !hit.short_transfer) {
      if (f.short_transfer) {
        hit.short_transfer = f.short_transfer;
      } else {
        hit.fail = true;
        hit.error = f.error;
      }
    }
  }
  return hit;
}

std::string FaultyFileOps::fd_path(int fd) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = fd_paths_.find(fd);
  return it == fd_paths_.end() ? std::string() : it->second;
}

std::string FaultyFileOps::at_path(int dirfd, const std::string& path) const {
  if (dirfd == AT_FDCWD || (!path.empty() && path.front() == '/')) return path;
  std::string base = fd_path(dirfd);
  return base.empty() ? path : join_path(base, path);
}

void FaultyFileOps::remember(int fd, std::string path) {
  std::lock_guard<std::mutex> g(mu_);
  fd_paths_[fd] = std::move(path);
}

void FaultyFileOps::forget(int fd) {
  std::lock_guard<std::mutex> g(mu_);
  fd_paths_.erase(fd);
}

#define ZEV_FAULT_CHECK(op_enum, name, path_expr, ...)                  \
  do {                                                                  \
    Hit hit = check(op_enum, path_expr __VA_OPT__(, ) __VA_ARGS__);     \
    if (hit.fail) return err(SysError{name, path_expr, hit.error});     \
  } while (0)

SysResult<int> FaultyFileOps::open(const std::string& path, int flags, mode_t mode) {
  ZEV_FAULT_CHECK(FileOp::Open, "open", path);
  ZEV_TRY_ASSIGN(int fd, base_.open(path, flags, mode));
  remember(fd, path);
  return fd;
}

SysResult<int> FaultyFileOps::openat(int dirfd, const std::string& path, int flags, mode_t mode) {
  std::string full = at_path(dirfd, path);
  ZEV_FAULT_CHECK(FileOp::Open, "open", full);
  ZEV_TRY_ASSIGN(int fd, base_.openat(dirfd, path, flags, mode));
  remember(fd, full);
  return fd;
}

SysStatus FaultyFileOps::close(int fd) {
  std::string p = fd_path(fd);
  Hit hit = check(FileOp::Close, p);
  forget(fd);
  // Like Linux, a failing close still releases the descriptor.
  auto r = base_.close(fd);
  if (hit.fail) return err(SysError{"close", p, hit.error});
  return r;
}

SysResult<int> FaultyFileOps::dup(int fd) {
  std::string p = fd_path(fd);
  ZEV_FAULT_CHECK(FileOp::Dup, "dup", p);
  ZEV_TRY_ASSIGN(int d, base_.dup(fd));
  remember(d, p);
  return d;
}

SysResult<size_t> FaultyFileOps::write(int fd, ByteSpan data) {
  std::string p = fd_path(fd);
  Hit hit = check(FileOp::Write, p);
  if (hit.fail) return err(SysError{"write", p, hit.error});
  if (hit.short_transfer) data = data.first(std::min(*hit.short_transfer, data.size()));
  return base_.write(fd, data);
}

SysResult<size_t> FaultyFileOps::pwrite(int fd, ByteSpan data, uint64_t offset) {
  std::string p = fd_path(fd);
  Hit hit = check(FileOp::Pwrite, p);
  if (hit.fail) return err(SysError{"pwrite", p, hit.error});
  if (hit.short_transfer) data = data.first(std::min(*hit.short_transfer, data.size()));
  return base_.pwrite(fd, data, offset);
}

SysResult<size_t> FaultyFileOps::read(int fd, MutableByteSpan buf) {
  std::string p = fd_path(fd);
  ZEV_FAULT_CHECK(FileOp::Read, "read", p);
  return base_.read(fd, buf);
}

SysResult<size_t> FaultyFileOps::pread(int fd, MutableByteSpan buf, uint64_t offset) {
  std::string p = fd_path(fd);
  ZEV_FAULT_CHECK(FileOp::Pread, "pread", p);
  return base_.pread(fd, buf, offset);
}

SysStatus FaultyFileOps::ftruncate(int fd, uint64_t length) {
  std::string p = fd_path(fd);
  ZEV_FAULT_CHECK(FileOp::Ftruncate, "ftruncate", p);
  return base_.ftruncate(fd, length);
}

SysStatus FaultyFileOps::fsync(int fd) {
  std::string p = fd_path(fd);
  ZEV_FAULT_CHECK(FileOp::Fsync, "fsync", p);
  return base_.fsync(fd);
}

SysStatus FaultyFileOps::fdatasync(int fd) {
  std::string p = fd_path(fd);
  ZEV_FAULT_CHECK(FileOp::Fdatasync, "fdatasync", p);
  return base_.fdatasync(fd);
}

SysResult<FileStat> FaultyFileOps::fstat(int fd) {
  std::string p = fd_path(fd);
  ZEV_FAULT_CHECK(FileOp::Fstat, "fstat", p);
  return base_.fstat(fd);
}

SysResult<FileStat> FaultyFileOps::stat(const std::string& path) {
  ZEV_FAULT_CHECK(FileOp::Stat, "stat", path);
  return base_.stat(path);
}

SysResult<FileStat> FaultyFileOps::lstat(const std::string& path) {
  ZEV_FAULT_CHECK(FileOp::Lstat, "lstat", path);
  return base_.lstat(path);
}

SysStatus FaultyFileOps::fchmod(int fd, mode_t mode) {
  std::string p = fd_path(fd);
  ZEV_FAULT_CHECK(FileOp::Fchmod, "fchmod", p);
  return base_.fchmod(fd, mode);
}

SysResult<int> FaultyFileOps::get_status_flags(int fd) {
  std::string p = fd_path(fd);
  ZEV_FAULT_CHECK(FileOp::GetStatusFlags, "fcntl", p);
  return base_.get_status_flags(fd);
}

SysStatus FaultyFileOps::set_status_flags(int fd, int flags) {
  std::string p = fd_path(fd);
  ZEV_FAULT_CHECK(FileOp::SetStatusFlags, "fcntl", p);
  return base_.set_status_flags(fd, flags);
}

SysStatus FaultyFileOps::flock(int fd, int operation) {
  std::string p = fd_path(fd);
  ZEV_FAULT_CHECK(FileOp::Flock, "flock", p);
  return base_.flock(fd, operation);
}

SysStatus FaultyFileOps::rename(const std::string& from, const std::string& to) {
  ZEV_FAULT_CHECK(FileOp::Rename, "rename", from, to);
  return base_.rename(from, to);
}

SysStatus FaultyFileOps::renameat(int from_dirfd, const std::string& from, int to_dirfd,
                                  const std::string& to) {
  std::string f = at_path(from_dirfd, from);
  std::string t = at_path(to_dirfd, to);
  ZEV_FAULT_CHECK(FileOp::Rename, "rename", f, t);
  return base_.renameat(from_dirfd, from, to_dirfd, to);
}

SysStatus FaultyFileOps::link(const std::string& existing, const std::string& new_path) {
  ZEV_FAULT_CHECK(FileOp::Link, "link", existing, new_path);
  return base_.link(existing, new_path);
}

SysStatus FaultyFileOps::unlink(const std::string& path) {
  ZEV_FAULT_CHECK(FileOp::Unlink, "unlink", path);
  return base_.unlink(path);
}

SysStatus FaultyFileOps::unlinkat(int dirfd, const std::string& path, int flags) {
  std::string full = at_path(dirfd, path);
  ZEV_FAULT_CHECK(FileOp::Unlink, "unlink", full);
  return base_.unlinkat(dirfd, path, flags);
}

SysStatus FaultyFileOps::mkdir(const std::string& path, mode_t mode) {
  ZEV_FAULT_CHECK(FileOp::Mkdir, "mkdir", path);
  return base_.mkdir(path, mode);
}

SysStatus FaultyFileOps::rmdir(const std::string& path) {
  ZEV_FAULT_CHECK(FileOp::Rmdir, "rmdir", path);
  return base_.rmdir(path);
}

SysResult<std::vector<DirEntry>> FaultyFileOps::list_directory(const std::string& path) {
  ZEV_FAULT_CHECK(FileOp::ListDirectory, "opendir", path);
  return base_.list_directory(path);
}

SysResult<std::string> FaultyFileOps::realpath(const std::string& path) {
  ZEV_FAULT_CHECK(FileOp::Realpath, "realpath", path);
  return base_.realpath(path);
}

SysResult<std::string> FaultyFileOps::current_directory() {
  ZEV_FAULT_CHECK(FileOp::CurrentDirectory, "getcwd", std::string());
  return base_.current_directory();
}

#undef ZEV_FAULT_CHECK

}  // namespace zev
