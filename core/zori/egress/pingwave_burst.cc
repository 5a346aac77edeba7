/*
 * Decides under one mutex whether a wave request runs now, later or not at all; the caller does
 * the sending and reports a delayed wave back.
 */
#include "core/zori/egress/pingwave_burst.h"

namespace zev {

PingwaveBurstState::Plan PingwaveBurstState::request(Instant now, Duration min_interval) {
  if (is_off(min_interval)) return {};
  std::lock_guard lock(mu_);
  if (last_) {
    // `now` may predate a wave recorded by another caller, so elapsed time stops at 0. With a 10 s
    // interval, a request 3 s after the last wave waits 7 s.
    const Duration elapsed = now > *last_ ? now - *last_ : Duration{0};
    if (elapsed < min_interval) {
      if (pending_) return {};
      pending_ = true;
      return {Action::Delayed, min_interval - elapsed};
    }
  }
  last_ = now;
  return {Action::Immediate, Duration{0}};
}

void PingwaveBurstState::delayed_fired(Instant now) {
  std::lock_guard lock(mu_);
  pending_ = false;
  last_ = now;
}

std::optional<Instant> PingwaveBurstState::last() const {
  std::lock_guard lock(mu_);
  return last_;
}

bool PingwaveBurstState::pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

}  // namespace zev
