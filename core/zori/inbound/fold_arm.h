// The 0x1000 arm: signed fold records from session peers, each verified
// against the peer's pinned entity and applied to the fold of its kind.
// Nothing is answered; refusals are logged at DEBUG and the next record is
// taken.
#pragma once

#include <memory>
#include <shared_mutex>

#include "core/capabilities/fold_registry.h"
#include "core/zori/frame_arms.h"

namespace zev {

struct SessionLayer;

// The dispatch context's slot for the node's fold registry.
struct FoldRegistrySlot {
  mutable std::shared_mutex mu;
  std::shared_ptr<FoldRegistry> registry;
};

class FoldArm final : public FrameArm {
 public:
  FoldArm(std::shared_ptr<FoldRegistrySlot> slot, std::shared_ptr<SessionLayer> sessions)
      : slot_(std::move(slot)), sessions_(std::move(sessions)) {}
  void on_frame(const DispatchFrame& frame) override;

 private:
  std::shared_ptr<FoldRegistrySlot> slot_;
  std::shared_ptr<SessionLayer> sessions_;
};

}  // namespace zev
