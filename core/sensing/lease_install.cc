/*
 * Turns a lease change into the state behind it and into the frames that announce it.
 * install_lease writes the table row under registration_mu, then brings local continuity, delivery
 * records and, where this node is the provider, the origin stream into line. It returns a plan,
 * which the caller passes to send_lease_plan. Ordinary registrations are sent during the
 * installation itself, while organization registrations and releases to remote providers wait in
 * the plan. A refusal marked partitioned means the row was already changed and the caller has to
 * restore the earlier cadence.
 */
#include "core/sensing/lease_install.h"

#include <mutex>

#include "core/sensing/lease_state.h"
#include "core/sensing/sensing_frame.h"
#include "core/sensing/sensing_state.h"
#include "core/org/node_org_state.h"
#include "core/org/org_capability_grant.h"
#include "platform/log.h"
#include "platform/log_targets.h"

namespace zev {

// Each known kind returns its own text, with Bound choosing by the bound that was hit. A value
// that matches no case falls through to the general sentence at the end.
std::string SensingLeaseError::message() const {
  switch (kind) {
    case Kind::CoalescingDisabled:
      return "sensing coalescing is disabled on this node";
    case Kind::Scope:
      return "sensing scope validation refused: " + scope.message();
    case Kind::IntervalOutOfBounds:
      return "sample interval " + format_duration(interval) + " out of bounds (0 < D <= " + format_duration(ttl) +
             ")";
    case Kind::ZeroTtl:
      return "zero soft-state ttl \u2014 the row would be dead on arrival";
    case Kind::LiveStreamCapacity:
      return "origin at live-stream capacity \u2014 registration rolled back";
    case Kind::PerPeerInterestCap:
      return "sensing interest table at max_interests_per_peer \u2014 lease acquisition rolled back";
    case Kind::CachedFloor:
      return "sensing registration refused against cached floor (min " + format_duration(floor) +
             ") \u2014 lease acquisition rolled back";
    case Kind::Bound:
      switch (bound) {
        case BoundKind::DistinctLeases:
          return "node at its distinct sensing-interest lease bound \u2014 nothing acquired";
        case BoundKind::LiveHolders:
          return "sensing interest at its live-holder bound \u2014 nothing acquired";
        case BoundKind::HolderIds:
          return "sensing lease holder-identity space exhausted \u2014 nothing acquired; incumbent leases are "
                 "unaffected";
      }
      break;
    case Kind::OrgAudienceUnauthored:
      return "organization-derived sensing audience: this node could not author a registration for it \u2014 "
             "nothing acquired, nothing emitted";
  }
  return "sensing lease refused";
}

namespace {

// The key's local continuity follows the row's live local cadence: created
// or re-tuned while local holders remain, removed when none does.
void realign_local_continuity(SensingState& s, const SensingKey& key, Instant now) {
  // Remembered so that waiters are signalled after both locks are released.
  bool removed = false;
  {
    std::lock_guard table(s.table_mu);
    const std::optional<WideDuration> local = s.table.live_local_cadence(key, now);
    // Taken while table_mu is still held, so the cadence just read cannot change before it is
    // applied. This nesting sets the order: table_mu first, then delivery_mu.
    std::lock_guard delivery(s.delivery_mu);
    if (local) {
      s.delivery.local_continuity().ensure(key, *local, s.settings().continuity_multiplier, now);
    } else {
      // With no local cadence the key's continuity is removed; the result tells whether there was
      // one, so repeating this raises no signal.
      removed = s.delivery.local_continuity().align(key, std::nullopt);
    }
  }
  if (removed) s.signal_change();
}

// The lease holder becomes a delivery target of the key; a stored
// observation is replayed into its continuity, so a joining lease starts
// from what the node already knows.
void join_delivery(SensingState& s, const SensingKey& key, WideDuration cadence, Instant now) {
  bool changed = false;
  {
    std::lock_guard delivery(s.delivery_mu);
    auto [record, created] = s.delivery.ensure_holder_record(key, kLeaseTableHolder, now);
    (void)record;
    // Points into the delivery state, so it is used only while delivery_mu is held.
    const SensingAttestation* stored = s.delivery.observation(key);
    // Only a new record replays the stored observation; a refresh finds its record in place and
    // does not count the same sample again.
    if (created && stored != nullptr) {
      changed = s.delivery.local_continuity().record(key, *stored, false, cadence,
                                                     s.settings().continuity_multiplier, now);
    }
  }
  if (changed) s.signal_change();
}

// This node is the provider: admit the row's live cadence as an origin
// stream, rolling the holder back when the origin refuses.
Result<LeasePlan, LeaseRefusal> admit_own_stream(SensingState& s, const SensingKey& key,
                                                 const SensingInterest& interest, WideDuration cadence, Instant now) {
  StreamAdmission admission;
  uint64_t stamp = 0;
  {
    std::lock_guard streams(s.streams_mu);
    // With no stream table there is nothing to admit. The row stays, and the delivery loop is
    // woken to look at it.
    if (!s.streams) {
      s.delivery_wake.notify_waiters();
      return LeasePlan{};
    }
    // Drawn before the admission and kept, because a refusal further down may retire the stream
    // with this stamp.
    stamp = s.streams->tick();
    admission = s.streams->admit(interest, cadence, now);
  }
  if (admission.kind == StreamAdmission::Kind::Admitted) {
    s.delivery_wake.notify_waiters();
    return LeasePlan{};
  }
  if (admission.kind == StreamAdmission::Kind::AtCapacity) {
    {
      std::lock_guard table(s.table_mu);
      // Takes the lease's holder off the row again, since the origin cannot serve it. Other
      // holders of the row remain.
      s.table.scan_interests(key.interest_digest, key.node, kLeaseTableHolder, now);
    }
    // Runs after table_mu is released, because it takes that lock itself, and after the rollback,
    // so it sees the cadence that is left.
    realign_local_continuity(s, key, now);
    s.stats.capacity_rollbacks.fetch_add(1, std::memory_order_relaxed);
    // Marked partitioned: the holder removed here also stood for the lease's earlier holders, so
    // the caller must put their cadence back.
    return err(LeaseRefusal{SensingLeaseError::of(SensingLeaseError::Kind::LiveStreamCapacity), true});
  }
  // What remains is a refusal by floor: the origin will not sample as fast as the row asks.
  s.stats.floor_refusals.fetch_add(1, std::memory_order_relaxed);
  FloorEviction eviction;
  {
    std::lock_guard table(s.table_mu);
    // Applied to the whole row, so other holders asking faster than the floor leave with the
    // lease.
    eviction = s.table.apply_floor(key, admission.floor, now);
  }
  {
    std::lock_guard streams(s.streams_mu);
    if (s.streams) {
      // The stream follows what the floor left behind. With a floor of 1 s, a row held at 500 ms
      // alone goes idle and its stream is retired; if a 2 s holder survives, the stream is
      // admitted again at 2 s.
      if (eviction.change.kind == CadenceChange::Kind::Idle) {
        s.streams->retire(key.interest_digest, stamp);
      } else if (eviction.change.kind == CadenceChange::Kind::Changed) {
        s.streams->admit(interest, eviction.change.cadence, now);
      }
    }
  }
  s.delivery_wake.notify_waiters();
  realign_local_continuity(s, key, now);
  return err(LeaseRefusal{SensingLeaseError::cached_floor(admission.floor), true});
}

// Both uses come before the row is written, so the partitioned flag is left at its default.
LeaseRefusal org_unauthored() {
  return LeaseRefusal{SensingLeaseError::of(SensingLeaseError::Kind::OrgAudienceUnauthored)};
}

// Refusals that need no row come first, then the upsert, then either the local stream or the
// remote registration. Success means the row is held, not that a frame went out.
Result<LeasePlan, LeaseRefusal> install_register(SensingState& s, LeaseState& l, NodeId provider, const LeaseChange& change,
                                                 Instant now, const LeaseOrgMaterial* org) {
  const SensingSettings& settings = s.settings();
  if (!settings.enabled) return err(LeaseRefusal{SensingLeaseError::of(SensingLeaseError::Kind::CoalescingDisabled)});
  if (change.cadence.is_zero() || change.cadence > settings.soft_state_ttl) {
    return err(LeaseRefusal{SensingLeaseError::out_of_bounds(change.cadence, settings.soft_state_ttl)});
  }
  if (settings.soft_state_ttl.is_zero()) return err(LeaseRefusal{SensingLeaseError::of(SensingLeaseError::Kind::ZeroTtl)});
  const SensingInterest& interest = *change.interest;
  // An organization lease must match the audience of its captured material; any other must carry
  // this node's owner root. Each mismatch has its own counter.
  if (org != nullptr) {
    if (interest.audience != org->audience.audience.bytes) {
      s.stats.org_authoring_refusals.fetch_add(1, std::memory_order_relaxed);
      return err(org_unauthored());
    }
  } else if (interest.audience != settings.owner_root) {
    s.stats.scope_refusals.fetch_add(1, std::memory_order_relaxed);
    return err(LeaseRefusal{SensingLeaseError::of_scope(ScopeError{ScopeError::Kind::AudienceRootMismatch})});
  }
  const SensingKey key{interest.capability, interest.digest(), provider};
  // Held to the end, so a concurrent installation or withdrawal cannot slip in between the row and
  // the state derived from it.
  std::lock_guard registration(l.registration_mu);
  std::optional<WideDuration> cadence;
  {
    std::lock_guard table(s.table_mu);
    if (org != nullptr) {
      // The last fence: a revocation, floor rise or authority swap since the
      // caller captured its evidence refuses before anything is written.
      const std::shared_ptr<NodeOrgState> org_state = s.port().org_state();
      // Checked under the same table lock as the upsert, with the time and evidence captured by
      // org_lease_material. A missing org state refuses as well.
      if (!org_state ||
          !currentness_fence(*org_state, org->evidence, org->evidence.org(), org->unix_now).ok()) {
        s.stats.org_authoring_refusals.fetch_add(1, std::memory_order_relaxed);
        return err(org_unauthored());
      }
    }
    auto upserted = s.table.upsert_holder(key, kLeaseTableHolder, change.cadence, settings.soft_state_ttl,
                                          interest.audience, now);
    if (!upserted.ok()) {
      // A floor refusal passes the floor on, so the caller learns the shortest interval that could
      // be accepted. Other refusals are reported as the interest cap.
      if (upserted.error().kind == HolderRefusal::Kind::BelowFloor) {
        return err(LeaseRefusal{SensingLeaseError::cached_floor(upserted.error().floor)});
      }
      return err(LeaseRefusal{SensingLeaseError::of(SensingLeaseError::Kind::PerPeerInterestCap)});
    }
    // The cadence over all live holders of the row, which may differ from the one this lease asked
    // for. This is what the provider is told.
    cadence = s.table.live_cadence(key, now);
  }
  // Has to follow the table block, because it takes table_mu itself.
  realign_local_continuity(s, key, now);
  if (provider == settings.node_id) {
    // No live holder means no stream to admit, but the delivery loop is still woken.
    if (!cadence) {
      s.delivery_wake.notify_waiters();
      return LeasePlan{};
    }
    return admit_own_stream(s, key, interest, *cadence, now);
  }
  // Uses the lease's own cadence, as the replayed observation feeds local continuity and not the
  // provider.
  join_delivery(s, key, change.cadence, now);
  if (!cadence) return LeasePlan{};
  if (org != nullptr) {
    LeasePlan plan;
    // Not sent here and not debounced: the plan keeps the aggregate cadence, and send_lease_plan
    // builds the frame with the membership.
    plan.registration = PlannedOrgRegistration{change.interest, provider, *cadence, settings.soft_state_ttl};
    return plan;
  }
  // A debounced registration is still a success, because the row is already written and a recent
  // frame has gone to this provider.
  if (!s.debounce.allow(provider, key.interest_digest, ForwardingDebounce::spacing_for(settings.soft_state_ttl), now)) {
    return LeasePlan{};
  }
  auto bytes = SensingFrame::provider_registration(interest, provider, *cadence, settings.soft_state_ttl).encode();
  if (bytes.ok()) {
    s.port().send(provider, kSensingRegistrationStream, subprotocol::kSensingRegistration, std::move(*bytes));
  }
  return LeasePlan{};
}

LeasePlan install_withdraw(SensingState& s, LeaseState& l, NodeId provider, const LeaseChange& change, Instant now) {
  LeasePlan plan;
  if (!s.settings().enabled) return plan;
  const Digest256 digest = change.interest->digest();
  std::lock_guard registration(l.registration_mu);
  // Taken before the holder is removed, then used to settle each released row.
  const StreamNote note = note_streams(s);
  std::vector<KeyChange> changes;
  {
    std::lock_guard table(s.table_mu);
    // Removes the lease's holder whatever the capability, as the scan goes by digest and provider.
    // Each change says whether the row went idle or lives on with others.
    changes = s.table.scan_interests(digest, provider, kLeaseTableHolder, now);
  }
  for (const KeyChange& c : changes) {
    realign_local_continuity(s, c.key, now);
    // Only an idle row of a remote provider yields a release frame. While another holder keeps the
    // row, the provider must go on sending.
    if (c.change.kind == CadenceChange::Kind::Idle && c.key.node != s.settings().node_id) {
      drop_unheld_delivery(s, c.key, now);
      plan.releases.push_back({c.key.interest_digest, c.key.node});
      continue;
    }
    // Re-tunes the row's continuity, or drops an idle own row's delivery
    // state and retires its stream.
    settle_released_row(s, c, note, now);
  }
  return plan;
}

}  // namespace

// Dispatches one change to its installer. When the node is not addressed it returns an empty plan
// and touches nothing, and an Unchanged change succeeds in the same way.
Result<LeasePlan, LeaseRefusal> install_lease(SensingState& s, LeaseState& l, bool addressed, NodeId provider,
                                              const LeaseChange& change, Instant now, const LeaseOrgMaterial* org,
                                              bool org_egress) {
  if (!addressed) return LeasePlan{};
  Result<LeasePlan, LeaseRefusal> out = LeasePlan{};
  switch (change.kind) {
    case LeaseChange::Kind::Register:
      out = install_register(s, l, provider, change, now, org);
      break;
    case LeaseChange::Kind::Withdraw:
      out = install_withdraw(s, l, provider, change, now);
      break;
    case LeaseChange::Kind::Unchanged:
      break;
  }
  // Set on every successful plan, including empty ones, because send_lease_plan uses it to choose
  // how releases are sent.
  if (out.ok()) out->org = org_egress;
  return out;
}

// Gathers what an organization lease needs: evidence, the audience with its membership, and the
// time of the check. Any failed step gives nullopt, which the acquisition turns into a refusal.
// The time is kept so that the fence before the write judges the same moment.
std::optional<LeaseOrgMaterial> org_lease_material(SensingState& s, const ByteArray<32>& audience) {
  const std::shared_ptr<NodeOrgState> org_state = s.port().org_state();
  if (!org_state) return std::nullopt;
  auto evidence = capture_authority_evidence(*org_state);
  if (!evidence.ok()) return std::nullopt;
  // The evidence must belong to the organization behind the requested audience; a switch to
  // another one since the caller looked ends here.
  if (org_audience(evidence->org()).bytes != audience) return std::nullopt;
  const uint64_t unix_now = s.port().unix_now();
  auto membership = currentness_fence(*org_state, *evidence, evidence->org(), unix_now);
  if (!membership.ok()) return std::nullopt;
  OrgAudience org_scope = org_audience(evidence->org(), *membership);
  return LeaseOrgMaterial{std::move(*evidence), std::move(org_scope), unix_now};
}

// Registers interest in the capability with the organization's discovery, under the lease's token.
// It returns nullopt without discovery or an installed authority, and the lease then simply goes
// without a selector.
std::optional<AudienceSelector> register_lease_selector(SensingState& s, const SensingInterest& interest,
                                                        uint64_t token) {
  const std::shared_ptr<NodeOrgState> org_state = s.port().org_state();
  if (!org_state || !org_state->discovery) return std::nullopt;
  const NodeAuthorityHandle authority = org_state->installed_authority();
  if (!authority) return std::nullopt;
  AudienceSelector selector;
  selector.kind = 1;
  selector.scope = authority->config.owner_org;
  selector.audience_handle = authority->audience.audience_handle;
  selector.capability_digest = org_capability_digest(interest.capability);
  org_state->discovery->register_selector(selector, token);
  // Returned for the lease record, since unregister_lease_selector needs the same value to undo
  // the registration.
  return selector;
}

// Does nothing for a lease that has no selector, or when the org state or its discovery is gone by
// now.
void unregister_lease_selector(SensingState& s, const std::optional<AudienceSelector>& selector) {
  if (!selector) return;
  const std::shared_ptr<NodeOrgState> org_state = s.port().org_state();
  if (org_state && org_state->discovery) org_state->discovery->unregister_selector(*selector);
}

// The sending half, run after install_lease has returned. A planned registration needs the
// organization material, because its frame carries the membership; without it only the releases
// are sent.
void send_lease_plan(SensingState& s, const LeasePlan& plan, const LeaseOrgMaterial* org) {
  if (org != nullptr && plan.registration) {
    const PlannedOrgRegistration& r = *plan.registration;
    // Checked again at the last step: the interest must carry the organization's audience and name
    // exactly this provider, otherwise the frame is logged and not encoded.
    const bool scoped = r.interest->audience == org->audience.audience.bytes &&
                        r.interest->selector.same_as(SensingSelector::of_node(r.provider));
    auto frame = SensingFrame::provider_org_registration(*r.interest, r.provider, r.interval, r.ttl,
                                                         org->audience.membership);
    if (!scoped) {
      ZEV_LOG_ERROR(kLogZori, "sensing lease: organization frame planning refused in phase 2 \u2014 nothing emitted",
                    log_field("provider", log_hex(r.provider)));
    } else if (auto bytes = frame.encode(); bytes.ok()) {
      s.port().send_ordered(r.provider, kSensingRegistrationStream, subprotocol::kSensingRegistration, *bytes);
    }
  }
  for (const PlannedRelease& r : plan.releases) {
    // Ordinary releases go through send_release. The plan keeps only digest and provider, so the
    // key's capability is left empty.
    if (!plan.org) {
      send_release(s, SensingKey{{}, r.interest_digest, r.provider});
      continue;
    }
    // Organization releases use the same ordered send as their registrations, so a release cannot
    // overtake the registration it ends.
    auto bytes = SensingFrame::release_of(r.interest_digest, r.provider).encode();
    if (bytes.ok()) s.port().send_ordered(r.provider, kSensingRegistrationStream, subprotocol::kSensingRegistration, *bytes);
  }
}

}  // namespace zev
