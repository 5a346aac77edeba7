/*
 * Turns repeated failures of a peer into a timed lockout. record_failure creates and advances the
 * peer's entry, locked_out resets it once the lockout has passed, and forget_settled removes
 * entries that no longer matter.
 */
#include "core/zori/inbound/auth_failure_window.h"

namespace zev {

bool AuthFailureWindow::locked_out(NodeId peer) {
  if (settings_.threshold == kDisabled) return false;
  const Instant now = clock_.now();
  auto r = entries_.with_mut(peer, [&](Entry& e) {
    if (!e.blocked_until) return false;
    if (*e.blocked_until > now) return true;
    e = Entry{};  // the lockout is over: start from nothing
    return false;
  });
  return r.value_or(false);
}

void AuthFailureWindow::record_failure(NodeId peer) {
  if (settings_.threshold == kDisabled) return;
  const Instant now = clock_.now();
  entries_.get_or_insert_with(
      peer, [] { return Entry{}; },
      [&](Entry& e, bool) {
        // With a 60 s window opened at 0 s, a failure at 59 s still counts in it and one at 60 s
        // starts again at 1. A lockout in force is left alone.
        if (!e.window_start || now - *e.window_start >= settings_.window) {
          e.window_start = now;
          e.failures = 0;
        }
        // Stops at 0xFFFF, since wrapping to 0 would forget the failures.
        if (e.failures < 0xFFFF) ++e.failures;
        // Further failures past the threshold in the same window push the end of the lockout back.
        if (e.failures >= settings_.threshold) e.blocked_until = saturating_add(now, settings_.block);
        return 0;
      });
}

size_t AuthFailureWindow::forget_settled(Instant now) {
  return entries_.retain([&](const NodeId&, const Entry& e) {
    const bool blocked = e.blocked_until && *e.blocked_until > now;
    const bool window_open = e.window_start && now - *e.window_start < settings_.window;
    return blocked || window_open;
  });
}

uint16_t AuthFailureWindow::failures(NodeId peer) const {
  return entries_.with(peer, [](const Entry& e) { return e.failures; }).value_or(0);
}

}  // namespace zev
