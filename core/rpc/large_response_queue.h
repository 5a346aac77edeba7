// The large answers of a node that wait for a fragment-transfer permit,
// counted by their encoded bytes against a bound, with the most they held at
// once. The answers themselves stay with their handler tasks.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace zev {

class LargeResponseQueue {
 public:
  // One answer's bytes, counted while it is held.
  class Place {
   public:
    Place(LargeResponseQueue& queue, uint64_t bytes) : queue_(&queue), bytes_(bytes) {}
    Place(Place&& o) noexcept : queue_(o.queue_), bytes_(o.bytes_) { o.queue_ = nullptr; }
    Place& operator=(Place&& o) noexcept {
      if (this != &o) {
        if (queue_) queue_->leave(bytes_);
        queue_ = o.queue_;
        bytes_ = o.bytes_;
        o.queue_ = nullptr;
      }
      return *this;
    }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() {
      if (queue_) queue_->leave(bytes_);
    }

   private:
    LargeResponseQueue* queue_;
    uint64_t bytes_;
  };

  // A place for `bytes` more, unless the waiting answers would then pass
  // `limit` bytes.
  std::optional<Place> enter(uint64_t bytes, uint64_t limit) {
    uint64_t cur = bytes_.load(std::memory_order_acquire);
    for (;;) {
      if (bytes > limit || cur > limit - bytes) {
        count_refused();
        return std::nullopt;
      }
      if (bytes_.compare_exchange_weak(cur, cur + bytes, std::memory_order_acq_rel)) break;
    }
    const uint64_t now = cur + bytes;
    uint64_t peak = peak_.load(std::memory_order_relaxed);
    while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_acq_rel)) {
    }
    return Place(*this, bytes);
  }

  uint64_t bytes() const { return bytes_.load(std::memory_order_acquire); }
  uint64_t peak_bytes() const { return peak_.load(std::memory_order_acquire); }
  // Answers refused a place, or that waited out their time.
  uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }
  void count_refused() { refused_.fetch_add(1, std::memory_order_relaxed); }

 private:
  void leave(uint64_t bytes) { bytes_.fetch_sub(bytes, std::memory_order_acq_rel); }

  std::atomic<uint64_t> bytes_{0};
  std::atomic<uint64_t> peak_{0};
  std::atomic<uint64_t> refused_{0};
};

}  // namespace zev
