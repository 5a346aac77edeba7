#include "platform/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace zev {

std::string errno_text(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* s = strerror_r(code, buf, sizeof buf);
  return s ? std::string(s) : std::string("error ") + std::to_string(code);
}

std::string SysError::message() const {
  std::string out = op;
  if (!path.empty()) {
    out += ' ';
    out += path;
  }
  out += ": ";
  out += errno_text(code);
  return out;
}

std::string SysError::text() const { return errno_text(code); }

SysError SysError::at(std::string_view p) const {
  SysError e = *this;
  if (e.path.empty()) e.path = std::string(p);
  return e;
}

bool FileStat::is_regular() const { return S_ISREG(mode); }
bool FileStat::is_directory() const { return S_ISDIR(mode); }
bool FileStat::is_symlink() const { return S_ISLNK(mode); }
bool FileStat::is_fifo() const { return S_ISFIFO(mode); }

namespace {

SysError sys(const char* op, std::string path = {}) { return SysError{op, std::move(path), errno}; }

FileStat from_stat(const struct stat& st) {
  FileStat f;
  f.mode = st.st_mode;
  f.uid = st.st_uid;
  f.gid = st.st_gid;
  f.nlink = st.st_nlink;
  f.size = static_cast<uint64_t>(st.st_size);
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  return f;
}

SysStatus status_of(int rc, const char* op, const std::string& path = {}) {
  if (rc != 0) return err(sys(op, path));
  return {};
}

DirEntry::Type type_of(unsigned char d_type) {
  switch (d_type) {
    case DT_REG: return DirEntry::Type::regular;
    case DT_DIR: return DirEntry::Type::directory;
    case DT_LNK: return DirEntry::Type::symlink;
    default: return DirEntry::Type::other;
  }
}

DirEntry::Type type_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return DirEntry::Type::regular;
  if (S_ISDIR(mode)) return DirEntry::Type::directory;
  if (S_ISLNK(mode)) return DirEntry::Type::symlink;
  return DirEntry::Type::other;
}

}  // namespace

// ---- SystemFileOps ---------------------------------------------------------

SysResult<int> SystemFileOps::open(const std::string& path, int flags, mode_t mode) {
  int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) return err(sys("open", path));
  return fd;
}

SysResult<int> SystemFileOps::openat(int dirfd, const std::string& path, int flags, mode_t mode) {
  int fd = ::openat(dirfd, path.c_str(), flags, mode);
  if (fd < 0) return err(sys("open", path));
  return fd;
}

SysStatus SystemFileOps::close(int fd) { return status_of(::close(fd), "close"); }

SysResult<int> SystemFileOps::dup(int fd) {
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (d < 0) return err(sys("dup"));
  return d;
}

SysResult<size_t> SystemFileOps::write(int fd, ByteSpan data) {
  ssize_t n = ::write(fd, data.data(), data.size());
  if (n < 0) return err(sys("write"));
  return static_cast<size_t>(n);
}

SysResult<size_t> SystemFileOps::pwrite(int fd, ByteSpan data, uint64_t offset) {
  ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
  if (n < 0) return err(sys("pwrite"));
  return static_cast<size_t>(n);
}

SysResult<size_t> SystemFileOps::read(int fd, MutableByteSpan buf) {
  ssize_t n = ::read(fd, buf.data(), buf.size());
  if (n < 0) return err(sys("read"));
  return static_cast<size_t>(n);
}

SysResult<size_t> SystemFileOps::pread(int fd, MutableByteSpan buf, uint64_t offset) {
  ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
  if (n < 0) return err(sys("pread"));
  return static_cast<size_t>(n);
}

SysStatus SystemFileOps::ftruncate(int fd, uint64_t length) {
  return status_of(::ftruncate(fd, static_cast<off_t>(length)), "ftruncate");
}

SysStatus SystemFileOps::fsync(int fd) { return status_of(::fsync(fd), "fsync"); }
SysStatus SystemFileOps::fdatasync(int fd) { return status_of(::fdatasync(fd), "fdatasync"); }

SysResult<FileStat> SystemFileOps::fstat(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return err(sys("fstat"));
  return from_stat(st);
}

SysResult<FileStat> SystemFileOps::stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return err(sys("stat", path));
  return from_stat(st);
}

SysResult<FileStat> SystemFileOps::lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return err(sys("lstat", path));
  return from_stat(st);
}

