/*
 * Construction raises the shared in-flight gauge and takes the start time; destruction lowers the
 * gauge and, if an outcome was set, books the call. The counters are separate relaxed atomics, so
 * a reader may see a call in the total before it shows in its error counter.
 */
#include "core/rpc/client_call_guard.h"

namespace zev {

ClientCallGuard::ClientCallGuard(std::shared_ptr<ServiceStats> stats, const Clock& clock)
    : stats_(std::move(stats)), clock_(clock), start_(clock.now()) {
  stats_->client_in_flight.fetch_add(1, std::memory_order_relaxed);
}

ClientCallGuard::~ClientCallGuard() {
  ServiceStats& s = *stats_;
  s.client_in_flight.fetch_sub(1, std::memory_order_relaxed);
  if (outcome_ == ClientCallOutcome::Unset) return;
  const Instant now = clock_.now();
  // A negative count cast to uint64_t would add a huge value to the total, hence the floor at
  // zero.
  const Duration d = now > start_ ? now - start_ : Duration::zero();
  s.client_calls.fetch_add(1, std::memory_order_relaxed);
  s.client_latency_ns_total.fetch_add(static_cast<uint64_t>(d.count()), std::memory_order_relaxed);
  s.client_latency_count.fetch_add(1, std::memory_order_relaxed);
  s.client_latency_buckets[rpc_latency_bucket(d)].fetch_add(1, std::memory_order_relaxed);
  switch (outcome_) {
    case ClientCallOutcome::NoRoute:
      s.client_no_route.fetch_add(1, std::memory_order_relaxed);
      break;
    case ClientCallOutcome::Timeout:
      s.client_timeouts.fetch_add(1, std::memory_order_relaxed);
      break;
    case ClientCallOutcome::ServerStatus:
      s.client_server_errors.fetch_add(1, std::memory_order_relaxed);
      break;
    case ClientCallOutcome::Other:
      s.client_other_errors.fetch_add(1, std::memory_order_relaxed);
      break;
    // Success has no counter of its own: it is client_calls less the four error counters.
    case ClientCallOutcome::Success:
    case ClientCallOutcome::Unset:
      break;
  }
}

}  // namespace zev
