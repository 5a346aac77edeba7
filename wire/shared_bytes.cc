#include "wire/shared_bytes.h"

#include <cstring>
#include <new>

#include "platform/panic.h"

namespace zev {
namespace detail {

Slab* Slab::create(size_t capacity) {
  if (capacity > UINT32_MAX - sizeof(Slab)) bug("slab larger than 4 GiB");
  void* mem = ::operator new(sizeof(Slab) + capacity);
  Slab* s = new (mem) Slab;
  s->refs.store(1, std::memory_order_relaxed);
  s->capacity = static_cast<uint32_t>(capacity);
  return s;
}

void Slab::release(Slab* s) {
  if (s->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    s->~Slab();
    ::operator delete(s);
  }
}

}  // namespace detail

SharedBytes SharedBytes::copy_of(ByteSpan bytes) {
  SlabWriter w(bytes.size());
  uint8_t* p = w.begin_region(bytes.size());
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  return w.split();
}

SharedBytes SharedBytes::slice(size_t off, size_t len) const {
  if (off > len_ || len > len_ - off) bug("SharedBytes::slice out of range");
  if (slab_) detail::Slab::retain(slab_);
  return SharedBytes(slab_, off_ + static_cast<uint32_t>(off), static_cast<uint32_t>(len));
}

SlabWriter::SlabWriter(size_t min_capacity) : min_capacity_(min_capacity) {}

SlabWriter& SlabWriter::operator=(SlabWriter&& o) noexcept {
  if (this != &o) {
    if (slab_) detail::Slab::release(slab_);
    slab_ = std::exchange(o.slab_, nullptr);
    start_ = o.start_;
    len_ = o.len_;
    min_capacity_ = o.min_capacity_;
  }
  return *this;
}

SlabWriter::~SlabWriter() {
  if (slab_) detail::Slab::release(slab_);
}

void SlabWriter::reserve() {
  if (!slab_) slab_ = detail::Slab::create(min_capacity_);
}

uint8_t* SlabWriter::begin_region(size_t n) {
  if (slab_ && slab_->refs.load(std::memory_order_acquire) == 1) {
    start_ = 0;  // every slice handed out is gone: the whole slab is free again
  }
  if (!slab_ || slab_->capacity - start_ < n) {
    if (slab_) detail::Slab::release(slab_);
    slab_ = detail::Slab::create(n > min_capacity_ ? n : min_capacity_);
    start_ = 0;
  }
  len_ = static_cast<uint32_t>(n);
  return slab_->data() + start_;
}

SharedBytes SlabWriter::split() {
  if (!slab_) bug("SlabWriter::split without a region");
  detail::Slab::retain(slab_);
  SharedBytes out(slab_, start_, len_);
  start_ += len_;
  len_ = 0;
  return out;
}

}  // namespace zev
