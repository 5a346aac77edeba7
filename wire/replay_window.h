// The 1024-entry sliding window that refuses replayed packet counters.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zev {

class AntiReplayWindow {
 public:
  static constexpr uint64_t kWindowSize = 1024;

  enum class Verdict : uint8_t {
    Accepted,
    AcceptedAfterReset,  // a forward jump of 1024 or more cleared the window
    Replay,              // seen before
    TooOld,              // below the window
    Refused,             // the counter or the window's next is 2^64 - 1
  };
  static bool accepted(Verdict v) {
    return v == Verdict::Accepted || v == Verdict::AcceptedAfterReset;
  }

  // Tests `counter` and records it when accepted. The caller holds the
  // owning cipher's replay lock. A forward jump that clears the window is
  // logged at warning level.
  Verdict check(uint64_t counter);

  uint64_t next() const { return next_; }
  // Whether `counter` is marked as received (false outside the window).
  bool contains(uint64_t counter) const;

 private:
  void shift_up(uint64_t shift);  // 1..1023

  std::array<uint64_t, 16> bits_{};  // bit i stands for counter next - 1 - i
  uint64_t next_ = 0;
};

}  // namespace zev
