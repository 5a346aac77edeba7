#include "core/aggregator/registry_client.h"

#include <gtest/gtest.h>

#include <future>

#include "core/aggregator/aggregator_mesh_support.h"
#include "core/channels/channel_config.h"
#include "core/channels/membership_codec.h"
#include "core/zori/frame_arms.h"
#include "platform/clock.h"

namespace zev {
namespace registry_client_test {
namespace {

RegistryGroupSummary spawned_group() {
  RegistryGroupSummary g;
  g.name = "n";
  g.group_seed_fingerprint = SeedFingerprint::of(ByteArray<32>{});
  g.source_subnet = SubnetId{0x0A000000};
  g.fold_kinds = {1};
  g.replicas = {RegistryReplicaSummary{0, true, std::nullopt, 5}};
  return g;
}

struct RegistryClientMesh : aggregator_test::AggregatorMesh {};

TEST_F(RegistryClientMesh, EachCallExpectsItsOwnReply) {
  const RegistryGroupSummary g = spawned_group();
  // The daemon answers each request kind with a scripted reply.
  serve(kAggregatorRegistryService, [g](const Bytes& body) {
    auto q = compact_decode<RegistryRequest>(body);
    if (!q.ok()) return compact_encode(RegistryResponse{AggregatorRegistryError{}});
    if (std::holds_alternative<RegistryRequest::List>(q->body)) {
      return compact_encode(RegistryResponse{RegistryResponse::Groups{{g}}});
    }
    if (const auto* s = std::get_if<RegistryRequest::Spawn>(&q->body)) {
      if (s->template_name == "missing") {
        return compact_encode(RegistryResponse{
            AggregatorRegistryError{AggregatorRegistryError::Kind::UnknownTemplate, "missing"}});
      }
      // A daemon that answers a listing to a spawn.
      return compact_encode(RegistryResponse{RegistryResponse::Groups{{}}});
    }
    if (std::holds_alternative<RegistryRequest::Scale>(q->body)) {
      return compact_encode(RegistryResponse{RegistryResponse::Scaled{g}});
    }
    return Bytes{9};  // not a reply at all
  });
  RegistryClient client(caller->node);
  const NodeId target = daemon->id();

  auto listed = run(client.list(target));
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  EXPECT_EQ(*listed, std::vector<RegistryGroupSummary>{g});

  auto scaled = run(client.scale(target, "n", "t", 3));
  ASSERT_TRUE(scaled.ok()) << scaled.error().message();
  EXPECT_EQ(*scaled, g);

  auto refused = run(client.spawn(target, "missing", "n", 1));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "server: UnknownTemplate(\"missing\")");

  auto wrong = run(client.spawn(target, "t", "n", 1));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "codec: unexpected response for Spawn: Groups([])");

  auto garbage = run(client.call(target, RegistryRequest{RegistryRequest::Unregister{"n"}}));
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().kind, AggregatorClientError::Kind::Codec);
  EXPECT_EQ(garbage.error().message(), "codec: Serde Deserialization Error");

  // The bytes the daemon saw, in the wire order of each request.
  ASSERT_EQ(requests->size(), 5u);
  EXPECT_EQ((*requests)[0], (Bytes{0}));
  EXPECT_EQ((*requests)[1], (Bytes{3, 1, 'n', 1, 't', 3}));
  EXPECT_EQ((*requests)[2], (Bytes{1, 7, 'm', 'i', 's', 's', 'i', 'n', 'g', 1, 'n', 1}));
}

TEST_F(RegistryClientMesh, AnUnservedRegistryIsATransportFailure) {
  RegistryClient client(caller->node, std::chrono::milliseconds(500));
  auto listed = run(client.list(daemon->id()));
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().kind, AggregatorClientError::Kind::Transport);
  EXPECT_TRUE(listed.error().message().starts_with("transport: ")) << listed.error().message();
}

// Holds back the daemon's membership frames until opened, counting every
// frame that reaches it.
class MembershipGate final : public FrameArm {
 public:
  explicit MembershipGate(FrameArm* real) : real_(real) {}
  void on_frame(const DispatchFrame& frame) override {
    seen_.fetch_add(1);
    if (open_.load()) real_->on_frame(frame);
  }
  void open() { open_.store(true); }
  size_t seen() const { return seen_.load(); }

