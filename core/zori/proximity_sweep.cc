/*
 * Connects the graph's own sweep to the maintenance interface: it passes on the monotonic time and
 * logs at debug level only when something was removed.
 */
#include "core/zori/proximity_sweep.h"

#include "core/zori/proximity_graph.h"
#include "platform/log.h"

namespace zev {

void ProximityGraphSweep::sweep(const SweepTime& now) {
  const ProximitySweep s = graph_->sweep(now.mono);
  if (s.removed_nodes != 0 || s.removed_seen != 0) {
    ZEV_LOG_DEBUG("zez_zori::maintenance", "proximity graph: swept idle nodes and dedup entries",
                  log_field("removed_nodes", s.removed_nodes),
                  log_field("removed_pingwaves", s.removed_seen));
  }
}

}  // namespace zev
