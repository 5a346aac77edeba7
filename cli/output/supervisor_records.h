// The records the supervisor commands print: the administrative envelope
// they would submit, and the receipt of a commit.
#pragma once

#include <cstdint>

#include "cli/output/out_value.h"
#include "core/redozu/admin_event.h"
#include "core/redozu/audit_chain.h"
#include "core/redozu/blast_radius.h"
#include "core/redozu/redozu_snapshot.h"
#include "core/redozu/vesk_client.h"
#include "platform/duration.h"

namespace zev {

// Whole milliseconds, saturating at the largest u64.
uint64_t saturating_millis(const WideDuration& d);

// The envelope of an ordinary administrative event: `kind` first, then
// `node`, then `drain_for_ms` (null when absent) or `chains`. Only the
// ordinary events (not the ICE ones) have one.
OutValue vesk_command_record(const AdminEvent& event);

// {dry_run: true, envelope}.
OutValue admin_dry_run_record(const AdminEvent& event);

// commit_id, operator_id, event_kind, committed_at_ms.
OutValue commit_receipt_record(const VeskReceipt& receipt);

// A 32-bit float as the shortest decimal that reads back to it (not the
// longer decimal of its 64-bit widening); non-finite values stay so.
OutValue f32_value(float f);

// {secs, nanos}.
OutValue duration_record(const WideDuration& d);
// {id, name}.
OutValue daemon_ref_record(const DaemonRef& d);
// A warning without fields is its name; one with fields is a one-member
// object of its name holding the fields.
OutValue ice_warning_record(const IceWarning& w);
OutValue blast_radius_record(const BlastRadius& r);
// issued_at_ms, blast_hash (64 lowercase hex digits), blast.
OutValue ice_preview_record(uint64_t issued_at_ms, const BlastRadius& r);
// {preview, commit}.
OutValue ice_report_record(OutValue preview, const VeskReceipt& receipt);

// Externally tagged: a variant without fields is its name, one with fields
// a one-member object of its name holding them.
OutValue admin_event_record(const AdminEvent& e);
// seq, committed_at_ms, event, operator_ids, outcome, chain_pending.
OutValue admin_audit_entry_record(const AdminAuditEntry& e);
// seq, ts_ms, level ("Trace" ... "Error"), daemon_id, node_id, message,
// chain_pending.
OutValue log_ring_entry_record(const LogRingEntry& e);
// seq, source, reason, recorded_at_ms.
OutValue failure_record_record(const FailureRecord& f);
OutValue migration_progress_record(const MigrationProgress& m);
// The rows of the snapshot report, as the listings print them too.
OutValue snapshot_daemon_row_record(const SnapshotDaemonRow& d);
OutValue snapshot_peer_row_record(const SnapshotPeerRow& p);
// The twelve keys of the snapshot report; map members in ascending key
// order, keyed by decimal text.
OutValue snapshot_record(const RedoZuSnapshot& s);

// Counts derived from one snapshot.
struct StatusSummary {
  uint64_t peers_healthy = 0;
  uint64_t peers_degraded = 0;
  uint64_t peers_unreachable = 0;
  uint64_t peers_unknown = 0;
  uint64_t daemons_running = 0;
  uint64_t daemons_starting = 0;
  uint64_t daemons_stopping = 0;
  uint64_t daemons_stopped = 0;
  uint64_t daemons_backing_off = 0;
  uint64_t daemons_crash_looping = 0;
  uint64_t replica_chains = 0;
  uint64_t avoid_list_entries = 0;
  uint64_t recently_emitted_count = 0;
  uint64_t recent_failure_count = 0;
  uint64_t admin_audit_ring_depth = 0;
  std::optional<uint64_t> freeze_remaining_ms;
  bool local_maintenance_active = false;

  static StatusSummary of(const RedoZuSnapshot& s);
  OutValue record() const;
  bool operator==(const StatusSummary&) const = default;
};

}  // namespace zev
