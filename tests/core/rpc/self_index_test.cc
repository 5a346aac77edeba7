#include "core/rpc/self_index.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/capabilities/capability_fold.h"
#include "core/rpc/service_registry.h"
#include "core/zori/channel_delivery.h"
#include "core/zori/channel_state.h"
#include "core/zori/inbound/live_node_support.h"

namespace zev {
namespace {

using namespace inbound_test;

struct NoHandler final : ChannelHandler {
  void deliver(SharedBytes, SessionId, ChannelHash, OriginHash, NodeId) override {}
};

bool has_tag(ZoriNode& node, std::string_view tag) {
  auto tags = node.folds().capability->tags_of(node.node_id());
  return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

TEST(SelfIndex, EveryServedTagReachesTheOwnFoldAndALostIndexRollsBack) {
  auto rt = testing::make_runtime(2);
  auto live = start_live_node(*rt, 0x5A, nullptr, {}, false);
  ASSERT_TRUE(live);
  ZoriNode& node = *live->node;
  ChannelHandlers& handlers = *node.channels()->handlers;

  const uint64_t a = handlers.entry(ChannelHash{1}, std::make_shared<NoHandler>()).value();
  ASSERT_TRUE(serve_rpc_self_index(node, "a", ChannelHash{1}, a).ok());
  const uint64_t b = handlers.entry(ChannelHash{2}, std::make_shared<NoHandler>()).value();
  ASSERT_TRUE(serve_rpc_self_index(node, "b", ChannelHash{2}, b).ok());
  EXPECT_TRUE(has_tag(node, "zrpc:a"));
  EXPECT_TRUE(has_tag(node, "zrpc:b"));

  // A newer self entry than any self-index will write.
  CapabilityPayload newer;
  newer.publisher = node.node_id();
  newer.generation = 1'000'000;
  newer.attributes.is_signed = true;
  ASSERT_TRUE(node.folds().capability->apply_payload(std::move(newer)).ok());
  const uint64_t c = handlers.entry(ChannelHash{3}, std::make_shared<NoHandler>()).value();
  auto lost = serve_rpc_self_index(node, "c", ChannelHash{3}, c);
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error(),
            "connection error: self-index lost to a newer self entry in this node's own capability "
            "fold");
  EXPECT_FALSE(node.service_registry().find("c"));
  EXPECT_FALSE(handlers.serves(ChannelHash{3}));
  EXPECT_TRUE(node.service_registry().find("a"));

  stop_live_node(*rt, *live);
  rt->stop();
}

}  // namespace
}  // namespace zev
