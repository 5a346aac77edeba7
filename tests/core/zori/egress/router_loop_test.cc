#include "core/zori/egress/router_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "core/zori/zori_test_support.h"
#include "egress_test_support.h"
#include "platform/channel.h"

namespace zev {
namespace {

using namespace std::chrono_literals;
using egress_test::bind_loopback;
using egress_test::local_addr;
using egress_test::receive;
using zori_test::make_router;
using zori_test::router_item;

class RouterLoopTest : public ::testing::Test {
 public:
  void SetUp() override {
    rt = egress_test::make_runtime();
    node = bind_loopback(*rt);
    peer = bind_loopback(*rt);
    relay = bind_loopback(*rt);
    ctx.router = make_router(256, 1);
    ctx.router->dispatch_running.store(true);
    ctx.transport = Transport(node, std::make_shared<RelayTunnels>(), clock);
    ctx.drop_interval = drop;
    ctx.counters = std::make_shared<RouterLoopCounters>();
    ctx.clock = &clock;
  }
  void TearDown() override {
    ctx.router->dispatch_running.store(false);
    ctx.router->notify().notify_waiters();
    if (task) {
      EXPECT_TRUE(task->blocking_join().ok());
    }
  }
  void start() { task.emplace(spawn(*rt, router_dispatch_loop(ctx))); }

  ManualClock clock;
  std::unique_ptr<Runtime> rt;
  std::shared_ptr<asio::ip::udp::socket> node, peer, relay;
  std::shared_ptr<std::atomic<uint64_t>> drop = std::make_shared<std::atomic<uint64_t>>(0);
  RouterLoopContext ctx{nullptr, Transport(nullptr, nullptr, clock), nullptr, nullptr, nullptr};
  std::optional<JoinHandle<void>> task;
};

TEST_F(RouterLoopTest, HundredItemsGoInPassesOf64And36) {
  const PeerAddr to = PeerAddr::udp(local_addr(*peer));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(ctx.router->push(1, router_item(static_cast<uint8_t>(i), to)));
  start();
  std::vector<uint8_t> got;
  while (got.size() < 100) {
    auto d = receive(*peer);
    ASSERT_TRUE(d);
    got.push_back(d->bytes.at(0));
  }
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
  EXPECT_EQ(ctx.counters->batched_passes.load(), 2u);
  EXPECT_EQ(ctx.counters->single_sends.load(), 0u);
  // One more item alone is sent without a batched pass.
  ASSERT_TRUE(ctx.router->push(1, router_item(200, to)));
  auto d = receive(*peer);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->bytes.at(0), 200);
  EXPECT_EQ(ctx.counters->single_sends.load(), 1u);
}

TEST_F(RouterLoopTest, EveryNthItemIsDroppedAndRelayedItemsAreSent) {
  drop->store(3);
  const PeerAddr to = PeerAddr::udp(local_addr(*peer));
  for (int i = 1; i <= 9; ++i) ASSERT_TRUE(ctx.router->push(1, router_item(static_cast<uint8_t>(i), to)));
  start();
  std::vector<uint8_t> got;
  for (int i = 0; i < 6; ++i) {
    auto d = receive(*peer);
    ASSERT_TRUE(d);
    got.push_back(d->bytes.at(0));
  }
  EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 4, 5, 7, 8}));
  EXPECT_FALSE(receive(*peer, 100ms));
  EXPECT_EQ(ctx.counters->dropped.load(), 3u);

  drop->store(0);
  ASSERT_TRUE(ctx.router->push(2, router_item(0x77, PeerAddr::relayed(local_addr(*relay), 5))));
  auto r = receive(*relay);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bytes, (Bytes{0x10, 0, 0, 0, 5, 0x77}));
  EXPECT_TRUE(egress_test::eventually([&] { return ctx.counters->relayed.load() == 1; }));
  EXPECT_EQ(ctx.counters->unroutable.load(), 0u);
}

TEST_F(RouterLoopTest, FullRelayTunnelDoesNotHoldUpOtherDestinations) {
  auto tunnels = std::make_shared<RelayTunnels>();
  ctx.transport = Transport(node, tunnels, clock);
  auto ch = bounded_channel<Bytes>(1);
  tunnels->insert(local_addr(*relay), ch.sender);
  ASSERT_TRUE(ch.sender.try_send(Bytes{0xEE}).ok());  // the tunnel queue is full
  const PeerAddr stuck = PeerAddr::relayed(local_addr(*relay), 3);
  const PeerAddr to = PeerAddr::udp(local_addr(*peer));
  ASSERT_TRUE(ctx.router->push(1, router_item(1, stuck)));
  ASSERT_TRUE(ctx.router->push(1, router_item(2, stuck)));
  for (uint8_t i = 10; i < 13; ++i) ASSERT_TRUE(ctx.router->push(2, router_item(i, to)));
  start();
  std::vector<uint8_t> got;
  for (int i = 0; i < 3; ++i) {
    auto d = receive(*peer);
    ASSERT_TRUE(d);
    got.push_back(d->bytes.at(0));
  }
  EXPECT_EQ(got, (std::vector<uint8_t>{10, 11, 12}));
  // The counters move once each send returns, which may be after its
  // datagram arrived.
  ASSERT_TRUE(egress_test::eventually([&] {
    return ctx.counters->send_failed.load() == 2 && ctx.counters->sent.load() == 3;
  }));
  EXPECT_EQ(ctx.transport.counters().dropped_full.load(), 2u);
  // Only the frame that filled the queue is in it.
  EXPECT_EQ(ch.receiver.try_recv().value(), Bytes{0xEE});
  EXPECT_FALSE(ch.receiver.try_recv().ok());
}

TEST_F(RouterLoopTest, BatchListGrownPastTheBoundIsDiscarded) {
  // 192 items for 192 destinations: two passes leave 128 batches in the
  // list, which the third pass discards. The destinations are sockets of
  // this test, so that no other process's socket gets the datagrams.
  std::vector<std::shared_ptr<asio::ip::udp::socket>> sinks;
  for (int i = 0; i < 192; ++i) {
    sinks.push_back(bind_loopback(*rt));
    ASSERT_TRUE(ctx.router->push(static_cast<NodeId>(i + 1),
                                 router_item(1, PeerAddr::udp(local_addr(*sinks.back())))));
  }
  start();
  ASSERT_TRUE(egress_test::eventually([&] { return ctx.counters->sent.load() == 192; }));
  EXPECT_EQ(ctx.counters->batched_passes.load(), 3u);
  EXPECT_EQ(ctx.counters->batch_list_discards.load(), 1u);
  for (auto& s : sinks) EXPECT_TRUE(receive(*s));
}

// An empty router parks the loop on its notification with no timer, so an
// idle node does not wake every millisecond; the flag cleared and the
// notification rung, as shutdown does, end it.
TEST_F(RouterLoopTest, IdleLoopSetsNoTimerAndEndsWhenTheRunningFlagClears) {
  start();
  ASSERT_TRUE(egress_test::eventually([&] { return ctx.router->notify().waiters() == 1; }));
  EXPECT_EQ(clock.sleepers(), 0u);
  ctx.router->dispatch_running.store(false);
  ctx.router->notify().notify_waiters();
  EXPECT_TRUE(task->blocking_join().ok());
  task.reset();
}

}  // namespace
}  // namespace zev
