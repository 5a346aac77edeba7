#include "platform/kernel_copy.h"

#include <algorithm>
#include <cerrno>

namespace zev {

namespace {

// The kernel will not copy between these two files (another file system on
// an older kernel, a special file, a system without the call).
bool kernel_copy_refused(const SysError& e) {
  return e.is(EXDEV) || e.is(EINVAL) || e.is(ENOSYS) || e.is(EOPNOTSUPP) || e.is(ENOTSUP) || e.is(EBADF);
}

SysStatus copy_through_buffer(FileOps& ops, int in, uint64_t from, uint64_t to, int out, MutableByteSpan buffer) {
  while (from < to) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(to - from, buffer.size()));
    auto n = ops.pread(in, buffer.first(want), from);
    if (!n.ok()) {
      if (n.error().is(EINTR)) continue;
      return err(std::move(n).error());
    }
    if (*n == 0) return err(SysError{"copy: the source ended early", "", EIO});
    ZEV_TRY(write_all(ops, out, ByteSpan(buffer.data(), *n)));
    from += *n;
  }
  return {};
}

}  // namespace

SysStatus copy_file_bytes(FileOps& ops, int in, uint64_t from, uint64_t to, int out, MutableByteSpan buffer) {
  if (auto* kernel = dynamic_cast<KernelCopy*>(&ops)) {
    while (from < to) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(to - from, size_t{1} << 30));
      auto n = kernel->copy_file_range(in, from, out, want);
      if (!n.ok()) {
        if (n.error().is(EINTR)) continue;
        if (!kernel_copy_refused(n.error())) return err(std::move(n).error());
        break;
      }
      // 0 before `to`: the file ended early, or the kernel would not copy
      // from it (some special files read as empty here); the buffered copy
      // tells the two apart.
      if (*n == 0) break;
      from += *n;
    }
  }
  if (from >= to) return {};
  if (!buffer.empty()) return copy_through_buffer(ops, in, from, to, out, buffer);
  Bytes own(64 * 1024);
  return copy_through_buffer(ops, in, from, to, out, MutableByteSpan(own.data(), own.size()));
}

}  // namespace zev
