// Per-capability pacing of the leader's re-resolutions after announcements:
// at most one run per capability in any 100 ms window; a change inside the
// window schedules one deferred run at its end, and further changes before
// then add nothing. Keyed by the BLAKE3 hash of the capability name; swept
// of settled entries once it holds more than 4096.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/sharded_map.h"

namespace zev {

struct ReresolutionDecision {
  enum class Kind : uint8_t { RunNow, Nothing, RunLater };
  Kind kind = Kind::Nothing;
  ByteArray<32> key{};
  uint64_t generation = 0;  // RunLater: what the deferred run must still find
  Duration delay{};         // RunLater: from `now` to the deferred run
};

class ReresolutionThrottle {
 public:
  static constexpr Duration kWindow = std::chrono::milliseconds(100);
  static constexpr size_t kSweepAbove = 4096;

  static ByteArray<32> key_of(std::string_view capability);

  // One capability an announcement changed: run now, nothing (a deferred run
  // is pending), or run later.
  ReresolutionDecision request(std::string_view capability, Instant now);
  // The deferred run at its deadline: true when it is still the scheduled
  // one, which then counts as the last run.
  bool take_deferred(const ByteArray<32>& key, uint64_t generation, Instant now);
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    Instant last_run{};
    bool pending = false;
    uint64_t generation = 0;
  };
  // How long ago `since` was; 0 when the clock reads earlier.
  static Duration age(Instant since, Instant now) { return now > since ? now - since : Duration::zero(); }
  void sweep(Instant now);

  ShardedMap<ByteArray<32>, Entry> entries_;
};

}  // namespace zev
