#include "wire/shared_bytes.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/panic.h"

namespace zev {
namespace detail {

namespace {

// A block for one datagram is made and dropped for every packet sent,
// retained or received. Handed back to the allocator one by one, they made
// it shrink its heap and grow it again (a TLB flush on every CPU, then a
// page fault per page) several times per window of a stream. Each thread
// keeps a few freed ones of one size for its next: whatever size between
// these bounds is asked, the block is made this size.
constexpr size_t kPacketBlockMin = 4096;
constexpr size_t kPacketBlock = 8320;  // a whole datagram (8192), a receive slot (8224)
constexpr size_t kKeptPerThread = 128;  // about 1 MiB a thread at most
// A stream's blocks are mostly made on one thread (the sender's) and freed on
// another (the one that handles the acknowledgements): a thread's overflow
// goes to a depot shared by all, in batches, and a thread that has none left
// takes a batch from it before asking the allocator.
constexpr size_t kBatch = kKeptPerThread / 2;
constexpr size_t kDepotBlocks = 512;  // about 4 MiB for the process at most

bool packet_sized(size_t capacity) { return capacity > kPacketBlockMin && capacity <= kPacketBlock; }

struct Depot {
  std::mutex mu;
  void* blocks[kDepotBlocks];
  size_t count = 0;
};

Depot& depot() {
  // Never destroyed: threads ending after static destruction still give
  // their blocks back to it.
  static Depot* d = new Depot;
  return *d;
}

// Moves up to `n` blocks from `from` to `to`; returns how many moved.
size_t move_blocks(void** from, size_t& from_count, void** to, size_t& to_count, size_t to_cap, size_t n) {
  n = std::min({n, from_count, to_cap - to_count});
  std::memcpy(to + to_count, from + from_count - n, n * sizeof(void*));
  from_count -= n;
  to_count += n;
  return n;
}

struct KeptBlocks {
  void* blocks[kKeptPerThread];
  size_t count = 0;
  bool closed = false;  // the thread is ending: nothing more is kept
  ~KeptBlocks() {
    closed = true;
    give_back(count);
    while (count > 0) ::operator delete(blocks[--count]);
  }
  // Up to `n` of this thread's blocks to the depot, as far as it has room.
  void give_back(size_t n) {
    Depot& d = depot();
    std::lock_guard lock(d.mu);
    move_blocks(blocks, count, d.blocks, d.count, kDepotBlocks, n);
  }
  bool take_batch() {
    Depot& d = depot();
    std::lock_guard lock(d.mu);
    return move_blocks(d.blocks, d.count, blocks, count, kKeptPerThread, kBatch) != 0;
  }
};

KeptBlocks& kept_blocks() {
  thread_local KeptBlocks kept;
  return kept;
}

}  // namespace

Slab* Slab::create(size_t capacity) {
  if (capacity > UINT32_MAX - sizeof(Slab)) bug("slab larger than 4 GiB");
  void* mem = nullptr;
  if (packet_sized(capacity)) {
    KeptBlocks& kept = kept_blocks();
    if (kept.count > 0 || (!kept.closed && kept.take_batch())) {
      mem = kept.blocks[--kept.count];
    } else {
      mem = ::operator new(sizeof(Slab) + kPacketBlock);
    }
  } else {
    mem = ::operator new(sizeof(Slab) + capacity);
  }
  Slab* s = new (mem) Slab;
  s->refs.store(1, std::memory_order_relaxed);
  s->capacity = static_cast<uint32_t>(capacity);
  return s;
}

void Slab::release(Slab* s) {
  if (s->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    const bool keep = packet_sized(s->capacity);
    s->~Slab();
    if (keep) {
      KeptBlocks& kept = kept_blocks();
      if (!kept.closed) {
        if (kept.count == kKeptPerThread) kept.give_back(kBatch);
        if (kept.count < kKeptPerThread) {
          kept.blocks[kept.count++] = s;
          return;
        }
      }
    }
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

SharedBytes SlabWriter::detach() {
  if (!slab_) return SharedBytes();
  const uint32_t whole = slab_->capacity;
  SharedBytes out(std::exchange(slab_, nullptr), 0, whole);
  start_ = 0;
  len_ = 0;
  return out;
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
