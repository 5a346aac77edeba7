#include "core/hulvo/replication_transport.h"

#include <gtest/gtest.h>

#include "platform/runtime.h"
#include "support/runtime_support.h"
#include "wire/control_send.h"

namespace zev {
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

TEST(ReplicationTransport, AnUnknownPeerIsAConnectionError) {
  auto rt = testing::make_runtime(1);
  NodeReplicationTransport t(std::make_shared<NoPeers>());
  auto sent = rt->block_on([&]() -> asio::awaitable<Status<AdapterError>> {
                  auto r = co_await t.send_heartbeat(42, kChan, Heartbeat{});
                  co_return r;
                }).value();
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().kind, AdapterError::Kind::Connection);
  EXPECT_EQ(sent.error().message(), "connection error: replication: peer 0x2a unknown");
}

}  // namespace
}  // namespace zev