 private:
  FrameArm* real_;  // kept alive by the daemon's arm table
  std::atomic<bool> open_{false};
  std::atomic<size_t> seen_{0};
};

// The caller runs on an injected clock, so the budget is read against the
// time the subscription takes.
struct RegistryCallBudget : aggregator_test::AggregatorMesh {
  ManualClock clock{Instant{} + std::chrono::hours(1), std::chrono::system_clock::now()};

  void SetUp() override {
    caller_environment.clock = &clock;
    // Subscribes are sent at 0, 2 and 4 s and given up at 6 s.
    caller_config = [](ZoriNodeConfig& c) {
      c.membership_ack_timeout = WideDuration::from_secs(6);
      c.membership_attempts = 3;
    };
    AggregatorMesh::SetUp();
    if (HasFatalFailure()) return;
    serve(std::string(kAggregatorRegistryService),
          [](const Bytes&) { return compact_encode(RegistryResponse{RegistryResponse::Groups{{}}}); });
    const uint8_t slot = *subprotocol_info(SubprotocolId{kMembershipSubprotocol}).arm_slot;
    membership_arm = daemon->dispatch.arms->get(slot);
    ASSERT_NE(membership_arm, nullptr);
  }

  // A fresh closed gate in front of the daemon's own membership arm.
  std::shared_ptr<MembershipGate> hold_subscribes() {
    auto gate = std::make_shared<MembershipGate>(membership_arm);
    daemon->dispatch.arms->install(kMembershipSubprotocol, gate);
    return gate;
  }
  FrameArm* membership_arm = nullptr;
};

TEST_F(RegistryCallBudget, TheBudgetCoversTheReplySubscription) {
  using std::chrono::seconds;
  struct Case {
    const char* name;
    Duration budget;
    std::optional<Duration> answered_at;  // when the daemon starts answering subscribes
    std::string failure;                  // empty: the call succeeds
  };
  // The success comes last: a subscription in place serves every later call.
  const Case cases[] = {
      {"the default budget ends in the subscription", kAggregatorCallTimeout, std::nullopt,
       "transport: timeout after 3000ms waiting for the reply-channel subscription at the target"},
      {"a shorter --timeout ends it sooner", seconds(1), std::nullopt,
       "transport: timeout after 1000ms waiting for the reply-channel subscription at the target"},
      {"a longer --timeout outlasts a subscription slower than the default", seconds(10), seconds(4), ""},
  };
  const NodeId target = daemon->id();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<MembershipGate> gate = hold_subscribes();
    RegistryClient client(caller->node, c.budget);
    auto calling = std::async(std::launch::async, [&] { return rt->block_on(client.list(target)).value(); });
    auto done = [&] { return calling.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    // One second of the injected clock at a time, each once the subscribe
    // due by then has reached the daemon; past the caller's own give-up at
    // 6 s the call has ended either way.
    for (int64_t t = 0; t < 8 && !done(); ++t) {
      // At the budget the call ends without the clock moving on.
      if (seconds(t) >= c.budget && calling.wait_for(seconds(30)) == std::future_status::ready) break;
      const size_t due = static_cast<size_t>(std::min<int64_t>(3, t / 2 + 1));
      ASSERT_TRUE(testing::eventually([&] { return gate->seen() >= due || done(); })) << "at " << t << " s";
      if (c.answered_at && seconds(t + 1) >= *c.answered_at) {
        gate->open();
        clock.advance(*c.answered_at - seconds(t));
        break;
      }
      clock.advance(seconds(1));
    }
    ASSERT_EQ(calling.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto listed = calling.get();
    if (c.failure.empty()) {
      ASSERT_TRUE(listed.ok()) << listed.error().message();
      EXPECT_TRUE(listed->empty());
    } else {
      ASSERT_FALSE(listed.ok());
      EXPECT_EQ(listed.error().message(), c.failure);
    }
  }
}

}  // namespace
}  // namespace registry_client_test
}  // namespace zev
