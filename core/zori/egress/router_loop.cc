#include "core/zori/egress/router_loop.h"

#include <optional>
#include <vector>


namespace zev {

namespace {

struct RouterBatch {
  PeerAddr destination;
  std::vector<SharedBytes> items;
};

// Appends to the batch of the item's destination, adding a batch at the end
// when none has an equal destination.
void batch_push(std::vector<RouterBatch>& batches, RouterItem&& item) {
  for (RouterBatch& b : batches) {
    if (b.destination == item.destination) {
      b.items.push_back(std::move(item.packet));
      return;
    }
  }
  batches.push_back(RouterBatch{item.destination, {std::move(item.packet)}});
}

bool drop_check(const RouterLoopContext& ctx) {
  const uint64_t n = ctx.drop_interval ? ctx.drop_interval->load(std::memory_order_relaxed) : 0;
  const uint64_t seen = ctx.counters->examined.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n != 0 && seen % n == 0) {
    ctx.counters->dropped.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  return false;
}

asio::awaitable<void> send_one(const RouterLoopContext& ctx, const SharedBytes& packet,
                               const PeerAddr& to) {
  // Relayed destinations go along their relay path like every other send,
  // but never wait on a full relay tunnel: one stuck tunnel would stop the
  // items of every other destination. The datagram is dropped (counted by
  // the transport) like a lost one.
  auto r = co_await ctx.transport.send_unblocked(packet.span(), to);
  if (!r.ok()) {
    ctx.counters->send_failed.fetch_add(1, std::memory_order_relaxed);
    co_return;
  }
  ctx.counters->sent.fetch_add(1, std::memory_order_relaxed);
  if (to.is_relayed()) ctx.counters->relayed.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

asio::awaitable<void> router_dispatch_loop(RouterLoopContext ctx) {
  std::vector<RouterBatch> batches;
  Router& q = *ctx.router;
  for (;;) {
    if (!q.dispatch_running.load(std::memory_order_acquire)) co_return;
    const uint64_t epoch = q.notify().epoch();
    std::optional<RouterItem> first = q.pop();
    if (!first) {
      // Every push and the shutdown ring the notification, so an empty
      // router waits on it alone: a 1 ms timer here woke the idle node a
      // thousand times a second, each wake handing epoll to another thread.
      co_await q.notify().wait_since(epoch);
      continue;
    }
    if (q.pending() == 0) {
      ctx.counters->single_sends.fetch_add(1, std::memory_order_relaxed);
      if (!drop_check(ctx)) co_await send_one(ctx, first->packet, first->destination);
      continue;
    }
    ctx.counters->batched_passes.fetch_add(1, std::memory_order_relaxed);
    if (batches.size() > kRouterMaxBatches) {
      batches.clear();
      ctx.counters->batch_list_discards.fetch_add(1, std::memory_order_relaxed);
    } else {
      for (RouterBatch& b : batches) b.items.clear();
    }
    if (!drop_check(ctx)) batch_push(batches, std::move(*first));
    for (size_t taken = 1; taken < kRouterPassItems; ++taken) {
      std::optional<RouterItem> next = q.pop();
      if (!next) break;
      if (!drop_check(ctx)) batch_push(batches, std::move(*next));
    }
    for (RouterBatch& b : batches) {
      for (const SharedBytes& packet : b.items) co_await send_one(ctx, packet, b.destination);
    }
  }
}

}  // namespace zev
