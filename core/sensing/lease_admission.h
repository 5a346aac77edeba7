// A local holder joining one of the node's leases: the first holder creates
// the lease, installs it on its provider and arms its refresh every third of
// the soft-state ttl; later holders join it, tightening its cadence when
// they ask for less. The hold releases its holder when dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "core/sensing/lease_install.h"
#include "core/sensing/lease_registry.h"
#include "core/sensing/sensing_values.h"
#include "platform/clock.h"
#include "platform/duration.h"
#include "platform/result.h"

namespace zev {

class LeaseState;
class SensingState;

class SensingLeaseHold {
 public:
  SensingLeaseHold() = default;
  SensingLeaseHold(std::weak_ptr<SensingState> state, std::weak_ptr<LeaseState> leases, Clock* clock, LeaseKey key,
                   uint64_t holder)
      : state_(std::move(state)), leases_(std::move(leases)), clock_(clock), key_(key), holder_(holder) {}
  SensingLeaseHold(SensingLeaseHold&& o) noexcept { *this = std::move(o); }
  SensingLeaseHold& operator=(SensingLeaseHold&& o) noexcept;
  SensingLeaseHold(const SensingLeaseHold&) = delete;
  SensingLeaseHold& operator=(const SensingLeaseHold&) = delete;
  ~SensingLeaseHold() { release(); }

  const LeaseKey& key() const { return key_; }
  uint64_t holder() const { return holder_; }
  bool held() const { return holder_ != 0; }
  // Releases the holder now; nothing when already released or the node is
  // gone.
  void release();
  // Hands the holder to another owner (an org demand): nothing is released
  // on drop any more.
  uint64_t detach() { return std::exchange(holder_, 0); }

 private:
  std::weak_ptr<SensingState> state_;
  std::weak_ptr<LeaseState> leases_;
  Clock* clock_ = nullptr;  // the node's, alive while its state is
  LeaseKey key_;
  uint64_t holder_ = 0;
};

// Holds `interest` with `provider` at `interval`. Refused with the
// installation's error, or with a Bound when the node holds its most leases,
// the lease its most holders, or no holder id is left.
Result<SensingLeaseHold, SensingLeaseError> acquire_sensing_lease(const std::shared_ptr<SensingState>& s,
                                                                   const std::shared_ptr<LeaseState>& leases,
                                                                   Clock& clock, const SensingInterest& interest,
                                                                   NodeId provider, WideDuration interval);

}  // namespace zev
