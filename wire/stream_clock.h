// The time source of session streams: Unix nanoseconds for activity stamps
// and monotonic nanoseconds for the recently-closed map. Production uses the
// coarse platform clocks; tests inject a manual one.
#pragma once

#include <atomic>
#include <cstdint>

namespace zev {

class StreamClock {
 public:
  virtual ~StreamClock() = default;
  virtual uint64_t wall_ns() const = 0;
  virtual uint64_t mono_ns() const = 0;
};

// coarse_now_ns() and the monotonic clock.
const StreamClock& system_stream_clock();

// A clock that moves only when told to.
class ManualStreamClock final : public StreamClock {
 public:
  explicit ManualStreamClock(uint64_t wall_ns = 1'700'000'000'000'000'000, uint64_t mono_ns = 1)
      : wall_(wall_ns), mono_(mono_ns) {}
  uint64_t wall_ns() const override { return wall_.load(std::memory_order_relaxed); }
  uint64_t mono_ns() const override { return mono_.load(std::memory_order_relaxed); }
  void advance_ns(uint64_t d) {
    wall_.fetch_add(d, std::memory_order_relaxed);
    mono_.fetch_add(d, std::memory_order_relaxed);
  }

 private:
  std::atomic<uint64_t> wall_;
  std::atomic<uint64_t> mono_;
};

}  // namespace zev
