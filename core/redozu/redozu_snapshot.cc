/*
 * Builds the published snapshot from the supervisor's state and compares two of them, either
 * exactly or ignoring elapsed time. Building turns stored instants into millisecond ages and
 * remainders relative to one `now`, and logs those instants in a fixed order. A caller can then
 * hold two builds side by side: equal logs and equal remaining content mean that only the clock
 * moved. The comparison and the build must therefore agree on which fields are derived from time.
 */
#include "core/redozu/redozu_snapshot.h"

#include <cstring>

namespace zev {
namespace {

// Argument order picks the meaning: (since, now) gives an age and (now, until) a remainder. An
// instant on the wrong side gives 0, so an expiry 5 ms ago reads as 0 left.
uint64_t ms_between(Instant from, Instant to) {
  if (to <= from) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

template <class T>
bool same_list(const SharedList<T>& a, const SharedList<T>& b) {
  // Lists shared between snapshots are settled by pointer without walking the elements; this also
  // makes two nulls equal, while a null and an empty list differ.
  if (a == b) return true;
  if (!a || !b) return false;
  return *a == *b;
}

// Where each elapsed or remaining value was taken from, when asked.
struct InstantLog {
  std::vector<Instant>* out;
  void add(Instant at) const {
    if (out) out->push_back(at);
  }
};

SnapshotDaemonRow daemon_row(const DaemonRef& ref, const DaemonRecord& r, Instant now, uint64_t this_node,
                             const InstantLog& log) {
  SnapshotDaemonRow row;
  row.name = ref.name;
  row.lifecycle = r.lifecycle;
  row.health = r.health;
  row.saturation = r.saturation;
  row.restart_state.kind = r.restart_state.kind;
  // An idle daemon's `until` is neither shown nor logged, so a leftover value there cannot look
  // like a change.
  if (r.restart_state.kind != RestartKind::Idle) {
    row.restart_state.until_ms = ms_between(now, r.restart_state.until);
    log.add(r.restart_state.until);
  }
  row.placement = this_node;
  std::optional<Instant> since = r.started_at;
  if (r.lifecycle == DaemonLifecycle::Stopped) {
    since = r.stopped_at;
    // A stopped daemon's age runs from the later of stop and exit: stopped at 100 ms and exited at
    // 130 ms gives an age of 70 ms at 200 ms. With just one of the two known, that one is used.
    if (r.exited_at && (!since || *r.exited_at > *since)) since = r.exited_at;
  }
  row.age_ms = since ? ms_between(*since, now) : 0;
  // A daemon with no known start still logs a default instant, so gaining a real one alters the
  // log even while `age_ms` stays 0.
  log.add(since.value_or(Instant{}));
  return row;
}

MaintenanceView maintenance_view(const MaintenanceState& m, Instant now, const InstantLog& log) {
  MaintenanceView v;
  v.kind = m.kind;
  // An active node returns with defaults, so a reason or time left in the state is not published.
  if (m.kind == MaintenanceKind::Active) return v;
  v.since_ms = ms_between(m.since, now);
  log.add(m.since);
  if (m.kind == MaintenanceKind::EnteringMaintenance && m.deadline) {
    v.deadline_remaining_ms = ms_between(now, *m.deadline);
    log.add(*m.deadline);
  }
  v.reason = m.reason;
  return v;
}

bool same_daemon_apart_from_elapsed(const SnapshotDaemonRow& a, const SnapshotDaemonRow& b) {
  return a.name == b.name && a.lifecycle == b.lifecycle && a.health == b.health &&
         // bitwise, as the defaulted comparison of rows would not be for NaN
         std::memcmp(&a.saturation, &b.saturation, sizeof a.saturation) == 0 &&
         a.restart_state.kind == b.restart_state.kind && a.placement == b.placement;
}

template <class Map, class Same>
bool same_rows(const Map& a, const Map& b, Same same) {
  if (a.size() != b.size()) return false;
  // Both maps iterate in key order and the sizes already match, so walking them in step pairs
  // equal keys and `j` cannot run past its end.
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first || !same(i->second, j->second)) return false;
  }
  return true;
}

}  // namespace

// The elapsed and remaining values take part here, so two builds of unchanged state at different
// times usually compare unequal. A NaN saturation makes a row differ even from its own copy.
bool RedoZuSnapshot::operator==(const RedoZuSnapshot& o) const {
  return daemons == o.daemons && replicas == o.replicas && peers == o.peers && avoid_list == o.avoid_list &&
         local_maintenance == o.local_maintenance && same_list(recently_emitted, o.recently_emitted) &&
         same_list(recent_failures, o.recent_failures) && freeze_remaining_ms == o.freeze_remaining_ms &&
         same_list(admin_audit, o.admin_audit) && same_list(log_ring, o.log_ring) &&
         same_list(in_flight_migrations, o.in_flight_migrations) && runtime_epoch_id == o.runtime_epoch_id;
}

