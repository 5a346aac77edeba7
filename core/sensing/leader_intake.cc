/*
 * Keeps the leader's rows of consumers and this node's own sensing table in step. A consumer's
 * frame is checked and admitted into the leader state, and each resulting branch is then held in
 * the node's table under one holder, which registers it with the provider or admits it as a stream
 * here. Releases, failed peers, floor refusals and new provider choices change the leader's rows
 * first and are carried to the branch rows afterwards. The work runs in two steps: rows change and
 * values are copied out under leader_mu, then that lock is dropped before table_mu or delivery_mu
 * is taken or a frame is sent.
 */
#include "core/sensing/leader_intake.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "core/sensing/delivery_pass.h"
#include "core/sensing/registration_intake.h"
#include "core/sensing/sensing_frame.h"
#include "platform/log.h"
#include "platform/log_targets.h"

namespace zev {

namespace {

using Kind = CapabilityRegistrationError::Kind;

// All consumers of a branch share this one identity in the node's table, so a provider sees one
// registration however many consumers the leader serves.
constexpr HolderId kLeaderHolder{HolderKind::Leader, 0};

// Relaxed order is enough because the counter publishes no other data; the increment itself is
// still atomic.
void count(std::atomic<uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }

// A branch to hold: key.node is the provider, and interval is the consumers' aggregate in the
// leader's table, not what one consumer asked for.
struct Branch {
  SensingKey key;
  WideDuration interval;
};

// One branch row held by this node's coalescing role; registered upstream
// (or admitted as an origin stream) when the row took it. `debounce` paces
// the intake's sends; a re-resolution sends at once.
void hold_branch(SensingState& s, const SensingInterest& interest, const Branch& b, WideDuration ttl,
                 std::optional<Duration> debounce, Instant now) {
  // The row's cadence, not b.interval, goes upstream, because other holders such as this node's
  // own lease may share the row.
  std::optional<WideDuration> cadence;
  {
    std::lock_guard table(s.table_mu);
    auto upserted = s.table.upsert_holder(b.key, kLeaderHolder, b.interval, ttl, s.settings().owner_root, now);
    // A refused upsert ends here, so no delivery record is made and nothing is sent for a row that
    // does not hold the branch.
    if (!upserted.ok()) return;
    cadence = s.table.live_cadence(b.key, now);
  }
  {
    std::lock_guard delivery(s.delivery_mu);
    // A row that already delivers is re-tuned to the new cadence; one that is missing has no
    // interval to adjust.
    if (DeliveryRow* row = s.delivery.row(b.key); row != nullptr && cadence) row->continuity.set_interval(*cadence);
    // The provider's samples reach the consumers through this record; the
    // consumers' own records pace each of them.
    s.delivery.ensure_holder_record(b.key, kLeaderHolder, now);
  }
  // When this node is the provider there is nobody to send to: the interest becomes a local
  // stream, and the debounce is not consulted.
  if (b.key.node == s.settings().node_id) {
    admit_origin_stream(s, b.key, interest, kLeaderHolder, now);
    return;
  }
  if (!cadence) return;
  // The debounce holds back just the frame. By this point the row and its lifetime are already
  // renewed, so a suppressed send loses no local state.
  if (debounce && !s.debounce.allow(b.key.node, b.key.interest_digest, *debounce, now)) return;
  auto bytes = SensingFrame::provider_registration(interest, b.key.node, *cadence, ttl).encode();
  if (!bytes.ok()) return;
  s.port().send(b.key.node, kSensingRegistrationStream, subprotocol::kSensingRegistration, std::move(*bytes));
}

// The leader's rows that changed, carried to this node's branch rows.
void settle_leader_branches(SensingState& s, const std::vector<KeyChange>& changes, Instant now) {
  // Taken once before any row is released, and handed to settle_released_row for each row that the
  // loop lets go.
  const StreamNote note = note_streams(s);
  for (const KeyChange& c : changes) {
    if (c.change.kind == CadenceChange::Kind::Changed) {
      // Copied out under leader_mu, since the map entry may be erased by another thread once the
      // lock is dropped.
      std::optional<SensingInterest> interest;
      {
        std::lock_guard leader(s.leader_mu);
        // Without a leader there are no interests to look up, so the remaining changes are
        // abandoned too.
        if (!s.leader) return;
        auto it = s.leader->interests.find({c.key.capability, c.key.interest_digest});
        if (it != s.leader->interests.end()) interest = it->second.interest;
      }
      std::optional<HolderEntry> held;
      {
        std::lock_guard table(s.table_mu);
        held = s.table.find_holder(c.key, kLeaderHolder);
      }
      // A branch whose holdership is gone or lapsed is not revived by a cadence change; it needs a
      // new registration.
      if (!interest || !held || !held->live_at(now)) continue;
      // The branch keeps its lifetime and takes the survivors' interval.
      const WideDuration ttl = WideDuration::from_runtime(held->expires_at - now);
      // With expiry at 50 s and now at 20 s the branch is held for 30 s more, not for a fresh ttl.
      // No debounce is passed, so providers learn the new interval at once.
      hold_branch(s, *interest, {c.key, c.change.cadence}, ttl, std::nullopt, now);
      continue;
    }
    // Idle means the branch has lost its last consumer. A change that is neither Changed nor Idle
    // leaves the node's table as it is.
    if (c.change.kind != CadenceChange::Kind::Idle) continue;
    std::vector<KeyChange> released;
    {
      std::lock_guard table(s.table_mu);
      // Takes the leader's holdership off the matching rows. The returned changes tell
      // settle_released_row whether another holder still keeps the row or it has gone idle.
      released = s.table.scan_interests(c.key.interest_digest, c.key.node, kLeaderHolder, now);
    }
    for (const KeyChange& r : released) settle_released_row(s, r, note, now);
  }
}

}  // namespace

// The changes are collected under leader_mu and settled after the block ends, because
// settle_leader_branches takes leader_mu itself.
void release_leader_consumer(SensingState& s, NodeId consumer, const Digest256& interest_digest,
                             std::optional<NodeId> provider, Instant now) {
  std::vector<KeyChange> changes;
  {
    std::lock_guard leader(s.leader_mu);
    if (!s.leader) return;
    changes = release_consumer(*s.leader, consumer, interest_digest, provider, now);
  }
  // A release that touched no row is neither counted nor settled, so repeating one has no effect.
  if (changes.empty()) return;
  count(s.stats.leader_releases);
  settle_leader_branches(s, changes, now);
}

// Follows the path of release_leader_consumer across the peer's interests, but does not add to
// leader_releases. An empty change list passes through the settling loop without effect.
void release_failed_peer_consumers(SensingState& s, NodeId peer, Instant now) {
  std::vector<KeyChange> changes;
  {
    std::lock_guard leader(s.leader_mu);
    if (!s.leader) return;
    changes = release_failed_consumer(*s.leader, peer, now);
  }
  settle_leader_branches(s, changes, now);
}

// The checks run in the order form, sender, frame content, scope. The leader state is first
// touched by admit_coalesced at the end, so a refusal before that point leaves the rows unchanged.
Result<LeaderAdmission, CapabilityRegistrationError> admit_capability_registration(
    SensingState& s, LeaderState& leader, WideDuration ttl_ceiling, const SensingFrame& frame, NodeId sender,
    const ByteArray<32>& root, const std::vector<ProviderCandidate>& candidates, Instant now) {
  if (frame.form != SensingFrame::Form::CapabilityRegistration) return err(CapabilityRegistrationError::of(Kind::NotLeaderAddressed));
  const SensingRegistration& reg = frame.registration;
  // A consumer may register only for itself: the node named in the frame must be the session's
  // peer. A mismatch counts as both a scope and an identity refusal.
  if (reg.consumer != sender) {
    count(s.stats.scope_refusals);
    count(s.stats.identity_refusals);
    return err(CapabilityRegistrationError::consumer_not_origin(reg.consumer, sender));
  }
  auto checked = check_registration(frame, s.check_counters);
  if (!checked.ok()) {
    switch (checked.error().kind) {
      case RegistrationCheckError::Kind::Constraints:
        return err(CapabilityRegistrationError::of_constraints(checked.error().constraints));
      case RegistrationCheckError::Kind::InterestDigestMismatch:
        return err(CapabilityRegistrationError::of(Kind::InterestDigestMismatch));
      // Other check failures are folded into NotLeaderAddressed, so the caller cannot tell them
      // apart from a frame of the wrong form.
      default:
        return err(CapabilityRegistrationError::of(Kind::NotLeaderAddressed));
    }
  }
  // Compares the claimed audience with the root the session proved, this node's owner root and the
  // audience the frame check produced.
  auto scoped = check_scope(reg.audience, root, s.settings().owner_root, checked->audience);
  if (!scoped.ok()) {
    count(s.stats.scope_refusals);
    // Every scope failure is counted as such, but only a claimed root the session does not back is
    // also an identity refusal.
    if (scoped.error().kind == ScopeError::Kind::WireClaimedRootUnbacked) count(s.stats.identity_refusals);
    return err(CapabilityRegistrationError::of_scope(scoped.error()));
  }
  // The consumer's wish is capped, not refused: 60 s asked under a 30 s ceiling is admitted for 30
  // s.
  const WideDuration ttl = std::min(reg.ttl, ttl_ceiling);
  auto admitted = admit_coalesced(leader, *checked, sender, reg.interval, ttl, candidates, now);
  // These two admission errors also concern who is asking, so they are counted here; the error
  // itself is returned unchanged.
  if (!admitted.ok() &&
      (admitted.error().kind == Kind::AuthorityMismatch || admitted.error().kind == Kind::NonCapabilityLeg)) {
    count(s.stats.identity_refusals);
  }
  return admitted;
}

void leader_intake(SensingState& s, const SensingFrame& frame, NodeId from, const ByteArray<32>& root, Instant now) {
  const SensingRegistration& reg = frame.registration;
  const WideDuration soft_ttl = s.settings().soft_state_ttl;
  // The bound is the soft-state ttl, not the ttl in the frame, and it is inclusive: with 30 s, an
  // interval of 30 s passes and 31 s is dropped. Such frames do not reach leader_refusals.
  if (reg.interval.is_zero() || reg.interval > soft_ttl || reg.ttl.is_zero()) {
    ZEV_LOG_TRACE(kLogZori, "sensing: out-of-bounds interval/ttl dropped", log_field("from_node", log_hex(from)),
                  log_field("interval_ms", sensing_millis(reg.interval)), log_field("ttl_ms", sensing_millis(reg.ttl)));
    return;
  }
  const std::optional<WideDuration> ceiling = s.settings().leader_ttl_ceiling;
  {
    std::lock_guard leader(s.leader_mu);
    // An early exit that spares the index query. The leader is tested again below because the lock
    // is released in between.
    if (!ceiling || !s.leader) return;
  }
  // Outside the leader-state lock: the index has its own read guard.
  const std::vector<ProviderCandidate> candidates = s.port().provider_candidates(reg.capability);

  // These three are filled under leader_mu and used after it is released, when the hold, the
  // delivery and the sends take place.
  std::vector<Branch> branches;
  std::optional<SensingInterest> record;
  std::vector<DeliveryItem> cached;
  {
    std::lock_guard leader(s.leader_mu);
    if (!s.leader) return;
    auto admitted = admit_capability_registration(s, *s.leader, *ceiling, frame, from, root, candidates, now);
    if (!admitted.ok()) {
      count(s.stats.leader_refusals);
      if (admitted.error().kind == Kind::SelectorOverflow) count(s.stats.leader_selector_overflows);
      ZEV_LOG_DEBUG(kLogZori, "sensing: leader intake refused registration", log_field("from_node", log_hex(from)),
                    log_field("rejection", admitted.error().message()));
      return;
    }
    count(admitted->outcome == LeaderAdmission::Outcome::Created ? s.stats.leader_created : s.stats.leader_joined);
    // Samples the leader already has go to the joining consumer right after the lock is dropped,
    // without waiting for the provider's next beat.
    cached = std::move(admitted->cached_samples);
    for (NodeId provider : admitted->branches) {
      const SensingKey key{admitted->key.first, admitted->key.second, provider};
      // The aggregate is read after admission, so it includes this consumer. A branch without a
      // live cadence is left out.
      if (auto interval = s.leader->table.live_cadence(key, now)) branches.push_back({key, *interval});
    }
    auto it = s.leader->interests.find(admitted->key);
    if (it != s.leader->interests.end()) record = it->second.interest;
  }
  if (!cached.empty()) deliver_samples(s, cached, now);
  if (branches.empty() || !record) return;
  // The frame passed the check under the lock; a refusal here means it no
  // longer does, and nothing is forwarded.
  if (!check_registration(frame, s.check_counters).ok()) return;
  // The branch is capped by the soft-state ttl, the consumer's row by the leader ceiling. With 60
  // s asked, a 20 s ceiling and a 30 s soft-state ttl, the row gets 20 s and the branch 30 s.
  const WideDuration ttl = std::min(reg.ttl, soft_ttl);
  // One spacing serves all branches, while the debounce itself is kept per provider and interest
  // digest.
  const Duration window = ForwardingDebounce::spacing_for(ttl);
  for (const Branch& b : branches) hold_branch(s, *record, b, ttl, window, now);
}

void apply_refusal_to_leader(SensingState& s, const SensingKey& key, WideDuration floor, ByteSpan payload,
                             Instant now) {
  std::optional<SensingInterest> upstream;
  std::vector<NodeId> consumers;
  CadenceChange change;
  {
    std::lock_guard leader(s.leader_mu);
    if (!s.leader) return;
    LeaderState& l = *s.leader;
    // The interest is taken only if the refusing node is still a primary of it. Otherwise
    // consumers are still told and rows still cut, but the branch is not held again.
    auto it = l.interests.find({key.capability, key.interest_digest});
    if (it != l.interests.end() &&
        std::find(it->second.primary.begin(), it->second.primary.end(), key.node) != it->second.primary.end()) {
      upstream = it->second.interest;
    }
    // Every consumer of the branch is told the floor, not only those it
    // evicts.
    for (const HolderId& h : l.table.holders_since(key, now)) {
      if (h.kind == HolderKind::Peer) consumers.push_back(h.id);
    }
    const FloorEviction eviction = l.table.apply_floor(key, floor, now);
    change = eviction.change;
    settle_leader_rows(l, {{key, change}}, now);
    // Delivery records of evicted consumers are pruned while leader_mu is still held, so the
    // leader's rows and records stay matched.
    if (!eviction.evicted.empty()) l.delivery.prune_holder_records(l.table, now);
  }
  for (NodeId c : consumers) s.port().send(c, kSensingLiveStream, subprotocol::kSensingAttestation, payload);
  // With no survivors, or with an unchanged cadence, there is no new interval to register.
  if (change.kind != CadenceChange::Kind::Changed || !upstream) return;
  std::optional<HolderEntry> held;
  {
    std::lock_guard table(s.table_mu);
    held = s.table.find_holder(key, kLeaderHolder);
  }
  // The node's row evicted this node's holdership with the floor: it comes
  // back for the rest of the branch's lifetime, or the soft-state ttl.
  const WideDuration ttl = held && held->live_at(now) ? WideDuration::from_runtime(held->expires_at - now)
                                                      : s.settings().soft_state_ttl;
  hold_branch(s, *upstream, {key, change.cadence}, ttl, std::nullopt, now);
}

std::vector<std::string> leader_capabilities(SensingState& s) {
  std::vector<std::string> out;
  std::lock_guard leader(s.leader_mu);
  if (!s.leader) return out;
  // Comparing with the last name alone is enough: keys (a, d1), (a, d2), (b, d3) give a, then b.
  for (const auto& [key, interest] : s.leader->interests) {
    if (out.empty() || out.back() != key.first) out.push_back(key.first);  // the map is ordered by capability
  }
  return out;
}

bool reresolve_capability(SensingState& s, const std::string& capability, Instant now) {
  // Asked for before leader_mu is taken, as in leader_intake, because the index has a guard of its
  // own.
  const std::vector<ProviderCandidate> candidates = s.port().provider_candidates(capability);
  count(s.stats.reresolutions);
  std::vector<SensingKey> dropped;
  std::vector<std::pair<SensingKey, SensingInterest>> established;
  bool changed = false;
  {
    std::lock_guard leader(s.leader_mu);
    if (!s.settings().leader_ttl_ceiling || !s.leader) return false;
    LeaderState& l = *s.leader;
    // The interests of one capability are neighbours in the map, so the walk stops at the first
    // other name. The iterator is advanced by hand because an entry may be erased on the way.
    for (auto it = l.interests.lower_bound({capability, Digest256{}});
         it != l.interests.end() && it->first.first == capability;) {
      CoalescedInterest& ci = it->second;
      const Digest256& digest = it->first.second;
      auto chosen = choose_providers(ci.interest.selector, ci.interest.quorum, candidates, ci.interest.audience,
                                     l.limits);
      // A failed choice keeps the present branches running instead of tearing them down.
      if (!chosen.ok()) {
        ++it;
        continue;
      }
      // The consumers held on a surviving branch are held on the new ones
      // too, so the new rows have the aggregate the branch registers.
      std::vector<std::pair<HolderId, HolderEntry>> consumers;
      // Collected before any row is removed, and by copy, since the dropped rows may be the ones
      // holding these entries. A consumer found on several branches is taken once, with the entry
      // of the first.
      for (NodeId p : ci.primary) {
        const SensingRow* row = l.table.interest({capability, digest, p});
        if (row == nullptr) continue;
        for (const auto& [holder, entry] : row->holders) {
          if (!entry.live_at(now)) continue;
          const HolderId& id = holder;
          const bool seen = std::any_of(consumers.begin(), consumers.end(),
                                        [&id](const auto& c) { return c.first == id; });
          if (!seen) consumers.emplace_back(holder, entry);
        }
      }
      // With primaries {A, B} and a new choice {B, C}, A is dropped here, C is established below,
      // and B just has its consumers recorded again.
      for (NodeId p : ci.primary) {
        if (std::find(chosen->primary.begin(), chosen->primary.end(), p) != chosen->primary.end()) continue;
        const SensingKey key{capability, digest, p};
        l.table.remove_interest(key);
        l.delivery.rows().erase(key);
        dropped.push_back(key);
      }
      for (NodeId p : chosen->primary) {
        const SensingKey key{capability, digest, p};
        // Each consumer keeps the rest of its own lifetime: one with 8 s left gets 8 s on the new
        // branch. A holder that is refused does not stop the others.
        for (const auto& [holder, entry] : consumers) {
          (void)record_holder(l.table, l.delivery, key, holder, entry.interval, WideDuration::from_runtime(entry.expires_at - now),
                              entry.audience, now);
        }
        // Compares with the old primaries, so it has to run before ci.primary is replaced.
        if (std::find(ci.primary.begin(), ci.primary.end(), p) == ci.primary.end()) {
          established.emplace_back(key, ci.interest);
        }
      }
      if (chosen->primary != ci.primary) {
        changed = true;
        ci.primary = std::move(chosen->primary);
        ci.backups = std::move(chosen->backups);
      }
      // An interest without providers has no branch to keep it alive, so it is erased. References
      // into the entry are invalid after this.
      if (ci.primary.empty()) {
        changed = true;
        it = l.interests.erase(it);
        continue;
      }
      ++it;
    }
  }
  const StreamNote note = note_streams(s);
  // The leader's rows are already gone; this takes the matching holdership out of the node's
  // table, which decides whether the provider can be released.
  for (const SensingKey& key : dropped) {
    std::vector<KeyChange> changes;
    {
      std::lock_guard table(s.table_mu);
      changes = s.table.scan_interests(key.interest_digest, key.node, kLeaderHolder, now);
    }
    for (const KeyChange& c : changes) settle_released_row(s, c, note, now);
  }
  for (const auto& [key, interest] : established) {
    std::optional<WideDuration> aggregate;
    {
      std::lock_guard leader(s.leader_mu);
      if (!s.leader) break;
      // Read again because leader_mu was dropped: the consumers may have left or lapsed since, and
      // then there is nothing to hold.
      aggregate = s.leader->table.live_cadence(key, now);
    }
    if (!aggregate) continue;
    hold_branch(s, interest, {key, *aggregate}, s.settings().soft_state_ttl, std::nullopt, now);
  }
  return changed;
}

void request_reresolution(SensingState& s, const std::vector<std::string>& capabilities, Instant now,
                          ReresolutionRunner& runner) {
  for (const std::string& name : capabilities) {
    // The throttle decides per capability, so one name may run now while the next one waits or is
    // absorbed.
    const ReresolutionDecision d = s.reresolution.request(name, now);
    switch (d.kind) {
      case ReresolutionDecision::Kind::RunNow:
        runner.run_now(name);
        break;
      case ReresolutionDecision::Kind::RunLater:
        // The key and generation let run_deferred_reresolution recognise a superseded run. The
        // saturating sum keeps a long delay from wrapping into the past.
        runner.run_later(name, d.key, d.generation, saturating_add(now, d.delay));
        break;
      case ReresolutionDecision::Kind::Nothing:
        break;
    }
  }
}

bool run_deferred_reresolution(SensingState& s, const std::string& capability, const ByteArray<32>& key,
                               uint64_t generation, Instant now) {
  // Claims the deferred slot first, so a superseded run does no index query and no work on the
  // rows.
  if (!s.reresolution.take_deferred(key, generation, now)) return false;
  const bool changed = reresolve_capability(s, capability, now);
  // reresolve_capability only reports a change, so waiters are signalled here, and only when a
  // branch list moved.
  if (changed) s.signal_change();
  return changed;
}

}  // namespace zev
