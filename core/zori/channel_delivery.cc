#include "core/zori/channel_delivery.h"

#include <algorithm>

namespace zev {

namespace {
uint16_t wire_of(ChannelHash h) { return static_cast<uint16_t>(h.value & 0xFFFF); }
}  // namespace

std::optional<uint64_t> ChannelHandlers::entry(ChannelHash channel,
                                               std::shared_ptr<ChannelHandler> handler) {
  return buckets_.get_or_insert_with(
      wire_of(channel), [] { return std::vector<Entry>{}; },
      [&](std::vector<Entry>& list, bool) -> std::optional<uint64_t> {
        for (const Entry& e : list) {
          if (e.channel == channel) return std::nullopt;
        }
        const uint64_t id = last_id_.fetch_add(1, std::memory_order_relaxed) + 1;
        list.push_back({channel, std::move(handler), id});
        return id;
      });
}

std::shared_ptr<ChannelHandler> ChannelHandlers::remove(ChannelHash channel,
                                                        uint64_t registration_id) {
  const uint16_t wire = wire_of(channel);
  std::shared_ptr<ChannelHandler> removed;
  buckets_.with_mut(wire, [&](std::vector<Entry>& list) {
    auto it = std::find_if(list.begin(), list.end(), [&](const Entry& e) {
      return e.channel == channel && e.registration_id == registration_id;
    });
    if (it == list.end()) return;
    removed = std::move(it->handler);
    list.erase(it);
  });
  if (removed) {
    buckets_.remove_if(wire, [](const std::vector<Entry>& list) { return list.empty(); });
  }
  return removed;
}

std::optional<std::vector<ChannelHandlers::Entry>> ChannelHandlers::lookup(
    uint16_t wire_hash) const {
  return buckets_.get(wire_hash);
}

bool ChannelHandlers::serves(ChannelHash channel) const {
  return buckets_
      .with(wire_of(channel),
            [&](const std::vector<Entry>& list) {
              return std::any_of(list.begin(), list.end(),
                                 [&](const Entry& e) { return e.channel == channel; });
            })
      .value_or(false);
}

std::shared_ptr<InboundEventShards::Queue> InboundEventShards::queue(uint16_t shard,
                                                                     bool create) const {
  if (!create) return queues_.get(shard).value_or(nullptr);
  return queues_.get_or_insert_with(
      shard, [] { return std::make_shared<Queue>(); },
      [](std::shared_ptr<Queue>& q, bool) { return q; });
}

void InboundEventShards::push(uint16_t shard, std::vector<InboundEvent> events) {
  auto q = queue(shard, true);
  std::lock_guard lock(q->mu);
  for (auto& e : events) {
    if (q->events.size() >= capacity_) {
      q->events.pop_front();
      dropped_.fetch_add(1, std::memory_order_relaxed);
    }
    q->events.push_back(std::move(e));
  }
}

std::optional<InboundEvent> InboundEventShards::pop(uint16_t shard) {
  auto q = queue(shard, false);
  if (!q) return std::nullopt;
  std::lock_guard lock(q->mu);
  if (q->events.empty()) return std::nullopt;
  InboundEvent e = std::move(q->events.front());
  q->events.pop_front();
  return e;
}

size_t InboundEventShards::queued(uint16_t shard) const {
  auto q = queue(shard, false);
  if (!q) return 0;
  std::lock_guard lock(q->mu);
  return q->events.size();
}

}  // namespace zev
