// Two nodes on loopback: one subscribes, the other answers as publisher.
#include "core/zori/inbound/membership_arm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "core/capabilities/capability_payload.h"
#include "core/channels/token_cache.h"
#include "core/channels/token_chain.h"
#include "core/zori/channel_state.h"
#include "core/zori/inbound/auth_failure_window.h"
#include "live_node_support.h"
#include "platform/log_capture.h"

namespace zev {
namespace {

using namespace inbound_test;

// Checks how a publisher judges Subscribe and Unsubscribe by sending it real frames and reading
// both its Ack and its own tables. A test calls start() first, since the helpers use both nodes,
// then gives the publisher its channel configs. Requests go out through the fixture, which
// registers a waiter for the nonce, sends, and blocks until the Ack has come back. The tests then
// read the publisher's roster, guard, tokens and failure count directly. prove() is called only
// where the verdict depends on the subscriber's identity.
ChannelName name(std::string_view n) { return ChannelName::create(n).value(); }

struct Membership : ::testing::Test {
  std::unique_ptr<Runtime> rt = testing::make_runtime(2);
  std::unique_ptr<LiveNode> sub;
  std::unique_ptr<LiveNode> pub;
  // Guards acks, which the Ack callback fills while the test's own thread waits and reads.
  std::mutex mu;
  std::vector<AckMessage> acks;
  uint64_t next_nonce = 100;

