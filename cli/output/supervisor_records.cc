/*
 * Turns supervisor state into OutValue trees for the printers: admin events, warnings, previews,
 * receipts, and the cluster snapshot with its summary. The builders share no mutable state, and
 * larger records are composed from smaller ones, so snapshot_record reaches down through daemon,
 * peer and audit rows. Fields come out in the order of the set calls, which makes that order part
 * of the output. A variant without fields becomes a bare string and one with fields goes through
 * OutValue::variant, while absent optional values mostly stay in the record as null.
 */
#include "cli/output/supervisor_records.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <type_traits>

#include "platform/hex.h"
#include "platform/panic.h"

namespace zev {

// Drops the part below a millisecond, so 1 s and 1,999,999 ns give 1001.
uint64_t saturating_millis(const WideDuration& d) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t sub = d.nanos / 1'000'000u;
  // Tests before multiplying, because the product could wrap around. With no sub-second part the
  // largest exact input is 18446744073709551 s; one second more returns the maximum.
  if (d.secs > (kMax - sub) / 1000u) return kMax;
  return d.secs * 1000u + sub;
}

// Builds the flat form of an administrative command, with the event's kind as text beside its
// arguments and durations in milliseconds. admin_event_record below renders the same events as
// nested variants with exact durations.
OutValue vesk_command_record(const AdminEvent& event) {
  OutValue v = OutValue::object();
  v.set("kind", std::string(vesk_event_kind(event)));
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        // Events with extra arguments have to be matched before the general node branch, which
        // would accept them too and drop those arguments.
        if constexpr (std::is_same_v<E, DrainNode>) {
          v.set("node", e.node);
          v.set("drain_for_ms", saturating_millis(e.drain_for));
        } else if constexpr (std::is_same_v<E, EnterMaintenance>) {
          v.set("node", e.node);
          // An omitted drain time is written as null, so the key is present either way and a
          // missing time differs from a zero one.
          v.set("drain_for_ms", e.drain_for ? OutValue(saturating_millis(*e.drain_for)) : OutValue());
        } else if constexpr (std::is_same_v<E, DropReplicas>) {
          v.set("node", e.node);
          OutValue chains = OutValue::array();
          for (uint64_t c : e.chains) chains.push(c);
          // Added even when the list is empty, giving [] and not a missing key.
          v.set("chains", std::move(chains));
        } else if constexpr (requires { e.node; }) {
          v.set("node", e.node);
        } else {
          // Reached by event types that have no node member. Callers must pass only events that
          // act on a single node.
          bug("an emergency action has no administrative envelope");
        }
      },
      event);
  return v;
}

// Wraps the very record vesk_command_record builds, so a dry run shows the same fields as the
// command; nothing is submitted here.
OutValue admin_dry_run_record(const AdminEvent& event) {
  OutValue v = OutValue::object();
  v.set("dry_run", true);
  v.set("envelope", vesk_command_record(event));
  return v;
}

OutValue commit_receipt_record(const VeskReceipt& receipt) {
  OutValue v = OutValue::object();
  v.set("commit_id", receipt.commit_id);
  v.set("operator_id", receipt.operator_id);
  v.set("event_kind", receipt.event_kind);
  // The printed commit time is the receipt's submitted_at_ms; only the key differs.
  v.set("committed_at_ms", receipt.submitted_at_ms);
  return v;
}

