/*
 * Tracks recent packet counters as one bit each below a moving upper edge: a newer counter slides
 * the bits, an older one only tests and sets its own.
 */
#include "wire/replay_window.h"

#include "platform/log.h"
#include "platform/log_rate.h"

namespace zev {

void AntiReplayWindow::shift_up(uint64_t shift) {
  const size_t words = shift / 64;
  const unsigned bits = shift % 64;
  // Goes from the top word down so that each source word is read before it is overwritten.
  for (size_t i = bits_.size(); i-- > 0;) {
    uint64_t v = 0;
    if (i >= words) {
      size_t src = i - words;
      v = bits_[src] << bits;
      // Shifting a 64-bit word by 64 is undefined, so whole-word shifts skip the carry.
      if (bits != 0 && src > 0) v |= bits_[src - 1] >> (64 - bits);
    }
    bits_[i] = v;
  }
}

AntiReplayWindow::Verdict AntiReplayWindow::check(uint64_t c) {
  // Accepting the largest counter would wrap next_ to 0 and make old counters look new.
  if (c == UINT64_MAX || next_ == UINT64_MAX) return Verdict::Refused;
  if (c >= next_) {
    // With next_ 5, counter 7 gives shift 3: counter 4 moves from bit 0 to bit 3, 7 takes bit 0,
    // and 5 and 6 stay open.
    const uint64_t shift = c - next_ + 1;
    Verdict v = Verdict::Accepted;
    if (c - next_ <= kWindowSize - 2) {
      shift_up(shift);
    } else {
      bits_.fill(0);
      v = Verdict::AcceptedAfterReset;
      ZEV_LOG_COUNTED(LogLevel::Warn, "zez_wire::session",
                   "anti-replay bitmap reset on large forward jump; prior 1024 counters lost "
                   "replay tracking",
                   log_field("shift", shift), log_field("window_size", kWindowSize),
                   log_field("max_forward", kWindowSize));
    }
    bits_[0] |= 1;
    next_ = c + 1;
    return v;
  }
  const uint64_t d = next_ - 1 - c;
  if (d >= kWindowSize) return Verdict::TooOld;
  const uint64_t mask = uint64_t{1} << (d % 64);
  if (bits_[d / 64] & mask) return Verdict::Replay;
  bits_[d / 64] |= mask;
  return Verdict::Accepted;
}

bool AntiReplayWindow::contains(uint64_t c) const {
  if (c >= next_) return false;
  const uint64_t d = next_ - 1 - c;
  if (d >= kWindowSize) return false;
  return (bits_[d / 64] >> (d % 64)) & 1;
}

}  // namespace zev
