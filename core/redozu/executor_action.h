// What the supervisor's reconcile pass asks the executor to do. The kind
// names are printed in chain records, logs and snapshots.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/redozu/admin_event.h"
#include "platform/clock.h"

namespace zev {

enum class MaintenanceTargetKind : uint8_t {
  EnteringMaintenance,
  Maintenance,
  ExitingMaintenance,
  DrainFailed,
  Recovery,
  Active,
};

struct MaintenanceTarget {
  MaintenanceTargetKind kind = MaintenanceTargetKind::Active;
  std::string reason;  // DrainFailed only
  bool operator==(const MaintenanceTarget&) const = default;
};

struct StartDaemon {
  DaemonRef daemon;
  bool operator==(const StartDaemon&) const = default;
};
struct StopDaemon {
  DaemonRef daemon;
  std::string reason;
  Instant deadline{};
  bool operator==(const StopDaemon&) const = default;
};
struct PullReplica {
  uint64_t chain = 0;
  uint64_t from = 0;
  bool operator==(const PullReplica&) const = default;
};
struct DropReplica {
  uint64_t chain = 0;
  bool operator==(const DropReplica&) const = default;
};
struct RequestPlacement {
  uint64_t chain = 0;
  std::optional<uint64_t> target;
  std::vector<uint64_t> exclude;
  bool operator==(const RequestPlacement&) const = default;
};
struct RequestEviction {
  uint64_t chain = 0;
  uint64_t victim = 0;
  bool operator==(const RequestEviction&) const = default;
};
// Carried unchanged; nothing in this system produces it.
struct MigrateBlob {
  uint64_t first = 0;
  uint64_t second = 0;
  uint64_t third = 0;
  bool operator==(const MigrateBlob&) const = default;
};
// Carried unchanged; nothing in this system produces it.
struct ReduceHeat {
  uint64_t key = 0;
  uint32_t amount = 0;
  bool operator==(const ReduceHeat&) const = default;
};
struct MarkAvoid {
  uint64_t peer = 0;
  std::string reason;
  Duration ttl{};
  bool operator==(const MarkAvoid&) const = default;
};
struct ApplyBackoff {
  DaemonRef daemon;
  Instant until{};
  bool operator==(const ApplyBackoff&) const = default;
};
struct CommitMaintenanceTransition {
  MaintenanceTarget target;
  uint64_t node = 0;
  bool operator==(const CommitMaintenanceTransition&) const = default;
};

// Variant order is the kind index.
using ExecutorAction = std::variant<StartDaemon, StopDaemon, PullReplica, DropReplica, RequestPlacement,
                                    RequestEviction, MigrateBlob, ReduceHeat, MarkAvoid, ApplyBackoff,
                                    CommitMaintenanceTransition>;

// "start_daemon", "stop_daemon", ..., "commit_maintenance_transition".
std::string_view action_kind_name(const ExecutorAction& action);

// The element of the action queue.
struct QueuedAction {
  ExecutorAction action;
  uint64_t action_id = 0;
  Instant emitted_at{};
};

}  // namespace zev