namespace {

// How one warning kind is printed: its name and the keys for up to two values. A null a means a
// bare string, and b is looked at only when a is set.
struct WarningForm {
  const char* name;
  const char* a;  // null: no field
  const char* b;
};

// Indexed by the numeric value of the warning kind, so the rows must stay in the order of that
// enumeration. A surplus row fails to compile, but a missing one would leave a trailing entry with
// a null name.
constexpr std::array<WarningForm, kIceWarningKinds> kWarningForms = {{
    {"ClusterFreezeBlocksOperatorActions", nullptr, nullptr},
    {"ThawResumesPendingReconciles", nullptr, nullptr},
    {"ThawHasNoFreezeToCancel", nullptr, nullptr},
    {"GlobalAvoidFlushMayReEmit", nullptr, nullptr},
    {"AvoidFlushLocalToTargetNodeOnly", nullptr, nullptr},
    {"AvoidFlushRecoversPeer", "peer", nullptr},
    {"ForcedEvictionBypassesCooldown", "chain", "victim"},
    {"ForcedEvictionTargetsUnknownChain", "chain", nullptr},
    {"ForcedEvictionTargetsNonHolder", "chain", "victim"},
    {"ForcedRestartBypassesBackoff", "daemon_id", nullptr},
    {"ForcedRestartTargetsUnknownDaemon", "daemon_id", nullptr},
    {"ForcedRestartDaemonNotInBackoff", "daemon_id", nullptr},
    {"ForcedCutoverBypassesPlacementScorer", "chain", "target"},
    {"ForcedCutoverTargetsUnknownChain", "chain", nullptr},
    {"ForcedCutoverTargetAlreadyHolder", "chain", "target"},
    {"KillMigrationDispatcherIntegrationPending", "migration", nullptr},
}};

OutValue u64_list(const std::vector<uint64_t>& v) {
  OutValue out = OutValue::array();
  for (uint64_t x : v) out.push(x);
  return out;
}

}  // namespace

// Converts through the shortest decimal text that identifies the float. Widening 0.1f directly
// would print 0.10000000149011612; here the text "0.1" is read back as a double and prints as 0.1.
OutValue f32_value(float f) {
  // Infinities and NaN have no decimal digits to shorten, so they are widened directly.
  if (!std::isfinite(f)) return OutValue(static_cast<double>(f));
  char buf[32];
  // One byte is held back for the terminator that strtod needs and to_chars does not write. The
  // shortest form of a float fits easily in the remaining 31 bytes, so the result is not checked.
  const auto r = std::to_chars(buf, buf + sizeof buf - 1, f);
  *r.ptr = '\0';
  return OutValue(std::strtod(buf, nullptr));
}

// Keeps seconds and nanoseconds apart, so nothing is rounded or capped as it would be in
// saturating_millis.
OutValue duration_record(const WideDuration& d) {
  OutValue v = OutValue::object();
  v.set("secs", d.secs);
  v.set("nanos", d.nanos);
  return v;
}

OutValue daemon_ref_record(const DaemonRef& d) {
  OutValue v = OutValue::object();
  v.set("id", d.id);
  v.set("name", d.name);
  return v;
}

OutValue ice_warning_record(const IceWarning& w) {
  // No range check is made, so the kind must be below kIceWarningKinds.
  const WarningForm& form = kWarningForms[static_cast<size_t>(w.kind)];
  if (form.a == nullptr) return OutValue(form.name);
  OutValue fields = OutValue::object();
  fields.set(form.a, w.a);
  // A kind with two keys gives for example {"ForcedCutoverTargetAlreadyHolder": {"chain": …,
  // "target": …}}; with one key the second value of the warning is not printed.
  if (form.b != nullptr) fields.set(form.b, w.b);
  return OutValue::variant(form.name, std::move(fields));
}

OutValue blast_radius_record(const BlastRadius& r) {
  OutValue v = OutValue::object();
  v.set("affected_nodes", u64_list(r.affected_nodes));
  v.set("affected_replicas", u64_list(r.affected_replicas));
  OutValue daemons = OutValue::array();
  for (const DaemonRef& d : r.affected_daemons) daemons.push(daemon_ref_record(d));
  v.set("affected_daemons", std::move(daemons));
  // Null stands for no estimate, which differs from an estimated delay of zero seconds.
  v.set("estimated_drain_delay", r.estimated_drain_delay ? duration_record(*r.estimated_drain_delay) : OutValue());
  v.set("placement_stability_delta", f32_value(r.placement_stability_delta));
  OutValue warnings = OutValue::array();
  for (const IceWarning& w : r.warnings) warnings.push(ice_warning_record(w));
  v.set("warnings", std::move(warnings));
  return v;
}