SysStatus SystemFileOps::fchmod(int fd, mode_t mode) {
  return status_of(::fchmod(fd, mode), "fchmod");
}

SysResult<int> SystemFileOps::get_status_flags(int fd) {
  int f = ::fcntl(fd, F_GETFL);
  if (f < 0) return err(sys("fcntl"));
  return f;
}

SysStatus SystemFileOps::set_status_flags(int fd, int flags) {
  return status_of(::fcntl(fd, F_SETFL, flags), "fcntl");
}

SysStatus SystemFileOps::flock(int fd, int operation) {
  return status_of(::flock(fd, operation), "flock");
}

SysStatus SystemFileOps::rename(const std::string& from, const std::string& to) {
  return status_of(::rename(from.c_str(), to.c_str()), "rename", from);
}

SysStatus SystemFileOps::renameat(int from_dirfd, const std::string& from, int to_dirfd,
                                  const std::string& to) {
  return status_of(::renameat(from_dirfd, from.c_str(), to_dirfd, to.c_str()), "rename", from);
}

SysStatus SystemFileOps::link(const std::string& existing, const std::string& new_path) {
  return status_of(::link(existing.c_str(), new_path.c_str()), "link", new_path);
}

SysStatus SystemFileOps::unlink(const std::string& path) {
  return status_of(::unlink(path.c_str()), "unlink", path);
}

SysStatus SystemFileOps::unlinkat(int dirfd, const std::string& path, int flags) {
  return status_of(::unlinkat(dirfd, path.c_str(), flags), "unlink", path);
}

SysStatus SystemFileOps::mkdir(const std::string& path, mode_t mode) {
  return status_of(::mkdir(path.c_str(), mode), "mkdir", path);
}

SysStatus SystemFileOps::rmdir(const std::string& path) {
  return status_of(::rmdir(path.c_str()), "rmdir", path);
}

SysResult<std::vector<DirEntry>> SystemFileOps::list_directory(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return err(sys("opendir", path));
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    SysError e = sys("opendir", path);
    ::close(fd);
    return err(e);
  }
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    struct dirent* d = ::readdir(dir);
    if (d == nullptr) {
      if (errno != 0) {
        SysError e = sys("readdir", path);
        ::closedir(dir);
        return err(e);
      }
      break;
    }
    std::string_view name(d->d_name);
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name), type_of(d->d_type)};
    if (d->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      entry.type = type_of_mode(st.st_mode);
    }
    out.push_back(std::move(entry));
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

SysResult<std::string> SystemFileOps::realpath(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return err(sys("realpath", path));
  std::string out(r);
  std::free(r);
  return out;
}

SysResult<std::string> SystemFileOps::current_directory() {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::strlen(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE) return err(sys("getcwd"));
    buf.resize(buf.size() * 2);
  }
}

// ---- process-wide default --------------------------------------------------

namespace {
SystemFileOps& system_ops() {
  static SystemFileOps ops;
  return ops;
}
std::atomic<FileOps*> g_default{nullptr};
}  // namespace

FileOps& default_file_ops() {
  FileOps* p = g_default.load(std::memory_order_acquire);
  return p ? *p : system_ops();
}

FileOps* set_default_file_ops(FileOps* ops) {
  FileOps* prev = g_default.exchange(ops, std::memory_order_acq_rel);
  return prev ? prev : &system_ops();
}

// ---- UniqueFd --------------------------------------------------------------

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.fd_;
    ops_ = o.ops_;
    o.fd_ = -1;
  }
  return *this;
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset() {
  if (fd_ >= 0) (void)ops_->close(fd_);
  fd_ = -1;
}

SysStatus UniqueFd::close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  return ops_->close(fd);
}

SysResult<UniqueFd> open_fd(FileOps& ops, const std::string& path, int flags, mode_t mode) {
  ZEV_TRY_ASSIGN(int fd, ops.open(path, flags, mode));
  return UniqueFd(fd, ops);
}

// ---- helpers ---------------------------------------------------------------

SysStatus full_flush(FileOps& ops, int fd) {
  for (;;) {
    auto r = ops.fsync(fd);
    if (r.ok()) return {};
    if (!r.error().is(EINTR)) return r;
  }
}

