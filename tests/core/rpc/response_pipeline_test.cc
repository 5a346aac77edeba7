/*
 * Follows a response from ResponseDrainer::send to the bounded publish queue and checks the caches
 * consulted on the way. A route hint, keyed by peer, caller origin and call id, supplies the
 * target node for the first send of a call and is then used up. The fixture owns the queue, caches
 * and counters that its drainers share, so tests can plant hints and inspect what is left
 * afterwards.
 */
#include "core/rpc/response_pipeline.h"

#include <gtest/gtest.h>

#include "core/rpc/response_fragments.h"
#include "core/rpc/rpc_channels.h"
#include "core/rpc/rpc_event.h"

namespace zev {
namespace {

TEST(RouteHintCache, LeastRecentlyUsedGoesFirst) {
  RouteHintCache hints;
  // Fills the cache exactly, so the one further put below has to evict an entry.
  for (uint64_t i = 0; i < kRpcCacheCapacity; ++i) hints.put({1, 2, i}, {1, 9});
  EXPECT_TRUE(hints.lookup({1, 2, 0}));  // a use: call 1 is now the oldest
  hints.put({1, 2, kRpcCacheCapacity}, {1, 9});
  EXPECT_EQ(hints.size(), kRpcCacheCapacity);
  EXPECT_TRUE(hints.lookup({1, 2, 0}));
  EXPECT_FALSE(hints.lookup({1, 2, 1}));
}

struct Drainer : ::testing::Test {
  // Two slots, so a third send without a receive in between finds the queue full.
  BoundedChannel<ResponsePublishItem> queue = bounded_channel<ResponsePublishItem>(2);
  std::shared_ptr<RouteHintCache> hints = std::make_shared<RouteHintCache>();
  std::shared_ptr<ReplyChannelCache> replies = std::make_shared<ReplyChannelCache>();

  std::shared_ptr<ServiceStats> stats = std::make_shared<ServiceStats>();

  ResponseDrainer make(std::string service) {
    return ResponseDrainer(std::move(service), hints, replies, queue.sender, 0xAB, stats);
  }
  std::optional<ResponsePublishItem> next() {
    auto got = queue.receiver.try_recv();
    // An empty queue shows up as a failed receive, which tests read as nothing having been
    // published.
    if (!got.ok()) return std::nullopt;
    return std::move(got).value();
  }
};

TEST_F(Drainer, HintsChannelsAndTheFullQueue) {
  ResponseDrainer d = make("svc");
  hints->put({5, 0x77, 1}, {5, 9});
  d.send(5, 9, 0x77, 1, RpcResponse{});
  auto item = next();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->target_node, std::optional<NodeId>(5));
  EXPECT_EQ(item->reply_channel.text(), rpc_reply_channel_text("svc", 0x77));
  // The stream id is the reply channel's hash with the reply bit set.
  EXPECT_EQ(item->stream_id, item->reply_hash.value | kRpcReplyStreamBit);
  EXPECT_EQ(item->pinned_session, 9u);
  const auto meta = read_rpc_event_meta(item->event.span());
  EXPECT_EQ(meta->dispatch, 0x11);
  EXPECT_EQ(meta->origin_hash, 0xABu);
  EXPECT_EQ(meta->seq, 1u);
  EXPECT_FALSE(hints->lookup({5, 0x77, 1}));  // only the first send finds its hint

  d.send(5, 9, 0x77, 1, RpcResponse{});
  // Without a hint the response is still queued, just with no target node.
  EXPECT_FALSE(next()->target_node);
  // A fragment goes to the delivering peer, hint or not.
  RpcResponse piece;
  piece.headers.push_back({std::string(kFragmentHeaderName), Bytes(6)});
  // No hint was stored for call 2, so node 6 can come from the first argument alone.
  d.send(6, 9, 0x77, 2, piece);
  EXPECT_EQ(next()->target_node, std::optional<NodeId>(6));

  // A full queue drops the response, counts it and still clears the hint.
  EXPECT_EQ(stats->response_queue_drops.load(), 0u);
  hints->put({5, 0x77, 3}, {5, 9});
  d.send(5, 9, 0x77, 3, RpcResponse{});
  d.send(5, 9, 0x77, 3, RpcResponse{});
  // The first two sends fill both slots and this one is dropped, hence the single count below.
  d.send(5, 9, 0x77, 3, RpcResponse{});
  EXPECT_TRUE(next());
  EXPECT_TRUE(next());
  EXPECT_FALSE(next());
  EXPECT_EQ(stats->response_queue_drops.load(), 1u);
  EXPECT_FALSE(hints->lookup({5, 0x77, 3}));
}

TEST_F(Drainer, AnInvalidReplyChannelDropsTheResponseAndKeepsTheHint) {
  // A request channel that is valid, a reply channel that is too long.
  const std::string service(240, 'a');
  ASSERT_TRUE(rpc_request_channel(service).ok());
  ResponseDrainer d = make(service);
  hints->put({5, 0x77, 1}, {5, 9});
  d.send(5, 9, 0x77, 1, RpcResponse{});
  EXPECT_FALSE(next());
  // The call ends before the hint is consumed, unlike with a full queue, where the hint is gone.
  EXPECT_TRUE(hints->lookup({5, 0x77, 1}));
}

}  // namespace
}  // namespace zev
