/*
 * Exercises how tokens and chains are filed, found and withdrawn. The fixture keeps its own
 * pointer to the revocations it gave the cache, so a test can raise a floor or revoke a subject
 * and see the next search change with nothing filed again. Tokens are judged when searched for:
 * expired, forged and wrong-right ones can be inserted, and the search passes over them. Publish
 * chains are kept per channel, and the last test has two threads withdraw and replace one at the
 * same time.
 */
#include "core/channels/token_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/channels/token_support.h"
#include "platform/blake3.h"

namespace zev {
namespace {

using testing::kTokenNow;
using testing::make_token;
using testing::token_key;

constexpr ChannelHash kChan{0x1234};

// revocations must stay declared before cache, since members are initialised in declaration order
// and the cache is built from it. The 60 is the clock skew in seconds.
struct CacheFixture : ::testing::Test {
  EntityKeypair root = token_key(1);
  EntityKeypair me = token_key(2);
  std::shared_ptr<TokenRevocations> revocations = std::make_shared<TokenRevocations>();
  TokenCache cache{revocations, 60};
};

TEST_F(CacheFixture, FindPublishTokenTable) {
  PermissionToken subscribe_only = make_token(root, me.entity_id(), kChan, kRightSubscribe, 0);
  PermissionToken expired = make_token(root, me.entity_id(), kChan, kRightPublish, 0);
  // One second beyond the 60-second skew, so the token is out at kTokenNow. Changing a field after
  // make_token breaks the signature, hence the second signing.
  expired.expires = kTokenNow - 61;
  ASSERT_TRUE(expired.sign_with(root).ok());
  PermissionToken good = make_token(root, me.entity_id(), kChan, kRightPublish, 0);
  good.nonce = 2;
  ASSERT_TRUE(good.sign_with(root).ok());
  PermissionToken any = make_token(root, me.entity_id(), ChannelHash{777},
                                   kRightPublish | kRightAnyChannel, 0);

  EXPECT_FALSE(cache.find_publish_token(me.entity_id(), kChan, kTokenNow).has_value());
  cache.insert(subscribe_only);
  cache.insert(expired);
  cache.insert(good);
  auto found = cache.find_publish_token(me.entity_id(), kChan, kTokenNow);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, good);
  // Lapsed by less than the skew, a token still counts, and the first filed wins.
  EXPECT_EQ(cache.find_publish_token(me.entity_id(), kChan, kTokenNow - 70), expired);

  EXPECT_FALSE(cache.find_publish_token(me.entity_id(), ChannelHash{5}, kTokenNow).has_value());
  cache.insert(any);
  // The token was made for channel 777; its any-channel right is what lets it answer for channel
  // 5.
  EXPECT_EQ(cache.find_publish_token(me.entity_id(), ChannelHash{5}, kTokenNow), any);
  EXPECT_FALSE(cache.find_publish_token(root.entity_id(), ChannelHash{5}, kTokenNow).has_value());