OutValue ice_preview_record(uint64_t issued_at_ms, const BlastRadius& r) {
  OutValue v = OutValue::object();
  v.set("issued_at_ms", issued_at_ms);
  // The hash is computed from the blast radius itself and not from the printed record, so changing
  // the layout of the record does not change it. Its 32 bytes become 64 hex digits.
  const ByteArray<32> hash = r.blast_hash();
  v.set("blast_hash", hex_encode(ByteSpan(hash.data(), hash.size())));
  v.set("blast", blast_radius_record(r));
  return v;
}

// Takes the preview as a finished record and moves it in unchanged, so the report carries the
// issue time and hash built earlier and computes neither again.
OutValue ice_report_record(OutValue preview, const VeskReceipt& receipt) {
  OutValue v = OutValue::object();
  v.set("preview", std::move(preview));
  v.set("commit", commit_receipt_record(receipt));
  return v;
}

namespace {

OutValue tagged(const char* name, OutValue fields) { return OutValue::variant(name, std::move(fields)); }

OutValue node_only(uint64_t node) {
  OutValue f = OutValue::object();
  f.set("node", node);
  return f;
}

// Whatever is neither Local nor OnPeer is printed as "Global". A further scope type would compile
// and fall through to that name, so it needs its own test here.
OutValue flush_scope_record(const AvoidFlushScope& scope) {
  if (const auto* l = std::get_if<AvoidFlushLocal>(&scope)) return tagged("Local", node_only(l->node));
  if (const auto* p = std::get_if<AvoidFlushOnPeer>(&scope)) {
    OutValue f = OutValue::object();
    f.set("peer", p->peer);
    return tagged("OnPeer", std::move(f));
  }
  return OutValue("Global");
}

// Accepted and Unverified are bare strings; a rejection carries its kind and message as fields. A
// value outside the enumeration gives null.
OutValue admin_outcome_record(const AdminOutcome& o) {
  switch (o.kind) {
    case AdminOutcomeKind::Accepted: return OutValue("Accepted");
    case AdminOutcomeKind::Unverified: return OutValue("Unverified");
    case AdminOutcomeKind::Rejected: {
      OutValue f = OutValue::object();
      f.set("kind", o.rejection_kind);
      f.set("message", o.message);
      return tagged("Rejected", std::move(f));
    }
  }
  return OutValue();
}

const char* log_level_text(LogLevel l) {
  switch (l) {
    case LogLevel::Trace: return "Trace";
    case LogLevel::Debug: return "Debug";
    case LogLevel::Info: return "Info";
    case LogLevel::Warn: return "Warn";
    case LogLevel::Error: return "Error";
    // Off has no text of its own and shares the fallback "Error" below.
    case LogLevel::Off: break;
  }
  return "Error";
}

const char* maintenance_name(MaintenanceKind k) {
  switch (k) {
    case MaintenanceKind::Active: return "Active";
    case MaintenanceKind::EnteringMaintenance: return "EnteringMaintenance";
    case MaintenanceKind::Maintenance: return "Maintenance";
    case MaintenanceKind::ExitingMaintenance: return "ExitingMaintenance";
    case MaintenanceKind::DrainFailed: return "DrainFailed";
    case MaintenanceKind::Recovery: return "Recovery";
  }
  return "Active";
}

// Active is a bare string, so its since_ms is not shown. Other states carry since_ms, and two of
// them add one more field: the remaining deadline while entering maintenance, or the reason of a
// failed drain.
OutValue maintenance_view_record(const MaintenanceView& m) {
  if (m.kind == MaintenanceKind::Active) return OutValue("Active");
  OutValue f = OutValue::object();
  f.set("since_ms", m.since_ms);
  if (m.kind == MaintenanceKind::EnteringMaintenance) f.set("deadline_remaining_ms", OutValue(m.deadline_remaining_ms));
  if (m.kind == MaintenanceKind::DrainFailed) f.set("reason", m.reason);
  return tagged(maintenance_name(m.kind), std::move(f));
}

const char* lifecycle_name(DaemonLifecycle l) {
  switch (l) {
    case DaemonLifecycle::Stopped: return "Stopped";
    case DaemonLifecycle::Starting: return "Starting";
    case DaemonLifecycle::Running: return "Running";
    case DaemonLifecycle::Stopping: return "Stopping";
  }
  return "Stopped";
}

OutValue daemon_health_record(const DaemonHealth& h) {
  switch (h.kind) {
    case DaemonHealthKind::Healthy: return OutValue("Healthy");
    case DaemonHealthKind::Unhealthy: return OutValue("Unhealthy");
    case DaemonHealthKind::Degraded: {
      OutValue f = OutValue::object();
      f.set("reason", h.reason);
      return tagged("Degraded", std::move(f));
    }
  }
  return OutValue();
}

OutValue restart_record(const SnapshotRestart& r) {
  if (r.kind == RestartKind::Idle) return OutValue("Idle");
  OutValue f = OutValue::object();
  f.set("until_ms", r.until_ms);
  // With Idle handled above, anything other than BackingOff is named CrashLooping, so a new
  // restart kind would need its own case.
  return tagged(r.kind == RestartKind::BackingOff ? "BackingOff" : "CrashLooping", std::move(f));
}

const char* peer_health_name(PeerHealth h) {
  switch (h) {
    case PeerHealth::Healthy: return "Healthy";
    case PeerHealth::Degraded: return "Degraded";
    case PeerHealth::Unreachable: return "Unreachable";
  }
  return "Healthy";
}

// Use this for optional floats in place of OutValue(f), which would widen the float directly and
// bring back the long digits that f32_value avoids.
OutValue optional_f32(const std::optional<float>& f) { return f ? f32_value(*f) : OutValue(); }

}  // namespace

