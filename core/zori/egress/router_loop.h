// The router's dispatch loop: takes packets from the router's queues, fairly
// across destinations, and sends them one datagram each, in passes of at
// most 64 items grouped by destination.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/zori/egress/transport.h"
#include "core/zori/router.h"
#include "platform/clock.h"

namespace zev {

struct RouterLoopCounters {
  std::atomic<uint64_t> examined{0};  // the drop counter: items the loop took
  std::atomic<uint64_t> dropped{0};   // by the drop interval
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> relayed{0};      // sent along a relay path
  std::atomic<uint64_t> send_failed{0};
  std::atomic<uint64_t> unroutable{0};   // kept for the node's statistics; relayed items are sent
  std::atomic<uint64_t> single_sends{0};
  std::atomic<uint64_t> batched_passes{0};
  std::atomic<uint64_t> batch_list_discards{0};
};

struct RouterLoopContext {
  // The loop runs while the router's dispatch_running flag is set.
  std::shared_ptr<Router> router;
  Transport transport;
  // Every N-th item taken is dropped unsent (0: none); read for every item.
  std::shared_ptr<const std::atomic<uint64_t>> drop_interval;
  std::shared_ptr<RouterLoopCounters> counters;
  Clock* clock = nullptr;
};

inline constexpr size_t kRouterPassItems = 64;
inline constexpr size_t kRouterMaxBatches = 64;

asio::awaitable<void> router_dispatch_loop(RouterLoopContext ctx);

}  // namespace zev