bool same_apart_from_elapsed(const RedoZuSnapshot& a, const RedoZuSnapshot& b) {
  auto same_avoid = [](const SnapshotAvoidRow& x, const SnapshotAvoidRow& y) { return x.reason == y.reason; };
  const MaintenanceView& m = a.local_maintenance;
  const MaintenanceView& n = b.local_maintenance;
  auto same_emitted = [](const SharedList<EmittedEventRef>& x, const SharedList<EmittedEventRef>& y) {
    if (x == y) return true;
    if (!x || !y || x->size() != y->size()) return false;
    // Compared position by position, leaving out `age_ms`; the same actions in another order count
    // as a change.
    for (size_t i = 0; i < x->size(); ++i) {
      if ((*x)[i].id != (*y)[i].id || (*x)[i].kind != (*y)[i].kind) return false;
    }
    return true;
  };
  // A move's rows tell their times from the handler's clock: only the rest
  // of a row is content.
  auto same_migrations = [](const SharedList<MigrationProgress>& x, const SharedList<MigrationProgress>& y) {
    if (x == y) return true;
    if (!x || !y || x->size() != y->size()) return false;
    for (size_t i = 0; i < x->size(); ++i) {
      // Works on a copy with the two time fields overwritten from the other side, so the defaulted
      // comparison covers the rest, including any field added later.
      MigrationProgress p = (*x)[i];
      p.elapsed_ms = (*y)[i].elapsed_ms;
      p.age_in_phase_ms = (*y)[i].age_in_phase_ms;
      if (p != (*y)[i]) return false;
    }
    return true;
  };
  return same_rows(a.daemons, b.daemons, same_daemon_apart_from_elapsed) && a.replicas == b.replicas &&
         a.peers == b.peers && same_rows(a.avoid_list, b.avoid_list, same_avoid) && m.kind == n.kind &&
         m.reason == n.reason && m.deadline_remaining_ms.has_value() == n.deadline_remaining_ms.has_value() &&
         same_emitted(a.recently_emitted, b.recently_emitted) && same_list(a.recent_failures, b.recent_failures) &&
         a.freeze_remaining_ms.has_value() == b.freeze_remaining_ms.has_value() &&
         same_list(a.admin_audit, b.admin_audit) && same_list(a.log_ring, b.log_ring) &&
         same_migrations(a.in_flight_migrations, b.in_flight_migrations) && a.runtime_epoch_id == b.runtime_epoch_id;
}

RedoZuSnapshot build_snapshot(Instant now, const SnapshotSources& src, std::vector<Instant>* instants) {
  const SupervisorState& s = src.state;
  if (instants) instants->clear();
  const InstantLog log{instants};
  RedoZuSnapshot snap;
  for (const auto& [ref, record] : s.daemons) {
    // Rows are keyed by id alone, so if two refs shared an id the later one would replace the
    // earlier row. The end hint makes insertion cheap when ids arrive in ascending order.
    snap.daemons.insert_or_assign(snap.daemons.end(), ref.id, daemon_row(ref, record, now, src.this_node, log));
  }

  for (const auto& [chain, holders] : s.holders) {
    SnapshotReplicaRow& row = snap.replicas.try_emplace(snap.replicas.end(), chain)->second;
    row.holders = holders;
    if (auto d = src.desired_counts.find(chain); d != src.desired_counts.end()) row.desired_count = d->second;
    if (auto l = s.leaders.find(chain); l != s.leaders.end()) row.leader = l->second;
  }
  // Adds chains that are wanted but have no holder entry: a desired count of 3 with no holders
  // still shows as a row, with an empty holder set and no leader.
  for (const auto& [chain, desired] : src.desired_counts) {
    if (!snap.replicas.contains(chain)) snap.replicas[chain].desired_count = desired;
  }

  for (const auto& [node, rtt] : s.peer_rtt) {
    // A negative round trip is raised to zero before the conversion to unsigned, where it would
    // otherwise become enormous.
    snap.peers[node].rtt_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        std::max(rtt, Duration::zero()))
                                                        .count());
  }
  // Indexing creates the peer's row on first mention, so the four sources merge into one row per
  // node; whatever a source does not know stays absent.
  for (const auto& [node, health] : s.peer_health) snap.peers[node].health = health;
  for (const auto& [node, kind] : s.node_maintenance) {
    snap.peers[node].maintenance = static_cast<MaintenanceKind>(kind);
  }
  for (const auto& [node, inventory] : src.inventory) snap.peers[node].inventory = inventory;

  for (const auto& [node, entry] : s.avoid_list) {
    snap.avoid_list.insert_or_assign(snap.avoid_list.end(), node,
                                     SnapshotAvoidRow{entry.reason, ms_between(now, entry.expires_at)});
    log.add(entry.expires_at);
  }
  snap.local_maintenance = maintenance_view(s.local_maintenance, now, log);

  auto emitted = std::make_shared<std::vector<EmittedEventRef>>();
  emitted->reserve(src.emitted.size());
  for (const QueuedAction& q : src.emitted) {
    emitted->push_back(EmittedEventRef{q.action_id, std::string(action_kind_name(q.action)),
                                       ms_between(q.emitted_at, now)});
    log.add(q.emitted_at);
  }
  // From here the list is reachable only as const, so copies of the snapshot can share it without
  // copying the elements.
  snap.recently_emitted = std::move(emitted);
  // A null source keeps the member's default empty list, so readers of a built snapshot need no
  // null check on its lists.
  if (src.failures) snap.recent_failures = src.failures;
  if (src.migrations) snap.in_flight_migrations = src.migrations;
  if (src.admin_audit) snap.admin_audit = src.admin_audit;
  if (src.log_ring) snap.log_ring = src.log_ring;
  if (s.freeze_until) {
    // A freeze already past its end but still in the state is reported as a present 0, not as
    // absent.
    snap.freeze_remaining_ms = ms_between(now, *s.freeze_until);
    log.add(*s.freeze_until);
  }
  return snap;
}

}  // namespace zev
