// Rate limit of on-demand pingwave waves: a request that comes sooner than
// the minimum interval after the last wave is folded into one delayed wave.
#pragma once

#include <mutex>
#include <optional>

#include "platform/clock.h"

namespace zev {

class PingwaveBurstState {
 public:
  enum class Action { Nothing, Immediate, Delayed };
  struct Plan {
    Action action = Action::Nothing;
    Duration delay{0};  // kDelayed: how long to wait
  };

  // The largest duration switches on-demand waves off.
  static bool is_off(Duration min_interval) { return min_interval == Duration::max(); }

  // What a request at `now` starts: a wave at once (recorded as the last
  // wave), a delayed wave (recorded as pending), or nothing because a
  // delayed wave is already scheduled or waves are off.
  Plan request(Instant now, Duration min_interval);
  // The delayed wave fires: pending clears and it counts as the last wave.
  void delayed_fired(Instant now);

  std::optional<Instant> last() const;
  bool pending() const;

 private:
  mutable std::mutex mu_;
  std::optional<Instant> last_;
  bool pending_ = false;
};

}  // namespace zev
