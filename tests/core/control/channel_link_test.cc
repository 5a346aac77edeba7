// Attaching a stored channel membership on a running node: the record's
// states, the publish-chain table, and the token-bearing Subscribe to the
// publisher over loopback.
#include "core/control/channel_link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

#include "core/identity/identity_prover.h"
#include "core/zori/channel_state.h"
#include "core/zori/inbound/live_node_support.h"
#include "core/zori/session_tables.h"
#include "platform/clock.h"
#include "platform/hex.h"

namespace zev {
namespace {

using namespace inbound_test;

ChannelName link_channel(std::string_view n) { return ChannelName::create(n).value(); }

// `now` stays zero until start() has run, so a test must call start() before chain() or any expiry
// taken from `now`.
struct ChannelLink : ::testing::Test {
  ManualClock clock;  // the device's; outlives its node
  std::unique_ptr<Runtime> rt = testing::make_runtime(2);
  std::unique_ptr<LiveNode> dev;
  std::unique_ptr<LiveNode> pub;
  const EntityKeypair root = EntityKeypair::generate();
  uint64_t now = 0;

  // The clock is set to the real time cut to whole seconds, and `now` is read back from it. An
  // expiry of `now` or `now + 1` therefore falls exactly on or just past the device's current
  // second.
  void start(bool with_publisher, const std::function<void(ZoriNodeConfig&)>& adjust = nullptr) {
    const auto wall = std::chrono::system_clock::now();
    clock.set_wall(std::chrono::time_point_cast<std::chrono::seconds>(wall));
    now = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch())
            .count());
    NodeEnvironment env;
    env.clock = &clock;
    // The environment is moved into the node but carries only a pointer to `clock`, so the node
    // and the tests share one clock and a test can move the node's time.
    dev = start_live_node(*rt, 0x5A, adjust, std::move(env));
    ASSERT_TRUE(dev);
    if (!with_publisher) return;
    // The publisher is not given `clock`, so advancing it moves the device's time alone.
    pub = start_live_node(*rt);
    ASSERT_TRUE(pub);
    auto r = connect_live_node(*rt, *dev, *pub);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  // Runs after a failed ASSERT as well, and many tests have no publisher, so each pointer is
  // checked. The nodes are stopped through the runtime, which therefore has to stop last.
  void TearDown() override {
    if (pub) stop_live_node(*rt, *pub);
    if (dev) stop_live_node(*rt, *dev);
    rt->stop();
  }

