#include "core/zori/frame_arms.h"

namespace zev {

bool FrameArms::install(SubprotocolId id, std::shared_ptr<FrameArm> arm) {
  auto info = subprotocol_info(id);
  if (!info.arm_slot) return false;
  std::lock_guard lock(mu_);
  slots_[*info.arm_slot].store(arm.get(), std::memory_order_release);
  owned_.push_back(std::move(arm));  // a replaced arm may still be running
  return true;
}

}  // namespace zev
