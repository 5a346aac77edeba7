// The maintenance task's sweep of the proximity graph: idle nodes and old
// pingwave dedup entries leave it.
#pragma once

#include <memory>
#include <string_view>

#include "core/zori/maintenance.h"

namespace zev {

class ProximityGraph;

class ProximityGraphSweep final : public MaintenanceSweep {
 public:
  explicit ProximityGraphSweep(std::shared_ptr<ProximityGraph> graph) : graph_(std::move(graph)) {}
  std::string_view name() const override { return "proximity graph"; }
  void sweep(const SweepTime& now) override;

 private:
  std::shared_ptr<ProximityGraph> graph_;
};

}  // namespace zev
