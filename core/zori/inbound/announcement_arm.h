// The 0x0C00 arm: every event of the packet is one capability announcement
// for the ingest, taken in order.
#pragma once

#include <memory>

#include "core/announce/announcement_ingest.h"
#include "core/zori/frame_arms.h"

namespace zev {

class AnnouncementArm final : public FrameArm {
 public:
  explicit AnnouncementArm(std::shared_ptr<const AnnouncementIngest> ingest)
      : ingest_(std::move(ingest)) {}
  void on_frame(const DispatchFrame& frame) override;

 private:
  std::shared_ptr<const AnnouncementIngest> ingest_;
};

}  // namespace zev