OutValue snapshot_daemon_row_record(const SnapshotDaemonRow& d) {
  OutValue v = OutValue::object();
  v.set("name", d.name);
  v.set("lifecycle", lifecycle_name(d.lifecycle));
  // A daemon without a health report gets null, which is distinct from "Unhealthy".
  v.set("health", d.health ? daemon_health_record(*d.health) : OutValue());
  v.set("saturation", f32_value(d.saturation));
  v.set("restart_state", restart_record(d.restart_state));
  v.set("placement", d.placement);
  v.set("age_ms", d.age_ms);
  return v;
}

namespace {

OutValue replica_row_record(const SnapshotReplicaRow& r) {
  OutValue v = OutValue::object();
  OutValue holders = OutValue::array();
  for (uint64_t h : r.holders) holders.push(h);
  v.set("holders", std::move(holders));
  v.set("desired_count", OutValue(r.desired_count));
  // Without a leader the key remains and holds null.
  v.set("leader", OutValue(r.leader));
  return v;
}

}  // namespace

OutValue snapshot_peer_row_record(const SnapshotPeerRow& p) {
  const PeerInventory& inv = p.inventory;
  OutValue v = OutValue::object();
  v.set("rtt_ms", OutValue(p.rtt_ms));
  v.set("health", p.health ? OutValue(peer_health_name(*p.health)) : OutValue());
  // For peers only the name of the state is printed; the start time, deadline and reason appear
  // solely in the local view built by maintenance_view_record.
  v.set("maintenance", p.maintenance ? OutValue(maintenance_name(*p.maintenance)) : OutValue());
  // The inventory values are optional one by one, so a peer can show null for some and numbers for
  // others.
  v.set("cpu_load_1m", optional_f32(inv.cpu_load_1m));
  v.set("mem_used_bytes", OutValue(inv.mem_used_bytes));
  v.set("mem_total_bytes", OutValue(inv.mem_total_bytes));
  v.set("disk_used_bytes", OutValue(inv.disk_used_bytes));
  v.set("disk_total_bytes", OutValue(inv.disk_total_bytes));
  v.set("saturation_trend", optional_f32(inv.saturation_trend));
  OutValue caps = OutValue::array();
  for (const std::string& c : inv.capability_set) caps.push(c);  // a std::set: byte order
  v.set("capability_set", std::move(caps));
  v.set("software_version", OutValue(inv.software_version));
  v.set("forked_from", OutValue(inv.forked_from));
  return v;
}