  // A one-link chain from `root` to the device, valid from a minute ago;
  // each call signs a fresh nonce, so two calls give two different chains.
  TokenChain chain(std::string_view channel, uint32_t rights, uint64_t expires) const {
    // The token takes a lifetime and a start, so `expires - from` makes it end exactly at
    // `expires`: for now + 600 that is 660 seconds counted from now - 60. An expiry of now - 5
    // still gives a lifetime of 55 seconds. `expires` must not lie before `from`, since the
    // unsigned subtraction would wrap.
    const uint64_t from = now - 60;
    TokenChain c;
    c.links.push_back(PermissionToken::issue(root, dev->node->keypair()->entity_id(),
                                             channel_hash(channel), rights, 0, 0, expires - from,
                                             from)
                          .value());
    return c;
  }
  // `rights` is what the record claims and is passed apart from the chain, so a record can hold
  // rights together with an empty chain.
  ChannelLinkMembership membership(std::string_view channel, uint32_t rights, TokenChain c) const {
    return ChannelLinkMembership{link_channel(channel), root.entity_id().bytes, rights, std::move(c)};
  }
  // Blocks the calling thread until the attach is done, which is why the coroutine can use this
  // call's parameters by reference. A test that has to act during the attach must call this from
  // another thread.
  ChannelStatus attach(std::optional<NodeId> peer, ChannelLinkMembership m, bool left = false,
                       Duration timeout = std::chrono::seconds(20)) {
    return rt->block_on([&]() -> asio::awaitable<ChannelStatus> {
               co_return co_await attach_channel_link(peer, timeout, *dev->node, m, left);
             })
        .value();
  }
  std::string root_hex() const { return hex_encode(root.entity_id().bytes); }
  std::optional<TokenChain> installed(std::string_view channel) const {
    return dev->node->channels()->publish_credentials.lookup(channel_hash(channel));
  }
};

// No peer is given in any case, so each outcome follows from the stored record and the clock
// alone.
TEST_F(ChannelLink, StatesDecidedBeforeAnythingIsInstalledOrSent) {
  start(false);
  // Fills in what the record passes through unchanged; each expectation below then adds its state
  // and any details.
  auto base = [&](std::string channel, std::string rights, uint64_t expires_at) {
    ChannelStatus s;
    s.channel = std::move(channel);
    s.rights = std::move(rights);
    s.root = root_hex();
    s.expires_at = expires_at;
    return s;
  };
  struct Case {
    const char* label;
    std::string channel;
    uint32_t rights;
    std::optional<uint64_t> expires;  // nothing: an empty chain
    bool left;
    ChannelStatus want;
  };
  // The chain ran out five seconds ago, yet the state is "left" and not "expired": leaving takes
  // precedence, and the old expiry is still reported.
  ChannelStatus left = base("gone", "publish,subscribe", now - 5);
  left.state = "left";
  // Expiry is exclusive: a leaf ending at `now` is already expired, while `solo`, ending at now +
  // 1, is still active.
  ChannelStatus edge = base("edge", "subscribe", now);
  edge.state = "expired";
  // An empty chain has no leaf to take an expiry from, so the record shows 0 and counts as
  // expired.
  ChannelStatus empty = base("void", "publish", 0);
  empty.state = "expired";
  // A missing peer does not change the state: the membership stays active, and only the subscribe
  // part reports that it could not be done.
  ChannelStatus alone = base("solo", "subscribe", now + 1);
  alone.state = "active";
  alone.subscribed = false;
  alone.subscribe_detail = "not attached";
  const Case cases[] = {
      {"left, even with an expired chain", "gone", kRightPublish | kRightSubscribe, now - 5, true,
       left},
      {"leaf expiring this very second", "edge", kRightSubscribe, now, false, edge},
      {"empty chain", "void", kRightPublish, std::nullopt, false, empty},
      {"subscribe without a peer", "solo", kRightSubscribe, now + 1, false, alone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TokenChain tc = c.expires ? chain(c.channel, c.rights, *c.expires) : TokenChain{};
    EXPECT_EQ(attach(std::nullopt, membership(c.channel, c.rights, tc), c.left), c.want);
    // `gone` and `void` both ask for the publish right, so this shows that a left or expired
    // membership puts no chain in the table.
    EXPECT_FALSE(installed(c.channel).has_value());
  }
  // The six members that are always there, sorted.
  EXPECT_EQ(left.to_json(), "{\"channel\":\"gone\",\"expires_at\":" + std::to_string(now - 5) +
                                ",\"resubscribes\":0,\"rights\":\"publish,subscribe\",\"root\":\"" +
                                root_hex() + "\",\"state\":\"left\"}");
}

// Being installed and being ready are separate results. The first depends on which chain holds the
// channel's place in the table, the second also on whether the node's channel configuration trusts
// the root.
TEST_F(ChannelLink, PublishChainTrustAndConflict) {
  start(false);
  const TokenChain first = chain("news", kRightPublish, now + 600);
  const TokenChain second = chain("news", kRightPublish, now + 600);

  ChannelStatus untrusted = attach(std::nullopt, membership("news", kRightPublish, first));
  EXPECT_EQ(untrusted.state, "active");
  EXPECT_EQ(untrusted.publish_installed, true);
  EXPECT_EQ(untrusted.publish_ready, false);
  EXPECT_EQ(untrusted.publish_detail,
            "this node does not trust root " + root_hex() +
                " for news; run `zev-edev channel serve news --token-root " + root_hex() + "`");
  // The membership has no subscribe right, so the member is unset; false would mean a subscribe
  // that did not succeed.
  EXPECT_FALSE(untrusted.subscribed.has_value());
  // Again with the same chain: the same record, the table unchanged.
  EXPECT_EQ(attach(std::nullopt, membership("news", kRightPublish, first)), untrusted);
  EXPECT_EQ(installed("news"), first);

  // `second` grants the same right for the same time and differs only in its nonce, which is
  // enough to count as a different chain.
  ChannelStatus conflict = attach(std::nullopt, membership("news", kRightPublish, second));
  EXPECT_EQ(conflict.publish_installed, false);
  EXPECT_EQ(conflict.publish_ready, false);
  EXPECT_EQ(conflict.publish_detail,
            "a different publish chain is already installed for this channel; remove it first");
  EXPECT_EQ(installed("news"), first);

  // Only the trust changes here. The chain from the first attach is still in the table, so
  // attaching it again turns `publish_ready` true and drops the hint.
  auto registry = std::make_shared<ChannelConfigRegistry>();
  registry->insert(ChannelConfig::served(link_channel("news"), {root.entity_id().bytes}));
  dev->node->set_channel_configs(registry);
  ChannelStatus ready = attach(std::nullopt, membership("news", kRightPublish, first));
  EXPECT_EQ(ready.publish_installed, true);
  EXPECT_EQ(ready.publish_ready, true);
  EXPECT_FALSE(ready.publish_detail.has_value());
}

// Removal names a chain by its digest as well as its channel, so one relation that ends cannot
// take away a chain installed by another.
TEST_F(ChannelLink, OnlyTheRelationsOwnChainStopsPublishing) {
  start(false);
  const TokenChain ours = chain("news", kRightPublish, now + 600);
  const TokenChain theirs = chain("news", kRightPublish, now + 600);
  // The digest survives encoding and decoding, so a chain read back from its stored form still
  // matches the installed one.
  EXPECT_EQ(chain_digest(ours), chain_digest(TokenChain::decode(ours.encode()).value()));
  EXPECT_NE(chain_digest(ours), chain_digest(theirs));
  ASSERT_EQ(attach(std::nullopt, membership("news", kRightPublish, theirs)).publish_installed, true);
  // Another relation's chain for the channel stays.
  EXPECT_FALSE(remove_publish_credential(*dev->node, link_channel("news"), chain_digest(ours)));
  EXPECT_EQ(installed("news"), theirs);
  EXPECT_TRUE(remove_publish_credential(*dev->node, link_channel("news"), chain_digest(theirs)));
  EXPECT_FALSE(installed("news").has_value());
  // The chain is already gone, so the same call now returns false: true means that this call
  // removed something.
  EXPECT_FALSE(remove_publish_credential(*dev->node, link_channel("news"), chain_digest(theirs)));
}

// Follows a chain from `root` to `issuer` to the device, where the second link is signed on the
// spot with the issuer's key.
TEST_F(ChannelLink, AGrantHolderPublishesUnderAChainOfItsOwnUnlessOneIsInstalled) {
  start(false);
  const EntityKeypair issuer = EntityKeypair::generate();
  // An enroller's grant lets it delegate, as the grants it hands out do.
  auto grant = [&](std::string_view channel, uint32_t rights) {
    return PermissionToken::issue(root, issuer.entity_id(), channel_hash(channel), rights | kRightDelegate, 0, 1, 3600,
                                  now - 60)
        .value();
  };
  const EntityId self = dev->node->keypair()->entity_id();

  ASSERT_TRUE(ensure_own_publish_chain(*dev->node, link_channel("news"), grant("news", kRightPublish | kRightSubscribe),
                                       issuer));
  std::optional<TokenChain> ours = installed("news");
  ASSERT_TRUE(ours.has_value());
  ASSERT_EQ(ours->links.size(), 2u);
  EXPECT_EQ(ours->links[1].issuer, issuer.entity_id());
  EXPECT_EQ(ours->links[1].subject, self);
  // The grant also carries the subscribe and delegate rights, but the new link passes on publish
  // alone.
  EXPECT_EQ(ours->links[1].rights, kRightPublish);
  const std::vector<ByteArray<32>> roots = {root.entity_id().bytes};
  EXPECT_TRUE(ours->verify(kRightPublish, channel_hash("news"), self, roots, TokenRevocations{}, 0, true, now).ok());
  // Asked again (each publication asks): the same chain stays.
  EXPECT_TRUE(ensure_own_publish_chain(*dev->node, link_channel("news"), grant("news", kRightPublish), issuer));
  // This grant is a newly signed token with fewer rights, yet the installed chain is equal to the
  // earlier one, so no new link was put in its place.
  EXPECT_EQ(installed("news"), ours);

  // A grant that does not let its holder publish gives nothing.
  EXPECT_FALSE(ensure_own_publish_chain(*dev->node, link_channel("sports"), grant("sports", kRightSubscribe), issuer));
  EXPECT_FALSE(installed("sports").has_value());

  // A relation's chain for the channel is left as it is.
  const TokenChain theirs = chain("weather", kRightPublish, now + 600);
  ASSERT_EQ(attach(std::nullopt, membership("weather", kRightPublish, theirs)).publish_installed, true);
  EXPECT_TRUE(ensure_own_publish_chain(*dev->node, link_channel("weather"), grant("weather", kRightPublish), issuer));
  // The call above returned true although it installed nothing: true tells the caller that a
  // publish chain is in place, not whose it is.
  EXPECT_EQ(installed("weather"), theirs);
}

// The publisher needs the channel with its trusted root and also a token cache before it can admit
// a token, so both are set up ahead of the attach.
TEST_F(ChannelLink, TokenSubscribeProvesTheDeviceFirst) {
  start(true);
  auto registry = std::make_shared<ChannelConfigRegistry>();
  registry->insert(ChannelConfig::served(link_channel("news"), {root.entity_id().bytes}));
  pub->node->set_channel_configs(registry);
  pub->node->channels()->token_cache.install(
      std::make_shared<TokenCache>(std::make_shared<TokenRevocations>(), 0));

  // The publisher admits a token only for the entity proven on the session;
  // nothing was proven before this attach.
  ASSERT_FALSE(dev->node->prover_tables()->proven_verifiers.get(pub->id()).has_value());
  ChannelStatus ok =
      attach(pub->id(), membership("news", kRightSubscribe, chain("news", kRightSubscribe, now + 600)));
  EXPECT_EQ(ok.subscribed, true) << ok.subscribe_detail.value_or("");
  EXPECT_FALSE(ok.subscribe_detail.has_value());
  EXPECT_TRUE(pub->node->channels()->roster.holds(dev->id(), ChannelKey(link_channel("news"))));
  // The entry holds the session's id and not a mere flag, so the proof belongs to the current
  // session with this publisher.
  EXPECT_EQ(dev->node->prover_tables()->proven_verifiers.get(pub->id()),
            dev->node->sessions().session_of(pub->id())->session_id());

  // The chain is as good as the one before, but the publisher has no configuration for `other`.
  // Its reason comes back in the detail of a normal status, so the attach itself does not fail.
  ChannelStatus refused =
      attach(pub->id(), membership("other", kRightSubscribe, chain("other", kRightSubscribe, now + 600)));
  EXPECT_EQ(refused.subscribed, false);
  EXPECT_EQ(refused.subscribe_detail, "membership request rejected: Some(UnknownChannel)");
}

// The acknowledgement timeout of 60 seconds is well above the 10 seconds given to the attach, so
// it is the attach's own deadline that ends the wait.
TEST_F(ChannelLink, APublisherThatNeverAnswers) {
  // Retransmissions outlast the attach's own limit.
  start(true, [](ZoriNodeConfig& c) { c.membership_ack_timeout = WideDuration::from_secs(60); });
  // The publisher takes membership requests and never acknowledges them.
  pub->dispatch.arms->install(kMembershipSubprotocol, pub->arm);
  const ChannelLinkMembership m =
      membership("news", kRightSubscribe, chain("news", kRightSubscribe, now + 600));
  // attach() blocks its thread, so it runs on a second one while this thread moves the clock.
  auto waiting = std::async(std::launch::async, [&] {
    return attach(pub->id(), m, false, std::chrono::seconds(10));
  });
  // Once a request has arrived, the attach has got as far as waiting for the answer. Advancing the
  // clock earlier could use up the deadline in a step before that.
  ASSERT_TRUE(eventually([&] { return pub->arm->size() >= 1; }));
  // The deadline and the retransmission both sleep on the device's clock.
  ASSERT_TRUE(clock.wait_for_sleepers(2, std::chrono::seconds(30)));
  // Nine of the ten seconds must leave the attach waiting, and the tenth must end it. The 50
  // milliseconds below are real time, giving an attach that ends too early the chance to show it.
  clock.advance(std::chrono::seconds(9));
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock.advance(std::chrono::seconds(1));
  ChannelStatus r = waiting.get();
  EXPECT_EQ(r.subscribed, false);
  EXPECT_EQ(r.subscribe_detail, "the publisher did not answer");
}

}  // namespace
}  // namespace zev
