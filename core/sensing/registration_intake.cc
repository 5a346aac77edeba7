#include "core/sensing/registration_intake.h"

#include <mutex>
#include <vector>

#include "core/sensing/attestation_signing.h"
#include "core/sensing/sensing_frame.h"
#include "platform/log.h"
#include "platform/log_targets.h"

namespace zev {

std::string ScopeError::message() const {
  switch (kind) {
    case Kind::WireClaimedRootUnbacked: return "wire-claimed root not backed by session identity";
    case Kind::CrossRoot: return "cross-root subscriber refused (v1 boundary)";
    case Kind::AudienceRootMismatch: return "interest audience does not match the session-proven root";
  }
  return "scope refused";
}

Result<ByteArray<32>, ScopeError> check_scope(const ByteArray<32>& claimed_audience, const ByteArray<32>& root,
                                              const ByteArray<32>& owner_root,
                                              const ByteArray<32>& interest_audience) {
  if (claimed_audience != root) return err(ScopeError{ScopeError::Kind::WireClaimedRootUnbacked});
  if (root != owner_root) return err(ScopeError{ScopeError::Kind::CrossRoot});
  if (interest_audience != root) return err(ScopeError{ScopeError::Kind::AudienceRootMismatch});
  return root;
}

StreamNote note_streams(SensingState& s) {
  std::lock_guard lock(s.streams_mu);
  if (!s.streams) return {};
  return {true, s.streams->tick()};
}

void send_release(SensingState& s, const SensingKey& key) {
  auto bytes = SensingFrame::release_of(key.interest_digest, key.node).encode();
  if (!bytes.ok()) return;
  s.port().send(key.node, kSensingRegistrationStream, subprotocol::kSensingRegistration, std::move(*bytes));
}

void align_continuity(SensingState& s, const SensingKey& key, Instant now) {
  bool removed = false;
  {
    std::lock_guard table(s.table_mu);
    const auto cadence = s.table.live_local_cadence(key, now);
    std::lock_guard delivery(s.delivery_mu);
    removed = s.delivery.local_continuity().align(key, cadence);
  }
  if (removed) s.signal_change();
}

void drop_unheld_delivery(SensingState& s, const SensingKey& key, Instant now) {
  std::lock_guard outer(s.outer_mu);
  {
    std::lock_guard table(s.table_mu);
    if (!s.table.holders_since(key, now).empty()) return;
  }
  std::lock_guard delivery(s.delivery_mu);
  s.delivery.drop_refusals({key});
  s.delivery.remove_row(key);
}

void settle_released_row(SensingState& s, const KeyChange& change, StreamNote note, Instant now) {
  switch (change.change.kind) {
    case CadenceChange::Kind::Unchanged:
      return;
    case CadenceChange::Kind::Changed: {
      std::lock_guard delivery(s.delivery_mu);
      if (DeliveryRow* row = s.delivery.row(change.key)) row->continuity.set_interval(change.change.cadence);
      return;
    }
    case CadenceChange::Kind::Idle:
      break;
  }
  drop_unheld_delivery(s, change.key, now);
  if (change.key.node != s.settings().node_id) {
    send_release(s, change.key);
    return;
  }
  bool retired = false;
  {
    std::lock_guard streams(s.streams_mu);
    // A table made after the note has no stream of this row to forget.
    if (note.existed && s.streams) {
      s.streams->retire(change.key.interest_digest, note.tick);
      retired = true;
    }
  }
  if (retired) s.delivery_wake.notify_waiters();
}

namespace {

// Signs and encodes a refusal beat; nothing when either fails.
std::optional<Bytes> signed_beat(SensingState& s, const SensingAttestation& beat) {
  auto signed_a = sign_attestation(s.keypair(), beat);
  if (!signed_a.ok()) return std::nullopt;
  auto bytes = signed_a->encode();
  if (!bytes.ok()) return std::nullopt;
  return std::move(*bytes);
}

void send_beat_to(SensingState& s, const Bytes& beat, const std::vector<NodeId>& to) {
  for (NodeId peer : to) s.port().send(peer, kSensingLiveStream, subprotocol::kSensingAttestation, beat);
}

// The registrant's delivery record: a stored observation is replayed to a
// registrant that has none yet; without one it starts with nothing
// delivered, so the first observation is due. Returns the replay.
std::optional<Bytes> record_registrant(SensingState& s, const SensingKey& key, HolderId holder,
                                       WideDuration interval, Instant now) {
  std::lock_guard delivery(s.delivery_mu);
  auto [record, created] = s.delivery.ensure_holder_record(key, holder, now);
  if (!created) return std::nullopt;
  const SensingAttestation* stored = s.delivery.observation(key);
  if (stored == nullptr) return std::nullopt;
  record->status = stored->status;
  record->last_delivered = std::make_pair(stored->incarnation, stored->seq);
  record->next_due = saturating_add(now, interval.to_runtime());
  record->suppressed = false;
  auto bytes = stored->encode();
  if (!bytes.ok()) return std::nullopt;
  return std::move(*bytes);
}

void relay_step(SensingState& s, const RegistrationIntake& r, const SensingKey& key, NodeId from,
                WideDuration effective_ttl, Instant now) {
  if (auto replay = record_registrant(s, key, HolderId::peer(from), r.interval, now)) {
    s.port().send(from, kSensingReplayStream, subprotocol::kSensingAttestation, std::move(*replay));
  }
  std::optional<WideDuration> cadence;
  {
    std::lock_guard table(s.table_mu);
    cadence = s.table.live_cadence(key, now);
    if (!cadence) return;
    std::lock_guard delivery(s.delivery_mu);
    if (DeliveryRow* row = s.delivery.row(key)) row->continuity.set_interval(*cadence);
  }
  if (!s.debounce.allow(r.provider, r.interest_digest, ForwardingDebounce::spacing_for(effective_ttl), now)) return;
  auto bytes = SensingFrame::provider_registration(r.interest, r.provider, *cadence, effective_ttl).encode();
  if (!bytes.ok()) return;
  s.port().send(r.provider, kSensingRegistrationStream, subprotocol::kSensingRegistration, std::move(*bytes));
}

}  // namespace

void admit_origin_stream(SensingState& s, const SensingKey& key, const SensingInterest& interest, HolderId holder,
                         Instant now) {
  std::optional<WideDuration> cadence;
  {
    std::lock_guard table(s.table_mu);
    cadence = s.table.live_cadence(key, now);
  }
  if (!cadence) return;
  StreamAdmission admission;
  uint64_t stamp = 0;
  {
    std::lock_guard streams(s.streams_mu);
    if (!s.streams) return;
    stamp = s.streams->tick();
    admission = s.streams->admit(interest, *cadence, now);
  }
  // The stream lock is innermost: it is released before the rollbacks take
  // the outer and table locks.
  switch (admission.kind) {
    case StreamAdmission::Kind::Admitted:
      s.delivery_wake.notify_waiters();
      return;
    case StreamAdmission::Kind::AtCapacity: {
      {
        std::lock_guard outer(s.outer_mu);
        {
          std::lock_guard table(s.table_mu);
          s.table.scan_interests(key.interest_digest, key.node, holder, now);
        }
        align_continuity(s, key, now);
      }
      s.stats.capacity_rollbacks.fetch_add(1, std::memory_order_relaxed);
      ZEV_LOG_DEBUG(kLogZori, "sensing: origin at live-stream capacity, registration rolled back",
                    log_field("digest", key.interest_digest.debug()));
      return;
    }
    case StreamAdmission::Kind::BelowFloor:
      break;
  }
  s.stats.floor_refusals.fetch_add(1, std::memory_order_relaxed);
  FloorEviction eviction;
  {
    std::lock_guard outer(s.outer_mu);
    {
      std::lock_guard table(s.table_mu);
      eviction = s.table.apply_floor(key, admission.floor, now);
    }
    align_continuity(s, key, now);
  }
  std::optional<SensingAttestation> beat;
  {
    std::lock_guard streams(s.streams_mu);
    if (!s.streams) return;
    beat = s.streams->refusal_beat(interest, admission.floor, s.generation.load(std::memory_order_acquire));
    if (eviction.change.kind == CadenceChange::Kind::Changed) {
      s.streams->admit(interest, eviction.change.cadence, now);
    } else if (eviction.change.kind == CadenceChange::Kind::Idle) {
      s.streams->retire(key.interest_digest, stamp);
    }
  }
  s.delivery_wake.notify_waiters();
  auto bytes = signed_beat(s, *beat);
  if (!bytes) return;
  std::vector<NodeId> peers;
  for (const HolderId& h : eviction.evicted) {
    if (h.kind == HolderKind::Peer) peers.push_back(h.id);
  }
  send_beat_to(s, *bytes, peers);
}

void provider_intake(SensingState& s, const RegistrationIntake& r, NodeId from, Instant now) {
  const WideDuration ceiling = s.settings().soft_state_ttl;
  if (r.interval.is_zero() || r.interval > ceiling || r.ttl.is_zero()) {
    ZEV_LOG_TRACE(kLogZori, "sensing: out-of-bounds interval/ttl dropped", log_field("from_node", log_hex(from)),
                  log_field("interval_ms", sensing_millis(r.interval)), log_field("ttl_ms", sensing_millis(r.ttl)));
    return;
  }
  const WideDuration effective_ttl = std::min(r.ttl, ceiling);
  const SensingKey key{r.interest.capability, r.interest_digest, r.provider};
  const HolderId holder = HolderId::peer(from);
  auto upserted = [&] {
    std::lock_guard table(s.table_mu);
    return s.table.upsert_holder(key, holder, r.interval, effective_ttl, r.audience_seed, now);
  }();
  const bool own = r.provider == s.settings().node_id;
  if (!upserted.ok()) {
    const HolderRefusal& refusal = upserted.error();
    if (refusal.kind == HolderRefusal::Kind::AtHolderCap) {
      s.stats.holder_cap_refusals.fetch_add(1, std::memory_order_relaxed);
      ZEV_LOG_DEBUG(kLogZori, "sensing: registration refused over per-peer cap", log_field("from_node", log_hex(from)));
      return;
    }
    ZEV_LOG_DEBUG(kLogZori, "sensing: registration refused by cached provider floor",
                  log_field("from_node", log_hex(from)), log_field("floor_ms", sensing_millis(refusal.floor)));
    if (!own) return;
    s.stats.floor_refusals.fetch_add(1, std::memory_order_relaxed);
    std::optional<SensingAttestation> beat;
    {
      std::lock_guard streams(s.streams_mu);
      if (!s.streams) return;
      beat = s.streams->refusal_beat(r.interest, refusal.floor, s.generation.load(std::memory_order_acquire));
    }
    if (auto bytes = signed_beat(s, *beat)) send_beat_to(s, *bytes, {from});
    return;
  }
  if (own) {
    admit_origin_stream(s, key, r.interest, holder, now);
  } else {
    relay_step(s, r, key, from, effective_ttl, now);
  }
}

namespace {

void registration_event(SensingState& s, NodeId from, ByteSpan event, Instant now) {
  if (s.port().auth_throttled(from)) {
    s.stats.frames_dropped.fetch_add(1, std::memory_order_relaxed);
    ZEV_LOG_TRACE(kLogZori, "sensing: peer is auth-throttled; frame dropped before decode",
                  log_field("from_node", log_hex(from)));
    return;
  }
  auto decoded = SensingFrame::decode(event);
  if (!decoded.ok()) {
    s.stats.frames_dropped.fetch_add(1, std::memory_order_relaxed);
    ZEV_LOG_TRACE(kLogZori, "sensing: undecodable 0x0C02 payload dropped", log_field("from_node", log_hex(from)),
                  log_field("len", event.size()));
    return;
  }
  const SensingFrame& frame = *decoded;
  const std::optional<EntityId> pinned = s.port().pinned_entity(from);
  if (!pinned) {
    ZEV_LOG_DEBUG(kLogZori, "sensing: no pinned EntityId for sender, drop frame", log_field("from_node", log_hex(from)));
    return;
  }
  const bool plain = frame.form == SensingFrame::Form::CapabilityRegistration ||
                     frame.form == SensingFrame::Form::ProviderRegistration;
  ByteArray<32> root = pinned->bytes;
  const std::optional<ByteArray<32>> org = s.port().adopted_org();
  if (plain && frame.registration.audience == s.settings().owner_root && root != s.settings().owner_root &&
      s.settings().owner_root_switch) {
    // Any pinned peer could claim the owner root: only a member of this
    // node's own org is believed.
    s.stats.owner_root_claims.fetch_add(1, std::memory_order_relaxed);
    if (org && s.port().peer_in_org(from, *org)) {
      root = s.settings().owner_root;
    } else {
      s.stats.owner_root_claims_refused.fetch_add(1, std::memory_order_relaxed);
    }
  }
  if (plain && org && org_audience(*org).bytes == frame.registration.audience) {
    s.stats.org_audience_refusals.fetch_add(1, std::memory_order_relaxed);
    s.stats.frames_dropped.fetch_add(1, std::memory_order_relaxed);
    ZEV_LOG_DEBUG(kLogZori,
                  "sensing: legacy registration with organization-derived audience refused (authority-aware "
                  "classification)",
                  log_field("from_node", log_hex(from)));
    return;
  }
  switch (frame.form) {
    case SensingFrame::Form::CapabilityRegistration:
      // The leader role is not on this node: stops silently.
      return;
    case SensingFrame::Form::OrgCapabilityRegistration:
      ZEV_LOG_DEBUG(kLogZori, "sensing: org capability registration dropped (exact-provider release: leader path not lit)");
      return;
    case SensingFrame::Form::ProviderOrgRegistration:
      // Needs the organization evidence checks, which this node lacks.
      s.stats.org_registrations_dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    case SensingFrame::Form::Release: {
      const StreamNote note = note_streams(s);
      std::vector<KeyChange> changes;
      {
        std::lock_guard table(s.table_mu);
        changes = s.table.scan_interests(frame.release.interest_digest, frame.release.provider, HolderId::peer(from),
                                         now);
      }
      for (const KeyChange& c : changes) settle_released_row(s, c, note, now);
      return;
    }
    case SensingFrame::Form::ProviderRegistration:
      break;
  }
  const SensingRegistration& reg = frame.registration;
  auto interest = check_registration(frame, s.check_counters);
  if (!interest.ok()) return;
  if (reg.interval.is_zero() || reg.interval > s.settings().soft_state_ttl || reg.ttl.is_zero()) {
    ZEV_LOG_TRACE(kLogZori, "sensing: out-of-bounds interval/ttl dropped", log_field("from_node", log_hex(from)),
                  log_field("interval_ms", sensing_millis(reg.interval)), log_field("ttl_ms", sensing_millis(reg.ttl)));
    return;
  }
  auto scope = check_scope(reg.audience, root, s.settings().owner_root, interest->audience);
  if (!scope.ok()) {
    s.stats.scope_refusals.fetch_add(1, std::memory_order_relaxed);
    if (scope.error().kind == ScopeError::Kind::WireClaimedRootUnbacked) {
      s.stats.owner_mismatches.fetch_add(1, std::memory_order_relaxed);
    }
    return;
  }
  RegistrationIntake intake;
  intake.provider = reg.provider;
  intake.interval = reg.interval;
  intake.ttl = reg.ttl;
  intake.interest = std::move(*interest);
  intake.interest_digest = reg.interest_digest;
  intake.audience_seed = intake.interest.audience;
  provider_intake(s, intake, from, now);
}

}  // namespace

void on_sensing_registration_payload(SensingState& s, NodeId from, std::span<const ByteSpan> events, Instant now,
                                     uint64_t unix_now) {
  (void)unix_now;  // read by the organization checks only
  if (!s.settings().enabled || from == 0) return;
  for (ByteSpan event : events) registration_event(s, from, event, now);
}

}  // namespace zev
