// Subscribing with acknowledgement between two nodes on loopback.
#include "core/zori/membership_request.h"

#include <gtest/gtest.h>

#include <future>

#include "core/zori/channel_state.h"
#include "core/zori/inbound/live_node_support.h"
#include "platform/clock.h"

namespace zev {
namespace {

using namespace inbound_test;

// Unwraps the result unchecked, so pass only names that create accepts.
ChannelName name(std::string_view n) { return ChannelName::create(n).value(); }

// Two connected nodes on one runtime: sub sends the membership requests and pub answers them.
struct MembershipRequest : ::testing::Test {
  ManualClock clock;  // outlives the nodes that may run on it
  std::unique_ptr<Runtime> rt = testing::make_runtime(2);
  std::unique_ptr<LiveNode> sub;
  std::unique_ptr<LiveNode> pub;

  // The environment and the adjustment go to the subscriber alone. A manual clock therefore steers
  // its timeouts, while the publisher keeps its defaults.
  void start(NodeEnvironment sub_env = {},
             const std::function<void(ZoriNodeConfig&)>& adjust_sub = nullptr) {
    sub = start_live_node(*rt, 0x5A, adjust_sub, std::move(sub_env));
    pub = start_live_node(*rt);
    ASSERT_TRUE(sub && pub);
    auto r = connect_live_node(*rt, *sub, *pub);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  // Runs even when start failed halfway, hence the null checks. The nodes are stopped while the
  // runtime still runs, since stopping them needs it.
  void TearDown() override {
    if (pub) stop_live_node(*rt, *pub);
    if (sub) stop_live_node(*rt, *sub);
    rt->stop();
  }
  // The outer result belongs to block_on and is unwrapped here; the inner one, the request's own,
  // goes to the test. The calling thread is blocked until the request ends.
  Result<MembershipOutcome, std::string> run(ChannelName channel, MembershipOp op) {
    return rt->block_on([&]() -> asio::awaitable<Result<MembershipOutcome, std::string>> {
               co_return co_await subscribe_with_ack(*sub->node, pub->id(), channel, op);
             })
        .value();
  }
  // Uses the simpler call, where a refusal is an error text instead of an outcome.
  Status<std::string> request(ChannelName channel) {
    return rt->block_on([&]() -> asio::awaitable<Status<std::string>> {
               co_return co_await request_channel_membership(*sub->node, pub->id(), channel);
             })
        .value();
  }
};

TEST_F(MembershipRequest, AcceptedRefusedAndUnsubscribed) {
  start();
  auto registry = std::make_shared<ChannelConfigRegistry>();
  registry->insert(ChannelConfig(name("news")));
  // The publisher knows only "news", so "other" and "missing" below are refused as unknown.
  pub->node->set_channel_configs(registry);

  auto ok = run(name("news"), MembershipOp::Subscribe);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok.value(), (MembershipOutcome{true, std::nullopt}));
  EXPECT_TRUE(pub->node->channels()->roster.holds(sub->id(), ChannelKey(name("news"))));
  // Only acknowledged channels may keep unclaimed events waiting.
  const AcknowledgedSubscriptions& subscribed = *sub->node->channels()->subscriptions;
  EXPECT_TRUE(subscribed.contains(channel_hash(name("news"))));

  auto refused = run(name("other"), MembershipOp::Subscribe);
  // A refusal is still an answer: the result is ok and the outcome holds accepted as false with
  // the reason.
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused.value(), (MembershipOutcome{false, RejectReason::UnknownChannel}));
  EXPECT_FALSE(subscribed.contains(channel_hash(name("other"))));

  // The channel is already held here, so this also shows that subscribing twice is accepted.
  EXPECT_TRUE(request(name("news")).ok());
  auto text = request(name("missing"));
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), "membership request rejected: Some(UnknownChannel)");

  // Leaving clears both sides: the publisher's roster and the subscriber's acknowledged set.
  auto left = run(name("news"), MembershipOp::Unsubscribe);
  ASSERT_TRUE(left.ok());
  EXPECT_TRUE(left.value().accepted);
  EXPECT_FALSE(pub->node->channels()->roster.holds(sub->id(), ChannelKey(name("news"))));
  EXPECT_FALSE(subscribed.contains(channel_hash(name("news"))));
  // Every request took its pending entry with it.
  EXPECT_EQ(sub->node->channels()->pending_membership.size(), 0u);
}

TEST_F(MembershipRequest, NoSessionToThePublisher) {
  start();
  auto r = rt->block_on([&]() -> asio::awaitable<Result<MembershipOutcome, std::string>> {
               co_return co_await subscribe_with_ack(*sub->node, 0xabc, name("news"),
                                                     MembershipOp::Subscribe);
             }).value();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no session to publisher 0xabc");
}

TEST_F(MembershipRequest, AckTimeoutAfterThreeAttempts) {
  NodeEnvironment env;
  env.clock = &clock;
  start(std::move(env), [](ZoriNodeConfig& c) {
    // The timeout covers all attempts together: 6 s over 3 attempts leaves 2 s for each.
    c.membership_ack_timeout = WideDuration::from_secs(6);
    c.membership_attempts = 3;
  });
  // The publisher takes the requests and never answers.
  pub->dispatch.arms->install(kMembershipSubprotocol, pub->arm);

  // run blocks its thread, so it gets one of its own and this one stays free to move the clock.
  auto waiting =
      std::async(std::launch::async, [&] { return run(name("news"), MembershipOp::Subscribe); });
  for (size_t sent = 1; sent <= 3; ++sent) {
    ASSERT_TRUE(eventually([&] { return pub->arm->size() >= sent; }));
    // The request has arrived, but the sender may not be asleep yet. An advance before its timer
    // is set would not count towards the wait.
    ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(30)));
    EXPECT_EQ(pub->arm->size(), sent);  // nothing more before the next two seconds
    // The third step reaches 6 s and ends the last wait, so the request fails instead of sending
    // again.
    clock.advance(std::chrono::seconds(2));
  }
  auto r = waiting.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "membership ack timeout (6s, 3 attempts) for channel news");

  // Three sends of one message: the same nonce each time.
  auto frames = pub->arm->frames();
  ASSERT_EQ(frames.size(), 3u);
  for (const auto& f : frames) {
    ASSERT_EQ(f.events.size(), 1u);
    EXPECT_EQ(f.events[0], frames[0].events[0]);
  }
  EXPECT_EQ(sub->node->channels()->pending_membership.size(), 0u);
}

TEST_F(MembershipRequest, ZeroAttemptsSendOnceAndWaitTheWholeTimeout) {
  NodeEnvironment env;
  env.clock = &clock;
  start(std::move(env), [](ZoriNodeConfig& c) {
    c.membership_ack_timeout = WideDuration::from_secs(6);
    // Zero is treated as one attempt, as the error text below shows, and that attempt gets the
    // full 6 s.
    c.membership_attempts = 0;
  });
  pub->dispatch.arms->install(kMembershipSubprotocol, pub->arm);

  auto waiting =
      std::async(std::launch::async, [&] { return run(name("news"), MembershipOp::Subscribe); });
  ASSERT_TRUE(eventually([&] { return pub->arm->size() >= 1; }));
  ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(30)));
  clock.advance(std::chrono::seconds(5));
  // Waits 50 ms of real time to show that the request is still pending at 5 s of 6.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock.advance(std::chrono::seconds(1));
  auto r = waiting.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "membership ack timeout (6s, 1 attempts) for channel news");
  EXPECT_EQ(pub->arm->size(), 1u);
}

}  // namespace
}  // namespace zev
