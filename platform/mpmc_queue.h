// Bounded lock-free multi-producer multi-consumer queue.
//
// A ring of slots, each with a sequence stamp: a producer claims the tail by
// compare-and-swap, writes its item and publishes it by advancing the slot's
// stamp; consumers do the same at the head. The capacity is exact (any
// value >= 1): each stamp carries a lap number above the slot index.
//
// Neither side ever waits. When the slot at the tail is still being emptied
// by a consumer that has claimed it, try_push reports "full" after a few
// spins, and when the slot at the head is still being filled, try_pop
// reports "empty"; both are momentary states, as size() is.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/panic.h"

namespace zev {

template <class T>
class MpmcQueue {
  static_assert(std::is_nothrow_move_constructible_v<T>,
                "items move in and out of slots that must never be left half-built");

 public:
  // A capacity of 0 is a programming error.
  explicit MpmcQueue(size_t capacity)
      : cap_(capacity), one_lap_(std::bit_ceil(capacity + 1)), slots_(make_slots(capacity)) {}

  MpmcQueue(const MpmcQueue&) = delete;
  MpmcQueue& operator=(const MpmcQueue&) = delete;

  // Destroys the items still queued. No other thread may use the queue.
  ~MpmcQueue() {
    while (try_pop()) {
    }
  }

  // Moves `value` in and returns true, or returns false when the queue is
  // full; `value` is then left as it was.
  bool try_push(T&& value) {
    return push_with([&](void* p) { ::new (p) T(std::move(value)); });
  }
  bool try_push(const T& value) {
    return push_with([&](void* p) { ::new (p) T(value); });
  }
  // Builds the item in place only when there is room.
  template <class... Args>
  bool try_emplace(Args&&... args) {
    return push_with([&](void* p) { ::new (p) T(std::forward<Args>(args)...); });
  }

  std::optional<T> try_pop() {
    size_t head = head_.load(std::memory_order_relaxed);
    int spins = 0;
    for (;;) {
      const size_t index = head & (one_lap_ - 1);
      const size_t lap = head & ~(one_lap_ - 1);
      Slot& slot = slots_[index];
      const size_t stamp = slot.stamp.load(std::memory_order_acquire);
      if (head + 1 == stamp) {
        const size_t next = index + 1 < cap_ ? head + 1 : lap + one_lap_;
        if (head_.compare_exchange_weak(head, next, std::memory_order_seq_cst,
                                        std::memory_order_relaxed)) {
          T* item = slot.item();
          std::optional<T> out(std::move(*item));
          item->~T();
          slot.stamp.store(head + one_lap_, std::memory_order_release);
          return out;
        }
      } else if (stamp == head) {
        if (tail_.load(std::memory_order_seq_cst) == head) return std::nullopt;
        // A producer has claimed this slot and is still writing it.
        if (++spins > kMaxSpins) return std::nullopt;
        relax();
        head = head_.load(std::memory_order_relaxed);
      } else {
        head = head_.load(std::memory_order_relaxed);
      }
    }
  }

  // Items queued at one instant; approximate while others push or pop.
  size_t size() const {
    for (;;) {
      const size_t tail = tail_.load(std::memory_order_seq_cst);
      const size_t head = head_.load(std::memory_order_seq_cst);
      if (tail_.load(std::memory_order_seq_cst) != tail) continue;
      const size_t hix = head & (one_lap_ - 1);
      const size_t tix = tail & (one_lap_ - 1);
      if (hix < tix) return tix - hix;
      if (hix > tix) return cap_ - hix + tix;
      return tail == head ? 0 : cap_;
    }
  }

  bool empty() const { return size() == 0; }
  size_t capacity() const { return cap_; }

 private:
  static constexpr int kMaxSpins = 64;

  struct Slot {
    std::atomic<size_t> stamp{0};
    alignas(T) unsigned char storage[sizeof(T)];
    T* item() { return std::launder(reinterpret_cast<T*>(storage)); }
  };

  static std::unique_ptr<Slot[]> make_slots(size_t capacity) {
    ZEV_ASSERT(capacity != 0, "MpmcQueue capacity must be at least 1");
    ZEV_ASSERT(capacity < (size_t{1} << 62), "MpmcQueue capacity too large");
    std::unique_ptr<Slot[]> slots(new Slot[capacity]);
    for (size_t i = 0; i < capacity; ++i) slots[i].stamp.store(i, std::memory_order_relaxed);
    return slots;
  }

  static void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  template <class Build>
  bool push_with(Build&& build) {
    size_t tail = tail_.load(std::memory_order_relaxed);
    int spins = 0;
    for (;;) {
      const size_t index = tail & (one_lap_ - 1);
      const size_t lap = tail & ~(one_lap_ - 1);
      Slot& slot = slots_[index];
      const size_t stamp = slot.stamp.load(std::memory_order_acquire);
      if (tail == stamp) {
        const size_t next = index + 1 < cap_ ? tail + 1 : lap + one_lap_;
        if (tail_.compare_exchange_weak(tail, next, std::memory_order_seq_cst,
                                        std::memory_order_relaxed)) {
          build(static_cast<void*>(slot.storage));
          slot.stamp.store(tail + 1, std::memory_order_release);
          return true;
        }
      } else if (stamp + one_lap_ == tail + 1) {
        // The slot still holds the item of the previous lap.
        if (head_.load(std::memory_order_seq_cst) + one_lap_ == tail) return false;
        // A consumer has claimed that item and is still moving it out.
        if (++spins > kMaxSpins) return false;
        relax();
        tail = tail_.load(std::memory_order_relaxed);
      } else {
        tail = tail_.load(std::memory_order_relaxed);
      }
    }
  }

  alignas(64) std::atomic<size_t> head_{0};
  alignas(64) std::atomic<size_t> tail_{0};
  alignas(64) const size_t cap_;
  const size_t one_lap_;
  std::unique_ptr<Slot[]> slots_;
};

}  // namespace zev
