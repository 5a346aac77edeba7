#include "core/hulvo/page_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <vector>

namespace zev {

struct PagePool::Impl {
  mutable std::mutex mu;
  // Kept blocks by address; neighbours are merged, so a buffer that grows
  // finds the pages that followed it.
  std::map<uint8_t*, size_t> kept;
  size_t kept_bytes = 0;

  // Under `mu`: cuts `size` bytes from the front (or back) of the kept
  // block at `it`.
  PageBlock take(std::map<uint8_t*, size_t>::iterator it, size_t size, bool from_back = false) {
    uint8_t* data = it->first;
    const size_t have = it->second;
    kept_bytes -= size;
    if (from_back) {
      if (have > size) {
        it->second = have - size;
      } else {
        kept.erase(it);
      }
      return PageBlock{data + (have - size), size};
    }
    kept.erase(it);
    if (have > size) kept.emplace(data + size, have - size);
    return PageBlock{data, size};
  }
  // Under `mu`.
  void keep(PageBlock b) {
    kept_bytes += b.size;
    auto next = kept.find(b.data + b.size);
    if (next != kept.end()) {
      b.size += next->second;
      kept.erase(next);
    }
    auto it = kept.lower_bound(b.data);
    if (it != kept.begin()) {
      auto prev = std::prev(it);
      if (prev->first + prev->second == b.data) {
        prev->second += b.size;
        return;
      }
    }
    kept.emplace(b.data, b.size);
  }
};

namespace {

PageBlock map_fresh(size_t size) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // A hint: one fault per large page instead of one per 4 KiB.
#ifdef MADV_HUGEPAGE
  (void)madvise(p, size, MADV_HUGEPAGE);
#endif
  return PageBlock{static_cast<uint8_t*>(p), size};
}

}  // namespace

PagePool::PagePool(size_t limit) : limit_(limit), impl_(new Impl()) {}

PagePool::~PagePool() {
  // Kept blocks may span several mappings; munmap takes any page range.
  for (auto& [data, size] : impl_->kept) munmap(data, size);
  delete impl_;
}

PagePool& PagePool::shared() {
  // Never destroyed: buffers may be released during static destruction.
  static PagePool* pool = new PagePool();
  return *pool;
}

size_t PagePool::page_round(size_t n) {
  static const size_t kPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  if (n == 0) n = 1;
  return (n + kPage - 1) / kPage * kPage;
}

size_t PagePool::kept_bytes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->kept_bytes;
}

size_t PagePool::kept_blocks() const {
  std::lock_guard lock(impl_->mu);
  return impl_->kept.size();
}

PageBlock PagePool::acquire(size_t n, bool from_back) {
  const size_t size = page_round(n);
  Impl& im = *impl_;
  {
    std::lock_guard lock(im.mu);
    auto best = im.kept.end();
    for (auto it = im.kept.begin(); it != im.kept.end(); ++it) {
      // A small array does not cut up a block a large buffer could grow in.
      if (from_back && it->second / 8 > size) continue;
      if (it->second >= size && (best == im.kept.end() || it->second < best->second)) best = it;
    }
    if (best != im.kept.end()) return im.take(best, size, from_back);
  }
  return map_fresh(size);
}

void PagePool::release(PageBlock block) {
  if (!block.data) return;
  Impl& im = *impl_;
  if (block.size > limit_) {
    munmap(block.data, block.size);
    return;
  }
  // The latest block is the likeliest to be asked for again (a file of the
  // same kind): older ones make room for it.
  std::vector<PageBlock> evicted;
  {
    std::lock_guard lock(im.mu);
    while (im.kept_bytes + block.size > limit_) {
      auto it = im.kept.begin();
      evicted.push_back(PageBlock{it->first, it->second});
      im.kept_bytes -= it->second;
      im.kept.erase(it);
    }
    im.keep(block);
  }
  for (const auto& b : evicted) munmap(b.data, b.size);
}

PageBlock PagePool::grow(PageBlock block, size_t n, size_t used) {
  const size_t size = page_round(n);
  if (size <= block.size) return block;
  if (!block.data) return acquire(size);
  Impl& im = *impl_;
  bool kept_fits = false;
  {
    std::lock_guard lock(im.mu);
    // The pages right behind the block: grow in place.
    auto next = im.kept.find(block.data + block.size);
    if (next != im.kept.end() && next->second >= size - block.size) {
      im.take(next, size - block.size);
      return PageBlock{block.data, size};
    }
    for (const auto& [data, have] : im.kept) kept_fits = kept_fits || have >= size;
  }
  if (!kept_fits) {
    void* p = mremap(block.data, block.size, size, MREMAP_MAYMOVE);
    if (p != MAP_FAILED) {
#ifdef MADV_HUGEPAGE
      (void)madvise(p, size, MADV_HUGEPAGE);
#endif
      return PageBlock{static_cast<uint8_t*>(p), size};
    }
    // A block merged from several mappings cannot be remapped: copy below.
  }
  PageBlock to = acquire(size);
  if (used) std::memcpy(to.data, block.data, used);
  release(block);
  return to;
}

}  // namespace zev
