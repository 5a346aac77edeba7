/*
 * Feeds a packet's events to the announcement ingest one by one; sender id 0 is ignored.
 */
#include "core/zori/inbound/announcement_arm.h"

namespace zev {

void AnnouncementArm::on_frame(const DispatchFrame& frame) {
  if (frame.from_node == 0) return;
  auto events = frame.events();
  for (auto event = events.next(); event; event = events.next()) {
    ingest_capability_announcement(*ingest_, frame.from_node, *event);
  }
}

}  // namespace zev
