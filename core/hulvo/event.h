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
  HulvoBytes(std::shared_ptr<const Bytes> owner, size_t offset, size_t size)
      : owner_(std::move(owner)), offset_(offset), size_(size) {}
  explicit HulvoBytes(Bytes bytes) {
    size_ = bytes.size();
    owner_ = std::make_shared<const Bytes>(std::move(bytes));
  }

  ByteSpan span() const { return owner_ ? ByteSpan(owner_->data() + offset_, size_) : ByteSpan(); }
  const uint8_t* data() const { return span().data(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Bytes to_bytes() const { return Bytes(span().begin(), span().end()); }
  operator ByteSpan() const { return span(); }

 private:
  std::shared_ptr<const Bytes> owner_;
  size_t offset_ = 0;
  size_t size_ = 0;
};

struct HulvoEvent {
  HulvoBytes payload;
  IndexEntry entry;
};

}  // namespace zev
