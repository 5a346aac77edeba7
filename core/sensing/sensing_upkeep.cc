/*
 * Runs one upkeep pass over the sensing state, and settles what a failed peer or a lost provider
 * leaves behind. A pass goes through the leader's table, the node's table, aged refusals, local
 * continuity, withheld samples and finally keys without holders. The steps share the tables in
 * SensingState and take their locks in rank order; where a later lock's data is needed first, it
 * is copied out and that lock let go. Frames are sent only after the guards have ended.
 */
#include "core/sensing/sensing_upkeep.h"

#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "core/sensing/delivery_pass.h"
#include "core/sensing/leader_intake.h"
#include "core/sensing/registration_intake.h"
#include "core/sensing/sensing_frame.h"

namespace zev {

namespace {

// True when `a` is newer than what the holder last got, or when it got nothing yet. The
// incarnation is compared before the sequence: (2, 1) is newer than (1, 900). An equal pair gives
// false, so the same sample does not go out twice.
bool delivered_before(const HolderDeliveryRecord& r, const SensingAttestation& a) {
  return !r.last_delivered || *r.last_delivered < std::make_pair(a.incarnation, a.seq);
}

// B: rows whose holders lapsed.
void sweep_node_table(SensingState& s, Instant now) {
  // Taken before the sweep; retire below is given this tick, not one read later.
  const StreamNote note = note_streams(s);
  std::vector<SensingKey> releases;
  bool retired = false;
  {
    // Held across the sweep and the cleanup of each key, so another path that takes outer_mu
    // cannot step in between. The inner locks are taken and dropped one at a time.
    std::lock_guard outer(s.outer_mu);
    std::vector<KeyChange> changes;
    {
      std::lock_guard table(s.table_mu);
      changes = s.table.sweep(now);
    }
    for (const KeyChange& c : changes) {
      if (c.change.kind == CadenceChange::Kind::Changed) {
        std::lock_guard delivery(s.delivery_mu);
        // Some holder is still live, so the delivery row stays and only its expected interval
        // moves.
        if (DeliveryRow* row = s.delivery.row(c.key)) row->continuity.set_interval(c.change.cadence);
        continue;
      }
      if (c.change.kind != CadenceChange::Kind::Idle) continue;
      {
        std::lock_guard delivery(s.delivery_mu);
        s.delivery.drop_refusals({c.key});
        s.delivery.remove_row(c.key);
      }
      // With the last live holder gone, a remote provider is sent a release; for this node's own
      // key the origin stream is retired instead.
      if (c.key.node != s.settings().node_id) {
        releases.push_back(c.key);
        continue;
      }
      std::lock_guard streams(s.streams_mu);
      if (note.existed && s.streams) {
        s.streams->retire(c.key.interest_digest, note.tick);
        retired = true;
      }
    }
  }
  if (retired) s.delivery_wake.notify_waiters();
  for (const SensingKey& k : releases) send_release(s, k);
}

// C: refusal beats one ttl old whose row did not come back.
void expire_refusals(SensingState& s, Instant now) {
  std::vector<SensingKey> aged;
  {
    // table_mu ranks before delivery_mu, so the aged keys are copied out under this lock, checked
    // against the table without it, and dropped once it is taken again.
    std::lock_guard delivery(s.delivery_mu);
    aged = s.delivery.aged_refusals(now, s.settings().soft_state_ttl);
  }
  if (aged.empty()) return;
  {
    std::lock_guard table(s.table_mu);
    std::erase_if(aged, [&](const SensingKey& k) { return s.table.interest(k) != nullptr; });
  }
  std::lock_guard delivery(s.delivery_mu);
  s.delivery.drop_refusals(aged);
}

// A live holder and its interval, copied while the table is read and used once the delivery
// records are at hand.
struct HeldCheck {
  SensingKey key;
  HolderId holder;
  WideDuration interval;
};

// E: delivery continuity, stale holder records and withheld samples.
void deliver_withheld(SensingState& s, Instant now) {
  std::vector<std::pair<SensingKey, ContinuityState>> states;
  std::vector<std::pair<SensingKey, HolderId>> records;
  {
    std::lock_guard delivery(s.delivery_mu);
    for (auto& [key, row] : s.delivery.rows()) {
      // Expired before the copy, so the state mirrored into the table rows below is the one that
      // holds at `now`.
      row.continuity.expire(now);
      states.emplace_back(key, row.continuity.state);
    }
    records = s.delivery.holder_records();
  }
  std::vector<std::pair<SensingKey, HolderId>> stale;
  std::vector<HeldCheck> checks;
  std::map<SensingKey, std::optional<WideDuration>> local_cadence;
  std::vector<std::pair<NodeId, std::pair<Bytes, bool>>> frames;
  std::vector<std::pair<SensingAttestation, bool>> for_leader;
  bool changed = false;
  {
    std::lock_guard outer(s.outer_mu);
    {
      std::lock_guard table(s.table_mu);
      for (const auto& [key, state] : states) {
        if (SensingRow* row = s.table.interest_mut(key)) row->continuity = static_cast<uint8_t>(state);
      }
      for (const auto& [key, holder] : records) {
        std::optional<HolderEntry> entry;
        if (holder.is_local()) {
          // Local kinds share one record: any live holder of that kind counts.
          for (const HolderId& h : s.table.holders_since(key, now)) {
            if (h.kind != holder.kind) continue;
            auto e = s.table.find_holder(key, h);
            // The smallest interval stands for the whole kind: with live watchers at 10 s and 3 s,
            // their shared record is timed at 3 s.
            if (e && (!entry || e->interval < entry->interval)) entry = e;
          }
          // Taken over both local kinds, so a lease at 2 s sets this cadence even when the record
          // at hand belongs to watchers at 3 s.
          if (entry && !local_cadence.contains(key)) local_cadence[key] = s.table.live_local_cadence(key, now);
        } else {
          entry = s.table.find_holder(key, holder);
          if (entry && !entry->live_at(now)) entry.reset();
        }
        if (!entry) {
          stale.emplace_back(key, holder);
          continue;
        }
        checks.push_back({key, holder, entry->interval});
      }
    }
    // Pruning works on delivery records with the table passed in, so both locks are needed, table
    // first.
    std::lock_guard table(s.table_mu);
    std::lock_guard delivery(s.delivery_mu);
    // The stale list only decides whether to prune; its entries are not passed on.
    if (!stale.empty()) s.delivery.prune_holder_records(s.table, now);
    std::set<SensingKey> local_recorded;
    for (const HeldCheck& c : checks) {
      HolderDeliveryRecord* r = s.delivery.holder_delivery_record(c.key, c.holder);
      if (r == nullptr || !r->suppressed) continue;
      const SensingAttestation* a = s.delivery.observation(c.key);
      // A sample that is not yet due leaves the record suppressed, so a later pass looks at it
      // again.
      if (a == nullptr || !delivered_before(*r, *a) || now < r->next_due) continue;
      const DeliveryRow* row = s.delivery.row(c.key);
      const bool continuous = row != nullptr && row->continuity.state == ContinuityState::Live;
      r->status = a->status;
      r->last_delivered = std::make_pair(a->incarnation, a->seq);
      // Counted from now, not from the missed instant: due at 10 s, reached at 12 s with an
      // interval of 5 s, the next is due at 17 s, not 15 s.
      r->next_due = saturating_add(now, c.interval.to_runtime());
      r->suppressed = false;
      if (c.holder.kind == HolderKind::Peer) {
        auto bytes = a->encode();
        if (bytes.ok()) frames.push_back({c.holder.id, {std::move(*bytes), continuous}});
      } else if (c.holder.kind == HolderKind::Leader) {
        for_leader.emplace_back(*a, continuous);
      } else if (c.holder.is_local() && local_recorded.insert(c.key).second) {
        // Watchers and leases have separate delivery records but one continuity record per key, so
        // only the first of them in a pass is recorded. Without a live local cadence the
        // attestation's floor serves as the interval.
        const auto cadence = local_cadence[c.key];
        changed |= s.delivery.local_continuity().record(c.key, *a, continuous, cadence.value_or(a->floor),
                                                        s.settings().continuity_multiplier, now);
      }
    }
  }
  // Samples, signals and frames wait until here, past the last guard.
  for (const auto& [a, continuous] : for_leader) deliver_to_consumers(s, a.key(), a, continuous, now);
  if (changed) s.signal_change();
  for (auto& [peer, frame] : frames) {
    s.port().send(peer, frame.second ? kSensingLiveStream : kSensingReplayStream, subprotocol::kSensingAttestation,
                  std::move(frame.first));
  }
}

// G: delivery state of keys nobody holds and no watch keeps.
void drop_unheld_keys(SensingState& s, const std::set<WatchKey>& watched, Instant now) {
  bool changed = false;
  // Held to the end, so a path that also takes outer_mu cannot change a key between the holder
  // check and the removal.
  std::lock_guard outer(s.outer_mu);
  std::set<SensingKey> keys;
  {
    std::lock_guard delivery(s.delivery_mu);
    keys = s.delivery.tracked_keys();
  }
  std::vector<SensingKey> unheld;
  std::vector<std::pair<SensingKey, WideDuration>> retune;
  {
    std::lock_guard table(s.table_mu);
    for (const SensingKey& k : keys) {
      // A watched key is neither dropped nor retuned here, even when nobody holds it.
      if (watched.contains({k.capability, k.interest_digest})) continue;
      if (s.table.holders_since(k, now).empty()) {
        unheld.push_back(k);
      } else if (auto c = s.table.live_local_cadence(k, now)) {
        // A key held only by peers or the leader lands in neither list and is left alone.
        retune.emplace_back(k, *c);
      }
    }
  }
  {
    std::lock_guard delivery(s.delivery_mu);
    for (const SensingKey& k : unheld) {
      // Asked before the removal; a key without a local continuity record goes without a signal.
      if (s.delivery.local_continuity().get(k) != nullptr) changed = true;
      s.delivery.drop_refusals({k});
      s.delivery.remove_row(k);
    }
    for (const auto& [k, c] : retune) {
      SensingContinuity* rec = s.delivery.local_continuity().get_mut(k);
      if (rec == nullptr) continue;
      const uint8_t before = rec->view();
      rec->set_interval(c);
      // A new interval alone does not wake watchers; the view has to come out different.
      changed |= rec->view() != before;
    }
  }
  if (changed) s.signal_change();
}

// A: consumers that lapsed leave the leader's table; a consumer held back
// from a sample gets it once due.
void sweep_leader(SensingState& s, Instant now) {
  std::vector<DeliveryItem> items;
  {
    std::lock_guard leader(s.leader_mu);
    if (!s.leader) return;
    LeaderState& l = *s.leader;
    const std::vector<KeyChange> changes = l.table.sweep(now);
    settle_leader_rows(l, changes, now);
    // Follows the sweep, so records are pruned against a table without lapsed consumers before the
    // withheld samples are picked.
    l.delivery.prune_holder_records(l.table, now);
    items = leader_withheld_deliveries(l, now);
  }
  if (!items.empty()) deliver_samples(s, items, now);
}

}  // namespace

void sensing_maintenance(SensingState& s, Instant now) {
  if (!s.settings().enabled) return;
  sweep_leader(s, now);
  sweep_node_table(s, now);
  expire_refusals(s, now);
  bool expired = false;
  {
    std::lock_guard delivery(s.delivery_mu);
    expired = s.delivery.local_continuity().expire_all(now);
  }
  if (expired) s.signal_change();
  deliver_withheld(s, now);
  // Watches are expired just before the last step, which spares the keys in the returned set.
  const std::set<WatchKey> watched = s.watches.expire(now);
  drop_unheld_keys(s, watched, now);
}

// Releases the peer's holdings at once instead of letting their ttls run out. The rows are
// collected under table_mu and settled after it is dropped; the change signal is raised even if
// the peer held nothing.
void release_failed_peer_interests(SensingState& s, NodeId peer, Instant now) {
  const StreamNote note = note_streams(s);
  std::vector<KeyChange> changes;
  {
    std::lock_guard table(s.table_mu);
    changes = s.table.collect_for_peer(peer, now);
  }
  for (const KeyChange& c : changes) settle_released_row(s, c, note, now);
  release_failed_peer_consumers(s, peer, now);
  s.signal_change();
}

size_t mark_lost_providers(SensingState& s, const std::function<bool(NodeId)>& lost) {
  std::set<NodeId> providers;
  {
    std::lock_guard table(s.table_mu);
    for (const auto& [key, row] : s.table.rows()) providers.insert(key.node);
  }
  std::set<NodeId> marked;
  for (NodeId n : providers) {
    // The callback runs outside table_mu, on a copied set of providers. This node itself is never
    // marked.
    if (n != s.settings().node_id && lost(n)) marked.insert(n);
  }
  if (marked.empty()) return 0;
  {
    std::lock_guard table(s.table_mu);
    for (auto& [key, row] : s.table.rows()) {
      if (!marked.contains(key.node)) continue;
      // rows() is read-only, so the row is fetched again for writing; that lookup inserts nothing
      // and leaves the loop's iterators valid.
      if (SensingRow* r = s.table.interest_mut(key)) r->continuity = static_cast<uint8_t>(ContinuityState::Broken);
    }
    std::lock_guard delivery(s.delivery_mu);
    auto mark = [&](const SensingKey& key, SensingContinuity& c) {
      // A record that is already Broken keeps its reset_reason.
      if (!marked.contains(key.node) || c.state == ContinuityState::Broken) return;
      c.state = ContinuityState::Broken;
      c.reset_reason = 0;
    };
    for (auto& [key, rec] : s.delivery.local_continuity().records()) mark(key, rec);
    for (auto& [key, row] : s.delivery.rows()) mark(key, row.continuity);
  }
  s.signal_change();
  s.delivery_wake.notify_waiters();
  // Counts providers, not keys, and includes those whose keys were already Broken, so a repeated
  // call signals again while they stay lost.
  return marked.size();
}

}  // namespace zev
