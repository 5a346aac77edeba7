/*
 * Applies the fold records of a frame one by one to the node's registry, in the name of the
 * sender's pinned entity.
 */
#include "core/zori/inbound/fold_arm.h"

#include <shared_mutex>

#include "core/zori/inbound/log_target.h"
#include "core/zori/session_tables.h"
#include "platform/log.h"

namespace zev {

void FoldArm::on_frame(const DispatchFrame& frame) {
  auto events = frame.events();
  auto first = events.next();
  if (!first) return;
  // Held until the last dispatch, so nobody taking `mu` exclusively can swap the registry midway.
  std::shared_lock lock(slot_->mu);
  if (!slot_->registry || frame.from_node == 0) return;
  auto sender = sessions_->identity_pins->pinned_entities.get(frame.from_node);
  if (!sender) {
    ZEV_LOG_DEBUG(kZoriLogTarget, "fold: missing peer EntityId, drop frame",
                  log_field("from_node", frame.from_node));
    return;
  }
  // Starts from the event read before the lock, which spares empty frames the locking.
  for (auto event = first; event; event = events.next()) {
    auto applied = slot_->registry->dispatch(*sender, *event);
    if (!applied.ok()) {
      ZEV_LOG_DEBUG(kZoriLogTarget, "fold: drop frame", log_field("error", applied.error().message()),
                    log_field("from_node", frame.from_node));
    }
  }
}

}  // namespace zev
