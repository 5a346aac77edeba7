// The leases a local consumer holds for the node's org, owned by the
// consumer's handle: when its last reference goes, every holder is
// released, each under the org authority current at that moment. A refused
// release is not dropped: the node keeps the holder and the lease task
// retries it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/sensing/lease_registry.h"
#include "core/sensing/sensing_values.h"
#include "platform/clock.h"

namespace zev {

class LeaseState;
class SensingState;

// One lease holder the demand owns, with the installation it was acquired
// under.
struct DemandLease {
  LeaseKey key;
  uint64_t holder = 0;
  NodeId provider = 0;
  uint64_t token = 0;
};

// The leases of one entry and the node they live on; immutable once built.
struct DemandHolders {
  std::vector<DemandLease> leases;
  std::shared_ptr<SensingState> state;
  std::shared_ptr<LeaseState> lease_state;
  Clock* clock = nullptr;  // the node's
};

class OrgSensingDemand {
 public:
  OrgSensingDemand() = default;
  OrgSensingDemand(const OrgSensingDemand&) = delete;
  OrgSensingDemand& operator=(const OrgSensingDemand&) = delete;
  ~OrgSensingDemand() { release_all(); }

  // Adds `lease` to the entry of `interest`; it is released with the demand.
  void add(const Digest256& interest, const DemandLease& lease, const std::shared_ptr<SensingState>& state,
           const std::shared_ptr<LeaseState>& lease_state, Clock& clock);
  size_t entry_count() const;

 private:
  // Entry by entry, lease by lease, in order; a refusal does not stop the
  // rest.
  void release_all();

  mutable std::mutex mu_;
  std::map<Digest256, std::shared_ptr<const DemandHolders>> holders_;
};

}  // namespace zev
