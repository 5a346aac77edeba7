#include "core/hulvo/live_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/hulvo/page_pool.h"

namespace zev {

namespace {
// Below this the heap is cheaper than a mapping of its own.
constexpr size_t kMapFrom = 256 * 1024;
}  // namespace

LiveBuffer::~LiveBuffer() {
  if (!data_) return;
  if (mapped_) {
    PagePool::shared().release(PageBlock{data_, capacity_});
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
  PageBlock block;
  if (mapped_) {
    block = PagePool::shared().grow(PageBlock{data_, capacity_}, n, size_);
  } else {
    block = PagePool::shared().acquire(n);
    if (size_) std::memcpy(block.data, data_, size_);
    std::free(data_);
  }
  const size_t old_cap = mapped_ && block.data == data_ ? capacity_ : size_;
  data_ = block.data;
  capacity_ = block.size;
  mapped_ = true;
  // Fault the new room in at once, a large page at a time; pages a kept
  // block already had cost nothing here. A hint.
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
  if (touch) {
    const size_t page = PagePool::page_round(1);
    const size_t from = old_cap / page * page;
    if (from < capacity_) (void)madvise(data_ + from, capacity_ - from, MADV_POPULATE_WRITE);
  }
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
