/*
 * Wipes, compares and owns secret bytes on top of libsodium. SecretBuffer's destructor and move
 * assignment both release memory through reset(), so the wipe lives in one place.
 */
#include "platform/secure_bytes.h"

#include <sodium.h>

#include <cstring>
#include <utility>

namespace zev {

void secure_wipe(void* p, size_t n) {
  if (p != nullptr && n != 0) sodium_memzero(p, n);
}

bool bytes_equal_ct(ByteSpan a, ByteSpan b) {
  if (a.size() != b.size()) return false;
  // Keeps the possibly null pointers of empty spans away from sodium_memcmp.
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

SecretBuffer::SecretBuffer(size_t size)
    : data_(size ? new uint8_t[size]() : nullptr), size_(size) {}

SecretBuffer SecretBuffer::copy_of(ByteSpan src) {
  SecretBuffer out(src.size());
  if (!src.empty()) std::memcpy(out.data(), src.data(), src.size());
  return out;
}

SecretBuffer::~SecretBuffer() { reset(); }

// Moving the unique_ptr nulls it, but size_ must be zeroed by hand or the source would claim bytes
// it lacks.
SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void SecretBuffer::reset() {
  // Needs the old size_, so it runs before both lines below.
  secure_wipe(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

}  // namespace zev
