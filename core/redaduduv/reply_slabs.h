// The read buffers of one reply: a chunk's slices are read into a slab and
// cut from it for the stream, which keeps them until the requester
// acknowledges them. Two slabs are used in turn, each taken up again from
// its start once no slice cut from it is left, so a reply reads into the
// same memory from its first send to its last instead of allocating anew
// every few sends. A slab is never written while a slice of it is still
// held: when both are busy, a fresh one takes the place of the older (freed
// with its last slice), as a single slab's writer did before.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wire/shared_bytes.h"

namespace zev {

class ReplySlabs {
 public:
  // Each slab holds `slab_bytes`; a region larger than that gets one of its
  // own size.
  explicit ReplySlabs(size_t slab_bytes) : slab_bytes_(slab_bytes) {}

  // `n` writable bytes at the free end of a slab no slice still reads.
  uint8_t* begin_region(size_t n) {
    Slab& now = slabs_[current_];
    if (fits(now, n)) return start(now, n);
    Slab& other = slabs_[current_ ^ 1];
    if (fits(other, n)) {
      current_ ^= 1;
      return start(other, n);
    }
    // Both busy (or too small): a fresh slab in the other's place; the
    // stream keeps the old one alive until its last slice is acknowledged.
    other = make(n);
    current_ ^= 1;
    return start(other, n);
  }
  // The region begin_region started, as one immutable slice.
  SharedBytes split() {
    Slab& s = slabs_[current_];
    SharedBytes region = s.whole.slice(s.used, open_);
    s.used += open_;
    open_ = 0;
    return region;
  }
  // Slabs made since construction (the first two included).
  uint64_t slabs_made() const { return made_; }
  // Bytes of the slabs this holds (slices handed out may keep others alive).
  size_t bytes_held() const { return slabs_[0].whole.size() + slabs_[1].whole.size(); }

 private:
  struct Slab {
    SharedBytes whole;        // the slab's one handle of our own
    uint8_t* base = nullptr;  // its bytes, ours to write while `whole` is unique
    size_t used = 0;
  };

  // A slab nothing else holds starts over; else only its free end is ours.
  static bool fits(Slab& s, size_t n) {
    if (!s.base) return false;
    if (s.whole.unique()) s.used = 0;
    return s.whole.size() - s.used >= n;
  }
  uint8_t* start(Slab& s, size_t n) {
    open_ = n;
    return s.base + s.used;
  }
  Slab make(size_t n) {
    const size_t size = n > slab_bytes_ ? n : slab_bytes_;
    SlabWriter writer(size);
    Slab s;
    s.base = writer.begin_region(size);
    s.whole = writer.split();
    ++made_;
    // The writer lets go of the slab here: `whole` is then its only holder
    // until slices are cut from it.
    return s;
  }

  size_t slab_bytes_;
  Slab slabs_[2];
  int current_ = 0;
  size_t open_ = 0;
  uint64_t made_ = 0;
};

}  // namespace zev
