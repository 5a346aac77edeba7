// The maintenance task's pass over the scoped discovery store: the same
// expiry pass as the exact-expiry sweep, run on every maintenance tick as a
// backstop (it also removes tombstones whose retain time passed, which the
// exact sweep only does when some offer lapses).
#pragma once

#include <memory>

#include "core/org/node_org_state.h"
#include "core/zori/maintenance.h"

namespace zev {

class ScopedDiscoverySweep final : public MaintenanceSweep {
 public:
  explicit ScopedDiscoverySweep(std::weak_ptr<NodeOrgState> org) : org_(std::move(org)) {}
  std::string_view name() const override { return "scoped discovery"; }
  // Logs "scoped discovery: swept fully-forgotten entries" at debug level
  // when the pass tombstoned anything.
  void sweep(const SweepTime& now) override;

 private:
  std::weak_ptr<NodeOrgState> org_;
};

}  // namespace zev