SysStatus write_all(FileOps& ops, int fd, ByteSpan data) {
  while (!data.empty()) {
    auto n = ops.write(fd, data);
    if (!n.ok()) {
      if (n.error().is(EINTR)) continue;
      return err(std::move(n).error());
    }
    // A write that moves nothing would loop forever; no file system does
    // this for a non-empty buffer unless it is out of room.
    if (*n == 0) return err(SysError{"write", "", EIO});
    data = data.subspan(*n);
  }
  return {};
}

SysStatus pwrite_all(FileOps& ops, int fd, ByteSpan data, uint64_t offset) {
  while (!data.empty()) {
    auto n = ops.pwrite(fd, data, offset);
    if (!n.ok()) {
      if (n.error().is(EINTR)) continue;
      return err(std::move(n).error());
    }
    if (*n == 0) return err(SysError{"pwrite", "", EIO});
    data = data.subspan(*n);
    offset += *n;
  }
  return {};
}

SysResult<size_t> read_into(FileOps& ops, int fd, MutableByteSpan buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = ops.read(fd, buf.subspan(got));
    if (!n.ok()) {
      if (n.error().is(EINTR)) continue;
      return err(std::move(n).error());
    }
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

namespace {
SysResult<Bytes> read_until_eof(FileOps& ops, int fd, size_t limit) {
  Bytes out;
  size_t chunk = 16 * 1024;
  for (;;) {
    size_t old = out.size();
    out.resize(old + chunk);
    auto n = ops.read(fd, MutableByteSpan(out).subspan(old));
    if (!n.ok()) {
      if (n.error().is(EINTR)) {
        out.resize(old);
        continue;
      }
      return err(std::move(n).error());
    }
    out.resize(old + *n);
    if (*n == 0) break;
    if (out.size() > limit) return err(SysError{"read", "", EFBIG});
    if (chunk < 1024 * 1024) chunk *= 2;
  }
  return out;
}
}  // namespace

SysResult<Bytes> read_all(FileOps& ops, int fd) { return read_until_eof(ops, fd, SIZE_MAX); }

SysResult<Bytes> read_all_capped(FileOps& ops, int fd, size_t max_bytes) {
  return read_until_eof(ops, fd, max_bytes);
}

SysStatus create_directories(FileOps& ops, const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  auto st = ops.stat(path);
  if (st.ok()) {
    if (st->is_directory()) return {};
    return err(SysError{"mkdir", path, ENOTDIR});
  }
  if (!st.error().is(ENOENT)) return err(std::move(st).error());
  if (auto parent = parent_path(path); parent && !parent->empty() && *parent != path) {
    ZEV_TRY(create_directories(ops, *parent, mode));
  }
  auto made = ops.mkdir(path, mode);
  if (!made.ok() && made.error().is(EEXIST)) {
    // Lost a race with another creator: fine if it is a directory now.
    auto again = ops.stat(path);
    if (again.ok() && again->is_directory()) return {};
  }
  return made;
}

SysStatus remove_tree(FileOps& ops, const std::string& path) {
  auto st = ops.lstat(path);
  if (!st.ok()) {
    if (st.error().is(ENOENT)) return {};
    return err(std::move(st).error());
  }
  if (!st->is_directory()) {
    auto r = ops.unlink(path);
    if (!r.ok() && r.error().is(ENOENT)) return {};
    return r;
  }
  ZEV_TRY_ASSIGN(auto entries, ops.list_directory(path));
  for (const auto& e : entries) {
    ZEV_TRY(remove_tree(ops, join_path(path, e.name)));
  }
  auto r = ops.rmdir(path);
  if (!r.ok() && r.error().is(ENOENT)) return {};
  return r;
}

std::string join_path(std::string_view a, std::string_view b) {
  if (a.empty() || (!b.empty() && b.front() == '/')) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out += '/';
  out += b;
  return out;
}

namespace {
std::string_view strip_trailing_slashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}
}  // namespace

