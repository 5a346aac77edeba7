// The node's org-scoped announcements, receiving side: the 0x0C04 arm over
// the node's org state, its relay cache and ingest counters, the fan-out
// that passes events on, and the maintenance pass over the scoped store.
#include "core/zori/announce_node.h"
#include "core/zori/dispatch_context.h"
#include "core/zori/egress/egress_node.h"
#include "core/zori/inbound/scoped_announcement_arm.h"
#include "core/zori/node.h"
#include "core/zori/scoped_discovery_sweep.h"
#include "core/zori/subprotocol_table.h"
#include "platform/runtime.h"

namespace zev {

void ZoriNode::install_scoped_announcements(DispatchContext& dispatch) {
  scoped_ = std::make_shared<ScopedArmState>();
  ScopedArmParts parts;
  parts.org = org_;
  parts.state = scoped_;
  parts.clock = clock_;
  std::weak_ptr<EgressNode> weak_egress = egress_;
  std::shared_ptr<ForwardCounters> forwarded = announcements_->scoped_forward_counters;
  parts.forward = [weak_egress, forwarded](Bytes event, NodeId from) {
    auto egress = weak_egress.lock();
    if (!egress || !egress->runtime) return;
    spawn(*egress->runtime,
          [egress, event = std::move(event), from, forwarded]() -> asio::awaitable<void> {
            forward_scoped_event(*egress, event, from, forwarded.get());
            co_return;
          });
  };
  dispatch.arms->install(subprotocol::kOrgScopedAnnouncement,
                         std::make_shared<ScopedAnnouncementArm>(std::move(parts)));
  maintenance_sweeps_.push_back(std::make_shared<ScopedDiscoverySweep>(org_));
}

}  // namespace zev
