/*
 * Turns registration payloads from a peer into holder rows, and those into either an emission
 * stream on this node or a registration sent on to the provider. registration_event settles which
 * root the sender may speak for and dispatches on the frame's form; plain and org provider
 * registrations meet again in provider_intake, which writes the holder and continues in
 * admit_origin_stream or relay_step. A release undoes this through settle_released_row. Locks nest
 * as outer, table, delivery; the streams lock is taken alone here, and the sends in these
 * functions happen after the locks are let go.
 */
#include "core/sensing/registration_intake.h"

#include <mutex>
#include <vector>

#include "core/org/node_org_state.h"
#include "core/sensing/attestation_signing.h"
#include "core/sensing/leader_intake.h"
#include "core/sensing/sensing_frame.h"
#include "platform/log.h"
#include "platform/log_targets.h"

namespace zev {

// The order decides which refusal is reported: a claimed audience that differs from the sender's
// root counts as unbacked even if later tests would fail too. On success all four values are
// equal.
Result<ByteArray<32>, ScopeError> check_scope(const ByteArray<32>& claimed_audience, const ByteArray<32>& root,
                                              const ByteArray<32>& owner_root,
                                              const ByteArray<32>& interest_audience) {
  if (claimed_audience != root) return err(ScopeError{ScopeError::Kind::WireClaimedRootUnbacked});
  if (root != owner_root) return err(ScopeError{ScopeError::Kind::CrossRoot});
  if (interest_audience != root) return err(ScopeError{ScopeError::Kind::AudienceRootMismatch});
  return root;
}

// Has to be called before the table scan whose result it accompanies, so that an admission made in
// between carries a higher tick than the note. The flag tells a missing stream table from one
// still at tick 0.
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

// Reads the local cadence and applies it without letting go of the table lock, so no holder change
// can slip in between. The change is signalled once the table and delivery locks are released.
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
    // Looks again because a new registration may have arrived since the caller's scan; any holder
    // found keeps the delivery row.
    if (!s.table.holders_since(key, now).empty()) return;
  }
  std::lock_guard delivery(s.delivery_mu);
  s.delivery.drop_refusals({key});
  s.delivery.remove_row(key);
}

// Brings delivery and emission in line after a holder left a row. A changed cadence only retimes
// the row. An idle one drops the delivery state, then sends a release to a remote provider or
// retires the stream if this node is the provider. The caller must not hold the outer, table,
// delivery or streams lock.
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
      // If the note read tick 7 and the interest was admitted again at 8, this retires nothing and
      // the newer stream lives on.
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
  // An existing record means a renewal: its delivery state stays as it is and nothing is replayed.
  if (!created) return std::nullopt;
  const SensingAttestation* stored = s.delivery.observation(key);
  if (stored == nullptr) return std::nullopt;
  record->status = stored->status;
  record->last_delivered = std::make_pair(stored->incarnation, stored->seq);
  // Saturates so that a long interval cannot overflow the clock.
  record->next_due = saturating_add(now, interval.to_runtime());
  record->suppressed = false;
  auto bytes = stored->encode();
  if (!bytes.ok()) return std::nullopt;
  return std::move(*bytes);
}

// No org state, no usable evidence and a failed currentness fence all come out as nullopt, which
// makes the relay stay silent upstream. The evidence is captured first because the fence is
// checked against it.
std::optional<OrgMembershipCert> own_org_membership(SensingState& s, const OrgId& org, uint64_t unix_now) {
  const std::shared_ptr<NodeOrgState> org_state = s.port().org_state();
  if (!org_state) return std::nullopt;
  auto evidence = capture_authority_evidence(*org_state);
  if (!evidence.ok()) return std::nullopt;
  auto fenced = currentness_fence(*org_state, *evidence, org, unix_now);
  if (!fenced.ok()) return std::nullopt;
  return std::move(*fenced);
}

