// The guard's admission of one subscriber per publication.
#include <gtest/gtest.h>

#include <vector>

#include "core/channels/channel_guard.h"
#include "core/channels/token_support.h"

namespace zev {
namespace {

using testing::kTokenNow;
using testing::make_token;
using testing::token_key;

// Exercises the admission decision that ChannelGuard makes for one subscriber of one publication,
// and the token store it consults. A fixture holds the guard, the roster, the token store and the
// keys; a test puts a node into them, builds an AdmissionContext from a channel configuration, and
// calls admit_subscriber. The tests take the authorization, token and visibility steps in turn.
// They check the returned Admission and also what it leaves behind: an eviction clears the node
// from the guard, roster and token store, while the other refusals tested here leave existing
// state in place.
ChannelName name(std::string_view text) { return ChannelName::create(text).value(); }

// Members initialize in declaration order, and that order matters: gated reads root's entity id,
// so root has to stay above it. GoogleTest builds a new fixture for each TEST_F, so authorizations
// and stored tokens do not carry over between tests, but they do between the steps of one test.
struct AdmissionFixture : ::testing::Test {
  ChannelGuard guard;
  ChannelRoster roster;
  SubscriberTokenStore tokens;
  EntityKeypair root = token_key(1);
  EntityKeypair sub = token_key(2);
  ChannelKey chan{name("sensors/temp")};
  ChannelConfig open{name("sensors/temp")};
  ChannelConfig gated =
      ChannelConfig(name("sensors/temp")).with_token_roots({root.entity_id().bytes});
  TokenCache cache{std::make_shared<TokenRevocations>(), 0};
  static constexpr NodeId kNode = 0x77;

