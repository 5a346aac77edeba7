/*
 * Takes received attestation events through a chain of checks and applies those that pass. An
 * event is decoded, matched to a holder or watch, verified against the origin's pinned entity, and
 * then put to the guard and the epoch check. A refusal beat raises floors and goes to the holders
 * it evicts; an observation is stored, judged for continuity and delivered to holders that are
 * due. The state is split over several mutexes, which nest in the order outer_mu, table_mu,
 * delivery_mu. Many steps release them in between, so facts read earlier are checked again.
 */
#include "core/sensing/attestation_intake.h"

#include <mutex>
#include <optional>
#include <vector>

#include "core/sensing/attestation_signing.h"
#include "core/sensing/delivery_pass.h"
#include "core/sensing/leader_intake.h"
#include "core/sensing/registration_intake.h"
#include "platform/log.h"
#include "platform/log_rate.h"
#include "platform/log_targets.h"

namespace zev {

void drop_observation(SensingState& s, const SensingKey& key) {
  std::lock_guard delivery(s.delivery_mu);
  s.delivery.drop_refusals({key});
  s.delivery.remove_row(key);
}

void apply_observation(SensingState& s, const SensingKey& key, const SensingAttestation& a, ByteSpan payload,
                       bool continuous, Instant now) {
  std::vector<NodeId> forward;
  bool changed = false;
  bool leader = false;
  {
    // The three locks are held together so that the holders, their intervals and their delivery
    // records agree. Taking them in another order than the rest of the file could deadlock.
    std::lock_guard outer(s.outer_mu);
    std::lock_guard table(s.table_mu);
    const std::vector<HolderId> holders = s.table.holders_since(key, now);
    const std::optional<WideDuration> local_interval = s.table.live_local_cadence(key, now);
    std::lock_guard delivery(s.delivery_mu);
    bool local_recorded = false;
    for (const HolderId& h : holders) {
      HolderDeliveryRecord* rec = s.delivery.holder_delivery_record(key, h);
      if (rec == nullptr) continue;
      const std::optional<HolderEntry> entry = s.table.find_holder(key, h);
      if (!entry) continue;
      // Due on the first delivery, on a status change, or once the interval has passed. With a 10
      // s interval and a delivery at 100 s, an unchanged status at 105 s is suppressed, a changed
      // one is delivered at once, and at 110 s either goes out.
      const bool due = !rec->last_delivered || rec->status != a.status || now >= rec->next_due;
      if (!due) {
        rec->suppressed = true;
        continue;
      }
      rec->status = a.status;
      rec->last_delivered = std::make_pair(a.incarnation, a.seq);
      // Saturates, so a huge interval gives a far-off due time instead of wrapping into the past.
      rec->next_due = saturating_add(now, entry->interval.to_runtime());
      rec->suppressed = false;
      if (h.is_local()) {
        // Local holders share one continuity record per key, so an observation feeds it once
        // however many of them are due.
        if (!local_recorded && local_interval) {
          local_recorded = true;
          changed = s.delivery.local_continuity().record(key, a, continuous, *local_interval,
                                                         s.settings().continuity_multiplier, now);
        }
      } else if (h.kind == HolderKind::Peer) {
        forward.push_back(h.id);
      } else if (h.kind == HolderKind::Leader) {
        leader = true;
      }
    }
  }
  // The outcomes were collected under the locks and are acted on after their release, so
  // signalling and sending do not hold up the table.
  if (changed) s.signal_change();
  if (leader) deliver_to_consumers(s, key, a, continuous, now);
  if (forward.empty()) return;
  s.stats.forwarded_observations.fetch_add(forward.size(), std::memory_order_relaxed);
  // The outgoing stream follows the continuity state, not the stream of arrival: an event received
  // live is forwarded as replay while continuity is not Live.
  const StreamId stream = continuous ? kSensingLiveStream : kSensingReplayStream;
  for (NodeId peer : forward) {
    s.port().send(peer, stream, subprotocol::kSensingAttestation, payload);
  }
}

namespace {

enum class EpochVerdict : uint8_t { Same, Newer, Stale };

// Compares the attestation's (incarnation, generation) with the newest one kept for its origin.
// The order is lexicographic, so (3, 9) is older than (4, 0). The first epoch of an origin is
// stored and reported as Same, as there is no earlier one to reset from.
EpochVerdict check_epoch(SensingState& s, const SensingAttestation& a) {
  const std::pair<uint64_t, uint64_t> epoch{a.incarnation, a.generation};
  uint64_t previous_incarnation = 0;
  {
    std::lock_guard delivery(s.delivery_mu);
    auto& epochs = s.delivery.origin_epochs();
    auto it = epochs.find(a.origin);
    if (it == epochs.end()) {
      epochs.emplace(a.origin, epoch);
      return EpochVerdict::Same;
    }
    if (it->second == epoch) return EpochVerdict::Same;
    if (epoch < it->second) {
      s.stats.stale_epoch_drops.fetch_add(1, std::memory_order_relaxed);
      ZEV_LOG_TRACE(kLogZori, "sensing: globally stale epoch dropped", log_field("origin", log_hex(a.origin)),
                    log_field("incarnation", a.incarnation), log_field("generation", a.generation));
      return EpochVerdict::Stale;
    }
    previous_incarnation = it->second.first;
    it->second = epoch;
  }
  // A new epoch: the origin's cached floors and continuity start over.
  {
    // Taken only after delivery_mu was released above, because table_mu comes before it in the
    // lock order.
    std::lock_guard table(s.table_mu);
    s.table.clear_floors(a.origin);
  }
  // From (3, 9) to (4, 0) the reason is a new incarnation, from (4, 0) to (4, 1) a new generation.
  const uint8_t reason =
      a.incarnation > previous_incarnation ? SensingContinuity::kNewIncarnation : SensingContinuity::kNewGeneration;
  std::lock_guard delivery(s.delivery_mu);
  for (auto& [key, record] : s.delivery.local_continuity().records()) {
    if (key.node == a.origin) record.reset_reason = reason;
  }
  for (auto& [key, row] : s.delivery.rows()) {
    if (key.node == a.origin) row.continuity.reset_reason = reason;
  }
  return EpochVerdict::Newer;
}

void apply_refusal(SensingState& s, const SensingKey& key, const SensingAttestation& a, ByteSpan payload,
                   Instant now) {
  {
    std::lock_guard delivery(s.delivery_mu);
    // A full store only loses the stored copy; the floor is still applied and evicted holders are
    // still told.
    if (!s.delivery.store_refusal(key, a, now)) {
      ZEV_LOG_DEBUG(kLogZori, "sensing: refusal store at cap, new branch dropped", log_field("origin", log_hex(a.origin)));
    }
  }
  FloorEviction eviction;
  {
    // Held over both steps, so no other holder of outer_mu sees the new floor with continuity not
    // yet aligned to it.
    std::lock_guard outer(s.outer_mu);
    {
      std::lock_guard table(s.table_mu);
      eviction = s.table.apply_floor(key, a.floor, now);
    }
    align_continuity(s, key, now);
  }
  bool leader = false;
  for (const HolderId& h : eviction.evicted) {
    if (h.kind == HolderKind::Leader) leader = true;
  }
  if (leader) apply_refusal_to_leader(s, key, a.floor, payload, now);
  // Only evicted peers get the refusal, with the signed bytes as received, so they can verify the
  // origin's signature themselves.
  for (const HolderId& h : eviction.evicted) {
    if (h.kind != HolderKind::Peer) continue;
    s.port().send(h.id, kSensingLiveStream, subprotocol::kSensingAttestation, payload);
  }
  if (eviction.change.kind == CadenceChange::Kind::Idle) {
    bool unheld = false;
    {
      // The locks were released since the eviction and a new holder may have registered, so Idle
      // alone does not justify removing the row.
      std::lock_guard outer(s.outer_mu);
      std::lock_guard table(s.table_mu);
      if (s.table.holders_since(key, now).empty()) {
        unheld = true;
        std::lock_guard delivery(s.delivery_mu);
        s.delivery.remove_row(key);
      }
    }
    if (unheld) {
      // Sent after the locks are released; when this node is the origin itself there is no one
      // upstream to release.
      if (a.origin != s.settings().node_id) send_release(s, key);
      return;
    }
  }
  std::lock_guard table(s.table_mu);
  // Holders remain, and evicting the others may have changed the cadence, so the row's expected
  // interval is brought in line with it.
  const std::optional<WideDuration> cadence = s.table.live_cadence(key, now);
  if (!cadence) return;
  std::lock_guard delivery(s.delivery_mu);
  if (DeliveryRow* row = s.delivery.row(key)) row->continuity.set_interval(*cadence);
}

void apply_incoming_observation(SensingState& s, const SensingKey& key, const SensingAttestation& a,
                                ByteSpan payload, bool live, const std::optional<Watch>& watch, Instant now) {
  // The attestation's own emission interval serves when no holder sets a cadence, as when only a
  // watch asks for the key.
  WideDuration interval = a.floor;
  {
    std::lock_guard table(s.table_mu);
    if (auto cadence = s.table.live_cadence(key, now)) interval = *cadence;
  }
  ContinuityState state = ContinuityState::Pending;
  {
    std::lock_guard delivery(s.delivery_mu);
    if (!s.delivery.store_observation(key, a)) {
      ZEV_LOG_DEBUG(kLogZori, "sensing: observation store at cap, new branch dropped",
                    log_field("origin", log_hex(a.origin)));
      // Unlike a refusal, an observation that cannot be stored is not delivered or forwarded
      // either.
      return;
    }
    DeliveryRow* row = s.delivery.ensure_row(key, interval, now).first;
    // The row may have existed with an earlier interval, so it is set before observe judges the
    // gap.
    row->continuity.set_interval(interval);
    state = row->continuity.observe(now, a, live);
  }
  // The last holder may have left since the event was matched. Without a live watch or a holder,
  // what was just stored is removed again.
  if (!watch || !s.watches.is_live(key, now)) {
    bool unheld = false;
    {
      std::lock_guard table(s.table_mu);
      unheld = s.table.holders_since(key, now).empty();
    }
    if (unheld) {
      drop_observation(s, key);
      return;
    }
  }
  {
    std::lock_guard table(s.table_mu);
    if (SensingRow* row = s.table.interest_mut(key)) row->continuity = static_cast<uint8_t>(state);
  }
  const bool continuous = state == ContinuityState::Live;
  apply_observation(s, key, a, payload, continuous, now);
  // The watch is recorded with its own interval, apart from the holders' cadence used above.
  if (watch) {
    bool changed = false;
    {
      std::lock_guard delivery(s.delivery_mu);
      changed = s.delivery.local_continuity().record(key, a, continuous, watch->interval,
                                                     s.settings().continuity_multiplier, now);
    }
    if (changed) s.signal_change();
  }
}

// Runs one event through the checks, cheapest first. The guard and the epoch check keep what they
// are shown, so they must come after the signature check; otherwise an unverified event could
// block or reset an origin.
void attestation_event(SensingState& s, NodeId from, bool live, ByteSpan event, Instant now) {
  auto decoded = SensingAttestation::decode(event);
  if (!decoded.ok()) {
    s.stats.frames_dropped.fetch_add(1, std::memory_order_relaxed);
    ZEV_LOG_TRACE(kLogZori, "sensing: undecodable 0x0C03 payload dropped", log_field("from_node", log_hex(from)),
                  log_field("len", event.size()));
    return;
  }
  const SensingAttestation& a = *decoded;
  const SensingKey key = a.key();
  std::optional<Watch> watch = s.watches.live({key.capability, key.interest_digest}, now);
  bool held = false;
  {
    std::lock_guard table(s.table_mu);
    held = !s.table.holders_since(key, now).empty();
  }
  if (!held && !watch) {
    ZEV_LOG_TRACE(kLogZori, "sensing: unsolicited attestation dropped", log_field("origin", log_hex(a.origin)));
    return;
  }
  const std::optional<EntityId> pinned = s.port().pinned_entity(a.origin);
  if (!pinned) {
    ZEV_LOG_DEBUG(kLogZori, "sensing: no pinned EntityId for attestation origin, drop",
                  log_field("origin", log_hex(a.origin)));
    return;
  }
  // One digest serves the signature check and the guard.
  const Digest256 digest = attestation_signing_digest(a);
  // Signed bytes verified here a moment ago need no second verification.
  if (!s.verified.contains(*pinned, digest, a.signature)) {
    if (auto verified = verify_attestation(a, *pinned, digest); !verified.ok()) {
      s.stats.frames_dropped.fetch_add(1, std::memory_order_relaxed);
      ZEV_LOG_DEBUG(kLogZori, "sensing: attestation signature verification failed",
                    log_field("origin", log_hex(a.origin)), log_field("error", verified.error().message()));
      return;
    }
    // Inserted only after a successful verification, under entity, digest and signature together,
    // so a change in any of them is verified anew.
    s.verified.insert(*pinned, digest, a.signature);
  }
  // A watch counts only for attestations signed by its owner root. Without that match the event
  // continues for the holders alone, or ends here if there are none.
  if (watch && watch->owner_root != *pinned) {
    s.stats.watch_justification_refusals.fetch_add(1, std::memory_order_relaxed);
    ZEV_LOG_DEBUG(kLogZori, "sensing: signer does not derive the watch's owner root, watch justification refused",
                  log_field("origin", log_hex(a.origin)));
    watch.reset();
    if (!held) return;
  }
  // With a soft-state TTL of 30 s, floors of 0 s and 31 s are dropped and 30 s passes. On
  // observations the field is the emission interval and is not bounded here.
  if (a.kind.is_refusal_beat() && (a.floor.is_zero() || a.floor > s.settings().soft_state_ttl)) {
    s.stats.frames_dropped.fetch_add(1, std::memory_order_relaxed);
    ZEV_LOG_DEBUG(kLogZori, "sensing: refusal beat with out-of-bounds floor dropped",
                  log_field("origin", log_hex(a.origin)), log_field("floor_ms", sensing_millis(a.floor)));
    return;
  }
  const AttestationAdmission admission =
      s.guard.admit(a.origin, a.interest_digest, a.incarnation, a.seq, digest);
  if (admission == AttestationAdmission::Equivocation) {
    s.stats.frames_dropped.fetch_add(1, std::memory_order_relaxed);
    ZEV_LOG_COUNTED(LogLevel::Warn, kLogZori, "sensing: equivocating attestation \u2014 incarnation poisoned",
                 log_field("origin", log_hex(a.origin)), log_field("incarnation", a.incarnation),
                 log_field("seq", a.seq));
    return;
  }
  if (admission != AttestationAdmission::Admit) {
    s.stats.observer_gate_drops.fetch_add(1, std::memory_order_relaxed);
    ZEV_LOG_TRACE(kLogZori, "sensing: stale attestation dropped at observer gate", log_field("origin", log_hex(a.origin)),
                  log_field("admission", debug(admission)));
    return;
  }
  if (check_epoch(s, a) == EpochVerdict::Stale) return;
  if (a.kind.is_refusal_beat()) {
    apply_refusal(s, key, a, event, now);
  } else {
    apply_incoming_observation(s, key, a, event, live, watch, now);
  }
}

}  // namespace

void on_sensing_attestation_payload(SensingState& s, NodeId from, StreamId stream, std::span<const ByteSpan> events,
                                    Instant now) {
  if (!s.settings().enabled || from == 0) return;
  if (stream != kSensingLiveStream && stream != kSensingReplayStream) {
    s.stats.frames_dropped.fetch_add(1, std::memory_order_relaxed);
    ZEV_LOG_DEBUG(kLogZori, "sensing: unknown 0x0C03 envelope stream dropped", log_field("from_node", log_hex(from)),
                  log_field("stream_id", log_hex(stream)));
    return;
  }
  const bool live = stream == kSensingLiveStream;
  // Events are judged one by one at the same instant, so a dropped one does not stop those after
  // it.
  for (ByteSpan event : events) attestation_event(s, from, live, event, now);
}

}  // namespace zev
