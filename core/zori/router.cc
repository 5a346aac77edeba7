/*
 * Queues outgoing packets per destination and hands them to one consumer in weighted turns. A push
 * finds or creates its destination's queue, counts the item as pending, queues it and wakes the
 * loop; pop tries the shared queue first, then walks a snapshot of the known destinations. The
 * snapshot is replaced whole when a destination is added or swept, so pop can walk it without
 * holding a lock. Served counts and the cursor carry fairness from one pop to the next.
 */
#include "core/zori/router.h"

#include <algorithm>

#include "core/zori/transport.h"

namespace zev {

Result<std::shared_ptr<Router>, std::string> Router::create(std::shared_ptr<NodeTransport> socket,
                                                            NodeId node_id, uint64_t capacity,
                                                            uint64_t quantum, WideDuration window,
                                                            bool enabled) {
  if (capacity == 0) return err(std::string("capacity must be non-zero"));
  // The constructor is private, so std::make_shared could not reach it. The remaining fields are
  // filled in before the pointer is returned, while no other thread can see the router.
  std::shared_ptr<Router> r(new Router(capacity, quantum));
  r->node_id_ = node_id;
  r->socket_ = std::move(socket);
  r->next_free_.resize(capacity);
  for (uint64_t i = 0; i < capacity; ++i) r->next_free_[i] = static_cast<uint32_t>(i);
  r->window_ = window;
  r->enabled_ = enabled;
  return r;
}

// Capacity bounds the shared queue here and each destination queue separately, so it does not
// limit the total. keys_ starts as an empty vector, not null, because its readers dereference it
// unchecked.
Router::Router(uint64_t capacity, uint64_t quantum)
    : capacity_(capacity),
      quantum_(quantum),
      shared_(capacity),
      keys_(std::make_shared<const std::vector<NodeId>>()) {}

std::shared_ptr<const std::vector<NodeId>> Router::keys() const {
  std::lock_guard lock(keys_mu_);
  return keys_;
}

void Router::rebuild_keys() {
  // The snapshot keeps the order in which destinations were added, so the
  // round robin visits them in a stable order.
  std::lock_guard lock(keys_mu_);
  std::vector<NodeId> k;
  k.reserve(keys_->size() + 1);
  // With keys 5, 9, 7, a rebuild after 9 was swept and 3 added keeps 5 and 7 here and appends 3
  // below, giving 5, 7, 3.
  for (NodeId id : *keys_) {
    if (map_.contains(id)) k.push_back(id);
  }
  map_.for_each([&](const NodeId& id, const auto&) {
    if (std::find(k.begin(), k.end(), id) == k.end()) k.push_back(id);
  });
  keys_ = std::make_shared<const std::vector<NodeId>>(std::move(k));
}

// Without a weight an existing queue keeps the one it has, so a plain push does not undo what
// open_destination set.
std::shared_ptr<DestinationQueue> Router::queue_for(NodeId destination,
                                                          std::optional<uint64_t> weight) {
  bool created = false;
  auto q = map_.get_or_insert_with(
      destination,
      [&] {
        created = true;
        return std::make_shared<DestinationQueue>(capacity_, weight.value_or(1));
      },
      [&](std::shared_ptr<DestinationQueue>& existing, bool) {
        if (weight) existing->weight.store(*weight, std::memory_order_relaxed);
        return existing;
      });
  if (created) rebuild_keys();
  return q;
}

std::shared_ptr<DestinationQueue> Router::open_destination(NodeId destination,
                                                                 uint8_t weight) {
  return queue_for(destination, weight == 0 ? 1 : weight);
}

bool Router::push_into(MpmcQueue<RouterItem>& q, RouterItem&& item) {
  // Counted before the item can be seen: the loop may pop it at once, and
  // its decrement must never find the count short (it would wrap).
  pending_.fetch_add(1, std::memory_order_acq_rel);
  if (!q.try_push(std::move(item))) {
    pending_.fetch_sub(1, std::memory_order_acq_rel);
    refused_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  pushed_.fetch_add(1, std::memory_order_relaxed);
  notify_.notify_waiters();
  return true;
}

bool Router::push(NodeId destination, RouterItem item) {
  auto q = queue_for(destination, std::nullopt);
  return push_into(q->queue, std::move(item));
}

bool Router::push_shared(RouterItem item) { return push_into(shared_, std::move(item)); }

void Router::sweep() {
  // A queue no sender holds any more (the map has the last reference) and
  // that is empty goes; a held handle keeps its queue.
  size_t removed = map_.retain([](const NodeId&, std::shared_ptr<DestinationQueue>& q) {
    // A push in progress also holds a reference, so its queue stays in the map until the item is
    // in.
    return q.use_count() > 1 || q->queue.size() != 0;
  });
  if (removed) rebuild_keys();
}

std::optional<RouterItem> Router::pop() {
  const uint64_t n_pops = pops_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n_pops % kSweepEvery == 0) sweep();
  if (auto item = shared_.try_pop()) {
    pending_.fetch_sub(1, std::memory_order_acq_rel);
    return item;
  }
  auto k = keys();
  const size_t n = k->size();
  if (n == 0) return std::nullopt;
  auto take = [&](DestinationQueue& q) -> std::optional<RouterItem> {
    auto item = q.queue.try_pop();
    if (!item) return std::nullopt;
    q.served.fetch_add(1, std::memory_order_relaxed);
    pending_.fetch_sub(1, std::memory_order_acq_rel);
    cursor_.fetch_add(1, std::memory_order_relaxed);
    return item;
  };
  // The cursor moves one place per item taken. With quantum 2, weights 1 and 2 for A and B, both
  // full and the cursor at 0, the budgets are 2 and 4: pops go A, B, A, B, B, B, then a new cycle
  // starts.
  const size_t start = cursor_.load(std::memory_order_relaxed) % n;
  for (size_t i = 0; i < n; ++i) {
    auto q = map_.get((*k)[(start + i) % n]);
    if (!q) continue;
    DestinationQueue& d = **q;
    const uint64_t w = std::max<uint64_t>(d.weight.load(std::memory_order_relaxed), 1);
    uint64_t budget = 0;
    // A product past 64 bits counts as unlimited instead of wrapping to a small budget.
    if (__builtin_mul_overflow(quantum_, w, &budget)) budget = UINT64_MAX;
    if (d.served.load(std::memory_order_relaxed) < budget && d.queue.size() != 0) {
      if (auto item = take(d)) return item;
    }
  }
  // No destination had both budget and items: a new fairness cycle.
  bool any = false;
  for (NodeId key : *k) {
    if (auto q = map_.get(key)) {
      (*q)->served.store(0, std::memory_order_relaxed);
      if ((*q)->queue.size() != 0) any = true;
    }
  }
  if (!any) return std::nullopt;
  // Budgets are not consulted here, since the counts were just cleared. With quantum 0 this is the
  // only pass that yields destination items.
  const size_t again = cursor_.load(std::memory_order_relaxed) % n;
  for (size_t i = 0; i < n; ++i) {
    if (auto q = map_.get((*k)[(again + i) % n])) {
      if (auto item = take(**q)) return item;
    }
  }
  return std::nullopt;
}

}  // namespace zev
