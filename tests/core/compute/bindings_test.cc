/*
 * Pins the byte form of channel bindings from both sides. The writer test compares encode_bindings
 * output with hand-written bytes, and the reader test passes encoded lists through decode_bindings
 * into a ledger keyed by publisher and channel name. Several damaged inputs are made by patching a
 * good encoding at fixed offsets, so a change of layout has to be carried into those offsets too.
 */
#include "core/compute/bindings.h"

#include <gtest/gtest.h>

namespace zev {
namespace bindings_test {
namespace {

TEST(Bindings, WriterLayout) {
  EXPECT_EQ(encode_bindings({}), (Bytes{0, 0, 0, 0}));
  // Low byte first: a 4-byte count of 1, an 8-byte publisher 1, a 2-byte name length 1, the name,
  // then flag 0 for no token. With a token the flag is 1 and a 2-byte length follows it, so 15 + 1
  // + 2 + 2 = 20.
  const Bytes plain = {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 'a', 0};
  EXPECT_EQ(encode_bindings({ChannelBinding{1, "a", std::nullopt}}), plain);
  Bytes tokened(plain.begin(), plain.end() - 1);
  tokened.insert(tokened.end(), {1, 2, 0, 0x0A, 0x0B});
  EXPECT_EQ(encode_bindings({ChannelBinding{1, "a", Bytes{0x0A, 0x0B}}}), tokened);
  EXPECT_EQ(tokened.size(), 20u);
}

TEST(Bindings, ReaderKeysByPublisherAndChannelAndRefusesDamage) {
  const std::vector<ChannelBinding> written = {
      {1, "a", std::nullopt}, {2, "a", Bytes{7}}, {1, "b.c", Bytes{}}, {1, "a", Bytes{9, 9}}};
  auto ledger = decode_bindings(encode_bindings(written));
  ASSERT_TRUE(ledger.ok()) << ledger.error();
  ASSERT_EQ(ledger->size(), 3u);
  EXPECT_EQ(ledger->at({1, "a"}), (Bytes{9, 9}));  // the later duplicate
  EXPECT_EQ(ledger->at({2, "a"}), (Bytes{7}));
  EXPECT_EQ(ledger->at({1, "b.c"}), Bytes{});
  auto none = decode_bindings({});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  const Bytes good = encode_bindings({ChannelBinding{1, "a", std::nullopt}});
  struct Case {
    const char* label;
    Bytes bytes;
  };
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes bad_flag = good;
  bad_flag[15] = 2;
  Bytes bad_name = good;
  // Offset 14 is the single name byte; 0xFF occurs nowhere in valid UTF-8.
  bad_name[14] = 0xFF;
  Bytes token_cut = encode_bindings({ChannelBinding{1, "a", Bytes{1, 2}}});
  token_cut.pop_back();
  Bytes big_count = good;
  big_count[0] = 2;  // 12 bytes left hold one entry at most
  const Case cases[] = {
      {"three bytes", {0, 0, 0}},
      {"count past what the length holds", big_count},
      {"trailing byte", trailing},
      {"flag 2", bad_flag},
      {"name not UTF-8", bad_name},
      {"name not a channel name", encode_bindings({ChannelBinding{1, "", std::nullopt}})},
      {"name without its flag byte", Bytes(good.begin(), good.end() - 1)},
      {"token cut short", token_cut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = decode_bindings(c.bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kBindingsCorrupt);
  }
}

}  // namespace
}  // namespace bindings_test
}  // namespace zev
