// The supervisor's in-memory view of the cluster, the events folded into it,
// and the local node's maintenance state machine. Only the supervisor loop's
// task touches a SupervisorState.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/redozu/admin_event.h"
#include "core/redozu/signed_commit.h"
#include "platform/clock.h"
#include "platform/log_field.h"

namespace zev {

// The index is the maintenance "kind" other nodes report.
enum class MaintenanceKind : uint8_t {
  Active,
  EnteringMaintenance,
  Maintenance,
  ExitingMaintenance,
  DrainFailed,
  Recovery,
};

struct MaintenanceState {
  MaintenanceKind kind = MaintenanceKind::Active;
  Instant since{};                  // every kind but Active
  std::optional<Instant> deadline;  // EnteringMaintenance only
  std::string reason;               // DrainFailed only

  static MaintenanceState active() { return {}; }
  static MaintenanceState entering(Instant since, std::optional<Instant> deadline) {
    return {MaintenanceKind::EnteringMaintenance, since, deadline, {}};
  }
  static MaintenanceState in_maintenance(Instant since) { return {MaintenanceKind::Maintenance, since, {}, {}}; }
  static MaintenanceState exiting(Instant since) { return {MaintenanceKind::ExitingMaintenance, since, {}, {}}; }
  static MaintenanceState drain_failed(Instant since, std::string reason) {
    return {MaintenanceKind::DrainFailed, since, {}, std::move(reason)};
  }
  static MaintenanceState recovery(Instant since) { return {MaintenanceKind::Recovery, since, {}, {}}; }

  uint8_t index() const { return static_cast<uint8_t>(kind); }
  // "Active", or the variant with its fields: `DrainFailed { since: 12s, reason: "disk" }`.
  std::string debug() const;

