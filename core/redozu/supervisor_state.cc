/*
 * Folds queued events into the supervisor's state, one at a time and in order. fold_event picks
 * the branch by the event's variant type and hands daemon observations, admin events and
 * maintenance transitions to their own helpers. Ticks drive time: they store the current instant,
 * which later admin events use as their "now", and they clear avoid entries, restart waits and
 * freezes that have run out. Daemon exits feed a backoff that grows with each crash and turns into
 * a longer hold when crashes come too close together.
 */
#include "core/redozu/supervisor_state.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "platform/duration.h"
#include "platform/log.h"

namespace zev {
namespace {

constexpr const char* kLogRedozu = "redozu";

std::string instant_text(Instant t) { return format_duration(t.time_since_epoch()); }

// Operator durations are wide; past the runtime's range the instant saturates
// instead of aborting, so a "freeze for ever" stays frozen.
Instant after(Instant now, WideDuration d) { return saturating_add(now, d.to_runtime()); }

// Forgives past crashes once `stable_run` has passed since the last recorded start. With a start
// at 100 s and the default 60 s, an event at 160 s resets the backoff and the crash history, and
// one at 159 s does not.
void stable_run_rule(DaemonRecord& r, Instant at) {
  if (r.last_started && at - *r.last_started >= r.stable_run) {
    r.current_backoff = r.base_backoff;
    r.crash_times.clear();
  }
}

void fold_daemon(SupervisorState& state, const DaemonObserved& ev) {
  // Creates a record with the default backoff settings the first time a daemon is observed.
  DaemonRecord& r = state.daemons[ev.daemon];
  std::visit(
      [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, DaemonStarted>) {
          r.started_at = o.at;
          r.lifecycle = DaemonLifecycle::Running;
          // Must run before last_started is overwritten, or the elapsed time would be zero.
          stable_run_rule(r, o.at);
          r.last_started = o.at;
          r.restart_state = {};
        } else if constexpr (std::is_same_v<T, DaemonStopped>) {
          r.stopped_at = o.at;
          r.lifecycle = DaemonLifecycle::Stopped;
          stable_run_rule(r, o.at);
          r.restart_state = {};
        } else if constexpr (std::is_same_v<T, DaemonExited>) {
          r.exited_at = o.at;
          r.lifecycle = DaemonLifecycle::Stopped;
          // Unlike a stop, which leaves the daemon Idle, an exit counts as a crash and sets a wait
          // before the next restart.
          record_exit(r, o.at);
        } else if constexpr (std::is_same_v<T, DaemonHealth>) {
          r.health = o;
        } else {
          r.saturation = o.value;
        }
      },
      ev.observation);
}

void fold_transition(SupervisorState& state, const MaintenanceTransitionObserved& ev, uint64_t this_node) {
  // The table holds what each node reported, this one included, and is written whatever the arc
  // check below decides.
  state.node_maintenance[ev.node] = ev.observed.index();
  if (ev.node != this_node) return;
  const MaintenanceKind current = state.local_maintenance.kind;
  // A repeated kind is accepted too, which refreshes its time, deadline and reason.
  if (current == ev.observed.kind || is_forward_arc(current, ev.observed.kind)) {
    state.local_maintenance = ev.observed;
    return;
  }
  ZEV_LOG_WARN(kLogRedozu, "MaintenanceTransitionObserved rejected — not a forward arc",
               log_field("current", state.local_maintenance.debug()), log_field("rejected", ev.observed.debug()));
}

}  // namespace

std::string_view maintenance_kind_name(MaintenanceKind kind) {
  // Indexed by the enum's value without a bounds check, so the order and number of names must
  // follow MaintenanceKind.
  static constexpr std::array<std::string_view, 6> kNames = {
      "Active", "EnteringMaintenance", "Maintenance", "ExitingMaintenance", "DrainFailed", "Recovery"};
  return kNames[static_cast<size_t>(kind)];
}

std::string MaintenanceState::debug() const {
  std::string out(maintenance_kind_name(kind));
  if (kind == MaintenanceKind::Active) return out;
  out += " { since: " + instant_text(since);
  if (kind == MaintenanceKind::EnteringMaintenance) {
    out += ", deadline: ";
    out += deadline ? "Some(" + instant_text(*deadline) + ")" : std::string("None");
  }
  if (kind == MaintenanceKind::DrainFailed) out += ", reason: \"" + reason + "\"";
  return out + " }";
}

