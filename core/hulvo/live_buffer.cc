#include "core/hulvo/live_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace zev {

namespace {
// Below this the heap is cheaper than a mapping of its own.
constexpr size_t kMapFrom = 256 * 1024;

size_t page_round(size_t n) {
  static const size_t kPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (n + kPage - 1) / kPage * kPage;
}
}  // namespace

LiveBuffer::~LiveBuffer() {
  if (!data_) return;
  if (mapped_) {
    munmap(data_, capacity_);
  } else {
    std::free(data_);
  }
}

void LiveBuffer::grow(size_t n, bool touch) {
  if (n <= capacity_) return;
  if (n < kMapFrom) {
    void* p = std::realloc(mapped_ ? nullptr : data_, n);
    if (!p) throw std::bad_alloc();
    data_ = static_cast<uint8_t*>(p);
    capacity_ = n;
    return;
  }
  const size_t cap = page_round(n);
  void* p;
  if (mapped_) {
    p = mremap(data_, capacity_, cap, MREMAP_MAYMOVE);
  } else {
    p = mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED && size_) std::memcpy(p, data_, size_);
    if (p != MAP_FAILED) std::free(data_);
  }
  if (p == MAP_FAILED) throw std::bad_alloc();
  // Large pages and one batched fault of the new room: on virtual machines
  // a page fault per 4 KiB costs more than the append itself. Both are hints.
  const size_t old_cap = mapped_ ? capacity_ : 0;
  data_ = static_cast<uint8_t*>(p);
  capacity_ = cap;
  mapped_ = true;
#ifdef MADV_HUGEPAGE
  (void)madvise(data_, capacity_, MADV_HUGEPAGE);
#endif
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
  if (touch) (void)madvise(data_ + old_cap, capacity_ - old_cap, MADV_POPULATE_WRITE);
}

uint8_t* LiveBuffer::extend(size_t n) {
  if (size_ + n > capacity_) grow(size_ + n, false);
  uint8_t* at = data_ + size_;
  size_ += n;
  return at;
}

void LiveBuffer::append(ByteSpan bytes) {
  if (bytes.empty()) return;
  if (size_ + bytes.size() > capacity_) grow(std::max(size_ + bytes.size(), capacity_ * 2), true);
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

}  // namespace zev
