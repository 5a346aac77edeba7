// The supervisor's published status: an immutable snapshot rebuilt after
// every tick, the cell readers load it from without disturbing the loop, and
// a change counter that moves only when the content changed, never with the
// mere passage of time.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/redozu/audit_chain.h"
#include "core/redozu/executor_action.h"
#include "core/redozu/migration_phase.h"
#include "core/redozu/supervisor_probes.h"
#include "core/redozu/supervisor_state.h"
#include "platform/atomic_cell.h"
#include "platform/watch_cell.h"

namespace zev {

// Lists a snapshot shares with the ones built from the same copies.
template <class T>
using SharedList = std::shared_ptr<const std::vector<T>>;

struct MigrationProgress {
  uint64_t daemon_origin = 0;
  MigrationPhase phase = MigrationPhase::Snapshot;
  uint64_t elapsed_ms = 0;
  uint64_t source_node = 0;
  uint64_t target_node = 0;
  uint64_t age_in_phase_ms = 0;
  std::optional<uint64_t> snapshot_bytes;
  uint32_t retries = 0;
  std::optional<uint8_t> progress_pct;
  uint32_t buffered_events = 0;
  bool operator==(const MigrationProgress&) const = default;
};

// Where the loop learns of migrations under way.
class MigrationSource {
 public:
  virtual ~MigrationSource() = default;
  virtual std::vector<MigrationProgress> rows() = 0;
};

struct SnapshotRestart {
  RestartKind kind = RestartKind::Idle;
  uint64_t until_ms = 0;  // BackingOff and CrashLooping
  bool operator==(const SnapshotRestart&) const = default;
};

struct SnapshotDaemonRow {
  std::string name;
  DaemonLifecycle lifecycle = DaemonLifecycle::Stopped;
  std::optional<DaemonHealth> health;
  float saturation = 0.0f;
  SnapshotRestart restart_state;
  uint64_t placement = 0;
  uint64_t age_ms = 0;
  bool operator==(const SnapshotDaemonRow&) const = default;
};

struct SnapshotReplicaRow {
  std::set<uint64_t> holders;
  std::optional<uint32_t> desired_count;
  std::optional<uint64_t> leader;
  bool operator==(const SnapshotReplicaRow&) const = default;
};

struct SnapshotPeerRow {
  std::optional<uint64_t> rtt_ms;
  std::optional<PeerHealth> health;
  std::optional<MaintenanceKind> maintenance;
  PeerInventory inventory;  // every field absent when none is held
  bool operator==(const SnapshotPeerRow&) const = default;
};

struct SnapshotAvoidRow {
  std::optional<std::string> reason;
  uint64_t ttl_ms = 0;
  bool operator==(const SnapshotAvoidRow&) const = default;
};

struct MaintenanceView {
  MaintenanceKind kind = MaintenanceKind::Active;
  uint64_t since_ms = 0;                             // every kind but Active
  std::optional<uint64_t> deadline_remaining_ms;     // EnteringMaintenance
  std::string reason;                                // DrainFailed
  bool operator==(const MaintenanceView&) const = default;
};

struct EmittedEventRef {
  uint64_t id = 0;
  std::string kind;
  uint64_t age_ms = 0;
  bool operator==(const EmittedEventRef&) const = default;
};

struct RedoZuSnapshot {
  std::map<uint64_t, SnapshotDaemonRow> daemons;
  std::map<uint64_t, SnapshotReplicaRow> replicas;
  std::map<uint64_t, SnapshotPeerRow> peers;
  std::map<uint64_t, SnapshotAvoidRow> avoid_list;
  MaintenanceView local_maintenance;
  SharedList<EmittedEventRef> recently_emitted = std::make_shared<const std::vector<EmittedEventRef>>();
  SharedList<FailureRecord> recent_failures = std::make_shared<const std::vector<FailureRecord>>();
  std::optional<uint64_t> freeze_remaining_ms;
  SharedList<AdminAuditEntry> admin_audit = std::make_shared<const std::vector<AdminAuditEntry>>();
  SharedList<LogRingEntry> log_ring = std::make_shared<const std::vector<LogRingEntry>>();
  SharedList<MigrationProgress> in_flight_migrations = std::make_shared<const std::vector<MigrationProgress>>();
  uint64_t runtime_epoch_id = 0;

  // Field by field and row by row; lists by content.
  bool operator==(const RedoZuSnapshot& o) const;
};

// What a snapshot is built from. The lists are taken as they are.
struct SnapshotSources {
  const SupervisorState& state;
  const std::map<uint64_t, uint32_t>& desired_counts;
  const PeerInventoryTable& inventory;
  const std::deque<QueuedAction>& emitted;
  SharedList<FailureRecord> failures;
  SharedList<MigrationProgress> migrations;
  SharedList<AdminAuditEntry> admin_audit;
  SharedList<LogRingEntry> log_ring;
  uint64_t this_node = 0;
};

// Every "_ms" value is taken at `now` and is never negative. The epoch id is
// left 0 for the caller. `instants`, when given, is cleared and receives every
// instant an elapsed or remaining "_ms" value was taken from, in row order.
RedoZuSnapshot build_snapshot(Instant now, const SnapshotSources& sources,
                              std::vector<Instant>* instants = nullptr);

// Equal in everything but the elapsed and remaining "_ms" values taken from
// instants (ages, `until_ms`, `ttl_ms`, `since_ms`, the deadline and freeze
// remainders); their presence still counts. With the instants of both builds
// equal, this tells a content change from the mere passage of time.
bool same_apart_from_elapsed(const RedoZuSnapshot& a, const RedoZuSnapshot& b);

// What readers share: the latest snapshot and the change counter.
struct SnapshotCell {
  explicit SnapshotCell(RedoZuSnapshot initial) : latest(std::move(initial)) {}
  AtomicCell<RedoZuSnapshot> latest;
  WatchCell<uint64_t> changes;
};

}  // namespace zev
