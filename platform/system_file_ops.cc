/*
 * Turns POSIX file calls into result values: a failed call becomes a SysError holding an operation
 * name, the path where one is known, and errno. Methods that return only success or failure go
 * through one status helper, while those that return a descriptor, a count or a structure test the
 * raw return value themselves. Nothing here retries, so EINTR and short transfers reach the caller
 * as they are. The methods keep no state between calls; descriptors handed out belong to the
 * caller until passed to close.
 */
#include "platform/system_file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace zev {

namespace {

// Reads errno at the moment it runs, so it must come straight after the failing call; any cleanup
// in between could overwrite the code.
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

// Fits only calls that return 0 on success. A call that returns a descriptor or a count would have
// its positive results reported as errors here.
SysStatus status_of(int rc, const char* op, const std::string& path = {}) {
  if (rc != 0) return err(sys(op, path));
  return {};
}

// DT_UNKNOWN also lands in Other, so the caller has to check for it separately, as list_directory
// does.
DirEntry::Type type_of(unsigned char d_type) {
  switch (d_type) {
    case DT_REG: return DirEntry::Type::Regular;
    case DT_DIR: return DirEntry::Type::Directory;
    case DT_LNK: return DirEntry::Type::Symlink;
    default: return DirEntry::Type::Other;
  }
}

// Classifies from st_mode, for entries whose directory record carries no type. Symlink can only
// come out if the mode was read without following links.
DirEntry::Type type_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return DirEntry::Type::Regular;
  if (S_ISDIR(mode)) return DirEntry::Type::Directory;
  if (S_ISLNK(mode)) return DirEntry::Type::Symlink;
  return DirEntry::Type::Other;
}

}  // namespace

SysResult<int> SystemFileOps::open(const std::string& path, int flags, mode_t mode) {
  int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) return err(sys("open", path));
  return fd;
}

// A relative path is resolved against dirfd, but the error carries only the path as given and the
// same "open" label as the plain form.
SysResult<int> SystemFileOps::openat(int dirfd, const std::string& path, int flags, mode_t mode) {
  int fd = ::openat(dirfd, path.c_str(), flags, mode);
  if (fd < 0) return err(sys("open", path));
  return fd;
}

SysStatus SystemFileOps::close(int fd) { return status_of(::close(fd), "close"); }

// The minimum of 0 asks for the lowest free descriptor. F_DUPFD_CLOEXEC sets close-on-exec in the
// same step, which a plain dup would leave clear, letting the copy leak into executed programs.
SysResult<int> SystemFileOps::dup(int fd) {
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (d < 0) return err(sys("dup"));
  return d;
}

// May write fewer bytes than given: 4096 of 10000 is a success returning 4096, and the caller must
// send the rest.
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

// Zero for a non-empty buffer means end of file, not an error.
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

// The input offset lives in a local, so the file position of `in` is neither used nor moved. The
// null output offset makes the data land at the current position of `out`, which advances by the
// count copied. The result can be less than `length`, and is 0 when the input offset is at or past
// the end.
SysResult<size_t> SystemFileOps::copy_file_range(int in, uint64_t in_offset, int out, size_t length) {
  auto off = static_cast<off_t>(in_offset);
  ssize_t n = ::copy_file_range(in, &off, out, nullptr, length, 0);
  if (n < 0) return err(sys("copy_file_range"));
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

SysResult<FsSpace> SystemFileOps::statvfs(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return err(sys("statvfs", path));
  FsSpace out;
  out.block_size = st.f_frsize;
  // f_bavail counts blocks open to unprivileged users, in units of f_frsize, so space reserved for
  // root is left out. With 1000 such blocks of 4096 bytes this gives 4096000. The cast widens
  // before the multiplication.
  out.free_bytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  out.free_inodes = st.f_favail;
  out.total_inodes = st.f_files;
  return out;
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

// Errors name the new path rather than the existing one, unlike rename, which names its source.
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
    // Captured before the close below, which may change errno. The descriptor is still ours here
    // because fdopendir takes it over only on success; after that closedir releases it.
    SysError e = sys("opendir", path);
    ::close(fd);
    return err(e);
  }
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end.
    // Clearing it before each call is what tells the two apart.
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
      // Some filesystems give no type in the record, so it is looked up relative to the open
      // directory without following a symlink. An entry whose lookup fails, for instance because
      // it was removed meanwhile, is left out of the list.
      if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      entry.type = type_of_mode(st.st_mode);
    }
    out.push_back(std::move(entry));
  }
  ::closedir(dir);
  // The order from readdir is unspecified; sorting by byte value makes the result repeatable.
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

SysResult<std::string> SystemFileOps::realpath(const std::string& path) {
  // The null buffer makes realpath allocate the result with malloc, hence the free below once it
  // is copied.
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
      // Cuts the buffer back to the path itself, dropping the unused zero bytes.
      buf.resize(std::strlen(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE) return err(sys("getcwd"));
    // ERANGE means the path did not fit, so the size doubles, for example from 4096 to 8192, and
    // the call is repeated.
    buf.resize(buf.size() * 2);
  }
}

}  // namespace zev
