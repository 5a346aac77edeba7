/*
 * Ties together the variant index and the printed name of the listed actions. Both arrays follow
 * the variant's order, so adding or moving an alternative means the same change in each;
 * ReduceHeat, for example, sits at 7 and must print reduce_heat.
 */
#include "core/redozu/executor_action.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

// The names are printed in chain records and snapshots; each index has its own.
TEST(ExecutorAction, EveryKindHasItsPrintedName) {
  const ExecutorAction actions[] = {
      StartDaemon{},   StopDaemon{},  PullReplica{}, DropReplica{},  RequestPlacement{},
      RequestEviction{}, MigrateBlob{}, ReduceHeat{}, MarkAvoid{}, ApplyBackoff{},
      CommitMaintenanceTransition{},
  };
  const char* names[] = {"start_daemon",     "stop_daemon",  "pull_replica", "drop_replica",
                         "request_placement", "request_eviction", "migrate_blob", "reduce_heat",
                         "mark_avoid",       "apply_backoff", "commit_maintenance_transition"};
  for (size_t i = 0; i < std::size(actions); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(actions[i].index(), i);
    EXPECT_EQ(action_kind_name(actions[i]), names[i]);
  }
}

}  // namespace
}  // namespace zev
