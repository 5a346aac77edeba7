/*
 * Finds the handler or sink for arriving channel data, and holds events that wait for a consumer
 * in bounded queues. Handler lists are replaced rather than edited, so a reader goes on with the
 * list it looked up. Each queue has its own lock, but all shards share one byte counter: push
 * reserves an event's cost before queuing it, and pop or an eviction gives the same cost back.
 */
#include "core/zori/channel_delivery.h"

#include <algorithm>

#include "core/zori/inbound/log_target.h"
#include "platform/log.h"
#include "platform/log_rate.h"

namespace zev {

namespace {
// Keeps the low 16 bits, so 0x10001 and 0x20001 both land in bucket 0x0001.
uint16_t wire_of(ChannelHash h) { return static_cast<uint16_t>(h.value & 0xFFFF); }
}  // namespace

// Appends to a copy of the bucket's list and swaps it in, because lookup may have handed the
// present list to readers. A channel already listed leaves the bucket as it was.
std::optional<uint64_t> ChannelHandlers::entry(ChannelHash channel,
                                               std::shared_ptr<ChannelHandler> handler) {
  return buckets_.get_or_insert_with(
      wire_of(channel), [] { return Bucket(); },
      [&](Bucket& bucket, bool) -> std::optional<uint64_t> {
        auto list = bucket ? std::make_shared<std::vector<Entry>>(*bucket)
                           : std::make_shared<std::vector<Entry>>();
        for (const Entry& e : *list) {
          if (e.channel == channel) return std::nullopt;
        }
        const uint64_t id = last_id_.fetch_add(1, std::memory_order_relaxed) + 1;
        list->push_back({channel, std::move(handler), id});
        bucket = std::move(list);
        changes_.fetch_add(1, std::memory_order_acq_rel);
        return id;
      });
}

std::shared_ptr<ChannelHandler> ChannelHandlers::remove(ChannelHash channel,
                                                        uint64_t registration_id) {
  const uint16_t wire = wire_of(channel);
  std::shared_ptr<ChannelHandler> removed;
  buckets_.with_mut(wire, [&](Bucket& bucket) {
    if (!bucket) return;
    auto it = std::find_if(bucket->begin(), bucket->end(), [&](const Entry& e) {
      return e.channel == channel && e.registration_id == registration_id;
    });
    if (it == bucket->end()) return;
    // Taken before the swap: this reference keeps the handler alive, so its destructor cannot run
    // inside the callback.
    removed = it->handler;
    auto list = std::make_shared<std::vector<Entry>>();
    list->reserve(bucket->size() - 1);
    for (const Entry& e : *bucket) {
      if (&e != &*it) list->push_back(e);
    }
    bucket = std::move(list);
  });
  if (removed) {
    changes_.fetch_add(1, std::memory_order_acq_rel);
    // Emptiness is tested again here, since another registration may have joined the bucket after
    // the callback above ended.
    buckets_.remove_if(wire, [](const Bucket& bucket) { return !bucket || bucket->empty(); });
  }
  return removed;
}

ChannelHandlers::Bucket ChannelHandlers::lookup(uint16_t wire_hash) const {
  return buckets_.get(wire_hash).value_or(nullptr);
}

bool ChannelHandlers::serves(ChannelHash channel) const {
  return buckets_
      .with(wire_of(channel),
            [&](const Bucket& bucket) {
              return bucket && std::any_of(bucket->begin(), bucket->end(),
                                           [&](const Entry& e) { return e.channel == channel; });
            })
      .value_or(false);
}

// The stream value is tried as it stands first. Otherwise bit 48 is cleared: with a sink only
// under 5, stream 2^48 + 5 finds it and sets channel to 5. With no sink at all, channel keeps the
// full stream value.
std::shared_ptr<ChannelSink> ChannelSinks::of_stream(uint64_t stream, ChannelHash* channel) const {
  *channel = ChannelHash{stream};
  std::shared_ptr<ChannelSink> sink = get(*channel);
  if (!sink && (stream & kPublicationStreamBit)) {
    sink = get(ChannelHash{stream & ~kPublicationStreamBit});
    if (sink) *channel = ChannelHash{stream & ~kPublicationStreamBit};
  }
  return sink;
}

std::shared_ptr<InboundEventShards::Queue> InboundEventShards::queue(uint16_t shard,
                                                                     bool create) const {
  if (!create) return queues_.get(shard).value_or(nullptr);
  return queues_.get_or_insert_with(
      shard, [] { return std::make_shared<Queue>(); },
      [](std::shared_ptr<Queue>& q, bool) { return q; });
}

void AcknowledgedSubscriptions::add(ChannelHash channel, NodeId publisher) {
  publishers_.get_or_insert_with(
      channel, [] { return std::vector<NodeId>{}; },
      [&](std::vector<NodeId>& list, bool) {
        if (std::find(list.begin(), list.end(), publisher) == list.end()) list.push_back(publisher);
        return 0;
      });
}

void AcknowledgedSubscriptions::remove(ChannelHash channel, NodeId publisher) {
  // Erasing the publisher and dropping the entry are two steps. An empty list seen between them
  // counts as not subscribed in contains, and a publisher added between them keeps the entry.
  publishers_.with_mut(channel, [&](std::vector<NodeId>& list) { std::erase(list, publisher); });
  publishers_.remove_if(channel, [](const std::vector<NodeId>& list) { return list.empty(); });
}

bool AcknowledgedSubscriptions::contains(ChannelHash channel) const {
  return publishers_.with(channel, [](const std::vector<NodeId>& list) { return !list.empty(); })
      .value_or(false);
}

namespace {
// Push, eviction and pop must all charge by this formula, or bytes_ would drift from what is
// queued.
uint64_t cost_of(const InboundEvent& e) { return e.bytes.size() + InboundEventShards::kEventOverhead; }
}  // namespace

void InboundEventShards::count_drop() {
  const uint64_t n = dropped_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (LogPowersOfTwo::hits(n)) {
    ZEV_LOG_WARN(kZoriLogTarget, "inbound shards full; dropping unclaimed events",
                 log_field("dropped", n), log_field("capacity", capacity_),
                 log_field("byte_budget", byte_budget_));
  }
}

// Comparing held with byte_budget_ - cost avoids overflow in a sum, and the first test keeps that
// subtraction from wrapping. With a budget of 1000 and a cost of 300, held 700 passes and 701 is
// refused. A failed exchange reloads held, so the limit is tested afresh.
bool InboundEventShards::reserve(uint64_t cost) {
  uint64_t held = bytes_.load(std::memory_order_relaxed);
  do {
    if (cost > byte_budget_ || held > byte_budget_ - cost) return false;
  } while (!bytes_.compare_exchange_weak(held, held + cost, std::memory_order_relaxed));
  return true;
}

void InboundEventShards::push(uint16_t shard, std::vector<InboundEvent> events) {
  auto q = queue(shard, true);
  std::lock_guard lock(q->mu);
  auto drop_oldest = [&] {
    bytes_.fetch_sub(cost_of(q->events.front()), std::memory_order_relaxed);
    q->events.pop_front();
    count_drop();
  };
  for (auto& e : events) {
    const uint64_t cost = cost_of(e);
    if (cost > byte_budget_) {  // would never fit: the waiting events stay
      count_drop();
      continue;
    }
    while (q->events.size() >= capacity_) drop_oldest();
    // Only this shard's events are evicted to make room. With a budget of 1000, two events of 300
    // here, 300 held elsewhere and a cost of 500, the total goes 900, 600, 300 before the
    // reservation brings it to 800.
    bool room = reserve(cost);
    while (!room && !q->events.empty()) {
      drop_oldest();
      room = reserve(cost);
    }
    if (!room) {
      count_drop();
      continue;
    }
    // Copied only once the cost is reserved, so a dropped event costs no copy.
    e.bytes = SharedBytes::copy_of(e.bytes.span());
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
  bytes_.fetch_sub(cost_of(e), std::memory_order_relaxed);
  return e;
}

size_t InboundEventShards::queued(uint16_t shard) const {
  auto q = queue(shard, false);
  if (!q) return 0;
  std::lock_guard lock(q->mu);
  return q->events.size();
}

}  // namespace zev
