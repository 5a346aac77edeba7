// The in-memory payload bytes of a Hulvo file: one contiguous buffer that
// grows by remapping its pages instead of copying them, so appends cost no
// more than the bytes they add.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/bytes.h"

namespace zev {

class LiveBuffer {
 public:
  LiveBuffer() = default;
  ~LiveBuffer();
  LiveBuffer(const LiveBuffer&) = delete;
  LiveBuffer& operator=(const LiveBuffer&) = delete;

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  ByteSpan span() const { return ByteSpan(data_, size_); }

  // Room for `n` bytes in total. Out of memory throws std::bad_alloc, as
  // the standard containers do.
  void reserve(size_t n) { grow(n, false); }
  void append(ByteSpan bytes);
  // Adds `n` bytes at the end (contents unset) and returns where they start:
  // for reading a file straight into the buffer.
  uint8_t* extend(size_t n);
  // Drops bytes past `n`.
  void truncate(size_t n) {
    if (n < size_) size_ = n;
  }

 private:
  // `touch`: fault the new room in at once (growth that appends will fill).
  void grow(size_t n, bool touch);

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool mapped_ = false;
};

}  // namespace zev
