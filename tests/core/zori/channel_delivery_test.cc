#include "core/zori/channel_delivery.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

class NullHandler final : public ChannelHandler {
 public:
  void deliver(SharedBytes, SessionId, ChannelHash, OriginHash, NodeId) override {}
};

TEST(ChannelHandlers, OneHandlerPerChannelWithRegistrationIds) {
  ChannelHandlers table;
  const ChannelHash a{0x1111'0000'0000'0AAA}, b{0x2222'0000'0000'0AAA}, c{0x3333'0000'0000'0BBB};
  auto ha = std::make_shared<NullHandler>();
  auto hb = std::make_shared<NullHandler>();
  auto hc = std::make_shared<NullHandler>();
  const auto ia = table.entry(a, ha);
  const auto ib = table.entry(b, hb);  // same low 16 bits: the same bucket
  const auto ic = table.entry(c, hc);
  ASSERT_TRUE(ia && ib && ic);
  EXPECT_EQ(*ib, *ia + 1);
  EXPECT_EQ(*ic, *ib + 1);  // one counter across buckets

  auto second = std::make_shared<NullHandler>();
  EXPECT_FALSE(table.entry(a, second).has_value());
  EXPECT_EQ(second.use_count(), 1);  // the refused handler was not kept
  const auto list = table.lookup(0x0AAA);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].handler, ha);  // the first entry untouched, order kept
  EXPECT_EQ((*list)[1].registration_id, *ib);

  EXPECT_EQ(table.remove(a, *ib), nullptr);  // right hash, another registration
  EXPECT_EQ(table.remove(a, *ia), ha);
  EXPECT_EQ(table.remove(a, *ia), nullptr);
  EXPECT_EQ(table.remove(b, *ib), hb);
  EXPECT_EQ(table.lookup(0x0AAA), nullptr);  // the empty bucket went

  const auto again = table.entry(a, ha);  // a new list, a new id
  ASSERT_TRUE(again.has_value());
  EXPECT_GT(*again, *ic);
  EXPECT_TRUE(table.serves(a));
}

}  // namespace
}  // namespace zev