std::optional<std::string> parent_path(std::string_view path) {
  std::string_view p = strip_trailing_slashes(path);
  if (p.empty() || p == "/") return std::nullopt;
  size_t slash = p.rfind('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (last == "." || last == "..") return std::nullopt;
  if (slash == std::string_view::npos) return std::string();
  std::string_view parent = p.substr(0, slash);
  parent = strip_trailing_slashes(parent);
  // Only slashes before the name: the parent is the root.
  if (parent.empty() || parent.find_first_not_of('/') == std::string_view::npos) return "/";
  return std::string(parent);
}

std::string file_name(std::string_view path) {
  std::string_view p = strip_trailing_slashes(path);
  if (p == "/") return {};
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// ---- FaultyFileOps ---------------------------------------------------------

std::string_view file_op_name(FileOp op) {
  switch (op) {
    case FileOp::open: return "open";
    case FileOp::close: return "close";
    case FileOp::dup: return "dup";
    case FileOp::write: return "write";
    case FileOp::pwrite: return "pwrite";
    case FileOp::read: return "read";
    case FileOp::pread: return "pread";
    case FileOp::ftruncate: return "ftruncate";
    case FileOp::fsync: return "fsync";
    case FileOp::fdatasync: return "fdatasync";
    case FileOp::fstat: return "fstat";
    case FileOp::stat: return "stat";
    case FileOp::lstat: return "lstat";
    case FileOp::fchmod: return "fchmod";
    case FileOp::get_status_flags: return "get_status_flags";
    case FileOp::set_status_flags: return "set_status_flags";
    case FileOp::flock: return "flock";
    case FileOp::rename: return "rename";
    case FileOp::link: return "link";
    case FileOp::unlink: return "unlink";
    case FileOp::mkdir: return "mkdir";
    case FileOp::rmdir: return "rmdir";
    case FileOp::list_directory: return "list_directory";
    case FileOp::realpath: return "realpath";
    case FileOp::current_directory: return "current_directory";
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
  inject(Fault{FileOp::write, {}, n, 1, 0, bytes});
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
  ZEV_FAULT_CHECK(FileOp::open, "open", path);
  ZEV_TRY_ASSIGN(int fd, base_.open(path, flags, mode));
  remember(fd, path);
  return fd;
}

SysResult<int> FaultyFileOps::openat(int dirfd, const std::string& path, int flags, mode_t mode) {
  std::string full = at_path(dirfd, path);
  ZEV_FAULT_CHECK(FileOp::open, "open", full);
  ZEV_TRY_ASSIGN(int fd, base_.openat(dirfd, path, flags, mode));
  remember(fd, full);
  return fd;
}

SysStatus FaultyFileOps::close(int fd) {
  std::string p = fd_path(fd);
  Hit hit = check(FileOp::close, p);
  forget(fd);
  // Like Linux, a failing close still releases the descriptor.
  auto r = base_.close(fd);
  if (hit.fail) return err(SysError{"close", p, hit.error});
  return r;
}

SysResult<int> FaultyFileOps::dup(int fd) {
  std::string p = fd_path(fd);
  ZEV_FAULT_CHECK(FileOp::dup, "dup", p);
  ZEV_TRY_ASSIGN(int d, base_.dup(fd));
  remember(d, p);
  return d;
}

SysResult<size_t> FaultyFileOps::write(int fd, ByteSpan data) {
  std::string p = fd_path(fd);
  Hit hit = check(FileOp::write, p);
  if (hit.fail) return err(SysError{"write", p, hit.error});
  if (hit.short_transfer) data = data.first(std::min(*hit.short_transfer, data.size()));
  return base_.write(fd, data);
}

SysResult<size_t> FaultyFileOps::pwrite(int fd, ByteSpan data, uint64_t offset) {
  std::string p = fd_path(fd);
  Hit hit = check(FileOp::pwrite, p);
  if (hit.fail) return err(SysError{"pwrite", p, hit.error});
  if (hit.short_transfer) data = data.first(std::min(*hit.short_transfer, data.size()));
  return base_.pwrite(fd, data, offset);
}

SysResult<size_t> FaultyFileOps::read(int fd, MutableByteSpan buf) {
  std::string p = fd_path(fd);
  ZEV_FAULT_CHECK(FileOp::read, "read", p);
  return base_.read(fd, buf);
}

SysResult<size_t> FaultyFileOps::pread(int fd, MutableByteSpan buf, uint64_t offset) {
  std::string p = fd_path(fd);
  ZEV_FAULT_CHECK(FileOp::pread, "pread", p);
  return base_.pread(fd, buf, offset);
}

SysStatus FaultyFileOps::ftruncate(int fd, uint64_t length) {
  std::string p = fd_path(fd);
  ZEV_FAULT_CHECK(FileOp::ftruncate, "ftruncate", p);
  return base_.ftruncate(fd, length);
}

SysStatus FaultyFileOps::fsync(int fd) {
  std::string p = fd_path(fd);
  ZEV_FAULT_CHECK(FileOp::fsync, "fsync", p);
  return base_.fsync(fd);
}

SysStatus FaultyFileOps::fdatasync(int fd) {
  std::string p = fd_path(fd);
  ZEV_FAULT_CHECK(FileOp::fdatasync, "fdatasync", p);
  return base_.fdatasync(fd);
}

SysResult<FileStat> FaultyFileOps::fstat(int fd) {
  std::string p = fd_path(fd);
  ZEV_FAULT_CHECK(FileOp::fstat, "fstat", p);
  return base_.fstat(fd);
}

SysResult<FileStat> FaultyFileOps::stat(const std::string& path) {
  ZEV_FAULT_CHECK(FileOp::stat, "stat", path);
  return base_.stat(path);
}

SysResult<FileStat> FaultyFileOps::lstat(const std::string& path) {
  ZEV_FAULT_CHECK(FileOp::lstat, "lstat", path);
  return base_.lstat(path);
}

SysStatus FaultyFileOps::fchmod(int fd, mode_t mode) {
  std::string p = fd_path(fd);
  ZEV_FAULT_CHECK(FileOp::fchmod, "fchmod", p);
  return base_.fchmod(fd, mode);
}

SysResult<int> FaultyFileOps::get_status_flags(int fd) {
  std::string p = fd_path(fd);
  ZEV_FAULT_CHECK(FileOp::get_status_flags, "fcntl", p);
  return base_.get_status_flags(fd);
}

SysStatus FaultyFileOps::set_status_flags(int fd, int flags) {
  std::string p = fd_path(fd);
  ZEV_FAULT_CHECK(FileOp::set_status_flags, "fcntl", p);
  return base_.set_status_flags(fd, flags);
}

SysStatus FaultyFileOps::flock(int fd, int operation) {
  std::string p = fd_path(fd);
  ZEV_FAULT_CHECK(FileOp::flock, "flock", p);
  return base_.flock(fd, operation);
}

SysStatus FaultyFileOps::rename(const std::string& from, const std::string& to) {
  ZEV_FAULT_CHECK(FileOp::rename, "rename", from, to);
  return base_.rename(from, to);
}

SysStatus FaultyFileOps::renameat(int from_dirfd, const std::string& from, int to_dirfd,
                                  const std::string& to) {
  std::string f = at_path(from_dirfd, from);
  std::string t = at_path(to_dirfd, to);
  ZEV_FAULT_CHECK(FileOp::rename, "rename", f, t);
  return base_.renameat(from_dirfd, from, to_dirfd, to);
}

SysStatus FaultyFileOps::link(const std::string& existing, const std::string& new_path) {
  ZEV_FAULT_CHECK(FileOp::link, "link", existing, new_path);
  return base_.link(existing, new_path);
}

SysStatus FaultyFileOps::unlink(const std::string& path) {
  ZEV_FAULT_CHECK(FileOp::unlink, "unlink", path);
  return base_.unlink(path);
}

SysStatus FaultyFileOps::unlinkat(int dirfd, const std::string& path, int flags) {
  std::string full = at_path(dirfd, path);
  ZEV_FAULT_CHECK(FileOp::unlink, "unlink", full);
  return base_.unlinkat(dirfd, path, flags);
}

SysStatus FaultyFileOps::mkdir(const std::string& path, mode_t mode) {
  ZEV_FAULT_CHECK(FileOp::mkdir, "mkdir", path);
  return base_.mkdir(path, mode);
}

SysStatus FaultyFileOps::rmdir(const std::string& path) {
  ZEV_FAULT_CHECK(FileOp::rmdir, "rmdir", path);
  return base_.rmdir(path);
}

SysResult<std::vector<DirEntry>> FaultyFileOps::list_directory(const std::string& path) {
  ZEV_FAULT_CHECK(FileOp::list_directory, "opendir", path);
  return base_.list_directory(path);
}

SysResult<std::string> FaultyFileOps::realpath(const std::string& path) {
  ZEV_FAULT_CHECK(FileOp::realpath, "realpath", path);
  return base_.realpath(path);
}

SysResult<std::string> FaultyFileOps::current_directory() {
  ZEV_FAULT_CHECK(FileOp::current_directory, "getcwd", std::string());
  return base_.current_directory();
}

#undef ZEV_FAULT_CHECK

}  // namespace zev
