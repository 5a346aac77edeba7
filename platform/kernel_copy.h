// Copies between files inside the kernel, an optional part of the file seam:
// a FileOps that also derives from KernelCopy (the system one, the faulty one
// over it) lets the kernel copy ranges; through any other FileOps, or where
// the kernel refuses the pair of files, the bytes go through a buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/bytes.h"
#include "platform/file_ops.h"

namespace zev {

class KernelCopy {
 public:
  virtual ~KernelCopy() = default;
  // copy_file_range(2): up to `length` bytes of `in` from `in_offset` to
  // `out` at its file position. 0 at the end of `in`. One call, no retry.
  virtual SysResult<size_t> copy_file_range(int in, uint64_t in_offset, int out, size_t length) = 0;
};

// Copies bytes [from, to) of `in` to `out` at its file position, continuing
// after short copies and EINTR: in the kernel where `ops` and the kernel
// can, else through `buffer` (pread, write; a buffer of its own when empty).
// A file that ends before `to` fails with EIO: it changed under the caller.
SysStatus copy_file_bytes(FileOps& ops, int in, uint64_t from, uint64_t to, int out, MutableByteSpan buffer);

}  // namespace zev
