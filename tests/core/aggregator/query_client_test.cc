/*
 * Drives a QueryClient over a test mesh against a scripted daemon, to show when an answer comes
 * from the cache and when the daemon is asked. The daemon stamps each summary with a running
 * generation and the fixture counts the calls, so the two together tell a cached answer from a new
 * one. Time moves only through the manual clock handed to the client.
 */
#include "core/aggregator/query_client.h"

#include <gtest/gtest.h>

#include "core/aggregator/aggregator_mesh_support.h"

namespace zev {
namespace query_client_test {
namespace {

struct QueryClientMesh : aggregator_test::AggregatorMesh {
  ManualClock clock;
  std::shared_ptr<std::atomic<uint64_t>> generation = std::make_shared<std::atomic<uint64_t>>(0);

  // Every answer carries a new generation, so a cached answer shows.
  void serve_summaries() {
    // The handler holds its own reference to the counter and needs nothing else from the fixture.
    auto gen = generation;
    serve(kFoldQueryService, [gen](const Bytes& body) {
      auto q = compact_decode<FoldQueryRequest>(body);
      if (!q.ok() || q->kind == 7) {
        return compact_encode(FoldQueryResponse{FoldQueryError{FoldQueryError::Kind::UnknownKind, 7, ""}});
      }
      if (q->kind == 8) return Bytes{0, 8, 1};  // a count with no summary after it
      // The counter's old value is used, plus 1000 for a fresh query: the second summary served,
      // if fresh, carries 1 + 1000 = 1001.
      SummaryAnnouncement s{SubnetId{0x0A000000}, q->kind, gen->fetch_add(1) + (q->fresh ? 1000 : 0), {{"n", 1}}};
      return compact_encode(FoldQueryResponse{FoldQueryResponse::Summaries{q->kind, {s}}});
    });
  }
  uint64_t generation_of(const Result<std::vector<SummaryAnnouncement>, AggregatorClientError>& r) {
    EXPECT_TRUE(r.ok()) << r.error().message();
    // A failed or empty answer maps to a value that no generation expected here equals, so the
    // caller's comparison fails too.
    return r.ok() && !r->empty() ? r->front().generation : UINT64_MAX;
  }
};

TEST_F(QueryClientMesh, LatestIsCachedForFiveSecondsAndSummarizeNowAlwaysAsks) {
  serve_summaries();
  QueryClient client(caller->node, clock);
  const NodeId target = daemon->id();
  EXPECT_EQ(generation_of(run(client.latest(target, 1))), 0u);
  EXPECT_EQ(calls->load(), 1);
  clock.advance(std::chrono::milliseconds(4999));
  EXPECT_EQ(generation_of(run(client.latest(target, 1))), 0u);
  EXPECT_EQ(calls->load(), 1);

  // Fresh: asked every time, and the cache keeps what latest stored.
  EXPECT_EQ(generation_of(run(client.summarize_now(target, 1))), 1001u);
  EXPECT_EQ(calls->load(), 2);
  EXPECT_EQ(generation_of(run(client.latest(target, 1))), 0u);
  EXPECT_EQ(calls->load(), 2);

  // Another kind is another key.
  EXPECT_EQ(generation_of(run(client.latest(target, 2))), 2u);
  // Kind 1 was stored at 0 ms, so this step brings its age to exactly 5000 ms, where the entry no
  // longer counts.
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(generation_of(run(client.latest(target, 1))), 3u);
  EXPECT_EQ(calls->load(), 4);
  EXPECT_EQ((*requests)[1], (Bytes{1, 1}));
  EXPECT_EQ((*requests)[0], (Bytes{1, 0}));
}

TEST_F(QueryClientMesh, RefusalsAndBadRepliesAreNotCached) {
  serve_summaries();
  QueryClient client(caller->node, clock);
  const NodeId target = daemon->id();
  // The second round repeats both kinds: four calls in all show that neither failure was stored.
  for (int round = 0; round < 2; ++round) {
    auto unknown = run(client.latest(target, 7));
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().message(), "server: UnknownKind { kind: 7 }");
    auto cut = run(client.latest(target, 8));
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().message(), "codec: Hit the end of buffer, expected more data");
  }
  EXPECT_EQ(calls->load(), 4);

  // A ttl of 0: no cache.
  QueryClient uncached(caller->node, clock, Duration::zero());
  (void)run(uncached.latest(target, 1));
  (void)run(uncached.latest(target, 1));
  EXPECT_EQ(calls->load(), 6);
}

}  // namespace
}  // namespace query_client_test
}  // namespace zev
