/*
 * Decides whether a subscriber receives a publication. Authorizing a pair writes it to the exact
 * pair map, an index by node and hash, and a Bloom filter; the publish path reads these in the
 * reverse order, ending with the exact pair. Admission puts a visibility test before that lookup
 * and a token-chain check after it, and a failed chain takes back the authorization and the roster
 * entry. Filter bits are set but not cleared, so after a revocation the exact pair map is what
 * refuses.
 */
#include "core/channels/channel_guard.h"

#include "platform/le_codec.h"
#include "platform/xxh3.h"

namespace zev {

GuardProbes guard_probes(NodeId node, ChannelHash hash) {
  uint8_t buf[17];
  le::store64(buf, node);
  le::store64(buf + 8, hash.value);
  buf[16] = 0x01;
  // One hash supplies both probes from separate 15-bit fields, so each lies in 0..32767: k =
  // 0x18005 gives first 5 and second 3.
  uint64_t k = xxh3_64(ByteSpan(buf, sizeof buf), 0);
  return GuardProbes{static_cast<uint16_t>(k & 0x7FFF), static_cast<uint16_t>((k >> 15) & 0x7FFF)};
}

bool visibility_admits(ChannelVisibility visibility, SubnetId own, std::optional<SubnetId> peer,
                       const std::vector<SubnetId>* exports) {
  switch (visibility) {
    case ChannelVisibility::SubnetLocal:
      return peer ? *peer == own : own.value == 0;
    case ChannelVisibility::ParentVisible:
      if (!peer) return own.value == 0;
      return peer->contains(own);
    case ChannelVisibility::Exported:
      if (!peer || exports == nullptr) return false;
      for (SubnetId target : *exports) {
        // The direction is the reverse of ParentVisible: there the peer's subnet must contain
        // ours, here a target must contain the peer's.
        if (target.contains(*peer)) return true;
      }
      return false;
    case ChannelVisibility::Global:
      return true;
  }
  return false;
}

bool ChannelGuard::probe_bits_set(NodeId node, ChannelHash hash) const {
  GuardProbes p = guard_probes(node, hash);
  auto bit = [this](uint16_t b) {
    // Probe 13 is bit 5 of byte 1; the largest probe, 32767, falls in byte 4095, the last one.
    return (bloom_[b >> 3].load(std::memory_order_acquire) >> (b & 7)) & 1;
  };
  return bit(p.first) && bit(p.second);
}

void ChannelGuard::authorize(NodeId node, const ChannelName& name) {
  const bool added = pairs_.try_insert({node, name}, std::monostate{});
  ChannelHash h = channel_hash(name);
  GuardProbes p = guard_probes(node, h);
  for (uint16_t b : {p.first, p.second}) {
    bloom_[b >> 3].fetch_or(static_cast<uint8_t>(1u << (b & 7)), std::memory_order_acq_rel);
  }
  authorized_.try_insert({node, h.value}, std::monostate{});
  // Repeating an authorization leaves the counter alone, so passes can restore an index entry
  // without signalling a change.
  if (added) changes_.fetch_add(1, std::memory_order_acq_rel);
}

void ChannelGuard::revoke(NodeId node, const ChannelName& name) {
  const bool removed = pairs_.remove({node, name}).has_value();
  // The index holds the hash, not the name, so this also drops the entry of another name with the
  // same hash; that name's pair stays, and passes rebuilds the entry from it.
  authorized_.remove({node, channel_hash(name).value});
  if (removed) changes_.fetch_add(1, std::memory_order_acq_rel);
}

void ChannelGuard::revoke_peer(NodeId node) {
  const size_t removed =
      pairs_.retain([node](const std::pair<NodeId, ChannelName>& k, const std::monostate&) {
        return k.first != node;
      });
  authorized_.retain([node](const std::pair<NodeId, uint64_t>& k, const std::monostate&) {
    return k.first != node;
  });
  if (removed != 0) changes_.fetch_add(1, std::memory_order_acq_rel);
}

bool ChannelGuard::is_authorized(NodeId node, const ChannelName& name) const {
  return pairs_.contains({node, name});
}

bool ChannelGuard::passes(NodeId node, const ChannelKey& channel) {
  if (!probe_bits_set(node, channel.hash)) return false;
  bool indexed = authorized_.contains({node, channel.hash.value});
  if (!is_authorized(node, channel.name)) return false;
  if (!indexed) authorize(node, channel.name);
  return true;
}

Admission ChannelGuard::admit_subscriber(NodeId node, const AdmissionContext& ctx,
                                         ChannelRoster& roster, SubscriberTokenStore& tokens) {
  if (!ctx.skip_visibility) {
    bool visible =
        visibility_admits(ctx.visibility, ctx.own_subnet, ctx.peer_subnet, ctx.exports);
    std::atomic<uint64_t>* counter = visible ? ctx.forwarded : ctx.dropped;
    if (counter != nullptr) counter->fetch_add(1, std::memory_order_relaxed);
    if (!visible) return Admission::NotVisible;
  }
  if (!passes(node, ctx.channel)) return Admission::NotAuthorized;
  if (ctx.config == nullptr || !ctx.config->token_gated()) return Admission::Admitted;

  auto entry = tokens.get(node, ctx.channel.hash);
  if (ctx.subscriber && ctx.token_cache != nullptr && entry) {
    // Signatures are requested until one check succeeds; later calls still pass the current roots,
    // revocations and time, so an earlier success is not final.
    bool checked = entry->verified.load(std::memory_order_acquire);
    auto ok = entry->chain.verify(kRightSubscribe, entry->verified_for, *ctx.subscriber,
                                  ctx.config->token_roots, ctx.token_cache->revocations(),
                                  ctx.token_cache->skew_secs(), !checked, ctx.now);
    if (ok.ok()) {
      if (!checked) entry->verified.store(true, std::memory_order_release);
      return Admission::Admitted;
    }
  }
  // A Subscribe that stored a newer chain meanwhile keeps its admission.
  if (entry && !tokens.remove_if_same(node, ctx.channel.hash, entry)) {
    return Admission::NotAuthorized;
  }
  // Also reached with no stored chain, no known identity or no token cache: a token-gated channel
  // evicts in each case.
  revoke(node, ctx.channel.name);
  roster.remove(ctx.channel, node);
  return Admission::Evicted;
}

}  // namespace zev
