#include "core/hulvo/replication_mesh.h"

#include <gtest/gtest.h>

#include <future>

#include "core/zori/route_table.h"
#include "platform/runtime.h"
#include "support/runtime_support.h"
#include "wire/control_send.h"

namespace zev {
namespace replication_mesh_test {
namespace {

const ChannelId kChan = ChannelId::derive("orders");

class NoPeers final : public ControlEgress {
 public:
  uint64_t local_node_id() const override { return 1; }
  std::optional<ControlPeer> find_peer(uint64_t) override { return std::nullopt; }
  asio::awaitable<Status<AdapterError>> send_datagram(uint64_t, SharedBytes) override {
    co_return Status<AdapterError>();
  }
  asio::awaitable<Status<AdapterError>> send_relayed(uint64_t, SharedBytes) override {
    co_return Status<AdapterError>();
  }
};

TEST(ReplicationRequestBudget, AQuarterOfTheGrantedReceiveBufferWithinBounds) {
  const std::pair<uint64_t, uint32_t> cases[] = {
      {524288, 131072},    // 256 KiB asked, doubled by Linux
      {425984, 106496},    // capped by a 208 KiB rmem_max, doubled
      {8388608, 262144},   // a large buffer: the usual 256 KiB
      {4096, 16384},       // a tiny one: still one useful run
      {0, 16384},
  };
  for (const auto& [granted, budget] : cases) EXPECT_EQ(sync_request_budget(granted), budget) << granted;
}

TEST(ReplicationRouteMetric, TheUsableRouteTheTableSendsByOrNone) {
  ManualClock clock;
  RouteTable routes(clock, std::chrono::seconds(90));
  const PeerAddr a = PeerAddr::udp(SocketAddr::v4_loopback(4001));
  const PeerAddr b = PeerAddr::udp(SocketAddr::v4_loopback(4002));
  routes.update_direct_adjacency_routes(2, a);           // metric 1
  routes.offer_route_candidate(2, b, NodeId{9}, 5);      // worse: the direct one is used
  routes.offer_route_candidate_by_addr(3, b, 4);         // only a candidate
  routes.offer_route_candidate_by_addr(4, b, 2);
  clock.advance(std::chrono::seconds(60));
  routes.offer_route_candidate_by_addr(3, b, 4);         // refreshed; 4 goes stale below
  clock.advance(std::chrono::seconds(31));
  routes.refresh_direct_route(2);
  const struct {
    NodeId n;
    std::optional<uint64_t> metric;
  } cases[] = {{1, 0}, {2, 1}, {3, 4}, {4, std::nullopt}, {7, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(route_metric_from(routes, 1, c.n), c.metric);
  }
}

TEST(ReplicationArm, DropsAndCountsWhatNoRuntimeTakes) {
  auto rt = testing::make_runtime(1);
  MeshReplicationOptions o;
  o.self = 1;
  o.runtime = rt.get();
  o.transport = std::make_shared<NodeReplicationTransport>(std::make_shared<NoPeers>());
  auto wiring = std::make_shared<MeshReplication>(o);
  Hulvo store;
  store.enable_replication(wiring);
  HulvoFileConfig fc;
  ReplicationConfig rc;
  rc.placement = PlacementStrategy::pinned_to({1, 2, 3});
  fc.replication = rc;
  HulvoFile f = HulvoFile::open(store, "orders", fc).value();
  ASSERT_TRUE(wiring->runtime_of(kChan));

  const Bytes hb = encode_replication_message(kChan, Heartbeat{0, ReplicaRole::Leader, 0});
  const Bytes other = encode_replication_message(ChannelId::derive("elsewhere"), Heartbeat{});
  const Bytes bad{0x00, 0x0e, 0x30};
  // No sender: the whole packet goes.
  ReplicationArm::dispatch(*wiring, 0, {hb, hb});
  EXPECT_EQ(wiring->drops().unknown_sender, 2u);
  // Each event by itself: a malformed one does not stop the others.
  ReplicationArm::dispatch(*wiring, 2, {bad, other, hb});
  EXPECT_EQ(wiring->drops().malformed, 1u);
  EXPECT_EQ(wiring->drops().unknown_channel, 1u);
  EXPECT_EQ(wiring->drops().delivered, 1u);
  ASSERT_TRUE(testing::eventually([&] { return wiring->runtime_of(kChan)->believed_leader() == std::optional<NodeId>(2); }));

  // The queue is bounded: a flood is dropped beyond it, never held.
  wiring->stop_all();
  EXPECT_FALSE(wiring->deliver(ReplicationMessage{kChan, 2, Heartbeat{}}));
  (void)f.close();
}

TEST(ReplicationArm, AFullQueueDropsInsteadOfGrowing) {
  // Before the runtime: stop_all does not wait for the replication task,
  // which reads the clock until the runtime's stop has let it end.
  ManualClock clock;
  auto rt = testing::make_runtime(1);
  MeshReplicationOptions o;
  o.self = 1;
  o.runtime = rt.get();
  o.clock = &clock;
  o.transport = std::make_shared<NodeReplicationTransport>(std::make_shared<NoPeers>());
  auto wiring = std::make_shared<MeshReplication>(o);
  Hulvo store;
  store.enable_replication(wiring);
  HulvoFileConfig fc;
  ReplicationConfig rc;
  rc.placement = PlacementStrategy::pinned_to({1, 2, 3});
  fc.replication = rc;
  HulvoFile f = HulvoFile::open(store, "orders", fc).value();
  // The runtime's only worker is held, so nothing drains the queue.
  std::promise<void> release;
  std::promise<void> held;
  auto blocker = spawn(*rt, [&]() -> asio::awaitable<void> {
    held.set_value();
    release.get_future().wait();
    co_return;
  });
  held.get_future().wait();
  size_t accepted = 0;
  for (int i = 0; i < 5000; ++i) accepted += wiring->deliver(ReplicationMessage{kChan, 9, Heartbeat{}});
  // The queue, plus the one a receiver parked before the hold may take.
  EXPECT_GE(accepted, kReplicationQueue);
  EXPECT_LE(accepted, kReplicationQueue + 1);
  EXPECT_EQ(wiring->drops().queue_full, 5000u - accepted);
  release.set_value();
  ASSERT_TRUE(blocker.blocking_join().ok());
  wiring->stop_all();
  (void)f.close();
}

}  // namespace
}  // namespace replication_mesh_test
}  // namespace zev
