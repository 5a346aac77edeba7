/*
 * Limits how often a provider and interest pair is let through. The check and the update share one
 * map callback, so of two racing callers only one passes within a spacing.
 */
#include "core/sensing/forwarding_debounce.h"

#include <algorithm>

namespace zev {

Duration ForwardingDebounce::spacing_for(WideDuration ttl) {
  const Duration half = ttl.to_runtime() / 2;
  // A ttl of 120 ms gives 60 ms, and 10 s gives 100 ms. The cap equals the trim age, so trimming
  // never forgets a send that such a spacing still covers.
  return std::min(half, kTrimAge);
}

bool ForwardingDebounce::allow(NodeId provider, const Digest256& interest_digest, Duration spacing, Instant now) {
  struct Outcome {
    bool allowed;
    bool inserted;
  };
  const Outcome o = sent_.get_or_insert_with(
      Key{provider, interest_digest.bytes}, [now] { return now; },
      [&](Instant& last, bool inserted) {
        if (inserted) return Outcome{true, true};
        // A record from "the future" (clock read before a racing writer's)
        // counts as just sent.
        if (now < last || now - last < spacing) return Outcome{false, false};
        last = now;
        return Outcome{true, false};
      });
  if (o.inserted) count_.fetch_add(1, std::memory_order_relaxed);
  if (o.allowed && count_.load(std::memory_order_relaxed) > kTrimAbove) trim(now);
  return o.allowed;
}

void ForwardingDebounce::trim(Instant now) {
  const size_t removed = sent_.retain([now](const Key&, Instant& last) { return now < last || now - last < kTrimAge; });
  count_.fetch_sub(removed, std::memory_order_relaxed);
}

}  // namespace zev
