// The parts every fold shares: the hashed timing wheel that finds due
// entries (4096 slots of 125 ms, one revolution 512 s), the publisher index
// with its change stamps, the statistics block and the named fold events.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/identity/entity.h"
#include "platform/clock.h"

namespace zev {

// A fold key: the capability fold's 128-bit entry key {key word, publisher};
// the resource and island folds use the key word alone.
struct FoldKey {
  uint64_t key_word = 0;
  uint64_t publisher = 0;
  friend bool operator==(const FoldKey&, const FoldKey&) = default;
};

struct FoldKeyHash {
  size_t operator()(const FoldKey& k) const;
};

inline constexpr uint32_t kNoWheelNode = 0xFFFFFFFF;

class FoldWheel {
 public:
  static constexpr size_t kSlots = 4096;
  static constexpr Duration kTick = std::chrono::milliseconds(125);
  static constexpr size_t kBatch = 1024;

  explicit FoldWheel(Instant epoch);

  struct SlotTick {
    uint64_t tick;
    uint32_t slot;
  };
  SlotTick slot_for(Instant deadline) const;
  uint32_t schedule(const FoldKey& key, Instant deadline);
  void reschedule(uint32_t node, Instant deadline);
  // Takes the node out of its slot list and puts it on the free list.
  void release(uint32_t node);

  // Whether a node might be taken for a new entry under `limit` nodes.
  bool has_room(uint64_t limit) const { return free_head_ != kNoWheelNode || nodes_.size() < limit; }

  // The expiry peek (shared lock): whether a node is due at `now`, and how
  // many nodes were looked at. Raises current_tick when none is due.
  struct Peek {
    bool due = false;
    uint64_t visited = 0;
  };
  Peek has_due(Instant now) const;

  // One batch of the expiry pass (exclusive lock): frees up to kBatch due
  // nodes and returns their keys; `complete` is false when the batch filled
  // before the walk ended.
  struct Batch {
    std::vector<FoldKey> keys;
    bool complete = true;
    uint64_t visited = 0;
  };
  Batch collect_due(Instant now);

  // One node of the arena, which never shrinks and may have doubled.
  static uint64_t node_bytes();

  uint64_t current_tick() const { return current_tick_.load(std::memory_order_relaxed); }
  uint64_t scheduled() const { return scheduled_; }
  size_t arena_size() const { return nodes_.size(); }
  Instant deadline_of(uint32_t node) const { return nodes_[node].deadline; }

 private:
  struct WheelNode {
    bool in_use = false;
    FoldKey key;
    Instant deadline{};
    uint32_t slot = 0;
    uint32_t prev = kNoWheelNode;
    uint32_t next = kNoWheelNode;
  };
  uint64_t tick_of(Instant t) const;
  void link(uint32_t node, uint32_t slot);
  void unlink(uint32_t node);

  std::vector<WheelNode> nodes_;
  Instant epoch_;
  std::vector<uint32_t> heads_;
  // Raised by an atomic maximum under the shared lock, written plainly
  // under the exclusive one.
  mutable std::atomic<uint64_t> current_tick_{0};
  uint64_t scheduled_ = 0;
  uint32_t free_head_ = kNoWheelNode;
};

// The keys each publisher holds in one fold, with a change stamp per
// publisher (the fold's change counter after its last change; the u64
// maximum once the publisher holds nothing).
class PublisherIndex {
 public:
  using Stamp = std::shared_ptr<std::atomic<uint64_t>>;

  explicit PublisherIndex(uint64_t& change_counter) : counter_(&change_counter) {}
  Stamp note(NodeId publisher, const FoldKey& key);
  void forget(NodeId publisher, const FoldKey& key);
  // Drops the publisher's record at once and returns its keys.
  std::vector<FoldKey> take(NodeId publisher);
  const std::vector<FoldKey>* keys_of(NodeId publisher) const;
  Stamp stamp_of(NodeId publisher) const;
  bool has_lookup_table(NodeId publisher) const;
  // What one key costs the index at most: a whole record of its own (map
  // node, bucket share, change stamp, key list) and its share of a lookup
  // table, as if its publisher held it alone and had nine keys.
  static uint64_t key_bytes();
  size_t publishers() const { return records_.size(); }

 private:
  struct Record {
    std::vector<FoldKey> keys;
    std::unique_ptr<std::unordered_map<FoldKey, size_t, FoldKeyHash>> lookup;
    Stamp stamp;
  };
  static constexpr size_t kBuildLookupAt = 9;
  static constexpr size_t kDropLookupBelow = 5;
  uint64_t* counter_;
  std::unordered_map<NodeId, Record> records_;
};

struct FoldStats {
  std::atomic<uint64_t> live{0};
  std::atomic<uint64_t> inserted{0};
  std::atomic<uint64_t> replaced{0};
  std::atomic<uint64_t> rejected{0};
  std::atomic<uint64_t> expired{0};
  std::atomic<uint64_t> removed{0};
  std::atomic<uint64_t> queries{0};
  std::atomic<uint64_t> reserved_a{0};
  std::atomic<uint64_t> reserved_b{0};
  std::atomic<uint64_t> expiry_passes{0};
  std::atomic<uint64_t> entries_visited{0};
  std::atomic<uint64_t> payload_limit_rejections{0};
  std::atomic<uint64_t> payload_budget_rejections{0};
  std::atomic<uint64_t> interned_tags{0};
  std::atomic<uint64_t> interned_bytes{0};
  std::atomic<uint64_t> interner_table_bytes{0};
  // Capability fold: entries pushed out past the byte bound for a nearer one.
  std::atomic<uint64_t> displaced{0};
};

// A named fold event: {name, key ("node:0x..."), detail}.
struct FoldEvent {
  std::string name;
  std::string key;
  std::string detail;
};

// Installed from outside; called with the fold locks held for refusals
// decided under them, so it must not call back into the fold.
class FoldObserver {
 public:
  virtual ~FoldObserver() = default;
  virtual void on_event(const FoldEvent& event) = 0;
};

// The observer slot of a fold.
class FoldObserverSlot {
 public:
  void install(std::shared_ptr<FoldObserver> o);
  bool installed() const;
  void deliver(const FoldEvent& e) const;

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<FoldObserver> observer_;
};

// "node:0x" and the publisher in lower-case hex without leading zeros.
std::string fold_event_key(NodeId publisher);

}  // namespace zev
