/*
 * Merges consumers' registrations into one provider choice per interest and holds each consumer on
 * the chosen providers' rows. Three parts of the leader state must agree: the interest records,
 * the sensing table and the delivery rows. Admission writes the table first and delivery after it;
 * releases get a list of changed rows from the table, and settling carries that list over to the
 * delivery rows and interest records. The heartbeat step then sends samples that were withheld
 * earlier.
 */
#include "core/sensing/coalesced_interest.h"

namespace zev {

Result<std::optional<DeliveryItem>, HolderRefusal> record_holder(SensingTable& table, SensingDelivery& delivery,
                                                                 const SensingKey& key, HolderId holder,
                                                                 WideDuration interval, WideDuration ttl,
                                                                 const ByteArray<32>& audience, Instant now) {
  auto upserted = table.upsert_holder(key, holder, interval, ttl, audience, now);
  // A refusal by the table returns before delivery is touched, so a refused holder leaves no
  // delivery row behind.
  if (!upserted.ok()) return err(upserted.error());
  // Read after the upsert so that it takes in this holder. The aggregate then replaces the
  // holder's own interval, which ensure_row is given only as a starting value.
  const std::optional<WideDuration> cadence = table.live_cadence(key, now);
  DeliveryRow* row = delivery.ensure_row(key, interval, now).first;
  if (cadence) row->continuity.set_interval(*cadence);
  auto [record, created] = delivery.ensure_holder_record(key, holder, now);
  std::optional<DeliveryItem> item;
  if (created && row->last_sample) {
    const SensingSample& s = *row->last_sample;
    // Noting the sample as delivered and clearing suppressed keeps leader_withheld_deliveries from
    // sending the same sample again.
    record->status = s.status;
    record->last_delivered = std::pair{s.incarnation, s.seq};
    record->next_due = saturating_add(now, interval.to_runtime());
    record->suppressed = false;
    item = DeliveryItem{holder, s, row->continuity.state == ContinuityState::Live};
  }
  return item;
}

Result<LeaderAdmission, CapabilityRegistrationError> admit_coalesced(
    LeaderState& state, const SensingInterest& interest, NodeId consumer, WideDuration interval, WideDuration ttl,
    const std::vector<ProviderCandidate>& candidates, Instant now) {
  LeaderAdmission out;
  out.key = {interest.capability, interest.digest()};
  auto it = state.interests.find(out.key);
  if (it != state.interests.end()) {
    // The key holds only capability and digest, so the audience is compared separately: a joiner
    // must present the one the record was created with.
    if (it->second.authority_mismatch || it->second.authority != interest.audience) {
      return err(CapabilityRegistrationError::of(CapabilityRegistrationError::Kind::AuthorityMismatch));
    }
    // A join uses the stored provider choice; the candidates passed in are not looked at.
    out.outcome = LeaderAdmission::Outcome::Joined;
  } else {
    auto chosen = choose_providers(interest.selector, interest.quorum, candidates, interest.audience, state.limits);
    if (!chosen.ok()) return err(chosen.error());
    CoalescedInterest created{interest, false, interest.audience, std::move(chosen->primary),
                              std::move(chosen->backups)};
    it = state.interests.emplace(out.key, std::move(created)).first;
    out.outcome = LeaderAdmission::Outcome::Created;
  }
  // This reference stays valid through the loop because record_holder is given the table and
  // delivery state and does not touch the interests map.
  const CoalescedInterest& coalesced = it->second;
  out.primary = coalesced.primary;
  for (NodeId provider : coalesced.primary) {
    const SensingKey key{interest.capability, out.key.second, provider};
    auto held = record_holder(state.table, state.delivery, key, HolderId::peer(consumer), interval, ttl,
                              interest.audience, now);
    // One provider's refusal does not undo the others: with three primaries and one refusal, the
    // consumer is admitted with two branches.
    if (!held.ok()) continue;
    out.branches.push_back(provider);
    if (*held) out.cached_samples.push_back(std::move(**held));
  }
  if (!out.branches.empty()) return out;

  // No branch took the consumer. A record just created has no holder and must go, but one that
  // other consumers still hold on some provider has to stay.
  bool still_held = false;
  for (NodeId provider : coalesced.primary) {
    if (state.table.live_cadence({interest.capability, out.key.second, provider}, now)) {
      still_held = true;
      break;
    }
  }
  if (!still_held) state.interests.erase(it);
  return err(CapabilityRegistrationError::of(CapabilityRegistrationError::Kind::NoBranchAdmitted));
}

void settle_leader_rows(LeaderState& state, const std::vector<KeyChange>& changes, Instant now) {
  for (const KeyChange& c : changes) {
    if (c.change.kind == CadenceChange::Kind::Changed) {
      if (DeliveryRow* row = state.delivery.row(c.key)) row->continuity.set_interval(c.change.cadence);
      continue;
    }
    if (c.change.kind != CadenceChange::Kind::Idle) continue;
    // The delivery row goes at once, the interest record only with its last held provider. With
    // primaries 7 and 9, an idle row for 7 keeps the record while 9 is live; when 9 goes idle too
    // the record is erased, and a further change for that interest finds nothing and is skipped.
    state.delivery.rows().erase(c.key);
    auto it = state.interests.find({c.key.capability, c.key.interest_digest});
    if (it == state.interests.end()) continue;
    bool held = false;
    for (NodeId provider : it->second.primary) {
      if (state.table.live_cadence({c.key.capability, c.key.interest_digest, provider}, now)) {
        held = true;
        break;
      }
    }
    if (!held) state.interests.erase(it);
  }
}

std::vector<KeyChange> release_consumer(LeaderState& state, NodeId consumer, const Digest256& interest_digest,
                                        std::optional<NodeId> provider, Instant now) {
  std::vector<KeyChange> changes = state.table.scan_interests(interest_digest, provider, HolderId::peer(consumer), now);
  settle_leader_rows(state, changes, now);
  if (!changes.empty()) state.delivery.prune_holder_records(state.table, now);
  return changes;
}

std::vector<KeyChange> release_failed_consumer(LeaderState& state, NodeId consumer, Instant now) {
  std::vector<KeyChange> changes = state.table.collect_for_peer(consumer, now);
  settle_leader_rows(state, changes, now);
  state.delivery.prune_holder_records(state.table, now);
  return changes;
}

std::vector<DeliveryItem> leader_withheld_deliveries(LeaderState& state, Instant now) {
  std::vector<DeliveryItem> out;
  for (auto& [key, row] : state.delivery.rows()) {
    // Expired first, so that the state copied to the table and the live flag on outgoing items are
    // those of this moment.
    row.continuity.expire(now);
    SensingRow* table_row = state.table.interest_mut(key);
    if (table_row != nullptr) table_row->continuity = static_cast<uint8_t>(row.continuity.state);
    if (table_row == nullptr || !row.last_sample) continue;
    const SensingSample& s = *row.last_sample;
    const std::pair<uint64_t, uint64_t> latest{s.incarnation, s.seq};
    for (const auto& [holder, entry] : table_row->holders) {
      if (holder.kind != HolderKind::Peer || !entry.live_at(now)) continue;
      HolderDeliveryRecord* rec = state.delivery.holder_delivery_record(key, holder);
      // Only a withheld sample is sent from here, and a record due exactly at now already
      // qualifies.
      if (rec == nullptr || !rec->suppressed || now < rec->next_due) continue;
      // Pairs compare by incarnation first, so after (2, 900) a sample (3, 1) counts as newer
      // although its sequence number is lower.
      if (rec->last_delivered && *rec->last_delivered >= latest) continue;
      rec->status = s.status;
      rec->last_delivered = latest;
      // The next due time follows this holder's own interval, not the row's aggregate cadence.
      rec->next_due = saturating_add(now, entry.interval.to_runtime());
      rec->suppressed = false;
      out.push_back({holder, s, row.continuity.state == ContinuityState::Live});
    }
  }
  return out;
}

}  // namespace zev
