#include "core/zori/router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "zori_test_support.h"

namespace zev {
namespace router_test {
namespace {

using zori_test::make_router;
using zori_test::router_item;

PeerAddr addr(uint16_t port) { return PeerAddr::udp(SocketAddr::v4({127, 0, 0, 1}, port)); }

std::vector<uint8_t> drain(Router& q) {
  std::vector<uint8_t> out;
  while (auto it = q.pop()) out.push_back(it->packet[0]);
  return out;
}

TEST(Router, ZeroCapacityIsRefused) {
  auto r = Router::create(nullptr, 1, 0, 1, WideDuration::from_secs(30), true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "capacity must be non-zero");
}

TEST(Router, FairAcrossDestinationsByQuantumAndWeight) {
  // Weight 1, quantum 1: strict alternation while both have items.
  auto q = make_router(16, 1);
  for (uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(q->push(1, router_item(10 + i, addr(1))));
  for (uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(q->push(2, router_item(20 + i, addr(2))));
  EXPECT_EQ(drain(*q), (std::vector<uint8_t>{10, 20, 11, 21, 12, 22}));
  EXPECT_EQ(q->pending(), 0u);

  // Weight 2 against weight 0 (served as 1), quantum 1.
  auto w = make_router(16, 1);
  w->open_destination(1, 2);
  w->open_destination(2, 0);
  for (uint8_t i = 0; i < 4; ++i) ASSERT_TRUE(w->push(1, router_item(10 + i, addr(1))));
  for (uint8_t i = 0; i < 2; ++i) ASSERT_TRUE(w->push(2, router_item(20 + i, addr(2))));
  // Per fairness cycle destination 1 gives two items and 2 one; the start
  // position rotates with every pop.
  EXPECT_EQ(drain(*w), (std::vector<uint8_t>{10, 20, 11, 21, 12, 13}));

  // The shared queue goes first.
  auto s = make_router(4, 1);
  ASSERT_TRUE(s->push(1, router_item(1, addr(1))));
  ASSERT_TRUE(s->push_shared(router_item(9, addr(9))));
  EXPECT_EQ(drain(*s), (std::vector<uint8_t>{9, 1}));
}

TEST(Router, FullQueueRefusesAndIdleQueuesAreSwept) {
  auto q = make_router(2, 4);
  EXPECT_TRUE(q->push(1, router_item(1, addr(1))));
  EXPECT_TRUE(q->push(1, router_item(2, addr(1))));
  EXPECT_FALSE(q->push(1, router_item(3, addr(1))));
  EXPECT_EQ(q->refused(), 1u);
  EXPECT_EQ(q->pushed(), 2u);
  auto held = q->open_destination(2, 1);  // a sender keeps this one
  q->push(3, router_item(3, addr(3)));
  EXPECT_EQ(q->destinations(), 3u);
  drain(*q);
  for (uint64_t i = 0; i < Router::kSweepEvery; ++i) q->pop();
  EXPECT_EQ(q->destinations(), 1u);  // only the held queue survives
  EXPECT_TRUE(held->queue.try_push(router_item(4, addr(2))));
}

// A sender and the loop at once: the loop may pop an item the moment it is
// in the queue, and the pending count must never wrap below zero (it would
// read as 2^64 - 1) nor pass the capacity plus the one push in flight.
TEST(Router, PendingNeverWrapsUnderAConcurrentSender) {
  constexpr int kItems = 20000;
  auto q = make_router(16, 1);
  std::thread sender([&] {
    for (int i = 0; i < kItems;) {
      if (q->push(1 + i % 2, router_item(1, addr(1)))) ++i;
    }
  });
  uint64_t highest = 0;
  for (int popped = 0; popped < kItems;) {
    if (q->pop()) ++popped;
    highest = std::max(highest, q->pending());
  }
  sender.join();
  EXPECT_LE(highest, 2u * 16 + 1);
  EXPECT_EQ(q->pending(), 0u);
  EXPECT_EQ(q->pushed(), static_cast<uint64_t>(kItems));
}

}  // namespace
}  // namespace router_test
}  // namespace zev