namespace {

OutValue avoid_row_record(const SnapshotAvoidRow& a) {
  OutValue v = OutValue::object();
  // A missing reason becomes empty text here, not null, so readers of this field always get a
  // string.
  v.set("reason", a.reason.value_or(""));
  v.set("ttl_ms", a.ttl_ms);
  return v;
}

OutValue emitted_record(const EmittedEventRef& e) {
  OutValue v = OutValue::object();
  v.set("id", e.id);
  v.set("kind", e.kind);
  v.set("age_ms", e.age_ms);
  return v;
}

// Turns a map into an object keyed by id. The map's keys are unique and ascending, which is what
// add_new and integer_map require, and skipping the duplicate search keeps large tables linear. Id
// 7 becomes the key "7" in JSON and a plain 7 in YAML.
template <class Row, class F>
OutValue keyed(const std::map<uint64_t, Row>& rows, F&& row_record) {
  OutValue v = OutValue::integer_map();
  for (const auto& [id, row] : rows) v.add_new(std::to_string(id), row_record(row));
  return v;
}

// Keeps the order of the vector; an empty one gives an empty array, not null.
template <class T, class F>
OutValue listed(const std::vector<T>& items, F&& item_record) {
  OutValue v = OutValue::array();
  for (const T& item : items) v.push(item_record(item));
  return v;
}

}  // namespace

// Covers every event type, including the cluster-wide and forced ones that vesk_command_record
// refuses. Each becomes a variant holding its arguments, and durations keep their seconds and
// nanoseconds.
OutValue admin_event_record(const AdminEvent& e) {
  return std::visit(
      [](const auto& ev) -> OutValue {
        using E = std::decay_t<decltype(ev)>;
        OutValue f = OutValue::object();
        if constexpr (std::is_same_v<E, EnterMaintenance>) {
          f.set("node", ev.node);
          f.set("drain_for", ev.drain_for ? duration_record(*ev.drain_for) : OutValue());
          return tagged("EnterMaintenance", std::move(f));
        } else if constexpr (std::is_same_v<E, ExitMaintenance>) {
          return tagged("ExitMaintenance", node_only(ev.node));
        } else if constexpr (std::is_same_v<E, DrainNode>) {
          f.set("node", ev.node);
          f.set("drain_for", duration_record(ev.drain_for));
          // The printed names of the drain, cordon and uncordon events lack the Node suffix of
          // their types, so the name cannot be derived from the type.
          return tagged("Drain", std::move(f));
        } else if constexpr (std::is_same_v<E, CordonNode>) {
          return tagged("Cordon", node_only(ev.node));
        } else if constexpr (std::is_same_v<E, UncordonNode>) {
          return tagged("Uncordon", node_only(ev.node));
        } else if constexpr (std::is_same_v<E, RestartAllDaemons>) {
          return tagged("RestartAllDaemons", node_only(ev.node));
        } else if constexpr (std::is_same_v<E, ClearAvoidList>) {
          return tagged("ClearAvoidList", node_only(ev.node));
        } else if constexpr (std::is_same_v<E, DropReplicas>) {
          f.set("node", ev.node);
          f.set("chains", u64_list(ev.chains));
          return tagged("DropReplicas", std::move(f));
        } else if constexpr (std::is_same_v<E, InvalidatePlacement>) {
          return tagged("InvalidatePlacement", node_only(ev.node));
        } else if constexpr (std::is_same_v<E, FreezeCluster>) {
          f.set("ttl", duration_record(ev.ttl));
          return tagged("FreezeCluster", std::move(f));
        } else if constexpr (std::is_same_v<E, ThawCluster>) {
          // This event has no arguments and is therefore a bare string; the empty object f made
          // above goes unused.
          return OutValue("ThawCluster");
        } else if constexpr (std::is_same_v<E, FlushAvoidLists>) {
          f.set("scope", flush_scope_record(ev.scope));
          return tagged("FlushAvoidLists", std::move(f));
        } else if constexpr (std::is_same_v<E, ForceEvictReplica>) {
          f.set("chain", ev.chain);
          f.set("victim", ev.victim);
          return tagged("ForceEvictReplica", std::move(f));
        } else if constexpr (std::is_same_v<E, ForceRestartDaemon>) {
          f.set("daemon", daemon_ref_record(ev.daemon));
          return tagged("ForceRestartDaemon", std::move(f));
        } else if constexpr (std::is_same_v<E, ForceCutover>) {
          f.set("chain", ev.chain);
          f.set("target", ev.target);
          return tagged("ForceCutover", std::move(f));
        } else {
          // Stops the build when an event type is added without a branch of its own, which would
          // otherwise be printed as KillMigration.
          static_assert(std::is_same_v<E, KillMigration>);
          f.set("migration", ev.migration);
          return tagged("KillMigration", std::move(f));
        }
      },
      e);
}

