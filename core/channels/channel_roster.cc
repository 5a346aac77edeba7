/*
 * Keeps subscriptions in two maps that mirror each other, channel to subscribers and peer to
 * channels. Adding and removing update the channel side first and the peer side second, as
 * separate steps rather than one atomic change. Snapshots read the channel side to choose
 * recipients, while eviction starts from the peer side to find which channels to visit.
 */
#include "core/channels/channel_roster.h"

#include <algorithm>

namespace zev {

namespace {

constexpr size_t kLinearScanMax = 31;

}  // namespace

bool ChannelEntry::remove_subscriber(NodeId id) {
  if (subscribers.erase(id) != 0) return true;
  for (auto it = queue_groups.begin(); it != queue_groups.end(); ++it) {
    auto& members = it->second->members;
    auto pos = std::find(members.begin(), members.end(), id);
    if (pos == members.end()) continue;
    *pos = members.back();
    members.pop_back();
    // Erasing invalidates the iterator, so the function has to return straight after it. The swap
    // above reorders members: removing 7 from 7, 8, 9 leaves 9, 8.
    if (members.empty()) queue_groups.erase(it);
    return true;
  }
  return false;
}

// Groups without members count as empty, so a leftover group does not keep a channel alive.
bool ChannelEntry::is_empty() const {
  if (!subscribers.empty()) return false;
  return std::all_of(queue_groups.begin(), queue_groups.end(),
                     [](const auto& g) { return g.second->members.empty(); });
}

void ChannelRoster::add(const ChannelKey& key, NodeId id,
                        const std::optional<std::string>& group) {
  by_channel_.get_or_insert_with(
      key, [] { return ChannelEntry{}; },
      [&](ChannelEntry& entry, bool) {
        // Where is it now: plain, a group's name, or nowhere.
        std::optional<std::optional<std::string>> current;
        if (entry.subscribers.contains(id)) {
          current.emplace(std::nullopt);
        } else {
          for (const auto& [name, g] : entry.queue_groups) {
            if (std::find(g->members.begin(), g->members.end(), id) != g->members.end()) {
              current.emplace(name);
              break;
            }
          }
        }
        // A repeated add keeps the member's slot in the rotation. This leaves only the lambda: the
        // peer side is still updated and the counter still moves.
        if (current && *current == group) return;
        if (current) entry.remove_subscriber(id);
        if (!group) {
          entry.subscribers.insert(id);
          return;
        }
        // A new group name yields a null pointer here, which the next line fills before use.
        auto& g = entry.queue_groups[*group];
        if (!g) g = std::make_unique<QueueGroup>();
        if (std::find(g->members.begin(), g->members.end(), id) == g->members.end()) {
          g->members.push_back(id);
        }
      });
  by_peer_.get_or_insert_with(
      id, [] { return KeySet{}; }, [&](KeySet& keys, bool) { keys.insert(key); });
  changes_.fetch_add(1, std::memory_order_acq_rel);
}

void ChannelRoster::remove(const ChannelKey& key, NodeId id) {
  by_channel_.with_mut(key, [&](ChannelEntry& entry) { entry.remove_subscriber(id); });
  by_peer_.with_mut(id, [&](KeySet& keys) { keys.erase(key); });
  // Emptiness is tested again in this separate step, because another add may have filled the entry
  // since the removal above.
  by_channel_.remove_if(key, [](const ChannelEntry& e) { return e.is_empty(); });
  by_peer_.remove_if(id, [](const KeySet& keys) { return keys.empty(); });
  changes_.fetch_add(1, std::memory_order_acq_rel);
}

std::vector<NodeId> ChannelRoster::snapshot(const ChannelKey& key, bool* grouped) const {
  std::vector<NodeId> out;
  if (grouped) *grouped = false;
  by_channel_.with(key, [&](const ChannelEntry& entry) {
    if (grouped) *grouped = !entry.queue_groups.empty();
    out.reserve(entry.subscribers.size() + entry.queue_groups.size());
    out.insert(out.end(), entry.subscribers.begin(), entry.subscribers.end());
    std::unordered_set<NodeId, KeyedHash<NodeId>> seen;
    for (const auto& [name, g] : entry.queue_groups) {
      // Skipping an empty group also keeps the modulo below from dividing by zero.
      if (g->members.empty()) continue;
      uint64_t n = g->cursor.fetch_add(1, std::memory_order_relaxed);
      // With three members, turn 5 picks index 2 and turn 6 index 0.
      NodeId pick = g->members[n % g->members.size()];
      bool listed;
      if (out.size() <= kLinearScanMax) {
        listed = std::find(out.begin(), out.end(), pick) != out.end();
      } else {
        // The set is built once the list outgrows the linear scan. With 30 plain subscribers and
        // distinct picks, the first two groups scan the list and the third, seeing 32 entries,
        // builds the set. An empty set thus means not yet built.
        if (seen.empty()) seen.insert(out.begin(), out.end());
        listed = seen.contains(pick);
      }
      // The group's turn is already spent, and no other member is chosen in place of the
      // duplicate.
      if (listed) continue;
      out.push_back(pick);
      if (!seen.empty()) seen.insert(pick);
    }
  });
  return out;
}

std::vector<ChannelKey> ChannelRoster::evict_peer(NodeId id) {
  // Removing the peer's record first yields the list of channels to clean. An id without a record
  // returns early and leaves the change counter as it was.
  auto keys = by_peer_.remove(id);
  if (!keys) return {};
  std::vector<ChannelKey> out(keys->begin(), keys->end());
  for (const auto& key : out) {
    by_channel_.with_mut(key, [&](ChannelEntry& entry) { entry.remove_subscriber(id); });
    by_channel_.remove_if(key, [](const ChannelEntry& e) { return e.is_empty(); });
  }
  changes_.fetch_add(1, std::memory_order_acq_rel);
  return out;
}

size_t ChannelRoster::peer_channel_count(NodeId id) const {
  return by_peer_.with(id, [](const KeySet& keys) { return keys.size(); }).value_or(0);
}

std::vector<ChannelKey> ChannelRoster::channels_of(NodeId id) const {
  return by_peer_
      .with(id, [](const KeySet& keys) { return std::vector<ChannelKey>(keys.begin(), keys.end()); })
      .value_or(std::vector<ChannelKey>{});
}

bool ChannelRoster::holds(NodeId id, const ChannelKey& key) const {
  return by_peer_.with(id, [&](const KeySet& keys) { return keys.contains(key); }).value_or(false);
}

}  // namespace zev
