// The channel grant files of `up --enroll`: every refusal in its order, and
// the list they build.
#include "core/enrollment/channel_grant_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "platform/hex.h"
#include "support/temp_dir.h"

namespace zev {
namespace {

constexpr uint64_t kGrantNow = 1'800'000'000;

// googletest builds a new fixture for each test, with its own key pairs, directory and file
// counter. `root` signs the grants and `issuer` is the identity that loads them.
struct ChannelGrantFile : ::testing::Test {
  testing::TempDir dir;
  const EntityKeypair root = EntityKeypair::generate();
  const EntityKeypair issuer = EntityKeypair::generate();
  int files = 0;

  // A grant from the root to `subject`, changed by `edit` and signed again.
  PermissionToken grant(std::string_view channel, uint32_t rights, uint8_t depth,
                        const EntityId& subject,
                        const std::function<void(PermissionToken&)>& edit = nullptr) const {
    // The token is issued with ordinary rights, then its fields are overwritten, and `edit` runs
    // last so that it can override rights and depth too. Signing again afterwards keeps the
    // signature valid, so a case fails for the field under test and not for a stale signature.
    PermissionToken t = PermissionToken::issue(root, subject, channel_hash(channel),
                                               kRightPublish | kRightSubscribe | kRightDelegate, 0,
                                               1, 3600, kGrantNow)
                            .value();
    t.rights = rights;
    t.depth = depth;
    if (edit) edit(t);
    EXPECT_TRUE(t.sign_with(root).ok());
    return t;
  }
  std::string write(const std::string& text) {
    // Numbered names, g0.json then g1.json, keep the files of one table apart, since their paths
    // are gathered before the first is read.
    const std::string path = dir / ("g" + std::to_string(files++) + ".json");
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before a reader opens the path.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string file(std::string_view channel, const std::string& grant_hex,
                   std::string_view kind = "channel-grant") {
    // Values are pasted in without JSON escaping, which is enough for plain names and hex. The
    // accepted files carry the `note` member as well, so the reader has to put up with it.
    return write("{\"channel\": \"" + std::string(channel) + "\", \"grant_hex\": \"" + grant_hex +
                 "\", \"kind\": \"" + std::string(kind) + "\", \"note\": 1}");
  }
  std::string file(std::string_view channel, const PermissionToken& t) {
    return file(channel, hex_encode(t.to_bytes()));
  }
};

TEST_F(ChannelGrantFile, RefusalsInOrder) {
  const EntityId me = issuer.entity_id();
  const uint32_t all = kRightPublish | kRightSubscribe | kRightDelegate;
  const std::string good_hex = hex_encode(grant("news", all, 1, me).to_bytes());
  PermissionToken forged = grant("news", all, 1, me);
  // The flip comes after signing, so the other checks pass and the signature is what remains to be
  // refused.
  forged.signature[0] ^= 0x01;

  struct Case {
    const char* label;
    std::string path;
    std::string reason;
  };
  // The rows run from opening the file to verifying the signature. Except for the forged one, the
  // grants that decode are properly signed, so their reason comes from the one field that is off.
  // Dropping two hex digits takes one byte from the 169-byte token, and one digit more leaves half
  // a byte over.
  const std::vector<Case> cases = {
      {"no such file", dir / "absent.json", "No such file or directory"},
      {"not JSON", write("grant"), "not a channel grant file"},
      {"an array", write("[]"), "not a channel grant file"},
      {"another kind", file("news", good_hex, "subnet-grant"), "not a channel grant file"},
      {"bad channel name", file("Bad", good_hex),
       "channel `Bad`: " + ChannelName::create("Bad").error().message()},
      {"168 bytes", file("news", good_hex.substr(2)), "the grant does not decode"},
      {"odd hex", file("news", good_hex + "0"), "the grant does not decode"},
      {"another channel's grant", file("sport", good_hex),
       "the grant is not for the channel it names"},
      // The subject is checked before the signature: this one verifies.
      {"another issuer", file("news", grant("news", all, 1, root.entity_id())),
       "the grant is for another identity than this issuer"},
      {"wildcard", file("news", grant("news", all | kRightAnyChannel, 1, me)),
       "ADMIN and WILDCARD are never issued through a channel link"},
      {"reserved bit", file("news", grant("news", all | kRightReserved, 1, me)),
       "ADMIN and WILDCARD are never issued through a channel link"},
      {"no delegate bit", file("news", grant("news", kRightPublish, 1, me)),
       "the grant does not allow delegation"},
      {"depth 0", file("news", grant("news", all, 0, me)), "the grant does not allow delegation"},
      {"neither publish nor subscribe", file("news", grant("news", kRightDelegate, 1, me)),
       "the requested rights exceed the grant or are not publish/subscribe"},
      {"forged signature", file("news", forged),
       "the grant does not verify: " + message(TokenError::InvalidSignature)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = read_channel_grants({c.path}, me);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "--channel-grant " + c.path + ": " + c.reason);
  }
}

TEST_F(ChannelGrantFile, KeepsOrderAndRefusesAChannelTwice) {
  const EntityId me = issuer.entity_id();
  const uint32_t all = kRightPublish | kRightSubscribe | kRightDelegate;
  // An expired grant is accepted: its expiry is only reported.
  const PermissionToken news =
      grant("news", all, 1, me, [](PermissionToken& t) { t.expires = t.not_before + 1; });
  // Subscribe next to the delegate right is enough; publish is not required.
  const PermissionToken sport = grant("sport", kRightSubscribe | kRightDelegate, 2, me);
  const std::string a = file("news", news);
  const std::string b = file("sport", sport);
  auto both = read_channel_grants({a, b}, me);
  ASSERT_TRUE(both.ok()) << both.error();
  ASSERT_EQ(both->size(), 2u);
  // The list follows the order of the arguments.
  EXPECT_EQ((*both)[0].channel.text(), "news");
  EXPECT_EQ((*both)[0].grant, news);
  EXPECT_EQ((*both)[1].channel.text(), "sport");
  EXPECT_EQ((*both)[1].grant, sport);

  // The third file holds a separately built grant for news with another expiry, and sport lies
  // between, so the clash is found by channel name and not by equal tokens or neighbouring files.
  auto twice = read_channel_grants({a, b, file("news", grant("news", all, 1, me))}, me);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error(), "two --channel-grant files name channel news");
  EXPECT_TRUE(read_channel_grants({}, me)->empty());
}

}  // namespace
}  // namespace zev
