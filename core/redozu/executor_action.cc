/*
 * Turns an action into its printed kind name by variant index, so the table must keep the
 * variant's order; index 2 gives pull_replica.
 */
#include "core/redozu/executor_action.h"

#include <array>

namespace zev {

std::string_view action_kind_name(const ExecutorAction& action) {
  static constexpr std::array<std::string_view, std::variant_size_v<ExecutorAction>> kNames = {
      "start_daemon",      "stop_daemon", "pull_replica", "drop_replica",  "request_placement",
      "request_eviction",  "migrate_blob", "reduce_heat", "mark_avoid",    "apply_backoff",
      "commit_maintenance_transition",
  };
  return kNames[action.index()];
}

}  // namespace zev
