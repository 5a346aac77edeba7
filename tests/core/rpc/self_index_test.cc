/*
 * Exercises the step that puts a newly served service into the node's own capability fold, on a
 * live node. Each test registers a channel handler, runs the self-index, then compares the views
 * it touches: own fold, service registry, handler table, and the announcer's published and current
 * sets. A failed index must leave neither the registry entry nor the handler behind.
 */
#include "core/rpc/self_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "core/announce/announcer.h"
#include "core/capabilities/capability_fold.h"
#include "core/rpc/service_registry.h"
#include "core/zori/channel_delivery.h"
#include "core/zori/channel_state.h"
#include "core/zori/inbound/live_node_support.h"

namespace zev {
namespace {

using namespace inbound_test;
using namespace std::chrono_literals;

// Only fills a slot in the handler table; these tests check registration, not delivery.
struct NoHandler final : ChannelHandler {
  void deliver(SharedBytes, SessionId, ChannelHash, OriginHash, NodeId) override {}
};

bool has_tag(const std::vector<std::string>& tags, std::string_view tag) {
  return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

bool set_has(const CapabilitySet& set, std::string_view tag) {
  return has_tag(set.sorted_tag_texts(), tag);
}

struct SelfIndexNode : ::testing::Test {
  // Declared before the node so that it is destroyed after it.
  std::unique_ptr<Runtime> rt = testing::make_runtime(2);
  std::unique_ptr<LiveNode> live;
  uint64_t next_channel = 1;

  void SetUp() override {
    live = start_live_node(*rt, 0x5A, nullptr, {}, false);
    ASSERT_TRUE(live);
  }
  void TearDown() override {
    // TearDown runs even when SetUp failed, so the node may be null. It stops first because
    // stopping it still needs the runtime.
    if (live) stop_live_node(*rt, *live);
    rt->stop();
  }
  ZoriNode& node() { return *live->node; }
  ChannelHandlers& handlers() { return *node().channels()->handlers; }
  std::vector<std::string> own_tags() { return node().folds().capability->tags_of(node().node_id()); }

  // A handler entry as serve_rpc makes one, then the self-index.
  Status<std::string> index(const std::string& service,
                            std::chrono::nanoseconds wait = kAnnounceLockTimeout) {
    const ChannelHash ch{next_channel++};
    // Stored before the attempt, so a test can ask whether a refused registration left its handler
    // behind. Each call takes a fresh channel, which keeps earlier services' handlers out of that
    // answer.
    last_channel = ch;
    const uint64_t id = handlers().entry(ch, std::make_shared<NoHandler>()).value();
    return serve_rpc_self_index(node(), service, ch, id, wait);
  }
  ChannelHash last_channel{0};
};

TEST_F(SelfIndexNode, EveryServedTagReachesTheOwnFoldAndALostIndexRollsBack) {
  ASSERT_TRUE(index("a").ok());
  ASSERT_TRUE(index("b").ok());
  EXPECT_TRUE(has_tag(own_tags(), "zrpc:a"));
  EXPECT_TRUE(has_tag(own_tags(), "zrpc:b"));

  // A newer self entry than any self-index will write.
  CapabilityPayload newer;
  newer.publisher = node().node_id();
  // The fold keeps the higher generation, so the next self-index is bound to lose against this
  // one.
  newer.generation = std::numeric_limits<uint64_t>::max() - 1;
  newer.attributes.is_signed = true;
  ASSERT_TRUE(node().folds().capability->apply_payload(std::move(newer)).ok());
  auto lost = index("c");
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error(),
            "connection error: self-index lost to a newer self entry in this node's own capability "
            "fold");
  EXPECT_FALSE(node().service_registry().find("c"));
  EXPECT_FALSE(handlers().serves(last_channel));
  // The rollback covers only the service that failed; those indexed earlier stay registered.
  EXPECT_TRUE(node().service_registry().find("a"));
}

// The self-index and the announce passes share one version counter: a
// service registered after an announce is not refused as stale.
TEST_F(SelfIndexNode, FollowsTheNodesAnnouncements) {
  auto announced = rt->block_on([&]() -> asio::awaitable<Status<AdapterError>> {
                       co_return co_await node().announcer().announce_with_default_ttl();
                     }).value();
  ASSERT_TRUE(announced.ok()) << announced.error().message();
  auto r = index("after");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(has_tag(own_tags(), "zrpc:after"));
}

// Generated tags are rebuilt by every pass and never stored in the current
// set; scoped services reach the own fold only.
TEST_F(SelfIndexNode, ScopedTagsStayInTheOwnFold) {
  Announcer& a = node().announcer();
  CapabilitySet base;
  base.add_tag("gpu");
  {
    auto guard = acquire_announce_lock(a.announce_lock());
    ASSERT_TRUE(guard);
    a.set_current_capability_set(base);
  }
  // Recorded directly, without an index of its own. Its tag reaches the own fold through the pass
  // that "open" triggers, which shows that a pass rebuilds the tags of every registered service.
  node().service_registry().record("hidden", 999, ServiceScope::OwnerScoped);
  ASSERT_TRUE(index("open").ok());

  const std::vector<std::string> own = own_tags();
  EXPECT_TRUE(has_tag(own, "zrpc:open"));
  EXPECT_TRUE(has_tag(own, "zrpc:hidden"));
  EXPECT_TRUE(has_tag(own, "gpu"));

  const CapabilitySet published = *a.local_snapshot().read().set;
  EXPECT_TRUE(set_has(published, "zrpc:open"));
  EXPECT_FALSE(set_has(published, "zrpc:hidden"));

  // "gpu" was set by hand and stays, while "zrpc:open" was generated and must not be written back.
  const CapabilitySet current = a.current_capability_set();
  EXPECT_TRUE(set_has(current, "gpu"));
  EXPECT_FALSE(set_has(current, "zrpc:open"));
}

TEST_F(SelfIndexNode, RefusalsRollTheRegistrationBack) {
  Announcer& a = node().announcer();
  {
    // Held elsewhere past the wait.
    auto held = acquire_announce_lock(a.announce_lock());
    ASSERT_TRUE(held);
    // `held` lives to the end of this scope, so the 1 ms wait must run out; the default wait would
    // only slow the test.
    auto r = index("locked", 1ms);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "connection error: self-index: the announce lock was not obtainable");
    EXPECT_FALSE(node().service_registry().find("locked"));
    EXPECT_FALSE(handlers().serves(last_channel));
  }
  {
    // A current set that the generated tags push over the tag limit.
    CapabilitySet big;
    // Leaves room for two more tags below the limit. The set is accepted here, and the refusal
    // comes only when the next pass adds the generated tags.
    for (size_t i = 0; i + 2 < kMaxCapabilityTags; ++i) big.add_tag("t" + std::to_string(i));
    auto guard = acquire_announce_lock(a.announce_lock());
    ASSERT_TRUE(guard);
    a.set_current_capability_set(std::move(big));
  }
  auto r = index("full");
  ASSERT_FALSE(r.ok());
  // Only the prefix is compared, because the reason for the refusal follows it.
  EXPECT_TRUE(r.error().starts_with(
      "connection error: announce: published capability set refused, nothing was changed: "))
      << r.error();
  EXPECT_FALSE(node().service_registry().find("full"));
  EXPECT_FALSE(handlers().serves(last_channel));
  EXPECT_FALSE(has_tag(own_tags(), "zrpc:full"));
}

}  // namespace
}  // namespace zev
