// Memory for key material: wiped when released, copied only on purpose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/bytes.h"

namespace zev {

// Overwrites n bytes with zeros in a way the compiler cannot elide.
void secure_wipe(void* p, size_t n);

// Constant-time comparison of two byte strings. Only the contents are
// protected; differing lengths return false at once (lengths are public).
bool bytes_equal_ct(ByteSpan a, ByteSpan b);

// A fixed-size secret. Zero-initialised, wiped in its destructor. Copying
// needs an explicit clone(); moving copies the bytes and wipes the source, so
// exactly one live object holds the secret.
template <size_t N>
class SecretBytes {
 public:
  static constexpr size_t kSize = N;

  SecretBytes() : bytes_{} {}
  // Takes a copy of `src`; the caller wipes its own buffer.
  explicit SecretBytes(std::span<const uint8_t, N> src) {
    for (size_t i = 0; i < N; ++i) bytes_[i] = src[i];
  }
  ~SecretBytes() { secure_wipe(bytes_, N); }

  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept {
    for (size_t i = 0; i < N; ++i) bytes_[i] = other.bytes_[i];
    secure_wipe(other.bytes_, N);
  }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      for (size_t i = 0; i < N; ++i) bytes_[i] = other.bytes_[i];
      secure_wipe(other.bytes_, N);
    }
    return *this;
  }

  SecretBytes clone() const { return SecretBytes(span()); }

  uint8_t* data() { return bytes_; }
  const uint8_t* data() const { return bytes_; }
  static constexpr size_t size() { return N; }
  std::span<const uint8_t, N> span() const { return std::span<const uint8_t, N>(bytes_, N); }
  std::span<uint8_t, N> mutable_span() { return std::span<uint8_t, N>(bytes_, N); }
  uint8_t& operator[](size_t i) { return bytes_[i]; }
  const uint8_t& operator[](size_t i) const { return bytes_[i]; }

  // Constant-time equality; there is deliberately no operator==.
  bool equals_ct(const SecretBytes& other) const { return bytes_equal_ct(span(), other.span()); }

  void wipe() { secure_wipe(bytes_, N); }

 private:
  uint8_t bytes_[N];
};

// A secret of run-time size on the heap. Zero-initialised, wiped before its
// memory is freed (destructor, reset, assignment). Move-only; clone() copies.
class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(size_t size);
  // Takes a copy of `src`; the caller wipes its own buffer.
  static SecretBuffer copy_of(ByteSpan src);
  ~SecretBuffer();

  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;

  SecretBuffer clone() const { return copy_of(span()); }

  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  ByteSpan span() const { return ByteSpan(data_.get(), size_); }
  MutableByteSpan mutable_span() { return MutableByteSpan(data_.get(), size_); }

  // Wipes and frees the contents; the buffer becomes empty.
  void reset();

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
};

}  // namespace zev