// Serves the registrant first, then the provider: a replay goes back to the sender, the delivery
// row takes the new cadence, and a registration goes upstream if the debounce allows it. A forward
// that is held back therefore still leaves the registrant recorded here.
void relay_step(SensingState& s, const RegistrationIntake& r, const SensingKey& key, NodeId from,
                WideDuration effective_ttl, Instant now) {
  if (auto replay = record_registrant(s, key, HolderId::peer(from), r.interval, now)) {
    s.port().send(from, kSensingReplayStream, subprotocol::kSensingAttestation, std::move(*replay));
  }
  std::optional<WideDuration> cadence;
  {
    std::lock_guard table(s.table_mu);
    // Upstream is asked for the row's cadence, not for this registrant's interval, because one
    // registration stands for the row's holders together. Without a live cadence there is nothing
    // to ask for.
    cadence = s.table.live_cadence(key, now);
    if (!cadence) return;
    std::lock_guard delivery(s.delivery_mu);
    if (DeliveryRow* row = s.delivery.row(key)) row->continuity.set_interval(*cadence);
  }
  if (!s.debounce.allow(r.provider, r.interest_digest, ForwardingDebounce::spacing_for(effective_ttl), now)) return;
  SensingFrame upstream = SensingFrame::provider_registration(r.interest, r.provider, *cadence, effective_ttl);
  if (r.org_bound) {
    // The relay speaks for the org with its own certificate, and only
    // while its own authority is current; a registrant's is never passed on.
    std::optional<OrgMembershipCert> own = own_org_membership(s, r.audience_seed, r.unix_now);
    if (!own) return;
    upstream = SensingFrame::provider_org_registration(r.interest, r.provider, *cadence, effective_ttl, *own);
  }
  auto bytes = upstream.encode();
  if (!bytes.ok()) return;
  s.port().send(r.provider, kSensingRegistrationStream, subprotocol::kSensingRegistration, std::move(*bytes));
}

}  // namespace

// Runs after the holder is written and makes the stream follow the row. If the stream table
// refuses, the row is rolled back to match: at capacity this holder is taken out again, and below
// the floor the table evicts the holders concerned and those that are peers receive a refusal
// beat.
void admit_origin_stream(SensingState& s, const SensingKey& key, const SensingInterest& interest, HolderId holder,
                         Instant now) {
  std::optional<WideDuration> cadence;
  {
    std::lock_guard table(s.table_mu);
    // Read afresh, since other holders may have come or gone after the upsert. The stream table
    // halves it: a cadence of 10 s with a floor of 1 s emits every 5 s.
    cadence = s.table.live_cadence(key, now);
  }
  if (!cadence) return;
  StreamAdmission admission;
  uint64_t stamp = 0;
  {
    std::lock_guard streams(s.streams_mu);
    if (!s.streams) return;
    // Taken under the same lock as the admission. A below-floor refusal uses no tick, so the
    // retirement further down spares only a stream armed after this moment.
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
        // The outer lock spans both steps, so others that take it do not see the holder gone while
        // the local continuity is still unaligned.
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
    // The streams lock was released in between, so the table has to be looked up again.
    if (!s.streams) return;
    beat = s.streams->refusal_beat(interest, admission.floor, s.generation.load(std::memory_order_acquire));
    // The holders that survive the floor may leave a slower cadence, and the stream is admitted
    // again at that one. With none left it is retired by the earlier stamp; building the beat
    // advanced the tick but not armed_tick, so it does not prevent this.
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
    // Only a peer holder's id is a node that a beat can be sent to.
    if (h.kind == HolderKind::Peer) peers.push_back(h.id);
  }
  send_beat_to(s, *bytes, peers);
}

