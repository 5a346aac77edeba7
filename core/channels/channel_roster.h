// Who subscribes to which channel: plain subscribers, and queue groups of
// which each publication reaches one member in turn.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/channels/channel_name.h"
#include "core/identity/entity.h"
#include "platform/keyed_hash.h"
#include "platform/sharded_map.h"

namespace zev {

struct QueueGroup {
  std::vector<NodeId> members;
  // Round-robin turn; concurrent publications take different turns.
  mutable std::atomic<uint64_t> cursor{0};
};

// One channel's subscribers. A node id is in exactly one place: the plain
// set or one group's members.
struct ChannelEntry {
  std::unordered_set<NodeId, KeyedHash<NodeId>> subscribers;
  std::map<std::string, std::unique_ptr<QueueGroup>> queue_groups;

  // Removes `id` from wherever it is; a group left empty goes. The last
  // member takes a removed member's slot.
  bool remove_subscriber(NodeId id);
  bool is_empty() const;
};

class ChannelRoster {
 public:
  ChannelRoster() = default;
  ChannelRoster(const ChannelRoster&) = delete;
  ChannelRoster& operator=(const ChannelRoster&) = delete;

  // Puts `id` in the place named (plain, or the group), moving it from any
  // other place in the channel.
  void add(const ChannelKey& key, NodeId id, const std::optional<std::string>& group);
  void remove(const ChannelKey& key, NodeId id);
  // Who one publication goes to: every plain subscriber and one member of
  // each group. `grouped`, when given, tells whether the channel has a
  // group, whose turn moves with every snapshot.
  std::vector<NodeId> snapshot(const ChannelKey& key, bool* grouped = nullptr) const;
  // Removes `id` from every channel; returns the channels it left.
  std::vector<ChannelKey> evict_peer(NodeId id);

  size_t channel_count() const { return by_channel_.size(); }
  // How many channels `id` is subscribed to, and whether one of them is `key`.
  size_t peer_channel_count(NodeId id) const;
  bool holds(NodeId id, const ChannelKey& key) const;
  // A snapshot of the channels `id` is subscribed to.
  std::vector<ChannelKey> channels_of(NodeId id) const;
  bool has_peer_entry(NodeId id) const { return by_peer_.contains(id); }
  // Moves after every add, removal and eviction.
  uint64_t changes() const { return changes_.load(std::memory_order_acquire); }

 private:
  using KeySet = std::unordered_set<ChannelKey, KeyedHash<ChannelKey>>;
  // Every change to an entry happens under its shard's write lock and every
  // snapshot under the read lock, so a removal that finds an entry empty
  // can never race an add that is filling it.
  ShardedMap<ChannelKey, ChannelEntry> by_channel_;
  ShardedMap<NodeId, KeySet> by_peer_;
  std::atomic<uint64_t> changes_{0};
};

}  // namespace zev
