/*
 * Walks a mesh-database packet under one shared lock, so every event in it meets the same server.
 */
#include "core/zori/inbound/meshdb_arm.h"

#include "core/zori/inbound/log_target.h"
#include "platform/log.h"

namespace zev {

void MeshDbArm::on_frame(const DispatchFrame& frame) {
  std::shared_lock lock(slot_->mu);
  // The slot is read under the lock; with no server, or with sender id 0, the whole packet is
  // dropped.
  if (!slot_->server || frame.from_node == 0) return;
  auto events = frame.events();
  for (auto event = events.next(); event; event = events.next()) {
    auto handled = slot_->server->on_frame(frame.from_node, frame.keep(*event));
    if (!handled.ok()) {
      ZEV_LOG_DEBUG(kZoriLogTarget, "meshdb: drop frame",
                    log_field("error", handled.error().message()),
                    log_field("from_node", frame.from_node));
    }
  }
}

}  // namespace zev