  // The context keeps the address of config, so the argument must outlive the context; a temporary
  // would leave a dangling pointer. The defaults describe a known subscriber with an unresolved
  // subnet and no counters, and the visibility step is skipped for Global channels. Tests
  // overwrite single fields to reach one branch.
  AdmissionContext context(const ChannelConfig& config) {
    return AdmissionContext{.config = &config,
                            .channel = chan,
                            .visibility = config.visibility,
                            .skip_visibility = config.visibility == ChannelVisibility::Global,
                            .own_subnet = SubnetId{0},
                            .peer_subnet = std::nullopt,
                            .exports = nullptr,
                            .forwarded = nullptr,
                            .dropped = nullptr,
                            .subscriber = sub.entity_id(),
                            .token_cache = &cache,
                            .now = kTokenNow};
  }
  // Puts kNode into the state a subscribed peer has, writing the guard, the roster and, if a token
  // is given, the token store under the node and channel hash. Without a token no entry is stored,
  // so a later tokens.get returns null.
  void subscribe(std::optional<PermissionToken> token) {
    guard.authorize(kNode, chan.name);
    roster.add(chan, kNode, std::nullopt);
    if (token) {
      tokens.insert(kNode, chan.hash,
                    std::make_shared<SubscriberTokenEntry>(TokenChain{{*token}}, chan.hash));
    }
  }
  // Both records must agree, so a half-done eviction that clears just one of them makes this
  // false.
  bool still_subscribed() {
    return guard.is_authorized(kNode, chan.name) && !roster.snapshot(chan).empty();
  }
};

TEST_F(AdmissionFixture, GuardStep) {
  // Never authorized: refused, and the roster keeps what it had.
  roster.add(chan, kNode, std::nullopt);
  // The roster entry added above must survive: NotAuthorized differs from Evicted in that it does
  // not clean up the roster.
  EXPECT_EQ(guard.admit_subscriber(kNode, context(open), roster, tokens),
            Admission::NotAuthorized);
  EXPECT_EQ(roster.snapshot(chan).size(), 1u);

  guard.authorize(kNode, chan.name);
  EXPECT_EQ(guard.admit_subscriber(kNode, context(open), roster, tokens), Admission::Admitted);
  guard.revoke(kNode, chan.name);
  // After a revoke the probe bits still match, so the refusal that follows has to come from the
  // exact record of authorized names and not from the filter.
  EXPECT_TRUE(guard.probe_bits_set(kNode, chan.hash));  // the filter never forgets
  EXPECT_EQ(guard.admit_subscriber(kNode, context(open), roster, tokens),
            Admission::NotAuthorized);

  // Another name carrying the same hash is not the authorized channel.
  guard.authorize(kNode, chan.name);
  ChannelKey twin{name("other")};
  // Overwriting the hash forces a collision that would be hard to find with real names. The twin
  // hits the same probe bits as chan, so the name comparison alone tells them apart.
  twin.hash = chan.hash;
  EXPECT_FALSE(guard.passes(kNode, twin));
  EXPECT_TRUE(guard.passes(kNode, chan));

  // A channel without a configuration is admitted on the guard alone.
  AdmissionContext unconfigured = context(open);
  unconfigured.config = nullptr;
  EXPECT_EQ(guard.admit_subscriber(kNode, unconfigured, roster, tokens), Admission::Admitted);
}

// Each row subscribes kNode afresh, adjusts one condition of the token step, and compares both the
// verdict and the state left behind. Eviction must clear the guard, the roster and the token store
// together; admission must leave the subscription standing.
TEST_F(AdmissionFixture, TokenStepTable) {
  struct Case {
    const char* what;
    const ChannelConfig* config;
    // A factory and not a token, so the signing runs inside the loop, under the row's
    // SCOPED_TRACE.
    std::function<std::optional<PermissionToken>()> token;
    bool verified_before = false;
    bool know_subscriber = true;
    bool have_cache = true;
    Admission want;
  };
  auto good = [&] {
    return std::optional(make_token(root, sub.entity_id(), chan.hash, kRightSubscribe, 0));
  };
  auto expired = [&] {
    PermissionToken t = make_token(root, sub.entity_id(), chan.hash, kRightSubscribe, 0);
    // Expiry is set equal to the context's now, which pins the boundary: a token whose expires
    // equals the current time already counts as expired. It is signed again because the change
    // would otherwise break the signature, and the row would then fail for the wrong reason.
    t.expires = kTokenNow;
    EXPECT_TRUE(t.sign_with(root).ok());
    return std::optional(t);
  };
  auto forged = [&] {
    PermissionToken t = make_token(root, sub.entity_id(), chan.hash, kRightSubscribe, 0);
    // Flipping one bit after signing leaves the other fields valid, so the signature check is the
    // sole reason to refuse.
    t.signature[0] ^= 1;
    return std::optional(t);
  };
  ChannelConfig no_roots = ChannelConfig(name("sensors/temp")).with_require_token(true);
  auto none = [] { return std::optional<PermissionToken>(); };
  const std::vector<Case> cases = {
      {"open channel, no token", &open, none, false, true, true, Admission::Admitted},
      {"good chain", &gated, good, false, true, true, Admission::Admitted},
      {"no chain stored", &gated, none, false, true, true, Admission::Evicted},
      {"expired chain", &gated, expired, false, true, true, Admission::Evicted},
      {"forged, first check", &gated, forged, false, true, true, Admission::Evicted},
      // Signatures are checked once; a stored chain already checked is not again.
      {"forged, already checked", &gated, forged, true, true, true, Admission::Admitted},
      {"identity unknown", &gated, good, false, false, true, Admission::Evicted},
      {"no token cache", &gated, good, false, true, false, Admission::Evicted},
      {"token required, no roots", &no_roots, good, false, true, true, Admission::Evicted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    subscribe(c.token());
    // The row without a token has no entry, hence the null test. Presetting verified stands for a
    // chain whose signatures an earlier publication has checked.
    if (auto e = tokens.get(kNode, chan.hash)) e->verified = c.verified_before;
    AdmissionContext ctx = context(*c.config);
    if (!c.know_subscriber) ctx.subscriber.reset();
    if (!c.have_cache) ctx.token_cache = nullptr;
    EXPECT_EQ(guard.admit_subscriber(kNode, ctx, roster, tokens), c.want);
    if (c.want == Admission::Evicted) {
      EXPECT_FALSE(guard.is_authorized(kNode, chan.name));
      EXPECT_TRUE(roster.snapshot(chan).empty());
      EXPECT_EQ(tokens.get(kNode, chan.hash), nullptr);
    } else {
      EXPECT_TRUE(still_subscribed());
    }
    // Rows share one fixture, so an admitted row must be undone by hand or its subscription would
    // leak into the next one. After an evicted row these calls find nothing left to remove.
    guard.revoke(kNode, chan.name);
    roster.remove(chan, kNode);
    tokens.remove(kNode, chan.hash);
  }
}

// The entry obtained here is the same object the store holds, so the test can watch verified turn
// true and then damage the signature in place. The second admission succeeds because the flag is
// set and the signature is not checked again.
TEST_F(AdmissionFixture, FirstPublicationChecksSignaturesLaterOnesDoNot) {
  subscribe(make_token(root, sub.entity_id(), chan.hash, kRightSubscribe, 0));
  auto entry = tokens.get(kNode, chan.hash);
  EXPECT_FALSE(entry->verified);
  EXPECT_EQ(guard.admit_subscriber(kNode, context(gated), roster, tokens), Admission::Admitted);
  EXPECT_TRUE(entry->verified);
  entry->chain.links[0].signature[0] ^= 1;
  EXPECT_EQ(guard.admit_subscriber(kNode, context(gated), roster, tokens), Admission::Admitted);
}

// Three nodes, 100 to 102, publish against own subnet 5 with peer subnets 5, 5 and 6. Under
// SubnetLocal the first two match and the third does not, giving forwarded 2 and dropped 1. The
// channel has no token gate, so no token entries are needed.
TEST_F(AdmissionFixture, VisibilityCountsOnTheGateway) {
  std::atomic<uint64_t> forwarded{0}, dropped{0};
  ChannelConfig local = ChannelConfig(name("sensors/temp")).with_visibility(ChannelVisibility::SubnetLocal);
  const std::vector<std::optional<SubnetId>> peers = {SubnetId{5}, SubnetId{5}, SubnetId{6}};
  std::vector<Admission> got;
  for (size_t i = 0; i < peers.size(); ++i) {
    NodeId node = 100 + i;
    guard.authorize(node, chan.name);
    AdmissionContext ctx = context(local);
    ctx.own_subnet = SubnetId{5};
    ctx.peer_subnet = peers[i];
    ctx.forwarded = &forwarded;
    ctx.dropped = &dropped;
    got.push_back(guard.admit_subscriber(node, ctx, roster, tokens));
  }
  EXPECT_EQ(got, (std::vector<Admission>{Admission::Admitted, Admission::Admitted,
                                         Admission::NotVisible}));
  EXPECT_EQ(forwarded.load(), 2u);
  EXPECT_EQ(dropped.load(), 1u);
  // The global flag skips the step and counts nothing.
  AdmissionContext ctx = context(local);
  ctx.skip_visibility = true;
  ctx.own_subnet = SubnetId{5};
  ctx.peer_subnet = SubnetId{6};
  ctx.forwarded = &forwarded;
  ctx.dropped = &dropped;
  // Node 102 was refused as NotVisible above, yet is admitted here without a new authorize call,
  // so a visibility refusal does not revoke. The counters stay at 2 + 1 = 3.
  EXPECT_EQ(guard.admit_subscriber(102, ctx, roster, tokens), Admission::Admitted);
  EXPECT_EQ(forwarded.load() + dropped.load(), 3u);
}

// Removal compares the stored pointer, not the contents. A caller that checked the first entry
// while a Subscribe replaced it must not delete the newer one. Both entries are built from equal
// values, so identity alone can separate them.
TEST(SubscriberTokenStore, RemovesOnlyTheEntryThatWasChecked) {
  SubscriberTokenStore store;
  auto first = std::make_shared<SubscriberTokenEntry>(TokenChain{}, ChannelHash{1});
  auto second = std::make_shared<SubscriberTokenEntry>(TokenChain{}, ChannelHash{1});
  store.insert(5, ChannelHash{1}, first);
  store.insert(5, ChannelHash{1}, second);  // a Subscribe replaced it
  EXPECT_FALSE(store.remove_if_same(5, ChannelHash{1}, first));
  EXPECT_EQ(store.get(5, ChannelHash{1}), second);
  EXPECT_TRUE(store.remove_if_same(5, ChannelHash{1}, second));
  EXPECT_EQ(store.size(), 0u);
}

}  // namespace
}  // namespace zev
