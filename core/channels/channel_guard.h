// Which (subscriber node, channel) pairs the membership handlers authorized,
// and the check every publication makes before it sends to a subscriber.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/channels/channel_config.h"
#include "core/channels/channel_name.h"
#include "core/channels/channel_roster.h"
#include "core/channels/token_cache.h"
#include "core/identity/entity.h"
#include "core/identity/subnet_id.h"
#include "platform/sharded_map.h"

namespace zev {

// The two bit positions of a pair in the guard's 32768-bit filter: from
// k = XXH3-64 of node id (u64 le), channel hash (u64 le), 0x01, the bits
// k & 0x7FFF and (k >> 15) & 0x7FFF.
struct GuardProbes {
  uint16_t first = 0;
  uint16_t second = 0;
  friend bool operator==(const GuardProbes&, const GuardProbes&) = default;
};

GuardProbes guard_probes(NodeId node, ChannelHash hash);

// Whether a channel of `visibility` reaches a peer in `peer` (nothing while
// unresolved) from a node in `own`; `exports` are the gateway's targets for
// the channel, nothing when there is no gateway or no rule.
bool visibility_admits(ChannelVisibility visibility, SubnetId own, std::optional<SubnetId> peer,
                       const std::vector<SubnetId>* exports);

// The chain a subscriber presented, kept while it stays subscribed.
struct SubscriberTokenEntry {
  TokenChain chain;
  ChannelHash verified_for;  // the channel every later check is made for
  std::atomic<bool> verified{false};  // set after the first check with signatures

  SubscriberTokenEntry(TokenChain c, ChannelHash h) : chain(std::move(c)), verified_for(h) {}
};

class SubscriberTokenStore {
 public:
  using EntryHandle = std::shared_ptr<SubscriberTokenEntry>;

  void insert(NodeId node, ChannelHash channel, EntryHandle entry) {
    entries_.insert({node, channel.value}, std::move(entry));
  }
  EntryHandle get(NodeId node, ChannelHash channel) const {
    return entries_.get({node, channel.value}).value_or(nullptr);
  }
  void remove(NodeId node, ChannelHash channel) { entries_.remove({node, channel.value}); }
  // Removes the entry only if it is still `checked`: a Subscribe that stored
  // a newer one meanwhile keeps it.
  bool remove_if_same(NodeId node, ChannelHash channel, const EntryHandle& checked) {
    return entries_
        .remove_if({node, channel.value}, [&](const EntryHandle& e) { return e == checked; })
        .has_value();
  }
  // Forgets every entry of `node`; returns how many.
  size_t remove_peer(NodeId node) {
    return entries_.retain(
        [node](const std::pair<NodeId, uint64_t>& k, const EntryHandle&) { return k.first != node; });
  }
  size_t size() const { return entries_.size(); }

 private:
  ShardedMap<std::pair<NodeId, uint64_t>, EntryHandle> entries_;
};

// What one publication knows when it admits a subscriber.
struct AdmissionContext {
  const ChannelConfig* config = nullptr;  // nothing for a channel without one
  ChannelKey channel;                     // the name and the hash published on
  ChannelVisibility visibility = ChannelVisibility::Global;
  bool skip_visibility = false;           // the global flag
  SubnetId own_subnet;
  std::optional<SubnetId> peer_subnet;     // nothing while unresolved
  const std::vector<SubnetId>* exports = nullptr;
  std::atomic<uint64_t>* forwarded = nullptr;  // the gateway's counters, when one is installed
  std::atomic<uint64_t>* dropped = nullptr;
  std::optional<EntityId> subscriber;      // its authenticated identity, when known
  const TokenCache* token_cache = nullptr;
  uint64_t now = 0;                        // wall-clock Unix seconds
};

enum class Admission : uint8_t {
  Admitted,
  NotVisible,
  NotAuthorized,
  Evicted,  // failed the token check and was removed
};

class ChannelGuard {
 public:
  ChannelGuard() = default;
  ChannelGuard(const ChannelGuard&) = delete;
  ChannelGuard& operator=(const ChannelGuard&) = delete;

  void authorize(NodeId node, const ChannelName& name);
  void revoke(NodeId node, const ChannelName& name);
  bool is_authorized(NodeId node, const ChannelName& name) const;
  // Forgets every pair of `node` (its filter bits stay set).
  void revoke_peer(NodeId node);

  // The guard step alone: the filter, the hash index, then the exact pair,
  // restoring the hash index when only the pair remained.
  bool passes(NodeId node, const ChannelKey& channel);

  // Visibility, guard, then the stored token chain; a subscriber whose chain
  // no longer holds is evicted from the guard, the roster and the store.
  Admission admit_subscriber(NodeId node, const AdmissionContext& ctx, ChannelRoster& roster,
                             SubscriberTokenStore& tokens);

  bool probe_bits_set(NodeId node, ChannelHash hash) const;

  // Moves after every change to the authorized pairs, whose membership alone
  // decides `passes`.
  uint64_t changes() const { return changes_.load(std::memory_order_acquire); }

 private:
  static constexpr size_t kBloomBytes = 4096;
  std::array<std::atomic<uint8_t>, kBloomBytes> bloom_{};
  ShardedMap<std::pair<NodeId, uint64_t>, std::monostate> authorized_;
  ShardedMap<std::pair<NodeId, ChannelName>, std::monostate> pairs_;
  std::atomic<uint64_t> changes_{0};
};

}  // namespace zev