  // The adjustment reaches the publisher alone; the subscriber keeps the default configuration.
  // May be called again in one test once both nodes have been stopped, as it overwrites the two
  // pointers.
  void start(const std::function<void(ZoriNodeConfig&)>& adjust_pub = nullptr) {
    sub = start_live_node(*rt);
    pub = start_live_node(*rt, 0x5A, adjust_pub);
    auto r = connect_live_node(*rt, *sub, *pub);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  void prove() {
    auto s = prove_live_identity(*rt, *sub, *pub);
    ASSERT_TRUE(s.ok()) << s.error().message();
  }
  // Either pointer is null if start() never ran or the test has already stopped and reset its
  // nodes. The runtime stops last because stopping a node still needs it.
  void TearDown() override {
    if (pub) stop_live_node(*rt, *pub);
    if (sub) stop_live_node(*rt, *sub);
    rt->stop();
  }
  ChannelState& served() { return *pub->node->channels(); }

  // Sends one request from the subscriber and waits for the publisher's Ack.
  std::optional<AckMessage> request(MembershipMessage m, uint64_t nonce) {
    // The waiter goes in before the frame leaves, so even an immediate Ack finds its nonce.
    sub->node->channels()->pending_membership.insert(
        nonce, PendingMembership{pub->id(), [this](const AckMessage& a) {
                                   std::lock_guard lock(mu);
                                   acks.push_back(a);
                                 }});
    // The lock is held only for the count. Holding it through the send and the wait would block
    // the callback that the wait depends on. Growth of the list, not the nonce, marks the answer,
    // so requests must be made one at a time.
    const size_t before = [&] {
      std::lock_guard lock(mu);
      return acks.size();
    }();
    auto sent = send_frame(*rt, *sub, pub->id(), kMembershipSubprotocol, {m.encode()});
    if (!sent.ok()) return std::nullopt;
    if (!eventually([&] {
          std::lock_guard lock(mu);
          return acks.size() > before;
        })) {
      return std::nullopt;
    }
    std::lock_guard lock(mu);
    return acks.back();
  }
  std::optional<AckMessage> subscribe(std::string_view channel, std::optional<Bytes> token = {},
                                      std::optional<std::string> group = {},
                                      std::optional<uint64_t> nonce = {}) {
    // The counter advances even when a nonce is passed in, because the argument of value_or is
    // evaluated either way. Automatic nonces start at 100 and only grow, so they stay clear of a
    // small hand-picked one such as 7.
    const uint64_t n = nonce.value_or(next_nonce++);
    return request(MembershipMessage{SubscribeMessage{n, name(channel), std::move(token),
                                                      std::move(group)}},
                   n);
  }
  std::optional<AckMessage> unsubscribe(std::string_view channel) {
    const uint64_t n = next_nonce++;
    return request(MembershipMessage{UnsubscribeMessage{n, name(channel)}}, n);
  }
  // Empty both for an accepted request and for one that got no Ack, so comparing it with a reason
  // fails in either case.
  static std::optional<RejectReason> refused(const std::optional<AckMessage>& a) {
    if (!a || a->accepted) return std::nullopt;
    return a->reason;
  }
  // False for a missing Ack as well as for a refusal; a test that must tell these apart checks the
  // optional itself.
  static bool accepted(const std::optional<AckMessage>& a) { return a && a->accepted; }
  // Reads the publisher's roster with no wait, so the tests rely on the roster being up to date by
  // the time the Ack arrives.
  bool rostered(std::string_view channel) {
    return served().roster.holds(sub->id(), ChannelKey(name(channel)));
  }
};

// Roster and guard are checked as a pair: a Subscribe must enter the peer in both, and an
// Unsubscribe must take it out of both.
TEST_F(Membership, SubscribeAcceptedThenUnsubscribe) {
  start();
  auto registry = std::make_shared<ChannelConfigRegistry>();
  registry->insert(ChannelConfig(name("news")));
  pub->node->set_channel_configs(registry);

  EXPECT_TRUE(accepted(subscribe("news")));
  EXPECT_TRUE(rostered("news"));
  EXPECT_TRUE(served().guard.is_authorized(sub->id(), name("news")));
  EXPECT_EQ(served().roster.snapshot(ChannelKey(name("news"))), std::vector<NodeId>{sub->id()});
  // A repeated Subscribe is judged again and accepted again.
  EXPECT_TRUE(accepted(subscribe("news")));

  EXPECT_TRUE(accepted(unsubscribe("news")));
  EXPECT_FALSE(rostered("news"));
  EXPECT_FALSE(served().guard.is_authorized(sub->id(), name("news")));
  // Unsubscribing from nothing is still acknowledged.
  EXPECT_TRUE(accepted(unsubscribe("news")));
  // An unregistered name on a node with a registry.
  EXPECT_EQ(refused(subscribe("elsewhere")), RejectReason::UnknownChannel);
}

TEST_F(Membership, PolicyTableWithoutARegistry) {
  // Compared with the logged message as a whole, so the wording must match exactly. The space
  // after \x94 also ends the hex escape; an "e" directly behind it would be read as another digit.
  constexpr const char* kWarning =
      "channel auth: no ChannelConfigRegistry installed \xE2\x80\x94 every Subscribe is refused. "
      "Install a registry via `set_channel_configs`, or record the intent with "
      "`ZoriNodeConfig::with_unregistered_channel_policy(...)`.";
  struct Case {
    uint8_t policy;
    bool admitted;
    size_t warnings;
  };
  // Two names are tried per policy. Policy 0 refuses both yet warns once, so the warning is not
  // repeated for each refusal; policy 1 admits both, and policy 2 refuses both without a line.
  const Case cases[] = {{0, false, 1}, {1, true, 0}, {2, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.policy));
    // A new capture each round keeps one policy's warning out of the next policy's count.
    LogCapture logs;
    start([&](ZoriNodeConfig& cfg) {
      cfg.with_unregistered_channel_policy(UnregisteredChannelPolicy{c.policy});
    });
    pub->node->set_channel_configs(nullptr);
    for (const char* ch : {"a", "b"}) {
      auto ack = subscribe(ch);
      ASSERT_TRUE(ack);
      EXPECT_EQ(ack->accepted, c.admitted);
      if (!c.admitted) {
        EXPECT_EQ(ack->reason, RejectReason::Unauthorized);
      }
      EXPECT_EQ(rostered(ch), c.admitted);
    }
    EXPECT_EQ(logs.count(kWarning), c.warnings);
    // Both nodes are stopped before the next round's start() replaces them. The reset leaves null
    // pointers, so TearDown does not stop the last pair a second time.
    stop_live_node(*rt, *pub);
    stop_live_node(*rt, *sub);
    pub.reset();
    sub.reset();
  }
}

// Uses small limits, 3 strikes and 2 channels, so that both can be reached in a few requests. The
// order matters: the channel limit is tried while the strike count is still zero, and the lockout
// comes last because nothing is accepted after it.
TEST_F(Membership, StrikeLimitThenRateLimited) {
  start([](ZoriNodeConfig& c) {
    c.strike_limit = 3;
    c.max_channels_per_peer = 2;
  });
  auto registry = std::make_shared<ChannelConfigRegistry>();
  for (const char* ch : {"news", "sport", "weather"}) registry->insert(ChannelConfig(name(ch)));
  pub->node->set_channel_configs(registry);

  // The channel limit: refused, and no strike.
  EXPECT_TRUE(accepted(subscribe("news")));
  EXPECT_TRUE(accepted(subscribe("sport")));
  EXPECT_EQ(refused(subscribe("weather")), RejectReason::TooManyChannels);
  // At the limit a held channel can still be subscribed again.
  EXPECT_TRUE(accepted(subscribe("news")));
  EXPECT_EQ(pub->node->auth_failures()->failures(sub->id()), 0u);
  // Leaves one channel held out of two, so the refusals below come from the unknown names and not
  // from the channel limit.
  EXPECT_TRUE(accepted(unsubscribe("sport")));

  // The same nonce again is answered from memory, with no second strike.
  EXPECT_EQ(refused(subscribe("nope1", {}, {}, 7)), RejectReason::UnknownChannel);
  EXPECT_EQ(refused(subscribe("nope1", {}, {}, 7)), RejectReason::UnknownChannel);
  EXPECT_EQ(pub->node->auth_failures()->failures(sub->id()), 1u);
  // Strikes so far: one for nope1, whose repeat did not count. These two names bring the total to
  // 3, the limit set above.
  EXPECT_EQ(refused(subscribe("nope2")), RejectReason::UnknownChannel);
  EXPECT_EQ(refused(subscribe("nope3")), RejectReason::UnknownChannel);
  // Three strikes: even a held, valid channel is refused now, and those
  // refusals add no strikes.
  EXPECT_EQ(refused(subscribe("news")), RejectReason::RateLimited);
  EXPECT_EQ(refused(subscribe("news")), RejectReason::RateLimited);
  EXPECT_TRUE(pub->node->auth_failures()->locked_out(sub->id()));
}

// The filter is matched against what the subscriber has announced, as the publisher's capability
// fold holds it. Strikes are off so that a refusal can only show the filter's verdict, not a
// lockout.
TEST_F(Membership, SubscriberCapabilityFilter) {
  start([](ZoriNodeConfig& c) { c.strike_limit = AuthFailureWindow::kDisabled; });
  CapabilityFilter gpu_only;
  gpu_only.require_tags = {"hardware.gpu"};
  ChannelConfig gated(name("render"));
  gated.subscribe_filter = gpu_only;
  auto registry = std::make_shared<ChannelConfigRegistry>();
  registry->insert(gated);
  registry->insert(ChannelConfig(name("open")));
  pub->node->set_channel_configs(registry);

  // Nothing announced: judged as an empty set. A channel without a filter
  // does not look.
  EXPECT_EQ(refused(subscribe("render")), RejectReason::Unauthorized);
  EXPECT_TRUE(accepted(subscribe("open")));

  // Applies the payload straight to the publisher's fold under the subscriber's id, so no
  // announcement has to travel first. The second call carries a higher generation, and its tags
  // are the ones the last Subscribe is judged by.
  auto announce = [&](uint64_t generation, std::vector<std::string> tags) {
    CapabilityPayload p;
    p.publisher = sub->id();
    p.generation = generation;
    p.ttl_secs = 300;
    for (auto& t : tags) p.attributes.tags.push_back(std::make_shared<const std::string>(std::move(t)));
    ASSERT_TRUE(pub->node->folds().capability->apply_payload(std::move(p)).ok());
  };
  // An announcement alone is not enough: the tags must include the required one.
  announce(1, {"software.os=linux"});
  EXPECT_EQ(refused(subscribe("render")), RejectReason::Unauthorized);
  announce(2, {"software.os=linux", "hardware.gpu"});
  EXPECT_TRUE(accepted(subscribe("render")));
  EXPECT_TRUE(rostered("render"));
}

TEST_F(Membership, TokenGatedChannel) {
  // More refusals than the default strike limit follow.
  start([](ZoriNodeConfig& c) { c.strike_limit = AuthFailureWindow::kDisabled; });
  const EntityKeypair root = EntityKeypair::generate();
  auto registry = std::make_shared<ChannelConfigRegistry>();
  registry->insert(ChannelConfig(name("vault")).with_token_roots({root.entity_id().bytes}));
  pub->node->set_channel_configs(registry);

  // No token cache: refused.
  EXPECT_EQ(refused(subscribe("vault")), RejectReason::Unauthorized);
  served().token_cache.install(
      std::make_shared<TokenCache>(std::make_shared<TokenRevocations>(), 60));

  const uint64_t now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  // Builds a chain of one link, signed by the channel's root itself and issued to the subscriber's
  // entity. The channel is a parameter so that a well-formed grant for the wrong channel can be
  // made too.
  auto grant = [&](std::string_view channel) {
    TokenChain c;
    c.links.push_back(PermissionToken::issue(root, sub->node->keypair()->entity_id(),
                                             channel_hash(channel), kRightSubscribe, 0, 0, 3600,
                                             now)
                          .value());
    return c.encode();
  };
  // A chain before the identity is proven.
  EXPECT_EQ(refused(subscribe("vault", grant("vault"))), RejectReason::IdentityNotEstablished);
  // The same kind of chain is refused before this call and accepted after it, so the proven
  // identity is what makes the difference. In between come no token, a grant for another channel,
  // and bytes that are no chain.
  prove();
  EXPECT_EQ(refused(subscribe("vault")), RejectReason::Unauthorized);
  EXPECT_EQ(refused(subscribe("vault", grant("other"))), RejectReason::Unauthorized);
  EXPECT_EQ(refused(subscribe("vault", Bytes{1, 2, 3})), RejectReason::Unauthorized);
  EXPECT_TRUE(accepted(subscribe("vault", grant("vault"))));
  EXPECT_TRUE(rostered("vault"));
  // The accepted token is kept under the peer and the channel, and goes again with the Unsubscribe
  // below.
  auto stored = served().tokens.get(sub->id(), channel_hash("vault"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->verified_for, channel_hash("vault"));

  EXPECT_TRUE(accepted(unsubscribe("vault")));
  EXPECT_FALSE(served().tokens.get(sub->id(), channel_hash("vault")));
}

TEST_F(Membership, QueueGroupGrantAndReplyPrefixOriginBinding) {
  start([](ZoriNodeConfig& c) { c.strike_limit = AuthFailureWindow::kDisabled; });
  const EntityKeypair root = EntityKeypair::generate();
  auto registry = std::make_shared<ChannelConfigRegistry>();
  registry->insert(ChannelConfig(name("jobs"))
                       .with_token_roots({root.entity_id().bytes})
                       .with_queue_group_policy(QueueGroupPolicy::GrantedGroup));
  registry->insert(ChannelConfig(name("solo")).with_queue_group_policy(QueueGroupPolicy::NoGroup));
  // Covers both names used below: echo.requests and the names under echo.replies.
  ASSERT_TRUE(registry->register_service_channels("echo").ok());
  pub->node->set_channel_configs(registry);
  served().token_cache.install(
      std::make_shared<TokenCache>(std::make_shared<TokenRevocations>(), 60));

  const EntityId me = sub->node->keypair()->entity_id();
  // The reply channel ends in the subscriber's origin hash as 16 hex digits, zero-padded: 0xab
  // would give echo.replies.00000000000000ab. The buffer holds those 16 and the terminator.
  const std::string mine = "echo.replies." + [&] {
    char b[17];
    std::snprintf(b, sizeof b, "%016llx",
                  static_cast<unsigned long long>(sub->node->keypair()->origin_hash()));
    return std::string(b);
  }();
  // Unproven: the reply prefix is refused even for the peer's own origin.
  EXPECT_EQ(refused(subscribe(mine)), RejectReason::Unauthorized);
  prove();
  EXPECT_TRUE(accepted(subscribe(mine)));
  // Proof opens only the peer's own reply channel; one ending in another origin stays closed. The
  // request channel is not tied to an origin.
  EXPECT_EQ(refused(subscribe("echo.replies.0123456789abcdef")), RejectReason::Unauthorized);
  EXPECT_TRUE(accepted(subscribe("echo.requests")));

  const uint64_t now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  auto grant = [&](std::string_view hashed) {
    TokenChain c;
    c.links.push_back(PermissionToken::issue(root, me, channel_hash(hashed), kRightSubscribe, 0,
                                             0, 3600, now)
                          .value());
    return c.encode();
  };
  // Under GrantedGroup the grant must name the group, as the hash of "jobs#w" for group w. A grant
  // for the plain channel or for group x does not do.
  EXPECT_EQ(refused(subscribe("jobs", grant("jobs"), "w")), RejectReason::Unauthorized);
  EXPECT_EQ(refused(subscribe("jobs", grant("jobs#x"), "w")), RejectReason::Unauthorized);
  EXPECT_TRUE(accepted(subscribe("jobs", grant("jobs#w"), "w")));
  // The entry is looked up by the plain channel's hash, while verified_for records the channel and
  // group the token was checked against.
  EXPECT_EQ(served().tokens.get(sub->id(), channel_hash("jobs"))->verified_for,
            channel_hash("jobs#w"));
  // NoGroup turns away a request that names a group, and the same channel is open to one without.
  // It has no token roots, so no grant is needed.
  EXPECT_EQ(refused(subscribe("solo", {}, "w")), RejectReason::Unauthorized);
  EXPECT_TRUE(accepted(subscribe("solo")));
}

}  // namespace
}  // namespace zev
