/*
 * Checks a gateway's export rules and peer list, and the node state's slot for a gateway. Export
 * rules are keyed by channel hash and listed in hash order, while target and peer lists keep the
 * order they were given in. The peer list is handed out by value and may be replaced while another
 * thread reads it. The slot shares ownership of its gateway and drops it on replacement.
 */
#include "core/subnet/subnet_gateway.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/subnet/subnet_state.h"

namespace zev {
namespace subnet_gateway_test {
namespace {

TEST(SubnetGateway, ExportRulesComeOutByAscendingHashAndAGivenRuleReplacesTheOld) {
  SubnetGateway gw(SubnetId{0x03070200});
  const uint64_t hashes[] = {0xffffffffffffffff, 0x10, 0x8000000000000000, 0x0, 0x7fffffffffffffff};
  // Inserted out of order. If hashes were compared as signed numbers, 0x8000000000000000 and
  // 0xffffffffffffffff would come before 0x0.
  for (uint64_t h : hashes) gw.export_channel(ChannelHash{h}, {SubnetId{static_cast<uint32_t>(h >> 32)}});
  gw.export_channel(ChannelHash{0x10}, {SubnetId{0x01000000}, SubnetId{0}});
  std::vector<uint64_t> order;
  for (const GatewayExportRule& r : gw.exports()) order.push_back(r.channel.value);
  EXPECT_EQ(order, (std::vector<uint64_t>{0x0, 0x10, 0x7fffffffffffffff, 0x8000000000000000, 0xffffffffffffffff}));
  EXPECT_EQ(gw.export_count(), 5u);
  EXPECT_EQ(gw.exports_for(ChannelHash{0x10}), (std::vector<SubnetId>{SubnetId{0x01000000}, SubnetId{0}}));
  EXPECT_EQ(gw.exports_for(ChannelHash{0x11}), std::nullopt);
  // An empty target list is a rule that reaches nobody, not a missing one.
  gw.export_channel(ChannelHash{0x11}, {});
  EXPECT_EQ(gw.exports_for(ChannelHash{0x11}), std::vector<SubnetId>{});
}

TEST(SubnetGateway, PeerSubnetsAreCopiesInStoredOrder) {
  SubnetGateway gw(SubnetId{0}, {SubnetId{0x03000000}, SubnetId{0}, SubnetId{0x02000000}});
  std::vector<SubnetId> copy = gw.peer_subnets();
  EXPECT_EQ(copy, (std::vector<SubnetId>{SubnetId{0x03000000}, SubnetId{0}, SubnetId{0x02000000}}));
  copy.clear();
  EXPECT_EQ(gw.peer_subnets().size(), 3u);
  // Readers see the old list or the new one whole, never a mix.
  const std::vector<SubnetId> a(64, SubnetId{0x01000000});
  const std::vector<SubnetId> b(3, SubnetId{0x02000000});
  // Set before the thread starts, so that the reader cannot meet the constructor's three subnets,
  // which equal neither a nor b.
  gw.set_peer_subnets(b);
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) gw.set_peer_subnets(i % 2 ? a : b);
  });
  for (int i = 0; i < 2000; ++i) {
    const std::vector<SubnetId> seen = gw.peer_subnets();
    // EXPECT rather than ASSERT: an early return would destroy the writer while it is still
    // joinable, which terminates the process.
    EXPECT_TRUE(seen == a || seen == b);
  }
  writer.join();
}

TEST(SubnetGateway, TheNodeHoldsAtMostOne) {
  SubnetNodeState state;
  EXPECT_EQ(state.gateway(), nullptr);
  auto first = std::make_shared<SubnetGateway>(SubnetId{1});
  auto second = std::make_shared<SubnetGateway>(SubnetId{2});
  state.install_gateway(first);
  state.install_gateway(second);
  EXPECT_EQ(state.gateway(), second);
  EXPECT_EQ(first.use_count(), 1);  // the replaced one is let go
  state.install_gateway(nullptr);
  EXPECT_EQ(state.gateway(), nullptr);
}

}  // namespace
}  // namespace subnet_gateway_test
}  // namespace zev
