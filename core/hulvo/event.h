// What reads hand out: a payload that shares the file's buffer (or the
// appender's) instead of copying it, with its index entry.
#pragma once

#include <memory>

#include "core/hulvo/index_entry.h"
#include "platform/bytes.h"

namespace zev {

class HulvoBytes {
 public:
  HulvoBytes() = default;
  // `data` stays valid while `owner` is held.
  HulvoBytes(std::shared_ptr<const void> owner, const uint8_t* data, size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}
  HulvoBytes(const std::shared_ptr<const Bytes>& owner, size_t offset, size_t size)
      : owner_(owner), data_(owner->data() + offset), size_(size) {}
  explicit HulvoBytes(Bytes bytes) {
    auto owned = std::make_shared<const Bytes>(std::move(bytes));
    data_ = owned->data();
    size_ = owned->size();
    owner_ = std::move(owned);
  }

  ByteSpan span() const { return ByteSpan(data_, size_); }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Bytes to_bytes() const { return Bytes(span().begin(), span().end()); }
  operator ByteSpan() const { return span(); }

 private:
  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

struct HulvoEvent {
  HulvoBytes payload;
  IndexEntry entry;
};

}  // namespace zev