  bool operator==(const MaintenanceState&) const = default;
};

std::string_view maintenance_kind_name(MaintenanceKind kind);
// The arcs an observed transition may take; the same kind is also accepted.
bool is_forward_arc(MaintenanceKind from, MaintenanceKind to);

enum class PeerHealth : uint8_t { Healthy, Unreachable, Degraded };

enum class DaemonHealthKind : uint8_t { Healthy, Degraded, Unhealthy };
struct DaemonHealth {
  DaemonHealthKind kind = DaemonHealthKind::Healthy;
  std::string reason;  // Degraded only
  bool operator==(const DaemonHealth&) const = default;
};

enum class DaemonLifecycle : uint8_t { Stopped, Starting, Running, Stopping };

enum class RestartKind : uint8_t { Idle, BackingOff, CrashLooping };
struct RestartState {
  RestartKind kind = RestartKind::Idle;
  Instant until{};  // BackingOff and CrashLooping
  bool operator==(const RestartState&) const = default;
};

struct DaemonRecord {
  RestartState restart_state;
  std::deque<Instant> crash_times;
  Duration base_backoff = std::chrono::milliseconds(500);
  Duration max_backoff = std::chrono::seconds(60);
  Duration crash_window = std::chrono::seconds(60);
  Duration crash_loop_hold = std::chrono::seconds(300);
  Duration stable_run = std::chrono::seconds(60);
  float backoff_multiplier = 2.0f;
  uint32_t crash_loop_threshold = 5;
  Duration current_backoff = std::chrono::milliseconds(500);
  std::optional<Instant> last_started;
  std::optional<DaemonHealth> health;  // absent: unknown
  std::optional<Instant> started_at;
  std::optional<Instant> stopped_at;
  std::optional<Instant> exited_at;
  float saturation = 0.0f;
  DaemonLifecycle lifecycle = DaemonLifecycle::Stopped;
};

// The restart-backoff step of a daemon exit at `at`.
void record_exit(DaemonRecord& record, Instant at);

struct AvoidEntry {
  std::optional<std::string> reason;
  Instant expires_at{};
  bool operator==(const AvoidEntry&) const = default;
};

struct NodeSet {
  std::vector<uint64_t> nodes;  // distinct
  uint64_t value = 0;
  bool operator==(const NodeSet&) const = default;
};

// The events of the supervisor's queue, in variant-number order. AdminEvent,
// SignedIceCommit and SignedAdminCommit are carried as themselves.
struct TickEvent {};
enum class HolderChange : uint8_t { Added = 0, Removed = 1, Lost = 2 };
struct ReplicaHolderObserved {
  HolderChange change = HolderChange::Added;
  uint64_t chain = 0;
  uint64_t node = 0;
};
struct DaemonStarted {
  Instant at{};
};
struct DaemonStopped {
  Instant at{};
};
struct DaemonExited {
  Instant at{};
};
struct DaemonSaturation {
  float value = 0.0f;
};
using DaemonObservation = std::variant<DaemonStarted, DaemonStopped, DaemonExited, DaemonHealth, DaemonSaturation>;
struct DaemonObserved {
  DaemonRef daemon;
  DaemonObservation observation;
};
struct PeerRttObserved {
  uint64_t node = 0;
  Duration rtt{};
};
struct PeerHealthObserved {
  uint64_t node = 0;
  PeerHealth health = PeerHealth::Healthy;
};
struct LogLine {
  std::optional<uint64_t> daemon_id;
  std::string message;
  LogLevel level = LogLevel::Info;
};
struct NodeSetObserved {
  uint64_t key = 0;
  uint64_t node = 0;
  uint64_t value = 0;
  bool present = false;
};
struct DesiredReplicaCount {
  uint64_t chain = 0;
  uint32_t count = 0;
};
enum class DaemonIntentKind : uint8_t { Run, Stop };
struct DaemonIntent {
  DaemonRef daemon;
  DaemonIntentKind intent = DaemonIntentKind::Run;
  std::optional<uint64_t> placement;
};
struct LocalReplicaIntent {
  uint64_t chain = 0;
  bool drop = false;
};
struct LeaderObserved {
  bool present = false;
  uint64_t node = 0;
  uint64_t chain = 0;
};
struct LeaderLost {
  uint64_t chain = 0;
  uint64_t node = 0;
};
struct LeaderElected {
  uint64_t chain = 0;
  uint64_t node = 0;
};
struct MaintenanceTransitionObserved {
  uint64_t node = 0;
  MaintenanceState observed;
};
struct ShutdownEvent {};

using RedoZuEvent =
    std::variant<TickEvent, ReplicaHolderObserved, DaemonObserved, PeerRttObserved, PeerHealthObserved, AdminEvent,
                 SignedIceCommit, SignedAdminCommit, LogLine, NodeSetObserved, DesiredReplicaCount, DaemonIntent,
                 LocalReplicaIntent, LeaderObserved, LeaderLost, LeaderElected, MaintenanceTransitionObserved,
                 ShutdownEvent>;

// "Tick", "ReplicaHolderObserved", ..., "Shutdown".
std::string_view event_name(const RedoZuEvent& event);

struct SupervisorState {
  std::vector<std::pair<uint64_t, uint64_t>> forced_evictions;  // (chain, victim)
  std::vector<std::pair<uint64_t, uint64_t>> forced_cutovers;   // (chain, target)
  MaintenanceState local_maintenance;
  std::optional<Instant> tick_time;
  std::optional<Instant> freeze_until;
  std::map<DaemonRef, DaemonRecord> daemons;
  std::map<uint64_t, std::set<uint64_t>> holders;
  std::map<uint64_t, uint64_t> leaders;
  std::map<uint64_t, Duration> peer_rtt;
  std::map<uint64_t, PeerHealth> peer_health;
  std::map<uint64_t, uint8_t> node_maintenance;  // maintenance kind index
  std::map<uint64_t, NodeSet> node_sets;
  std::map<uint64_t, AvoidEntry> avoid_list;

  // The last tick's time, or the clock when no tick has been folded.
  Instant now(const Clock& clock) const { return tick_time ? *tick_time : clock.now(); }
};

// Applies one event; the commit-application events (signed commits, log
// lines, intents, desired counts) and Shutdown leave the state unchanged.
void fold_event(SupervisorState& state, const RedoZuEvent& event, uint64_t this_node, const Clock& clock);
// The AdminEvent part of the fold, for commits accepted by commit application.
void fold_admin_event(SupervisorState& state, const AdminEvent& event, uint64_t this_node, const Clock& clock);

}  // namespace zev