// Common end of the plain and org paths. Bounds are checked first, then evidence is confirmed and
// the holder written under one table lock, and only afterwards does the registration reach a
// stream or the relay. Refusals here do not count as authentication failures of the sender.
void provider_intake(SensingState& s, const RegistrationIntake& r, NodeId from, Instant now) {
  const WideDuration ceiling = s.settings().soft_state_ttl;
  if (r.interval.is_zero() || r.interval > ceiling || r.ttl.is_zero()) {
    ZEV_LOG_TRACE(kLogZori, "sensing: out-of-bounds interval/ttl dropped", log_field("from_node", log_hex(from)),
                  log_field("interval_ms", sensing_millis(r.interval)), log_field("ttl_ms", sensing_millis(r.ttl)));
    return;
  }
  // Interval and ttl are treated differently: with a ceiling of 30 s, an interval of 45 s is
  // dropped above while a ttl of 45 s is cut to 30 s.
  const WideDuration effective_ttl = std::min(r.ttl, ceiling);
  const SensingKey key{r.interest.capability, r.interest_digest, r.provider};
  const HolderId holder = HolderId::peer(from);
  const std::shared_ptr<NodeOrgState> org_state = r.evidence ? s.port().org_state() : nullptr;
  // Declared outside the lock's scope so that the outcome can be handled after the table is
  // released.
  std::optional<Result<CadenceChange, HolderRefusal>> written;
  {
    std::lock_guard table(s.table_mu);
    // An org-bound intake without evidence would otherwise skip the currentness test below and be
    // written unchecked.
    if (r.org_bound != r.evidence.has_value()) {
      s.stats.org_evidence_disagreement.fetch_add(1, std::memory_order_relaxed);
      ZEV_LOG_ERROR(kLogZori, "sensing: admitted authority and currentness evidence disagree \u2014 refusing to register",
                    log_field("from_node", log_hex(from)));
      return;
    }
    ByteArray<32> audience = r.audience_seed;
    if (r.evidence) {
      // Under the table lock: a revocation, floor rise or authority swap
      // since the checks refuses before anything is written.
      if (!org_state || !evidence_current(*org_state, *r.evidence)) {
        s.stats.org_stale_evidence.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      audience = org_audience(r.audience_seed).bytes;
    }
    written = s.table.upsert_holder(key, holder, r.interval, effective_ttl, audience, now);
  }
  auto& upserted = *written;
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
    // A cached floor of another provider refuses silently; a beat is sent only when this node is
    // the provider and can sign as the origin.
    if (!own) return;
    s.stats.floor_refusals.fetch_add(1, std::memory_order_relaxed);
    std::optional<SensingAttestation> beat;
    {
      std::lock_guard streams(s.streams_mu);
      if (!s.streams) return;
      beat = s.streams->refusal_beat(r.interest, refusal.floor, s.generation.load(std::memory_order_acquire));
    }
    // Signed outside the streams lock, and sent to this peer alone because no other holder was
    // affected.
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

// A registration held for the org: its shape, then this node's own
// authority, then the sender's certificate against it. Refusals of the
// sender count in its auth-failure window; a missing authority of our own
// does not.
void org_registration_event(SensingState& s, NodeId from, const EntityId& pinned, const SensingFrame& frame,
                            Instant now, uint64_t unix_now) {
  const SensingRegistration& reg = frame.registration;
  // Counted apart and not as an authentication failure, since bad bounds say nothing about the
  // sender's authority.
  if (reg.interval.is_zero() || reg.interval > s.settings().soft_state_ttl || reg.ttl.is_zero()) {
    s.stats.org_bounds_refusals.fetch_add(1, std::memory_order_relaxed);
    ZEV_LOG_TRACE(kLogZori, "sensing: org registration rejected on interval/ttl bounds",
                  log_field("from_node", log_hex(from)), log_field("interval", format_duration(reg.interval)),
                  log_field("ttl", format_duration(reg.ttl)));
    return;
  }
  auto shaped = check_org_shape(frame, s.check_counters, s.org_counters);
  if (!shaped.ok()) {
    s.port().record_auth_failure(from);
    ZEV_LOG_TRACE(kLogZori, "sensing: org registration refused on frame shape before any authority work",
                  log_field("from_node", log_hex(from)), log_field("rejection", shaped.error().debug()));
    return;
  }
  const std::shared_ptr<NodeOrgState> org_state = s.port().org_state();
  // A node without org state is handled as one without membership, so both end in the same refusal
  // and counter.
  auto evidence = org_state ? capture_authority_evidence(*org_state)
                            : Result<AuthorityEvidence, EvidenceRefusal>(err(EvidenceRefusal::NoMembership));
  if (!evidence.ok()) {
    s.stats.org_evidence_unavailable.fetch_add(1, std::memory_order_relaxed);
    // Revocation counts twice, in its own counter and among the unavailable evidence.
    if (evidence.error() == EvidenceRefusal::Revoked) {
      s.stats.org_own_membership_revoked.fetch_add(1, std::memory_order_relaxed);
    }
    return;
  }
  const OrgAuthorityInputs inputs{true, evidence->org(), evidence->skew_secs()};
  // Held in a local so that the floors reached through it stay valid during the check. A view
  // without floors is checked against an empty map.
  const RevocationViewSnapshot view = evidence->store->view();
  const FloorMap no_floors;
  auto admitted = check_org_registration(*shaped, from, pinned, inputs, view.floors ? *view.floors : no_floors,
                                         unix_now, s.org_counters);
  if (!admitted.ok()) {
    s.port().record_auth_failure(from);
    ZEV_LOG_TRACE(kLogZori, "sensing: org registration refused; counted toward the auth-failure window",
                  log_field("from_node", log_hex(from)), log_field("rejection", admitted.error().debug()));
    return;
  }
  // Cleared only once the certificate has passed, and before the intake, whose own refusals leave
  // the window untouched.
  s.port().clear_auth_failures(from);
  RegistrationIntake intake;
  intake.provider = reg.provider;
  intake.interval = reg.interval;
  intake.ttl = reg.ttl;
  // Moved only after check_org_registration has read `shaped`; `reg` refers to the frame and stays
  // valid.
  intake.interest = std::move(shaped->interest);
  intake.interest_digest = reg.interest_digest;
  intake.audience_seed = *admitted;
  intake.org_bound = true;
  // Travels with the intake so that provider_intake can confirm it again under the table lock,
  // just before writing.
  intake.evidence = std::move(*evidence);
  intake.unix_now = unix_now;
  provider_intake(s, intake, from, now);
}

void registration_event(SensingState& s, NodeId from, ByteSpan event, Instant now, uint64_t unix_now) {
  // Tested before decoding, so a throttled peer costs no parsing.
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
  // The root starts as the sender's pinned identity and becomes the owner root only through the
  // membership test below. If that fails, a provider registration claiming the owner root later
  // ends in check_scope as unbacked.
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
  // An org-derived audience has to arrive in the org form, with a certificate; accepted here it
  // would place an uncertified holder under the org's audience.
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
      leader_intake(s, frame, from, root, now);
      return;
    case SensingFrame::Form::OrgCapabilityRegistration:
      ZEV_LOG_DEBUG(kLogZori, "sensing: org capability registration dropped (exact-provider release: leader path not lit)");
      return;
    case SensingFrame::Form::ProviderOrgRegistration:
      org_registration_event(s, from, *pinned, frame, now, unix_now);
      return;
    case SensingFrame::Form::Release: {
      // Noted before the scan, so a stream admitted after this point is not retired by the
      // release.
      const StreamNote note = note_streams(s);
      std::vector<KeyChange> changes;
      {
        std::lock_guard table(s.table_mu);
        changes = s.table.scan_interests(frame.release.interest_digest, frame.release.provider, HolderId::peer(from),
                                         now);
      }
      // Runs after the table lock is released, because settling takes the outer lock first and the
      // table lock inside it.
      for (const KeyChange& c : changes) settle_released_row(s, c, note, now);
      // A consumer leaves its leader the same way.
      release_leader_consumer(s, from, frame.release.interest_digest, frame.release.provider, now);
      return;
    }
    case SensingFrame::Form::ProviderRegistration:
      break;
  }
  const SensingRegistration& reg = frame.registration;
  auto interest = check_registration(frame, s.check_counters);
  if (!interest.ok()) return;
  // Tested ahead of the scope so that a frame with bad bounds does not count as a scope refusal.
  if (reg.interval.is_zero() || reg.interval > s.settings().soft_state_ttl || reg.ttl.is_zero()) {
    ZEV_LOG_TRACE(kLogZori, "sensing: out-of-bounds interval/ttl dropped", log_field("from_node", log_hex(from)),
                  log_field("interval_ms", sensing_millis(reg.interval)), log_field("ttl_ms", sensing_millis(reg.ttl)));
    return;
  }
  auto scope = check_scope(reg.audience, root, s.settings().owner_root, interest->audience);
  if (!scope.ok()) {
    s.stats.scope_refusals.fetch_add(1, std::memory_order_relaxed);
    // Only an unbacked claim also counts as an owner mismatch; the other two kinds stay in the
    // general counter.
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
  // Read from the intake because `interest` has just been moved from.
  intake.audience_seed = intake.interest.audience;
  provider_intake(s, intake, from, now);
}

}  // namespace

void on_sensing_registration_payload(SensingState& s, NodeId from, std::span<const ByteSpan> events, Instant now,
                                     uint64_t unix_now) {
  if (!s.settings().enabled || from == 0) return;
  // Events are handled in order and independently: one that is dropped does not stop those after
  // it. They share one `now` and one `unix_now`.
  for (ByteSpan event : events) registration_event(s, from, event, now, unix_now);
}

}  // namespace zev
