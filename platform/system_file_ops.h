// The FileOps that calls the operating system.
#pragma once

#include <string>
#include <vector>

#include "platform/file_ops.h"
#include "platform/kernel_copy.h"

namespace zev {

// Carries no data members, so an instance holds no descriptors and destroying it closes none.
// Implements both the general file interface and the kernel-side copy one, so a single object can
// serve callers of either.
class SystemFileOps : public FileOps, public KernelCopy {
 public:
  SysResult<int> open(const std::string& path, int flags, mode_t mode) override;
  SysResult<int> openat(int dirfd, const std::string& path, int flags, mode_t mode) override;
  SysStatus close(int fd) override;
  // The copy shares its file position and status flags with the original, so a read or a
  // set_status_flags through one shows in the other.
  SysResult<int> dup(int fd) override;
  SysResult<size_t> write(int fd, ByteSpan data) override;
  // Leaves the descriptor's file position alone, as pread does, whereas write and read advance it.
  SysResult<size_t> pwrite(int fd, ByteSpan data, uint64_t offset) override;
  SysResult<size_t> read(int fd, MutableByteSpan buf) override;
  SysResult<size_t> pread(int fd, MutableByteSpan buf, uint64_t offset) override;
  SysResult<size_t> copy_file_range(int in, uint64_t in_offset, int out, size_t length) override;
  SysStatus ftruncate(int fd, uint64_t length) override;
  SysStatus fsync(int fd) override;
  SysStatus fdatasync(int fd) override;
  SysResult<FileStat> fstat(int fd) override;
  SysResult<FileStat> stat(const std::string& path) override;
  // Describes a symlink itself where stat describes its target.
  SysResult<FileStat> lstat(const std::string& path) override;
  SysStatus fchmod(int fd, mode_t mode) override;
  SysResult<FsSpace> statvfs(const std::string& path) override;
  SysResult<int> get_status_flags(int fd) override;
  SysStatus set_status_flags(int fd, int flags) override;
  // With LOCK_NB in `operation`, a lock held elsewhere comes back as an EWOULDBLOCK error instead
  // of blocking.
  SysStatus flock(int fd, int operation) override;
  SysStatus rename(const std::string& from, const std::string& to) override;
  SysStatus renameat(int from_dirfd, const std::string& from, int to_dirfd,
                     const std::string& to) override;
  SysStatus link(const std::string& existing, const std::string& new_path) override;
  SysStatus unlink(const std::string& path) override;
  // With AT_REMOVEDIR in `flags` it removes an empty directory instead of a file.
  SysStatus unlinkat(int dirfd, const std::string& path, int flags) override;
  SysStatus mkdir(const std::string& path, mode_t mode) override;
  SysStatus rmdir(const std::string& path) override;
  // Names only, without the directory prefix, and without "." and "..".
  SysResult<std::vector<DirEntry>> list_directory(const std::string& path) override;
  SysResult<std::string> realpath(const std::string& path) override;
  SysResult<std::string> current_directory() override;
};

}  // namespace zev