OutValue admin_audit_entry_record(const AdminAuditEntry& e) {
  OutValue v = OutValue::object();
  v.set("seq", e.seq);
  v.set("committed_at_ms", e.committed_at_ms);
  v.set("event", admin_event_record(e.event));
  // An array, since one entry can name several operators.
  v.set("operator_ids", u64_list(e.operator_ids));
  v.set("outcome", admin_outcome_record(e.outcome));
  v.set("chain_pending", e.chain_pending);
  return v;
}

OutValue log_ring_entry_record(const LogRingEntry& e) {
  OutValue v = OutValue::object();
  v.set("seq", e.seq);
  v.set("ts_ms", e.ts_ms);
  v.set("level", log_level_text(e.level));
  // The daemon and node ids are null on a line that is not tied to one, so both keys are present
  // in each entry.
  v.set("daemon_id", OutValue(e.daemon_id));
  v.set("node_id", OutValue(e.node_id));
  v.set("message", e.message);
  v.set("chain_pending", e.chain_pending);
  return v;
}

OutValue failure_record_record(const FailureRecord& f) {
  OutValue v = OutValue::object();
  v.set("seq", f.seq);
  v.set("source", f.source);
  v.set("reason", f.reason);
  v.set("recorded_at_ms", f.recorded_at_ms);
  return v;
}

OutValue migration_progress_record(const MigrationProgress& m) {
  OutValue v = OutValue::object();
  v.set("daemon_origin", m.daemon_origin);
  v.set("phase", std::string(phase_name(m.phase)));
  v.set("elapsed_ms", m.elapsed_ms);
  v.set("source_node", m.source_node);
  v.set("target_node", m.target_node);
  v.set("age_in_phase_ms", m.age_in_phase_ms);
  v.set("snapshot_bytes", OutValue(m.snapshot_bytes));
  v.set("retries", m.retries);
  // The cast stores the percentage as an unsigned number whatever the width of the field; null
  // means the progress is not known, as opposed to 0.
  v.set("progress_pct", m.progress_pct ? OutValue(static_cast<uint64_t>(*m.progress_pct)) : OutValue());
  v.set("buffered_events", m.buffered_events);
  return v;
}

// Assembles the full snapshot: the four tables become objects keyed by id, the event and history
// lists become arrays, and single values follow the same null rule as the rows.
OutValue snapshot_record(const RedoZuSnapshot& s) {
  OutValue v = OutValue::object();
  v.set("daemons", keyed(s.daemons, snapshot_daemon_row_record));
  v.set("replicas", keyed(s.replicas, replica_row_record));
  v.set("peers", keyed(s.peers, snapshot_peer_row_record));
  v.set("avoid_list", keyed(s.avoid_list, avoid_row_record));
  v.set("local_maintenance", maintenance_view_record(s.local_maintenance));
  // Dereferenced without a check, like the four other lists below, so the snapshot must hold all
  // five even when they are empty.
  v.set("recently_emitted", listed(*s.recently_emitted, emitted_record));
  v.set("recent_failures", listed(*s.recent_failures, failure_record_record));
  v.set("freeze_remaining_ms", OutValue(s.freeze_remaining_ms));
  v.set("admin_audit", listed(*s.admin_audit, admin_audit_entry_record));
  v.set("log_ring", listed(*s.log_ring, log_ring_entry_record));
  v.set("in_flight_migrations", listed(*s.in_flight_migrations, migration_progress_record));
  v.set("runtime_epoch_id", s.runtime_epoch_id);
  return v;
}

