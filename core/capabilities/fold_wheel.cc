/*
 * Holds the bookkeeping that folds keep beside their entry maps: a key hash, a timing wheel that
 * finds due entries without scanning the map, an index from publisher to keys, and a slot for an
 * observer. A fold stores the node number from schedule in its entry and uses it to move the timer
 * later; collect_due hands back the keys to remove. The wheel and the index take no locks, so
 * changes need the fold's exclusive lock, while the observer slot has its own.
 */
#include "core/capabilities/fold_wheel.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "core/identity/entity.h"
#include "platform/heap_bytes.h"
#include "platform/random.h"

namespace zev {

namespace {
// Drawn once per process, so hash values and bucket order differ between runs and must not be
// stored or relied on. Setting the low bit keeps the seed from being zero.
uint64_t key_seed() {
  static const uint64_t seed = random_u64("FATAL: fold key seed getrandom failure ({})") | 1;
  return seed;
}
}  // namespace

// Multiplies the two halves and folds the upper 64 bits into the lower, so both influence the
// result. The constant keeps a publisher of 0, as in resource and island keys, from turning the
// product into zero.
size_t FoldKeyHash::operator()(const FoldKey& k) const {
  const unsigned __int128 m =
      static_cast<unsigned __int128>(k.key_word ^ key_seed()) * (k.publisher ^ 0x9e3779b97f4a7c15ULL);
  return static_cast<size_t>(static_cast<uint64_t>(m) ^ static_cast<uint64_t>(m >> 64));
}

FoldWheel::FoldWheel(Instant epoch) : epoch_(epoch), heads_(kSlots, kNoWheelNode) {}

uint64_t FoldWheel::node_bytes() { return 2 * sizeof(WheelNode); }

// Rounds down, so a node's tick can arrive shortly before its deadline; the scans below therefore
// compare the deadline itself too.
uint64_t FoldWheel::tick_of(Instant t) const {
  if (t < epoch_) return 0;
  return static_cast<uint64_t>((t - epoch_) / kTick);
}

FoldWheel::SlotTick FoldWheel::slot_for(Instant deadline) const {
  // A deadline already past goes into the current tick's slot. In its own slot, behind the scan
  // position, it would wait for the wheel to come round.
  const uint64_t tick = std::max(tick_of(deadline), current_tick());
  return {tick, static_cast<uint32_t>(tick & (kSlots - 1))};
}

void FoldWheel::link(uint32_t node, uint32_t slot) {
  WheelNode& n = nodes_[node];
  n.slot = slot;
  n.prev = kNoWheelNode;
  n.next = heads_[slot];
  if (n.next != kNoWheelNode) nodes_[n.next].prev = node;
  heads_[slot] = node;
}

void FoldWheel::unlink(uint32_t node) {
  WheelNode& n = nodes_[node];
  if (n.prev != kNoWheelNode) {
    // A node without a predecessor is normally the head of its slot; only then may the head move.
    nodes_[n.prev].next = n.next;
  } else if (heads_[n.slot] == node) {
    heads_[n.slot] = n.next;
  }
  if (n.next != kNoWheelNode) nodes_[n.next].prev = n.prev;
  n.prev = n.next = kNoWheelNode;
}

// Returns an index instead of a pointer, since nodes_ may reallocate as it grows. Freed nodes are
// reused first, chained through next.
uint32_t FoldWheel::schedule(const FoldKey& key, Instant deadline) {
  uint32_t node;
  if (free_head_ != kNoWheelNode) {
    node = free_head_;
    free_head_ = nodes_[node].next;
  } else {
    node = static_cast<uint32_t>(nodes_.size());
    nodes_.emplace_back();
  }
  WheelNode& n = nodes_[node];
  n.in_use = true;
  n.key = key;
  n.deadline = deadline;
  link(node, slot_for(deadline).slot);
  ++scheduled_;
  return node;
}

void FoldWheel::reschedule(uint32_t node, Instant deadline) {
  if (node >= nodes_.size() || !nodes_[node].in_use) return;
  nodes_[node].deadline = deadline;
  const uint32_t slot = slot_for(deadline).slot;
  // Deadlines that are whole turns of the wheel apart share a slot, so updating the deadline is
  // enough.
  if (slot == nodes_[node].slot) return;
  unlink(node);
  link(node, slot);
}

void FoldWheel::release(uint32_t node) {
  // Without the in_use test a second release would chain the node to itself and count scheduled_
  // down twice.
  if (node >= nodes_.size() || !nodes_[node].in_use) return;
  unlink(node);
  nodes_[node].in_use = false;
  nodes_[node].next = free_head_;
  free_head_ = node;
  --scheduled_;
}

// Looks for a due node without removing it. If none is found, the scan position moves up to now's
// tick, so the next peek skips the slots already seen; nodes left in them belong to a later turn.
FoldWheel::Peek FoldWheel::has_due(Instant now) const {
  Peek p;
  const uint64_t tick = std::max(tick_of(now), current_tick());
  // Limits the scan to kSlots ticks, which visits each slot once however long the gap was.
  const uint64_t lo = tick >= kSlots - 1 ? tick - (kSlots - 1) : 0;
  for (uint64_t t = std::max(current_tick(), lo); t <= tick; ++t) {
    for (uint32_t n = heads_[t & (kSlots - 1)]; n != kNoWheelNode; n = nodes_[n].next) {
      ++p.visited;
      if (nodes_[n].deadline <= now) {
        p.due = true;
        return p;
      }
    }
  }
  uint64_t cur = current_tick_.load(std::memory_order_relaxed);
  // Being const, this may run in several readers at once; the loop lets the position move forward
  // only.
  while (cur < tick && !current_tick_.compare_exchange_weak(cur, tick, std::memory_order_relaxed)) {
  }
  return p;
}

// Removes due nodes and returns their keys, at most kBatch per call; call again while complete is
// false. The nodes are already released, so the caller must drop its stored indexes, which may be
// reused for other keys.
FoldWheel::Batch FoldWheel::collect_due(Instant now) {
  Batch b;
  const uint64_t tick = std::max(tick_of(now), current_tick());
  const uint64_t lo = std::max(current_tick(), tick >= kSlots - 1 ? tick - (kSlots - 1) : 0);
  current_tick_.store(lo, std::memory_order_relaxed);
  for (uint64_t t = lo; t <= tick; ++t) {
    uint32_t n = heads_[t & (kSlots - 1)];
    while (n != kNoWheelNode) {
      // Read first, because release reuses next for the free list.
      const uint32_t next = nodes_[n].next;
      ++b.visited;
      if (nodes_[n].deadline <= now) {
        // Tested before adding, so complete turns false only if a further due node exists. The
        // position stays on this slot for the next call.
        if (b.keys.size() == kBatch) {
          b.complete = false;
          return b;
        }
        b.keys.push_back(nodes_[n].key);
        release(n);
      }
      n = next;
    }
    // The last tick is not passed, as it may still hold deadlines later than now.
    if (t < tick) current_tick_.store(t + 1, std::memory_order_relaxed);
  }
  return b;
}

uint64_t PublisherIndex::key_bytes() {
  const uint64_t record = hash_node_bytes(sizeof(NodeId) + sizeof(Record), false);
  const uint64_t stamp = heap_block_bytes(16 + sizeof(std::atomic<uint64_t>));
  const uint64_t key_list = heap_block_bytes(2 * sizeof(FoldKey));
  const uint64_t lookup = hash_node_bytes(sizeof(FoldKey) + sizeof(size_t));
  return record + stamp + key_list + lookup;
}

// Lists the key if it is new and advances the publisher's stamp in either case, so a holder of the
// stamp notices replaced entries too. Short lists are searched linearly; from kBuildLookupAt keys
// a table maps each key to its position.
PublisherIndex::Stamp PublisherIndex::note(NodeId publisher, const FoldKey& key) {
  ++*counter_;
  Record& r = records_[publisher];
  if (!r.stamp) r.stamp = std::make_shared<std::atomic<uint64_t>>(0);
  bool listed;
  if (r.lookup) {
    listed = r.lookup->contains(key);
  } else {
    listed = std::find(r.keys.begin(), r.keys.end(), key) != r.keys.end();
  }
  if (!listed) {
    r.keys.push_back(key);
    if (r.lookup) {
      r.lookup->emplace(key, r.keys.size() - 1);
    } else if (r.keys.size() >= kBuildLookupAt) {
      r.lookup = std::make_unique<std::unordered_map<FoldKey, size_t, FoldKeyHash>>();
      for (size_t i = 0; i < r.keys.size(); ++i) r.lookup->emplace(r.keys[i], i);
    }
  }
  r.stamp->store(*counter_, std::memory_order_release);
  return r.stamp;
}

void PublisherIndex::forget(NodeId publisher, const FoldKey& key) {
  auto it = records_.find(publisher);
  if (it == records_.end()) return;
  Record& r = it->second;
  if (r.lookup) {
    auto pos = r.lookup->find(key);
    if (pos == r.lookup->end()) return;
    const size_t i = pos->second;
    r.lookup->erase(pos);
    // Fills the gap with the last key: removing B from A, B, C, D leaves A, D, C, with D now at 1.
    // For the last key itself this would put the erased key back into the table.
    if (i != r.keys.size() - 1) {
      r.keys[i] = r.keys.back();
      (*r.lookup)[r.keys[i]] = i;
    }
    r.keys.pop_back();
    if (r.keys.size() < kDropLookupBelow) r.lookup.reset();
  } else {
    auto pos = std::find(r.keys.begin(), r.keys.end(), key);
    if (pos == r.keys.end()) return;
    r.keys.erase(pos);
  }
  if (!r.keys.empty()) {
    ++*counter_;
    r.stamp->store(*counter_, std::memory_order_release);
    return;
  }
  // Tells holders of the old stamp that this record is gone for good; a later note creates a fresh
  // one.
  r.stamp->store(std::numeric_limits<uint64_t>::max(), std::memory_order_release);
  records_.erase(it);
}

// Drops the publisher from the index and hands over its keys; removing the entries and their
// timers is left to the caller.
std::vector<FoldKey> PublisherIndex::take(NodeId publisher) {
  auto it = records_.find(publisher);
  if (it == records_.end()) return {};
  std::vector<FoldKey> keys = std::move(it->second.keys);
  it->second.stamp->store(std::numeric_limits<uint64_t>::max(), std::memory_order_release);
  records_.erase(it);
  return keys;
}

// The pointer is good only until the index next changes.
const std::vector<FoldKey>* PublisherIndex::keys_of(NodeId publisher) const {
  auto it = records_.find(publisher);
  return it == records_.end() ? nullptr : &it->second.keys;
}

PublisherIndex::Stamp PublisherIndex::stamp_of(NodeId publisher) const {
  auto it = records_.find(publisher);
  return it == records_.end() ? nullptr : it->second.stamp;
}

bool PublisherIndex::has_lookup_table(NodeId publisher) const {
  auto it = records_.find(publisher);
  return it != records_.end() && it->second.lookup != nullptr;
}

void FoldObserverSlot::install(std::shared_ptr<FoldObserver> o) {
  std::unique_lock lock(mu_);
  observer_ = std::move(o);
}

bool FoldObserverSlot::installed() const {
  std::shared_lock lock(mu_);
  return observer_ != nullptr;
}

// The shared lock is held during the callback, so install waits for it to finish, and an observer
// must not call install from on_event.
void FoldObserverSlot::deliver(const FoldEvent& e) const {
  std::shared_lock lock(mu_);
  if (observer_) observer_->on_event(e);
}

std::string fold_event_key(NodeId publisher) { return "node:" + node_id_text(publisher); }

}  // namespace zev
