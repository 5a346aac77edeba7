/*
 * Pins the byte form of fold queries and of their replies. Requests are only encoded, while
 * replies run through a table: a row either decodes to an expected value and encodes back to the
 * same bytes, or must be refused.
 */
#include "core/aggregator/fold_query.h"

#include <gtest/gtest.h>

namespace zev {
namespace fold_query_test {
namespace {

TEST(FoldQuery, RequestsAndRepliesInTheirBytes) {
  EXPECT_EQ(compact_encode(FoldQueryRequest{1, false}), (Bytes{1, 0}));
  // 0x1234 is 4660: its low seven bits with the continuation bit give 0xB4, the remaining 36 gives
  // 0x24, and the fresh flag ends the request.
  EXPECT_EQ(compact_encode(FoldQueryRequest{0x1234, true}), (Bytes{0xB4, 0x24, 1}));

  struct Case {
    const char* label;
    Bytes bytes;
    std::optional<FoldQueryResponse> reply;
  };
  SummaryAnnouncement s{SubnetId{10}, 0x10, 300, {{"up", 3}, {"down", 0}}};
  // Generation 300 travels as 0xAC 0x02, that is 44 + 2 * 128. Each bucket is a name length, the
  // name and a count.
  Bytes one{0, 0x10, 1, 10, 0x10, 0xAC, 0x02, 2, 2, 'u', 'p', 3, 4, 'd', 'o', 'w', 'n', 0};
  const Case cases[] = {
      {"no summaries", {0, 1, 0}, FoldQueryResponse{FoldQueryResponse::Summaries{1, {}}}},
      {"one summary", one, FoldQueryResponse{FoldQueryResponse::Summaries{0x10, {s}}}},
      {"unknown kind", {1, 0, 7}, FoldQueryResponse{FoldQueryError{FoldQueryError::Kind::UnknownKind, 7, ""}}},
      {"decode failed", {1, 1, 1, 'x'}, FoldQueryResponse{FoldQueryError{FoldQueryError::Kind::DecodeFailed, 0, "x"}}},
      {"unknown error index", {1, 2}, std::nullopt},
      {"unknown reply index", {2}, std::nullopt},
      {"bucket cut short", {0, 1, 1, 0, 1, 0, 1, 1, 'a'}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = compact_decode<FoldQueryResponse>(c.bytes);
    ASSERT_EQ(r.ok(), c.reply.has_value());
    if (!c.reply) continue;
    EXPECT_EQ(*r, *c.reply);
    EXPECT_EQ(compact_encode(*r), c.bytes);
  }
  EXPECT_EQ((FoldQueryError{FoldQueryError::Kind::UnknownKind, 7, ""}.debug()), "UnknownKind { kind: 7 }");
  EXPECT_EQ((FoldQueryError{FoldQueryError::Kind::DecodeFailed, 0, "bad \"x\""}.debug()),
            "DecodeFailed(\"bad \\\"x\\\"\")");
}

}  // namespace
}  // namespace fold_query_test
}  // namespace zev
