// Large anonymous mappings for Hulvo's in-memory buffers, kept for reuse
// once released. The first write to a fresh page costs far more than the
// copy into it (the kernel zeroes it, and on virtual machines every new 4 KiB
// mapping can trap to the host), so memory a closed file gave back is handed
// to the next one instead of being returned to the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zev {

struct PageBlock {
  uint8_t* data = nullptr;
  size_t size = 0;  // a multiple of the page size
};

class PagePool {
 public:
  // Released blocks kept at most, in bytes.
  static constexpr size_t kDefaultLimit = 512ull << 20;

  explicit PagePool(size_t limit = kDefaultLimit);
  ~PagePool();
  PagePool(const PagePool&) = delete;
  PagePool& operator=(const PagePool&) = delete;

  // The process-wide pool.
  static PagePool& shared();

  // A block of exactly page_round(n) bytes: cut from the smallest kept one
  // that fits (the rest stays kept), else a fresh mapping (asked for large
  // pages). Out of memory throws std::bad_alloc, as the standard containers
  // do.
  // `from_back` (small arrays): cut from the end of a block at most eight
  // times the size, leaving fronts and large blocks to buffers that will
  // grow into what follows them.
  PageBlock acquire(size_t n, bool from_back = false);
  // Keeps the block for reuse, unmapping kept ones to stay within the limit
  // (a block larger than the limit is unmapped itself).
  void release(PageBlock block);
  // A block of page_round(n) bytes holding the first `used` bytes of
  // `block`: extended in place by the kept pages right behind it, else a kept
  // block that fits (copying warm memory is cheaper than faulting fresh pages
  // in), else `block` remapped larger.
  PageBlock grow(PageBlock block, size_t n, size_t used);

  size_t kept_bytes() const;
  size_t kept_blocks() const;
  static size_t page_round(size_t n);

 private:
  struct Impl;
  size_t limit_;
  Impl* impl_;
};

// A std allocator whose large arrays come from the pool (small ones from the
// heap): for the per-entry vectors that grow with a file.
template <typename T>
struct PoolAllocator {
  using value_type = T;
  static constexpr size_t kFromBytes = 256 * 1024;

  PoolAllocator() = default;
  template <typename U>
  PoolAllocator(const PoolAllocator<U>&) {}

  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kFromBytes) return std::allocator<T>().allocate(n);
    return reinterpret_cast<T*>(PagePool::shared().acquire(bytes, true).data);
  }
  void deallocate(T* p, size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kFromBytes) return std::allocator<T>().deallocate(p, n);
    PagePool::shared().release(PageBlock{reinterpret_cast<uint8_t*>(p), PagePool::page_round(bytes)});
  }
  template <typename U>
  bool operator==(const PoolAllocator<U>&) const { return true; }
};

}  // namespace zev
