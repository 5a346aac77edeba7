// Per-peer count of authentication failures: a peer that fails too often
// within a window is locked out of the identity and membership exchanges for
// a while.
#pragma once

#include <cstdint>
#include <optional>

#include "core/identity/entity.h"
#include "core/identity/identity_proof.h"
#include "platform/clock.h"
#include "platform/sharded_map.h"

namespace zev {

struct AuthFailureSettings {
  // 0xFFFF switches counting and the lockout off.
  uint16_t threshold = 5;
  Duration window = std::chrono::seconds(60);
  Duration block = std::chrono::seconds(300);
};

class AuthFailureWindow final : public AuthFailureGate {
 public:
  static constexpr uint16_t kDisabled = 0xFFFF;

  AuthFailureWindow(AuthFailureSettings settings, const Clock& clock)
      : settings_(settings), clock_(clock) {}

  // True while the peer's lockout lies in the future. A lockout found over is
  // cleared together with the count.
  bool locked_out(NodeId peer) override;
  // Counts one failure in the peer's current window (a new window starts
  // when none is open or the open one is a whole window old); reaching the
  // threshold locks the peer out for the block duration.
  void record_failure(NodeId peer) override;

  void clear(NodeId peer) { entries_.remove(peer); }
  // Drops the entries with no lockout in force and no window still open, so
  // peers that failed once and went away do not stay. Returns how many went.
  size_t forget_settled(Instant now);
  uint16_t failures(NodeId peer) const;

 private:
  struct Entry {
    std::optional<Instant> window_start;
    std::optional<Instant> blocked_until;
    uint16_t failures = 0;
  };

  AuthFailureSettings settings_;
  const Clock& clock_;
  ShardedMap<NodeId, Entry> entries_;
};

}  // namespace zev
