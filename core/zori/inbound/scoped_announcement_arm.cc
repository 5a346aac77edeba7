/*
 * Takes frames of org-scoped announcements, relays them towards nodes further out and hands first
 * copies to ingest. Each event is decoded, checked for signature, origin and age, and only then
 * offered to the relay cache, so a rejected event takes no room there. The cache's answer steers
 * the rest: a new key is relayed and ingested, a copy with a lower hop count is only relayed, and
 * anything else stops. The cache's public methods take its mutex, while its private helpers expect
 * the caller to hold it.
 */
#include "core/zori/inbound/scoped_announcement_arm.h"

#include "core/org/scoped_expiry_sweep.h"
#include "core/zori/inbound/log_target.h"
#include "platform/log.h"
#include "platform/log_rate.h"
#include "platform/saturating.h"

namespace zev {

// The record itself goes last, because `r` refers into it and the index erasures still read its
// fields.
void ScopedRelayCache::erase(Records::iterator it) {
  const Record& r = it->second;
  by_expiry_.erase({r.expiry, r.order});
  auto held = per_sender_.find(r.sender);
  const uint64_t count = held->second.size();
  // The count is part of the set's key, so it changes by erase and insert: a sender going from 3
  // records to 2 swaps {3, sender} for {2, sender}.
  by_load_.erase({count, r.sender});
  held->second.erase(r.order);
  if (count > 1) {
    by_load_.insert({count - 1, r.sender});
  } else {
    per_sender_.erase(held);
  }
  records_.erase(it);
}

void ScopedRelayCache::evict_from_heaviest_sender() {
  const NodeId heaviest = std::prev(by_load_.end())->second;
  erase(per_sender_.at(heaviest).begin()->second);
  const uint64_t n = ++evicted_;
  if (LogPowersOfTwo::hits(n)) {
    ZEV_LOG_WARN(kZoriLogTarget,
                 "scoped relay cache full; evicting the oldest records of the sender holding the most",
                 log_field("evicted", n), log_field("sender", log_hex(heaviest)));
  }
}

ScopedRelayCache::Admission ScopedRelayCache::admit(const Key& key, NodeId sender, uint8_t hop,
                                                    uint64_t now) {
  std::lock_guard lock(mu_);
  // A record lapses at its expiry second itself: one admitted at 1000 is purged at 1600.
  while (!by_expiry_.empty() && by_expiry_.begin()->first.first <= now) {
    erase(by_expiry_.begin()->second);
  }
  if (auto it = records_.find(key); it != records_.end()) {
    // With hop 3 on record, another copy at 3 is dropped and one at 2 passes; expiry and sender
    // stay those of the first copy.
    if (hop >= it->second.hop) return Admission::Drop;
    it->second.hop = hop;
    return Admission::Improved;
  }
  auto held = per_sender_.find(sender);
  const uint64_t count = held == per_sender_.end() ? 0 : held->second.size();
  if (count >= kMaxPerSender) return Admission::Drop;
  if (records_.size() >= kMaxRecords) evict_from_heaviest_sender();

  const uint64_t order = next_order_++;
  const Record record{saturating_add(now, kRecordTtlSecs), sender, hop, order};
  auto it = records_.emplace(key, record).first;
  by_expiry_.emplace(std::make_pair(record.expiry, order), it);
  per_sender_[sender].emplace(order, it);
  by_load_.erase({count, sender});
  by_load_.insert({count + 1, sender});
  return Admission::New;
}

void ScopedRelayCache::forget(const Key& key) {
  std::lock_guard lock(mu_);
  auto it = records_.find(key);
  if (it != records_.end()) erase(it);
}

size_t ScopedRelayCache::size() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

uint64_t ScopedRelayCache::held_by(NodeId sender) const {
  std::lock_guard lock(mu_);
  auto it = per_sender_.find(sender);
  return it == per_sender_.end() ? 0 : it->second.size();
}

uint64_t ScopedRelayCache::evicted() const {
  std::lock_guard lock(mu_);
  return evicted_;
}

void ScopedAnnouncementArm::on_frame(const DispatchFrame& frame) {
  if (frame.from_node == 0) return;
  const uint64_t now = scoped_unix_secs(parts_.clock->wall_now());
  auto events = frame.events();
  for (auto event = events.next(); event; event = events.next()) {
    on_event(*event, frame.from_node, now);
  }
}

void ScopedAnnouncementArm::on_event(ByteSpan event, NodeId from_node, uint64_t now) {
  if (from_node == 0) return;
  std::optional<ScopedEvent> decoded = decode_scoped_event(event);
  if (!decoded || !verify_outer_signature(decoded->announcement)) return;
  const ScopedAnnouncement& a = decoded->announcement;
  // Only the provider itself sends a copy at hop 0.
  if (decoded->hop == 0 && a.provider.node_id() != from_node) return;
  // The 300 seconds are grace: an announcement expiring at 1000 is dropped from 1300 on.
  if (saturating_add(a.expires_at, 300) <= now) return;

  const ScopedRelayCache::Key key{a.provider, a.grant_id, a.audience_handle, a.announcement_version};
  const ScopedRelayCache::Admission admission =
      parts_.state->cache.admit(key, from_node, decoded->hop, now);
  if (admission == ScopedRelayCache::Admission::Drop) return;

  // Relayed before ingest and whatever ingest says: this node may be
  // outside the audience and still be the only path to it.
  if (decoded->hop < kScopedMaxHop && parts_.forward) {
    Bytes copy(event.begin(), event.end());
    // The signature check is given the announcement without the hop, so this byte can change in
    // transit.
    copy[1] = static_cast<uint8_t>(decoded->hop + 1);
    parts_.forward(std::move(copy), from_node);
  }
  if (admission != ScopedRelayCache::Admission::New) return;
  if (ingest_scoped_announcement(*parts_.org, parts_.state->counters, a, from_node, now)) {
    // The next copy then counts as new, so it is relayed and ingested again even without a lower
    // hop.
    parts_.state->cache.forget(key);
  }
}

}  // namespace zev
