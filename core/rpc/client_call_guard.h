// Keeps the caller-side counters of a service around one call: in flight
// while the guard lives, and on drop the outcome, latency and histogram.
#pragma once

#include <cstdint>
#include <memory>

#include "core/rpc/service_stats.h"
#include "platform/clock.h"

namespace zev {

enum class ClientCallOutcome : uint8_t {
  Success = 0,
  NoRoute = 1,
  Timeout = 2,
  ServerStatus = 3,
  Other = 4,
  Unset = 255,  // dropped before an outcome: only in-flight changes
};

class ClientCallGuard {
 public:
  ClientCallGuard(std::shared_ptr<ServiceStats> stats, const Clock& clock);
  ~ClientCallGuard();
  ClientCallGuard(const ClientCallGuard&) = delete;
  ClientCallGuard& operator=(const ClientCallGuard&) = delete;

  void set_outcome(ClientCallOutcome o) { outcome_ = o; }

 private:
  std::shared_ptr<ServiceStats> stats_;
  const Clock& clock_;
  Instant start_;
  ClientCallOutcome outcome_ = ClientCallOutcome::Unset;
};

}  // namespace zev
