/*
 * Merges a handler's orchestrator, source, target and reassembly tables into one row per daemon
 * origin. The tables are walked in that order, and an origin that already has a row keeps it, so
 * the orchestrator's view wins. Event counts and snapshot sizes held locally are gathered on the
 * side during the source and target passes and folded into the rows at the end.
 * HandlerMigrationSource repeats the whole walk on each query and keeps no rows between calls.
 */
#include "core/compute/migration_progress.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>

#include "core/compute/migration_handler.h"
#include "core/redozu/redozu_runtime.h"

namespace zev {

namespace {

// A record may be stamped after `now` was read, so a later start gives 0 instead of a negative
// span cast to a huge unsigned number.
uint64_t ms_since(Instant from, Instant now) {
  if (now <= from) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - from).count());
}

uint32_t count32(size_t n) {
  return static_cast<uint32_t>(std::min<size_t>(n, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

std::vector<MigrationProgress> migration_rows(const MigrationHandler& h) {
  const Instant now = h.clock_.now();
  const NodeId local = h.settings_.local;
  std::map<uint64_t, MigrationProgress> rows;
  std::map<uint64_t, uint32_t> local_events;
  std::map<uint64_t, uint64_t> local_bytes;

  h.orchestrators_.for_each([&](const uint64_t& o, const std::shared_ptr<OrchestratorRecord>& r) {
    // Held for one record at a time: the fields of a row agree with each other, but two rows may
    // show slightly different moments.
    std::lock_guard hold(r->lock);
    MigrationProgress row;
    row.daemon_origin = o;
    row.phase = r->phase;
    row.elapsed_ms = ms_since(r->started, now);
    row.source_node = r->source_node;
    row.target_node = r->target_node;
    row.age_in_phase_ms = ms_since(r->phase_entered, now);
    if (r->total_chunks != 0) {
      // Rounds down, so 100 appears only when the last chunk has passed: 3 of 7 gives 42, 699 of
      // 700 gives 99.
      row.progress_pct = static_cast<uint8_t>(uint64_t{r->chunks_passed} * 100 / r->total_chunks);
      if (r->chunks_passed == r->total_chunks) row.snapshot_bytes = r->chunk_bytes;
    }
    rows.emplace(o, row);
  });
  h.sources_.for_each([&](const uint64_t& o, const std::shared_ptr<SourceRecord>& r) {
    std::lock_guard hold(r->lock);
    // Counted before the check for an existing row, so a move orchestrated here still gets the
    // events its local source holds.
    local_events[o] += count32(r->buffered.size());
    if (r->snapshot_bytes != 0) local_bytes[o] = r->snapshot_bytes;
    if (rows.contains(o)) return;
    MigrationProgress row;
    row.daemon_origin = o;
    row.phase = r->phase;
    row.elapsed_ms = ms_since(r->started, now);
    row.source_node = local;
    row.target_node = r->target;
    // The source's phase moves only at the cutover, which ends its record.
    row.age_in_phase_ms = row.elapsed_ms;
    if (r->total_chunks != 0) {
      row.progress_pct = static_cast<uint8_t>(uint64_t{r->chunks_sent} * 100 / r->total_chunks);
    }
    rows.emplace(o, row);
  });
  h.targets_.for_each([&](const uint64_t& o, const std::shared_ptr<TargetRecord>& r) {
    std::lock_guard hold(r->lock);
    local_events[o] += count32(r->buffer.size());
    // A size the source pass stored is kept; the target's only fills a gap.
    if (r->snapshot_bytes != 0 && !local_bytes.contains(o)) local_bytes[o] = r->snapshot_bytes;
    if (rows.contains(o)) return;
    MigrationProgress row;
    row.daemon_origin = o;
    row.phase = r->phase;
    // What this node saw of the move begins with the snapshot's first chunk.
    row.elapsed_ms = ms_since(r->first_chunk.value_or(r->restored_at), now);
    row.source_node = r->source;
    row.target_node = local;
    row.age_in_phase_ms = ms_since(r->phase_entered, now);
    row.progress_pct = 100;  // the whole snapshot is here
    rows.emplace(o, row);
  });
  // A target that does not orchestrate learns of the move with its first
  // chunk; its size is known only once the last one is in.
  for (const SnapshotReassembler::Arrival& a : h.reassembly_.arrivals()) {
    if (rows.contains(a.daemon_origin)) continue;
    MigrationProgress row;
    row.daemon_origin = a.daemon_origin;
    row.phase = MigrationPhase::Transfer;
    row.elapsed_ms = ms_since(a.started, now);
    row.source_node = a.from;
    row.target_node = local;
    row.age_in_phase_ms = row.elapsed_ms;
    // Chunks are counted but no size is set, so the row's snapshot size stays unset.
    if (a.total_chunks != 0) row.progress_pct = static_cast<uint8_t>(uint64_t{a.chunks} * 100 / a.total_chunks);
    rows.emplace(a.daemon_origin, row);
  }

  std::vector<MigrationProgress> out;
  out.reserve(rows.size());
  for (auto& [o, row] : rows) {
    if (auto e = local_events.find(o); e != local_events.end()) row.buffered_events = e->second;
    // Fills in a size the orchestrator's pass left unset, as when 3 of 7 chunks have passed but
    // the local source already knows the whole size.
    if (auto b = local_bytes.find(o); b != local_bytes.end() && !row.snapshot_bytes) row.snapshot_bytes = b->second;
    out.push_back(row);
  }
  return out;
}

std::vector<MigrationProgress> HandlerMigrationSource::rows() {
  // The locked pointer keeps the handler alive until the walk is done.
  std::shared_ptr<const MigrationHandler> handler = handler_.lock();
  if (!handler) return {};
  return migration_rows(*handler);
}

void install_migration_rows(RuntimeParts& parts, const std::shared_ptr<MigrationHandler>& handler) {
  parts.migrations = std::make_shared<HandlerMigrationSource>(handler);
}

}  // namespace zev
