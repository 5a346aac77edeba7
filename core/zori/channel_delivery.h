// Where channel data arriving at this node goes: handlers registered by
// 16-bit channel hash (RPC services and reply channels), a local sink per
// channel, and the inbound event shards where events wait for a consumer
// when the channel has neither.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/channels/channel_name.h"
#include "core/identity/entity.h"
#include "platform/sharded_map.h"
#include "wire/packet.h"
#include "wire/shared_bytes.h"

namespace zev {

class ChannelHandler {
 public:
  virtual ~ChannelHandler() = default;
  // `own` is the channel the handler was registered for.
  virtual void deliver(SharedBytes event, SessionId session, ChannelHash own, OriginHash origin,
                       NodeId sender) = 0;
};

// Handlers by the low 16 bits of their channel's hash; several channels may
// share one bucket.
class ChannelHandlers {
 public:
  struct Entry {
    ChannelHash channel;
    std::shared_ptr<ChannelHandler> handler;
    uint64_t registration_id = 0;  // from one counter per table, never reused
  };

  // Registers the one handler of `channel` and returns its registration id;
  // nothing (and `handler` is released) when the channel has one already.
  std::optional<uint64_t> entry(ChannelHash channel, std::shared_ptr<ChannelHandler> handler);
  // Removes the entry with both values and returns its handler; a bucket left
  // empty goes. Another registration's entry for the channel stays.
  std::shared_ptr<ChannelHandler> remove(ChannelHash channel, uint64_t registration_id);

  using Bucket = std::shared_ptr<const std::vector<Entry>>;
  // The bucket's list as it stands (a change makes a new one, so the list
  // holds for as long as the caller keeps it); null when no bucket exists.
  Bucket lookup(uint16_t wire_hash) const;
  // Whether some handler is registered for exactly `channel`.
  bool serves(ChannelHash channel) const;
  // Moves with every entry added or removed, after the change.
  uint64_t changes() const { return changes_.load(std::memory_order_acquire); }

 private:
  std::atomic<uint64_t> changes_{0};
  ShardedMap<uint16_t, Bucket> buckets_;
  std::atomic<uint64_t> last_id_{0};
};

class ChannelSink {
 public:
  virtual ~ChannelSink() = default;
  virtual void deliver(SharedBytes event, NodeId from, ChannelHash channel) = 0;
};

// The local delivery sink of each channel this node consumes.
class ChannelSinks {
 public:
  void set(ChannelHash channel, std::shared_ptr<ChannelSink> sink) {
    sinks_.insert(channel, std::move(sink));
    changes_.fetch_add(1, std::memory_order_acq_rel);
  }
  void remove(ChannelHash channel) {
    if (sinks_.remove(channel)) changes_.fetch_add(1, std::memory_order_acq_rel);
  }
  std::shared_ptr<ChannelSink> get(ChannelHash channel) const {
    return sinks_.get(channel).value_or(nullptr);
  }
  // The sink of the channel a stream carries: a publication arrives on its
  // channel's hash with bit 48 set, and its sink is kept under the hash
  // itself. Sets `channel` to the hash the sink is kept under.
  std::shared_ptr<ChannelSink> of_stream(uint64_t stream, ChannelHash* channel) const;
  // Moves with every sink set or removed, after the change.
  uint64_t changes() const { return changes_.load(std::memory_order_acquire); }

 private:
  std::atomic<uint64_t> changes_{0};
  ShardedMap<ChannelHash, std::shared_ptr<ChannelSink>> sinks_;
};

// One event that waits in a shard.
struct InboundEvent {
  std::string id;  // "{stream sequence}:{index of the event in its packet}"
  SharedBytes bytes;
  uint64_t stream_seq = 0;
  uint16_t shard = 0;
  uint64_t delivery_marker = UINT64_MAX;
  std::optional<uint64_t> extra;  // kept empty here; the consumer's to use
};

// The channels whose Subscribe a publisher acknowledged to this node, each
// with those publishers; an Unsubscribe forgets its publisher. Only these
// channels' unclaimed events may wait in the shards: nobody here asked for
// the others.
class AcknowledgedSubscriptions {
 public:
  void add(ChannelHash channel, NodeId publisher);
  void remove(ChannelHash channel, NodeId publisher);
  bool contains(ChannelHash channel) const;

 private:
  ShardedMap<ChannelHash, std::vector<NodeId>> publishers_;
};

// Per-shard FIFO queues, made on the first event of their shard. What peers
// send cannot grow them without bound: each queue holds at most `capacity`
// events and all of them together at most `byte_budget` bytes (an event
// costs its size and kEventOverhead). A full queue drops its oldest events
// first; an event that still finds no room (the other shards hold the
// budget) is dropped itself. Each event is copied out of the buffer it
// arrived in, so that a waiting event never keeps a whole receive slot.
class InboundEventShards {
 public:
  static constexpr size_t kDefaultCapacity = 4096;
  static constexpr uint64_t kDefaultByteBudget = uint64_t{4} << 20;
  // The record, its id and the copy's allocation.
  static constexpr uint64_t kEventOverhead = 128;

  explicit InboundEventShards(size_t capacity = kDefaultCapacity,
                              uint64_t byte_budget = kDefaultByteBudget)
      : capacity_(capacity == 0 ? 1 : capacity), byte_budget_(byte_budget) {}

  // Appends a packet's events in order, under the shard's lock.
  void push(uint16_t shard, std::vector<InboundEvent> events);
  std::optional<InboundEvent> pop(uint16_t shard);
  size_t queued(uint16_t shard) const;
  // What the queued events cost, in all shards.
  uint64_t queued_bytes() const { return bytes_.load(std::memory_order_relaxed); }
  // Events dropped at the bounds since the node was built.
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // Unclaimed events of channels this node holds no acknowledged
  // subscription to, dropped without waiting.
  void count_unsubscribed(uint64_t n) { unsubscribed_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t unsubscribed() const { return unsubscribed_.load(std::memory_order_relaxed); }
  size_t capacity() const { return capacity_; }
  uint64_t byte_budget() const { return byte_budget_; }

 private:
  struct Queue {
    mutable std::mutex mu;
    std::deque<InboundEvent> events;
  };
  std::shared_ptr<Queue> queue(uint16_t shard, bool create) const;
  // Takes `cost` from the byte budget unless that would exceed it.
  bool reserve(uint64_t cost);
  void count_drop();

  const size_t capacity_;
  const uint64_t byte_budget_;
  mutable ShardedMap<uint16_t, std::shared_ptr<Queue>> queues_;
  std::atomic<uint64_t> bytes_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> unsubscribed_{0};
};

}  // namespace zev