// Reduces a snapshot to counts in one pass over the peers and one over the daemons; the remaining
// figures are container sizes or direct copies.
StatusSummary StatusSummary::of(const RedoZuSnapshot& s) {
  StatusSummary out;
  for (const auto& [id, peer] : s.peers) {
    // A peer falls into exactly one of the four counters, so they add up to the number of peers.
    // One without a health value counts as unknown, not as unreachable.
    if (!peer.health) {
      ++out.peers_unknown;
    } else if (*peer.health == PeerHealth::Healthy) {
      ++out.peers_healthy;
    } else if (*peer.health == PeerHealth::Degraded) {
      ++out.peers_degraded;
    } else {
      ++out.peers_unreachable;
    }
  }
  for (const auto& [id, d] : s.daemons) {
    switch (d.lifecycle) {
      case DaemonLifecycle::Running: ++out.daemons_running; break;
      case DaemonLifecycle::Starting: ++out.daemons_starting; break;
      case DaemonLifecycle::Stopping: ++out.daemons_stopping; break;
      case DaemonLifecycle::Stopped: ++out.daemons_stopped; break;
    }
    // Counted in addition to the lifecycle: a stopped daemon that is backing off raises both
    // counters, so the six daemon figures can add up to more than the number of daemons.
    if (d.restart_state.kind == RestartKind::BackingOff) ++out.daemons_backing_off;
    if (d.restart_state.kind == RestartKind::CrashLooping) ++out.daemons_crash_looping;
  }
  // Counts chains, not copies: a chain with three holders adds one.
  out.replica_chains = s.replicas.size();
  out.avoid_list_entries = s.avoid_list.size();
  // These counts read through the same list pointers as snapshot_record and need them to be set as
  // well.
  out.recently_emitted_count = s.recently_emitted->size();
  out.recent_failure_count = s.recent_failures->size();
  out.admin_audit_ring_depth = s.admin_audit->size();
  out.freeze_remaining_ms = s.freeze_remaining_ms;
  // The view always holds a state; Active counts as present too.
  out.local_maintenance_active = true;
  return out;
}

// Groups the peer and daemon counters into two nested objects and leaves the rest at the top
// level. Zero counts are printed too, so the set of keys is the same for any cluster.
OutValue StatusSummary::record() const {
  OutValue peers = OutValue::object();
  peers.set("healthy", peers_healthy);
  peers.set("degraded", peers_degraded);
  peers.set("unreachable", peers_unreachable);
  peers.set("unknown", peers_unknown);
  OutValue daemons = OutValue::object();
  daemons.set("running", daemons_running);
  daemons.set("starting", daemons_starting);
  daemons.set("stopping", daemons_stopping);
  daemons.set("stopped", daemons_stopped);
  daemons.set("backing_off", daemons_backing_off);
  daemons.set("crash_looping", daemons_crash_looping);
  OutValue v = OutValue::object();
  v.set("peers", std::move(peers));
  v.set("daemons", std::move(daemons));
  v.set("replica_chains", replica_chains);
  v.set("avoid_list_entries", avoid_list_entries);
  v.set("recently_emitted_count", recently_emitted_count);
  v.set("recent_failure_count", recent_failure_count);
  v.set("admin_audit_ring_depth", admin_audit_ring_depth);
  // Null when the snapshot carries no remaining freeze time.
  v.set("freeze_remaining_ms", OutValue(freeze_remaining_ms));
  v.set("local_maintenance_active", local_maintenance_active);
  return v;
}

}  // namespace zev
