#include "core/zori/inbound/scoped_announcement_arm.h"

#include "core/org/scoped_expiry_sweep.h"
#include "platform/saturating.h"

namespace zev {

void ScopedRelayCache::drop_sender_record(NodeId sender) {
  auto it = per_sender_.find(sender);
  if (it != per_sender_.end() && --it->second == 0) per_sender_.erase(it);
}

ScopedRelayCache::Admission ScopedRelayCache::admit(const Key& key, NodeId sender, uint8_t hop,
                                                    uint64_t now) {
  std::lock_guard lock(mu_);
  for (auto it = records_.begin(); it != records_.end();) {
    if (it->second.expiry <= now) {
      drop_sender_record(it->second.sender);
      it = records_.erase(it);
    } else {
      ++it;
    }
  }
  if (auto it = records_.find(key); it != records_.end()) {
    if (hop >= it->second.hop) return Admission::Drop;
    it->second.hop = hop;
    return Admission::Improved;
  }
  auto held = per_sender_.find(sender);
  if ((held != per_sender_.end() && held->second >= kMaxPerSender) ||
      records_.size() >= kMaxRecords) {
    return Admission::Drop;
  }
  records_.emplace(key, Record{saturating_add(now, kRecordTtlSecs), sender, hop});
  ++per_sender_[sender];
  return Admission::New;
}

void ScopedRelayCache::forget(const Key& key) {
  std::lock_guard lock(mu_);
  auto it = records_.find(key);
  if (it == records_.end()) return;
  drop_sender_record(it->second.sender);
  records_.erase(it);
}

size_t ScopedRelayCache::size() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

uint64_t ScopedRelayCache::held_by(NodeId sender) const {
  std::lock_guard lock(mu_);
  auto it = per_sender_.find(sender);
  return it == per_sender_.end() ? 0 : it->second;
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
  if (saturating_add(a.expires_at, 300) <= now) return;

  const ScopedRelayCache::Key key{a.provider, a.grant_id, a.audience_handle, a.announcement_version};
  const ScopedRelayCache::Admission admission =
      parts_.state->cache.admit(key, from_node, decoded->hop, now);
  if (admission == ScopedRelayCache::Admission::Drop) return;

  // Relayed before ingest and whatever ingest says: this node may be
  // outside the audience and still be the only path to it.
  if (decoded->hop < kScopedMaxHop && parts_.forward) {
    Bytes copy(event.begin(), event.end());
    copy[1] = static_cast<uint8_t>(decoded->hop + 1);
    parts_.forward(std::move(copy), from_node);
  }
  if (admission != ScopedRelayCache::Admission::New) return;
  if (ingest_scoped_announcement(*parts_.org, parts_.state->counters, a, from_node, now)) {
    parts_.state->cache.forget(key);
  }
}

}  // namespace zev
