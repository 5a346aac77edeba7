/*
 * Reads the time for the inbound path from the context's clock, or from the system's when none is
 * set. Wall times before 1970 become 0, since a negative count cast to unsigned would turn into a
 * huge one.
 */
#include "core/zori/inbound/inbound_context.h"

#include "platform/coarse_clock.h"

namespace zev {

namespace {
const Clock& clock_of(const InboundContext& c) {
  return c.clock ? *c.clock : static_cast<const Clock&>(SystemClock::instance());
}
}  // namespace

Instant InboundContext::mono_now() const { return clock_of(*this).now(); }

uint64_t InboundContext::stamp_now_ns() const {
  if (!clock) return coarse_now_ns();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock->wall_now().time_since_epoch())
                .count();
  return ns > 0 ? static_cast<uint64_t>(ns) : 0;
}

uint64_t InboundContext::wall_now_us() const {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                clock_of(*this).wall_now().time_since_epoch())
                .count();
  return us > 0 ? static_cast<uint64_t>(us) : 0;
}

// Rounds down: 1'999'999 microseconds give 1 second.
uint64_t InboundContext::wall_now_secs() const { return wall_now_us() / 1'000'000; }

}  // namespace zev