// The main cycle is Active, EnteringMaintenance, Maintenance, ExitingMaintenance, Recovery and
// back to Active. DrainFailed branches off from EnteringMaintenance or Maintenance and rejoins at
// ExitingMaintenance. Equal kinds give false here; fold_transition accepts them itself.
bool is_forward_arc(MaintenanceKind from, MaintenanceKind to) {
  using K = MaintenanceKind;
  switch (from) {
    case K::Active: return to == K::EnteringMaintenance;
    case K::EnteringMaintenance: return to == K::Maintenance || to == K::DrainFailed;
    case K::Maintenance: return to == K::ExitingMaintenance || to == K::DrainFailed;
    case K::DrainFailed: return to == K::ExitingMaintenance;
    case K::ExitingMaintenance: return to == K::Recovery;
    case K::Recovery: return to == K::Active;
  }
  // Reached only for a value outside the enumerators.
  return false;
}

// Waits for the current backoff, then grows it for the next exit. With the defaults, exits in
// quick succession wait 0.5 s, 1 s, 2 s and 4 s; the fifth within 60 s reaches the threshold and
// is held for 300 s instead.
void record_exit(DaemonRecord& r, Instant at) {
  // The test keeps the subtraction from reaching before the clock's epoch. Pruning from the front
  // relies on crash times being appended in time order; a crash exactly at the window's start
  // still counts.
  const Instant window_start = at.time_since_epoch() >= r.crash_window ? at - r.crash_window : at;
  while (!r.crash_times.empty() && r.crash_times.front() < window_start) r.crash_times.pop_front();
  r.crash_times.push_back(at);
  if (r.crash_times.size() >= r.crash_loop_threshold) {
    r.restart_state = {RestartKind::CrashLooping, saturating_add(at, r.crash_loop_hold)};
    // The next exit that is not part of a crash loop starts again from the base wait.
    r.current_backoff = r.base_backoff;
    return;
  }
  r.restart_state = {RestartKind::BackingOff, saturating_add(at, r.current_backoff)};
  using Secs = std::chrono::duration<double>;
  // Growth starts from at least the base backoff. The cap is applied while the value is still a
  // double, before it is converted back to a Duration: 32 s doubles to 64 s and is cut to the
  // default maximum of 60 s.
  const double grown = static_cast<double>(r.backoff_multiplier) *
                       std::chrono::duration_cast<Secs>(std::max(r.base_backoff, r.current_backoff)).count();
  const double cap = std::chrono::duration_cast<Secs>(r.max_backoff).count();
  r.current_backoff = std::chrono::duration_cast<Duration>(Secs(std::min(cap, grown)));
}

std::string_view event_name(const RedoZuEvent& event) {
  static constexpr std::array<std::string_view, 18> kNames = {
      "Tick",           "ReplicaHolderObserved", "DaemonObserved",     "PeerRttObserved",
      "PeerHealthObserved", "AdminEvent",       "SignedIceCommit",    "SignedAdminCommit",
      "LogLine",        "NodeSetObserved",       "DesiredReplicaCount", "DaemonIntent",
      "LocalReplicaIntent", "LeaderObserved",   "LeaderLost",         "LeaderElected",
      "MaintenanceTransitionObserved", "Shutdown"};
  // Checks only the count; the names must also be kept in the variant's order by hand.
  static_assert(kNames.size() == std::variant_size_v<RedoZuEvent>);
  return kNames[event.index()];
}

// Event types without a branch here change nothing.
void fold_admin_event(SupervisorState& state, const AdminEvent& event, uint64_t this_node, const Clock& clock) {
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, EnterMaintenance>) {
          state.node_maintenance[e.node] = static_cast<uint8_t>(MaintenanceKind::EnteringMaintenance);
          if (e.node == this_node) {
            // Uses the last tick's time, so admin events folded between two ticks share the same
            // instant.
            const Instant now = state.now(clock);
            std::optional<Instant> deadline;
            // Without `drain_for` the deadline stays empty, which means no time limit was given.
            if (e.drain_for) deadline = after(now, *e.drain_for);
            state.local_maintenance = MaintenanceState::entering(now, deadline);
          }
        } else if constexpr (std::is_same_v<T, ExitMaintenance>) {
          state.node_maintenance[e.node] = static_cast<uint8_t>(MaintenanceKind::ExitingMaintenance);
          const MaintenanceKind k = state.local_maintenance.kind;
          // The local state starts exiting only from Maintenance or DrainFailed, the two kinds
          // with a forward arc to ExitingMaintenance.
          if (e.node == this_node && (k == MaintenanceKind::Maintenance || k == MaintenanceKind::DrainFailed)) {
            state.local_maintenance = MaintenanceState::exiting(state.now(clock));
          }
        } else if constexpr (std::is_same_v<T, ClearAvoidList>) {
          // The event names the node whose list is cleared; another node's
          // request leaves ours alone.
          if (e.node == this_node) state.avoid_list.clear();
        } else if constexpr (std::is_same_v<T, FreezeCluster>) {
          // Replaces any freeze in force, so a later request can shorten it as well as extend it.
          state.freeze_until = after(state.now(clock), e.ttl);
        } else if constexpr (std::is_same_v<T, ThawCluster>) {
          state.freeze_until.reset();
        } else if constexpr (std::is_same_v<T, FlushAvoidLists>) {
          if (std::holds_alternative<AvoidFlushGlobal>(e.scope)) {
            state.avoid_list.clear();
          } else if (const auto* local = std::get_if<AvoidFlushLocal>(&e.scope)) {
            if (local->node == this_node) state.avoid_list.clear();
          } else {
            // The remaining scope removes a single entry, the one keyed by the peer; the avoid
            // list is keyed by node id.
            state.avoid_list.erase(std::get<AvoidFlushOnPeer>(e.scope).peer);
          }
        } else if constexpr (std::is_same_v<T, ForceEvictReplica>) {
          state.forced_evictions.emplace_back(e.chain, e.victim);
        } else if constexpr (std::is_same_v<T, ForceRestartDaemon>) {
          // Looks the daemon up instead of indexing the map, so a request for an unknown one does
          // not create a record.
          auto it = state.daemons.find(e.daemon);
          if (it == state.daemons.end()) return;
          // Clears the wait, the grown backoff and the crash history together; with the history
          // left in place, the next exit could go straight back to a crash loop.
          it->second.restart_state = {};
          it->second.current_backoff = it->second.base_backoff;
          it->second.crash_times.clear();
        } else if constexpr (std::is_same_v<T, ForceCutover>) {
          state.forced_cutovers.emplace_back(e.chain, e.target);
        }
      },
      event);
}