  // Both matching tokens come from root, so raising root's floor above their generation takes out
  // the channel-bound one and the any-channel one together.
  revocations->raise_floor(root.entity_id(), 1);
  EXPECT_FALSE(cache.find_publish_token(me.entity_id(), kChan, kTokenNow).has_value());
  EXPECT_FALSE(cache.find_publish_token(me.entity_id(), ChannelHash{5}, kTokenNow).has_value());
}

TEST_F(CacheFixture, RevokedSubjectAndForgedTokenAreNotFound) {
  PermissionToken forged = make_token(root, me.entity_id(), kChan, kRightPublish, 0);
  // Widened after signing, so the signature no longer covers the rights. The valid token filed
  // next is still found, which shows that a forged entry doesn't block the ones behind it.
  forged.rights |= kRightAnyChannel;
  cache.insert(forged);
  EXPECT_FALSE(cache.find_publish_token(me.entity_id(), kChan, kTokenNow).has_value());
  cache.insert(make_token(root, me.entity_id(), kChan, kRightPublish, 0));
  EXPECT_TRUE(cache.find_publish_token(me.entity_id(), kChan, kTokenNow).has_value());
  revocations->revoke_subject(me.entity_id());
  EXPECT_TRUE(revocations->is_revoked(me.entity_id()));
  EXPECT_FALSE(cache.find_publish_token(me.entity_id(), kChan, kTokenNow).has_value());
}

TEST(TokenRevocations, FloorsOnlyRise) {
  TokenRevocations r;
  EntityId k = token_key(5).entity_id();
  EXPECT_EQ(r.floor(k), 0u);
  r.raise_floor(k, 4);
  // A lower floor is ignored: 4 and then 2 leaves 4. Raising a floor also doesn't mark the entity
  // itself as revoked.
  r.raise_floor(k, 2);
  EXPECT_EQ(r.floor(k), 4u);
  EXPECT_FALSE(r.is_revoked(k));
}

TEST(TokenCacheSlot, InstallAndReplace) {
  TokenCacheSlot slot;
  EXPECT_EQ(slot.get(), nullptr);
  // The two caches differ in skew, 0 and 60, which is how the last check tells that the slot hands
  // out the new one.
  auto first = std::make_shared<TokenCache>(std::make_shared<TokenRevocations>(), 0);
  slot.install(first);
  auto held = slot.get();
  slot.install(std::make_shared<TokenCache>(std::make_shared<TokenRevocations>(), 60));
  EXPECT_EQ(held, first);  // a reader keeps the cache it took
  EXPECT_EQ(slot.get()->skew_secs(), 60u);
}

TEST(PublishCredentials, InstallLookupRemove) {
  PublishCredentials creds;
  EntityKeypair root = token_key(1);
  TokenChain chain{{make_token(root, root.entity_id(), kChan, kRightPublish, 0)}};
  EXPECT_FALSE(creds.lookup(kChan).has_value());
  creds.install(kChan, chain);
  EXPECT_EQ(creds.lookup(kChan), chain);
  EXPECT_FALSE(creds.lookup(ChannelHash{1}).has_value());
  // The result says whether a chain was there to remove, so a second call returns false.
  EXPECT_TRUE(creds.remove(kChan));
  EXPECT_FALSE(creds.remove(kChan));
  EXPECT_FALSE(creds.lookup(kChan).has_value());
}

TEST(PublishCredentials, RemoveSameTakesOnlyTheChainItNames) {
  PublishCredentials creds;
  EntityKeypair root = token_key(1);
  const TokenChain ours{{make_token(root, root.entity_id(), kChan, kRightPublish, 0)}};
  const TokenChain theirs{{make_token(root, token_key(3).entity_id(), kChan, kRightPublish, 0)}};
  // remove_same identifies a chain by the BLAKE3 digest of its encoding. With nothing installed,
  // or another chain in place, it returns false and leaves the store as it was.
  const ByteArray<32> ours_digest = blake3(ours.encode());
  EXPECT_FALSE(creds.remove_same(kChan, ours_digest));
  creds.install(kChan, theirs);
  EXPECT_FALSE(creds.remove_same(kChan, ours_digest));
  EXPECT_EQ(creds.lookup(kChan), theirs);
  creds.install(kChan, ours);
  EXPECT_TRUE(creds.remove_same(kChan, ours_digest));
  EXPECT_FALSE(creds.lookup(kChan).has_value());

  // A leave of our chain racing another relation's leave-and-join of the
  // channel: whichever wins, the newly joined chain stays installed.
  for (int round = 0; round < 500; ++round) {
    creds.install(kChan, ours);
    // Both threads spin until the count reaches 2, so that the two removals start close together.
    // The counter is made anew for each round.
    std::atomic<int> ready{0};
    std::thread rejoin([&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      creds.remove(kChan);
      creds.install(kChan, theirs);
    });
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
    // If this runs first it takes our chain; if it runs after the install it must see a different
    // digest and leave theirs. Comparing and removing therefore have to be one step, or theirs
    // could be installed between the two and lost.
    creds.remove_same(kChan, ours_digest);
    // Joining first guarantees that the install has finished before the lookup, and that no thread
    // is still running if the assertion leaves the test.
    rejoin.join();
    ASSERT_EQ(creds.lookup(kChan), theirs) << "round " << round;
  }
}

}  // namespace
}  // namespace zev
