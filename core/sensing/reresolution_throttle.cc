/*
 * Paces repeated requests per capability with one map entry that holds the last run, a pending
 * flag and a generation. A request answers run now, run later or nothing; the caller of a run
 * later brings its key and generation back to take_deferred. Both stamp the last run, so immediate
 * and deferred runs share one window.
 */
#include "core/sensing/reresolution_throttle.h"

#include "platform/blake3.h"

namespace zev {

ByteArray<32> ReresolutionThrottle::key_of(std::string_view capability) {
  return blake3(ByteSpan(reinterpret_cast<const uint8_t*>(capability.data()), capability.size()));
}

ReresolutionDecision ReresolutionThrottle::request(std::string_view capability, Instant now) {
  ReresolutionDecision d;
  d.key = key_of(capability);
  entries_.get_or_insert_with(
      d.key, [&] { return Entry{now, false, 0}; },
      [&](Entry& e, bool inserted) {
        if (inserted) {
          d.kind = ReresolutionDecision::Kind::RunNow;
          return;
        }
        const Duration since = age(e.last_run, now);
        // A change 30 ms after a run is deferred by 70 ms, and one at 60 ms then adds nothing. At
        // 100 ms or later the request runs at once and clears pending, which makes an overdue
        // deferred run fail its check.
        if (since >= kWindow) {
          e.last_run = now;
          e.pending = false;
          d.kind = ReresolutionDecision::Kind::RunNow;
        } else if (e.pending) {
          d.kind = ReresolutionDecision::Kind::Nothing;
        } else {
          e.pending = true;
          d.generation = ++e.generation;
          d.kind = ReresolutionDecision::Kind::RunLater;
          d.delay = kWindow - since;
        }
      });
  if (entries_.size() > kSweepAbove) sweep(now);
  return d;
}

bool ReresolutionThrottle::take_deferred(const ByteArray<32>& key, uint64_t generation, Instant now) {
  return entries_
      .with_mut(key,
                [&](Entry& e) {
                  if (!e.pending || e.generation != generation) return false;
                  e.pending = false;
                  e.last_run = now;
                  return true;
                })
      .value_or(false);
}

void ReresolutionThrottle::sweep(Instant now) {
  // Settled entries past their window go; pending ones and those the clock
  // cannot age stay.
  entries_.retain([&](const ByteArray<32>&, Entry& e) {
    // Dropping a pending entry would make its deferred run return false and lose the change.
    return e.pending || now < e.last_run || now - e.last_run < kWindow;
  });
}

}  // namespace zev