void fold_event(SupervisorState& state, const RedoZuEvent& event, uint64_t this_node, const Clock& clock) {
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, TickEvent>) {
          // Reads the clock directly because state.now() would return the previous tick's time.
          const Instant now = clock.now();
          state.tick_time = now;
          std::erase_if(state.avoid_list, [&](const auto& kv) { return kv.second.expires_at <= now; });
          for (auto& [ref, r] : state.daemons) {
            // Ending a wait leaves crash_times and current_backoff alone, so another crash soon
            // after still counts towards the loop threshold. A wait until 400 s ends at the first
            // tick at or after 400 s.
            if (r.restart_state.kind != RestartKind::Idle && r.restart_state.until <= now) r.restart_state = {};
          }
          if (state.freeze_until && *state.freeze_until <= now) state.freeze_until.reset();
        } else if constexpr (std::is_same_v<T, ReplicaHolderObserved>) {
          // Removed and Lost are handled alike. They only touch a chain already known, and an
          // emptied holder set stays in the map.
          if (e.change == HolderChange::Added) {
            state.holders[e.chain].insert(e.node);
          } else if (auto it = state.holders.find(e.chain); it != state.holders.end()) {
            it->second.erase(e.node);
          }
        } else if constexpr (std::is_same_v<T, DaemonObserved>) {
          fold_daemon(state, e);
        } else if constexpr (std::is_same_v<T, PeerRttObserved>) {
          state.peer_rtt[e.node] = e.rtt;
        } else if constexpr (std::is_same_v<T, PeerHealthObserved>) {
          state.peer_health[e.node] = e.health;
        } else if constexpr (std::is_same_v<T, AdminEvent>) {
          fold_admin_event(state, e, this_node, clock);
        } else if constexpr (std::is_same_v<T, NodeSetObserved>) {
          if (e.present) {
            NodeSet& set = state.node_sets[e.key];
            // The search keeps the nodes distinct and in order of first arrival. The set's value
            // is overwritten even when the node was already there.
            if (std::find(set.nodes.begin(), set.nodes.end(), e.node) == set.nodes.end()) set.nodes.push_back(e.node);
            set.value = e.value;
          } else if (auto it = state.node_sets.find(e.key); it != state.node_sets.end()) {
            std::erase(it->second.nodes, e.node);
          }
        } else if constexpr (std::is_same_v<T, LeaderObserved>) {
          if (e.present) {
            state.leaders[e.chain] = e.node;
          } else {
            // Clears the chain's leader whichever node the event names.
            state.leaders.erase(e.chain);
          }
        } else if constexpr (std::is_same_v<T, LeaderLost>) {
          state.leaders.erase(e.chain);
          // A lost leader also stops being a holder, just as an elected one becomes a holder
          // below; LeaderObserved changes only the leader.
          if (auto it = state.holders.find(e.chain); it != state.holders.end()) it->second.erase(e.node);
        } else if constexpr (std::is_same_v<T, LeaderElected>) {
          state.holders[e.chain].insert(e.node);
          state.leaders[e.chain] = e.node;
        } else if constexpr (std::is_same_v<T, MaintenanceTransitionObserved>) {
          fold_transition(state, e, this_node);
        }
      },
      event);
}

}  // namespace zev
