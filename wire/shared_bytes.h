// Immutable, reference-counted byte slices carved out of a growable slab.
//
// A packet builder assembles each packet at the free end of its slab and hands
// the finished bytes out as a SharedBytes slice without copying. The builder
// reuses the slab from the start once every slice it handed out is released,
// so a steady send loop allocates nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "platform/bytes.h"

namespace zev {

namespace detail {

// Header of one heap block; the bytes follow it.
struct Slab {
  std::atomic<uint32_t> refs;
  uint32_t capacity;

  uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
  static Slab* create(size_t capacity);  // refs = 1
  static void retain(Slab* s) { s->refs.fetch_add(1, std::memory_order_relaxed); }
  static void release(Slab* s);
};
static_assert(sizeof(Slab) % 8 == 0);

}  // namespace detail

class SharedBytes {
 public:
  SharedBytes() = default;
  SharedBytes(const SharedBytes& o) : slab_(o.slab_), off_(o.off_), len_(o.len_) {
    if (slab_) detail::Slab::retain(slab_);
  }
  SharedBytes(SharedBytes&& o) noexcept
      : slab_(std::exchange(o.slab_, nullptr)), off_(o.off_), len_(std::exchange(o.len_, 0)) {}
  SharedBytes& operator=(SharedBytes o) noexcept {
    swap(o);
    return *this;
  }
  ~SharedBytes() {
    if (slab_) detail::Slab::release(slab_);
  }

  static SharedBytes copy_of(ByteSpan bytes);

  const uint8_t* data() const { return slab_ ? slab_->data() + off_ : nullptr; }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  ByteSpan span() const { return ByteSpan(data(), len_); }
  operator ByteSpan() const { return span(); }
  uint8_t operator[](size_t i) const { return data()[i]; }
  Bytes to_bytes() const { return Bytes(data(), data() + len_); }

  // Another slice of the same storage (no copy). `off + len` must lie within.
  SharedBytes slice(size_t off, size_t len) const;

  // True when no other slice shares the storage.
  bool unique() const { return slab_ && slab_->refs.load(std::memory_order_acquire) == 1; }

  void swap(SharedBytes& o) noexcept {
    std::swap(slab_, o.slab_);
    std::swap(off_, o.off_);
    std::swap(len_, o.len_);
  }

 private:
  friend class SlabWriter;
  SharedBytes(detail::Slab* s, uint32_t off, uint32_t len) : slab_(s), off_(off), len_(len) {}

  detail::Slab* slab_ = nullptr;
  uint32_t off_ = 0;
  uint32_t len_ = 0;
};

// The writing end: owns a slab, appends at its free end and splits finished
// regions off as SharedBytes.
class SlabWriter {
 public:
  explicit SlabWriter(size_t min_capacity);
  SlabWriter(const SlabWriter&) = delete;
  SlabWriter& operator=(const SlabWriter&) = delete;
  SlabWriter(SlabWriter&& o) noexcept
      : slab_(std::exchange(o.slab_, nullptr)), start_(o.start_), len_(o.len_),
        min_capacity_(o.min_capacity_) {}
  SlabWriter& operator=(SlabWriter&& o) noexcept;
  ~SlabWriter();

  // Starts a new region of exactly `n` writable bytes and returns them. Reuses
  // the slab from its start when nothing else holds it, else continues after
  // the last split region, else moves to a fresh slab.
  uint8_t* begin_region(size_t n);
  // The region started by begin_region, handed out as an immutable slice.
  SharedBytes split();

  size_t capacity() const { return slab_ ? slab_->capacity : 0; }
  // Allocates the slab now rather than on the first region.
  void reserve();
  // Whether a slice handed out still holds the slab.
  bool shared() const { return slab_ && slab_->refs.load(std::memory_order_acquire) > 1; }
  // Lets go of the slab: this writer's hold on it comes back as a slice of
  // the whole slab (unique() once every other slice is gone), and the next
  // region starts a fresh one. Empty when there is no slab.
  SharedBytes detach();

 private:
  detail::Slab* slab_ = nullptr;
  uint32_t start_ = 0;  // first byte of the open region
  uint32_t len_ = 0;    // length of the open region
  size_t min_capacity_;
};

}  // namespace zev
