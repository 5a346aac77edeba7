/*
 * Builds dependable file operations on top of FileOps, whose methods report interruptions and
 * short transfers instead of hiding them. The loops here retry or continue until the work is done,
 * and hand back the first other failure as a SysError. UniqueFd keeps the FileOps it was given
 * beside the descriptor, so closing goes through the same object. The directory helpers climb and
 * descend with the path text functions at the end, whose results for roots, bare names and dots
 * they depend on.
 */
#include "platform/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/system_file_ops.h"

namespace zev {

std::string errno_text(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* s = strerror_r(code, buf, sizeof buf);
  return s ? std::string(s) : std::string("error ") + std::to_string(code);
}

mode_t current_umask() {
  // "Umask:\t0022" since Linux 4.7: read as is, so no other thread ever
  // sees a changed mask.
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buf[4096];
    size_t used = 0;
    for (;;) {
      const ssize_t n = ::read(fd, buf + used, sizeof buf - 1 - used);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      used += static_cast<size_t>(n);
      // One byte stays free for the terminator that strstr and strtoul need.
      if (used == sizeof buf - 1) break;
    }
    ::close(fd);
    buf[used] = '\0';
    // The leading newline ties the match to the start of a line. The pattern is 8 characters long,
    // so at + 8 is the first digit, and "0022" read in base 8 gives 022.
    if (const char* at = std::strstr(buf, "\nUmask:\t")) {
      char* end = nullptr;
      const unsigned long v = std::strtoul(at + 8, &end, 8);
      // If `end` has not moved there were no digits, and the fallback below is used.
      if (end != at + 8) return static_cast<mode_t>(v & 0777);
    }
  }
  // umask can only be read by setting it. A file another thread creates between the two calls gets
  // the strict 0077 mask, so it ends up with fewer permissions, not more.
  const mode_t old = ::umask(0077);
  ::umask(old);
  return old;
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

SysError SysError::at(std::string_view p) const {
  SysError e = *this;
  // A path already present is kept, so the name given closest to the failed call wins.
  if (e.path.empty()) e.path = std::string(p);
  return e;
}

bool FileStat::is_regular() const { return S_ISREG(mode); }
bool FileStat::is_directory() const { return S_ISDIR(mode); }
bool FileStat::is_symlink() const { return S_ISLNK(mode); }
bool FileStat::is_fifo() const { return S_ISFIFO(mode); }

// ---- process-wide default --------------------------------------------------

namespace {
SystemFileOps& system_ops() {
  // Built on first use, so it is ready even when another file's static initialiser asks for the
  // default.
  static SystemFileOps ops;
  return ops;
}
// Null stands for the system object. The release on exchange and acquire on load let a thread that
// sees a new pointer also see the object behind it fully set up.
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
  // Without this test, moving a descriptor onto itself would close it and leave -1.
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
  // Cleared before the close, so the destructor cannot close the number again if close reports an
  // error. By then the system may have given that number to another open.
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
      // An interrupted write moved nothing, so the same bytes are offered again.
      if (n.error().is(EINTR)) continue;
      return err(std::move(n).error());
    }
    // A write that moves nothing would loop forever; no file system does
    // this for a non-empty buffer unless it is out of room.
    if (*n == 0) return err(SysError{"write", "", EIO});
    // If 4 of 10 bytes were taken, the next round offers the remaining 6. Should a later round
    // fail, the bytes already written stay in the file.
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
    // Offset and data advance together: after 4 of 10 bytes at offset 100, the other 6 go to 104.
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
    // A result smaller than the buffer therefore means the end was reached; a full buffer does not
    // tell whether more follows.
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

namespace {
SysResult<Bytes> read_until_eof(FileOps& ops, int fd, size_t limit) {
  Bytes out;
  size_t chunk = 16 * 1024;
  // A regular file is read into one buffer of its length and a spare byte
  // that shows the end: no growing buffer copied and cleared again and
  // again. A file that grew meanwhile goes on growing as before.
  if (auto st = ops.fstat(fd); st.ok() && st->is_regular()) {
    // Refused by its size before a byte is read: a planted gigabyte costs nothing.
    if (st->size > limit) return err(SysError{"read", "", EFBIG});
    // A 10000-byte file gets room for 10001, so the first read can take it whole and the second
    // finds the end in the spare byte. Files that report size 0 but have content, as under /proc,
    // start with 4096.
    chunk = std::max<size_t>(static_cast<size_t>(st->size) + 1, 4096);
  }
  for (;;) {
    size_t old = out.size();
    // Spare room first: the read that finds the end of a file sized in
    // advance must not grow its buffer to twice the file and copy it over.
    const size_t room = out.capacity() - old;
    out.resize(old + (room > 0 ? room : chunk));
    auto n = ops.read(fd, MutableByteSpan(out).subspan(old));
    if (!n.ok()) {
      if (n.error().is(EINTR)) {
        // Takes back the room added for this read, so that filler bytes do not count as file
        // content.
        out.resize(old);
        continue;
      }
      return err(std::move(n).error());
    }
    out.resize(old + *n);
    if (*n == 0) break;
    // The size from fstat is only a snapshot, and pipes have none to check, so the limit is
    // applied again to what has really arrived.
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

namespace {
// Recurses up to the nearest existing directory and creates levels on the way back, parents first.
// The empty path, which is the parent of a bare name, counts as existing and ends the climb.
SysStatus make_directories(FileOps& ops, const std::string& path, mode_t mode, bool durably) {
  if (path.empty()) return {};
  auto st = ops.stat(path);
  if (st.ok()) {
    if (st->is_directory()) return {};
    return err(SysError{"mkdir", path, ENOTDIR});
  }
  if (!st.error().is(ENOENT)) return err(std::move(st).error());
  const std::optional<std::string> parent = parent_path(path);
  const bool has_parent = parent && !parent->empty() && *parent != path;
  if (has_parent) ZEV_TRY(make_directories(ops, *parent, mode, durably));
  auto made = ops.mkdir(path, mode);
  if (!made.ok() && made.error().is(EEXIST)) {
    // Lost a race with another creator: fine if it is a directory now.
    auto again = ops.stat(path);
    // A dangling link also gives EEXIST, but this stat then fails and the error stands.
    if (again.ok() && again->is_directory()) made = {};
  }
  if (!made.ok() || !durably) return made;
  // Also reached after a lost race, since the other creator may not have flushed the entry. A bare
  // name has "" as parent, so "." is flushed.
  return flush_directory(ops, has_parent ? *parent : std::string("."));
}
}  // namespace

SysStatus create_directories(FileOps& ops, const std::string& path, mode_t mode) {
  return make_directories(ops, path, mode, false);
}

SysStatus create_directories_durably(FileOps& ops, const std::string& path, mode_t mode) {
  return make_directories(ops, path, mode, true);
}

SysStatus flush_directory(FileOps& ops, const std::string& dir) {
  ZEV_TRY_ASSIGN(UniqueFd fd, open_fd(ops, dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto fl = full_flush(ops, fd.get());
  if (!fl.ok()) return err(fl.error().at(dir));
  return {};
}

// Works depth first, because rmdir accepts only an empty directory. The first failure ends the
// call with what was removed so far gone. ENOENT from unlink or rmdir counts as success, as
// another process may have removed the entry first.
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

// "/a" and "/a/" joined with "b" both give "/a/b", and "" with "b" gives "b". An empty `b` leaves
// a trailing slash: "/a" becomes "/a/".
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

// "/a/b/" gives "/a", "a//b" gives "a", "/a" gives "/", and "a" gives "". Loops that climb with
// this must stop on both nullopt and the empty string.
std::optional<std::string> parent_path(std::string_view path) {
  std::string_view p = strip_trailing_slashes(path);
  if (p.empty() || p == "/") return std::nullopt;
  size_t slash = p.rfind('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  // The directory above "a/.." is not "a", so text alone cannot answer.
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
  // Slashes alone, as in "///", have been reduced to "/" by now and have no name.
  if (p == "/") return {};
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

}  // namespace zev
