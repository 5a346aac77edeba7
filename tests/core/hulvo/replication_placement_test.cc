#include "core/hulvo/replication_placement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/hulvo/replication_placement_support.h"
#include "platform/log_capture.h"
#include "platform/runtime.h"
#include "support/runtime_support.h"

namespace zev {
namespace {

using testing::MemoryPlacementNode;

ChannelId channel(uint8_t fill) {
  ChannelId id;
  id.bytes.fill(fill);
  return id;
}

struct Fixture {
  std::unique_ptr<Runtime> rt = testing::make_runtime(2);
  ManualClock clock;
  std::shared_ptr<MemoryPlacementNode> node = std::make_shared<MemoryPlacementNode>();
  std::shared_ptr<PlacementRegistry> registry =
      std::make_shared<PlacementRegistry>(node, clock, std::chrono::seconds(5));

  template <class F>
  auto run(F make) {
    return rt->block_on(make()).value();
  }
};

TEST(ReplicationPlacement, TagTexts) {
  ChannelId mixed;
  for (size_t i = 0; i < 32; ++i) mixed.bytes[i] = static_cast<uint8_t>(i * 8 + 1);
  EXPECT_EQ(candidacy_tag_text(channel(0)), "redaduduv:replica-candidate:" + std::string(64, '0'));
  EXPECT_EQ(candidacy_tag_text(channel(0)).size(), 92u);
  EXPECT_EQ(candidacy_tag_text(mixed), "redaduduv:replica-candidate:" + mixed.hex());
  EXPECT_TRUE(candidacy_tag_text(mixed).starts_with("redaduduv:replica-candidate:01091119"));
  EXPECT_EQ(chain_tag_text(255, 42), "causal:00000000000000ff:42");
  EXPECT_EQ(chain_tag_text(UINT64_MAX, UINT64_MAX), "causal:ffffffffffffffff:18446744073709551615");
  EXPECT_EQ(chain_tag_text(0, 0), "causal:0000000000000000:0");

  // Both kinds parse and print back to the same text.
  for (const std::string& text : {candidacy_tag_text(mixed), chain_tag_text(255, 42)}) {
    SCOPED_TRACE(text);
    auto tag = placement_tag(text);
    ASSERT_TRUE(tag.has_value());
    EXPECT_NE(tag->get<ReservedTag>(), nullptr);
    EXPECT_EQ(tag->to_string(), text);
  }
  EXPECT_FALSE(placement_tag("").has_value());

  struct Case {
    std::string_view text;
    bool of_255;
  } cases[] = {
      {"causal:00000000000000ff:42", true}, {"causal:00000000000000ff", true},
      {"causal:00000000000000ff[3]", true}, {"causal:00000000000000ff:", true},
      {"causal:00000000000000ffx", false},  {"causal:00000000000000fe:42", false},
      {"causal:ff:42", false},              {"causal:00000000000000FF:42", false},
      {"heat:00000000000000ff", false},     {"causal:000000000000000ff:1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_chain_tag_of(c.text, 255), c.of_255);
  }
}

TEST(ReplicationPlacement, RankReplicas) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  auto ok = [](NodeId id, float s) { return ScoredCandidate{id, {true, s}}; };
  struct Case {
    const char* name;
    std::vector<ScoredCandidate> in;
    uint64_t factor;
    std::vector<NodeId> out;
  } cases[] = {
      {"zero dropped, tie to the smaller id, sorted by id",
       {ok(7, 0.9f), ok(4, 0.5f), ok(9, 0.5f), ok(2, 0.1f), ok(1, 0)},
       3,
       {4, 7, 9}},
      {"fewer than the factor", {ok(5, 1), ok(3, 2)}, 3, {3, 5}},
      {"non-finite, negative and refused drop",
       {ok(1, nan), ok(2, inf), ok(3, -1), ScoredCandidate{4, {false, 9}}, ok(5, 0.25f), ok(6, -inf)},
       8,
       {5}},
      {"repeated id counted once", {ok(8, 1), ok(8, 1), ok(2, 0.5f)}, 2, {2, 8}},
      {"factor zero", {ok(1, 1)}, 0, {}},
      {"best cut, not the smallest ids", {ok(1, 0.1f), ok(2, 0.2f), ok(3, 0.3f)}, 2, {2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rank_replicas(c.in, c.factor), c.out);
  }
}

TEST(ReplicationPlacement, SelectReplicasFromTheFoldAndTheScorer) {
  Fixture f;
  const ChannelId id = channel(3);
  const std::string tag = candidacy_tag_text(id);
  f.node->fold = {{9, {tag}}, {4, {"other", tag}}, {7, {tag}}, {2, {candidacy_tag_text(channel(4))}}, {4, {tag}}};
  PlacementHandle uniform(f.registry, id, "orders", 2, false);
  EXPECT_EQ(uniform.select_replicas(), (std::vector<NodeId>{4, 7}));
  EXPECT_EQ(uniform.factor(), 2u);
  EXPECT_EQ(uniform.settle_window(), std::chrono::seconds(10));

  std::vector<uint8_t> modes;
  auto scorer = [&](const PlacementQuery& q, NodeId n) {
    modes.push_back(q.colocation_mode);
    EXPECT_EQ(q.metadata_keys, (std::vector<std::string>{"intent", "colocate-with", "colocate-with-strict"}));
    return PlacementScore{true, n == 9 ? 2.0f : 1.0f};
  };
  auto scored = std::make_shared<PlacementRegistry>(f.node, f.clock, Duration::max(), scorer);
  PlacementHandle strict(scored, id, "orders", 2, true);
  EXPECT_EQ(strict.select_replicas(), (std::vector<NodeId>{4, 9}));
  EXPECT_EQ(modes, (std::vector<uint8_t>{2, 2, 2}));  // each candidate once
  EXPECT_EQ(strict.settle_window(), Duration::max());
  (void)f.run([&]() -> asio::awaitable<void> {
    co_await uniform.withdraw_candidacy();
    co_await strict.withdraw_candidacy();
  });
}

TEST(ReplicationPlacement, CandidacyIsSharedByTheLocalHoldersOfAChannel) {
  Fixture f;
  const ChannelId id = channel(0xab);
  const std::string tag = candidacy_tag_text(id);
  f.node->set.add_tag("keep-me");
  auto a = std::make_unique<PlacementHandle>(f.registry, id, "orders", 3, false);
  auto b = std::make_unique<PlacementHandle>(f.registry, id, "orders", 3, false);
  EXPECT_EQ(f.registry->candidacy_holders(id), (std::set<uint64_t>{a->holder(), b->holder()}));
  EXPECT_EQ(b->holder(), a->holder() + 1);
  EXPECT_TRUE(f.node->announced.empty());  // created, not announced

  f.run([&]() -> asio::awaitable<void> {
    co_await a->announce_candidacy();
    co_await b->announce_candidacy();
    co_await a->announce_candidacy();
  });
  ASSERT_EQ(f.node->announced.size(), 1u);  // once for both
  EXPECT_EQ(f.node->tags(), (std::vector<std::string>{"keep-me", tag}));
  EXPECT_EQ(f.node->ttls, (std::vector<uint64_t>{300}));

  f.run([&]() -> asio::awaitable<void> { co_await a->withdraw_candidacy(); });
  EXPECT_TRUE(a->withdrawn());
  EXPECT_EQ(f.node->announced.size(), 1u);  // kept for b
  EXPECT_EQ(f.node->tags(), (std::vector<std::string>{"keep-me", tag}));
  EXPECT_EQ(f.registry->candidacy_holders(id), (std::set<uint64_t>{b->holder()}));

  f.run([&]() -> asio::awaitable<void> { co_await b->withdraw_candidacy(); });
  ASSERT_EQ(f.node->announced.size(), 2u);  // the re-announce without it
  EXPECT_EQ(f.node->announced.back(), (std::vector<std::string>{"keep-me"}));
  EXPECT_TRUE(f.registry->candidacy_holders(id).empty());

  // Announcing again re-enters the holder and the tag; releasing withdrawn
  // handles changes nothing more.
  f.run([&]() -> asio::awaitable<void> { co_await b->announce_candidacy(); });
  EXPECT_EQ(f.node->tags(), (std::vector<std::string>{"keep-me", tag}));
  a.reset();
  b.reset();
  EXPECT_EQ(f.node->tags(), (std::vector<std::string>{"keep-me", tag}));
}

TEST(ReplicationPlacement, FailedAnnounceIsLogged) {
  Fixture f;
  LogCapture logs;
  f.node->fail_announce = true;
  PlacementHandle h(f.registry, channel(1), "orders", 1, false);
  f.run([&]() -> asio::awaitable<void> { co_await h.announce_candidacy(); });
  EXPECT_EQ(logs.count("replication: announcing replica candidacy failed"), 1u);
  f.node->fail_announce = false;
  f.run([&]() -> asio::awaitable<void> { co_await h.withdraw_candidacy(); });
}

TEST(ReplicationPlacement, WithdrawGivesUpAfterThreeAttemptsOnTheAnnounceLock) {
  Fixture f;
  LogCapture logs;
  const ChannelId id = channel(2);
  PlacementHandle h(f.registry, id, "orders", 1, false);
  f.run([&]() -> asio::awaitable<void> { co_await h.announce_candidacy(); });
  f.node->lock_available = false;
  auto task = spawn(*f.rt, [&]() -> asio::awaitable<Status<AdapterError>> {
    auto r = co_await h.try_withdraw_candidacy();
    co_return r;
  });
  // The first withdraw and the first retry attempt run at once; the other
  // two each wait one second on the clock.
  for (int pause = 0; pause < 2; ++pause) {
    ASSERT_TRUE(f.clock.wait_for_sleepers(1, std::chrono::seconds(10)));
    f.clock.advance(std::chrono::milliseconds(999));
    EXPECT_EQ(f.clock.sleepers(), 1u);
    f.clock.advance(std::chrono::milliseconds(1));
  }
  auto r = task.blocking_join().value();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "connection error: replication: the announce lock was not obtainable in 3 attempts of 30s; replica "
            "candidacy was not withdrawn");
  EXPECT_EQ(f.node->lock_attempts, 4);  // the withdraw, then three attempts
  EXPECT_TRUE(h.withdrawn());
  EXPECT_TRUE(f.registry->candidacy_holders(id).empty());
  EXPECT_EQ(f.node->tags(), (std::vector<std::string>{candidacy_tag_text(id)}));

  // The logged form, and the lock coming back on the second attempt.
  PlacementHandle again(f.registry, id, "orders", 1, false);
  auto logged = spawn(*f.rt, [&]() -> asio::awaitable<void> { co_await again.withdraw_candidacy(); });
  ASSERT_TRUE(f.clock.wait_for_sleepers(1, std::chrono::seconds(10)));
  f.node->lock_available = true;
  f.clock.advance(std::chrono::seconds(1));
  (void)logged.blocking_join();
  EXPECT_TRUE(f.node->tags().empty());
  EXPECT_EQ(logs.count("replication: withdrawing replica candidacy failed"), 0u);

  f.node->lock_available = false;
  PlacementHandle third(f.registry, id, "orders", 1, false);
  f.node->set.tags.insert(*placement_tag(candidacy_tag_text(id)));
  auto failing = spawn(*f.rt, [&]() -> asio::awaitable<void> { co_await third.withdraw_candidacy(); });
  for (int pause = 0; pause < 2; ++pause) {
    ASSERT_TRUE(f.clock.wait_for_sleepers(1, std::chrono::seconds(10)));
    f.clock.advance(std::chrono::seconds(1));
  }
  (void)failing.blocking_join();
  EXPECT_EQ(logs.count("replication: withdrawing replica candidacy failed"), 1u);
}

TEST(ReplicationPlacement, DropPathWithdrawsWithoutWaiting) {
  Fixture f;
  LogCapture logs;
  const ChannelId id = channel(5);
  const std::string tag = candidacy_tag_text(id);
  {
    // Lock free, no runtime here: the tag is taken out at once.
    PlacementHandle h(f.registry, id, "orders", 1, false);
    f.run([&]() -> asio::awaitable<void> { co_await h.announce_candidacy(); });
    ASSERT_EQ(f.node->tags(), (std::vector<std::string>{tag}));
  }
  EXPECT_TRUE(f.node->tags().empty());
  EXPECT_TRUE(f.registry->candidacy_holders(id).empty());

  const std::string warning =
      "replication: couldn't drop replica candidacy (announce lock busy, no runtime); it stays advertised until "
      "the channel is reopened or the node restarts";
  {
    // Tag-update lock busy, no runtime: the registry forgets the holder and
    // the tag stays; the warning only when no other holder remains.
    auto h = std::make_unique<PlacementHandle>(f.registry, id, "orders", 1, false);
    auto sibling = std::make_unique<PlacementHandle>(f.registry, id, "orders", 1, false);
    f.run([&]() -> asio::awaitable<void> { co_await h->announce_candidacy(); });
    auto busy = f.registry->tag_update_lock().try_lock();
    ASSERT_TRUE(busy.has_value());
    sibling.reset();
    EXPECT_EQ(logs.count(warning), 0u);
    EXPECT_EQ(f.registry->candidacy_holders(id), (std::set<uint64_t>{h->holder()}));
    h.reset();
  }
  // h went with the lock busy and no other holder.
  EXPECT_EQ(logs.count(warning), 1u);
  EXPECT_TRUE(f.registry->candidacy_holders(id).empty());
  EXPECT_EQ(f.node->tags(), (std::vector<std::string>{tag}));

  // On a runtime thread the busy drop hands the withdraw to a task, which
  // removes the tag once the lock is free.
  auto busy = f.registry->tag_update_lock().try_lock();
  f.run([&]() -> asio::awaitable<void> {
    PlacementHandle h(f.registry, id, "orders", 1, false);
    co_return;
  });
  EXPECT_EQ(f.node->tags(), (std::vector<std::string>{tag}));
  busy.reset();
  // Taken out of the set, then re-announced without it.
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard g(f.node->mu);
    return f.node->set.tags.empty() && f.node->announced.back().empty();
  }));
}

TEST(ReplicationPlacement, ChainTagsReplaceAndLastHolderWithdraws) {
  Fixture f;
  f.node->set.add_tag("keep-me");
  f.node->set.tags.insert(*placement_tag("causal:00000000000000ffx"));
  f.node->set.tags.insert(*placement_tag(chain_tag_text(7, 1)));
  auto first = std::make_shared<ChainTagSink>(f.registry);
  auto second = std::make_shared<ChainTagSink>(f.registry);
  EXPECT_EQ(second->holder(), first->holder() + 1);
  auto call = [&](auto make) { return f.run(make); };

  ASSERT_TRUE(call([&]() -> asio::awaitable<Status<AdapterError>> { co_return co_await first->advertise(255, 42); }).ok());
  EXPECT_EQ(f.node->tags(), (std::vector<std::string>{"causal:0000000000000007:1", "causal:00000000000000ff:42",
                                                      "causal:00000000000000ffx", "keep-me"}));
  ASSERT_TRUE(call([&]() -> asio::awaitable<Status<AdapterError>> { co_return co_await first->advertise(255, 43); }).ok());
  ASSERT_TRUE(call([&]() -> asio::awaitable<Status<AdapterError>> { co_return co_await second->advertise(255, 44); }).ok());
  EXPECT_EQ(f.node->tags(), (std::vector<std::string>{"causal:0000000000000007:1", "causal:00000000000000ff:44",
                                                      "causal:00000000000000ffx", "keep-me"}));
  EXPECT_EQ(f.node->ttls.back(), 300u);
  EXPECT_EQ(call([&]() { return f.registry->chain_holders(255); }),
            (std::set<uint64_t>{first->holder(), second->holder()}));

  const size_t announces = f.node->announced.size();
  ASSERT_TRUE(call([&]() -> asio::awaitable<Status<AdapterError>> { co_return co_await first->withdraw(255); }).ok());
  EXPECT_EQ(f.node->announced.size(), announces);  // second still holds it
  ASSERT_TRUE(call([&]() -> asio::awaitable<Status<AdapterError>> { co_return co_await second->withdraw(255); }).ok());
  EXPECT_EQ(f.node->tags(),
            (std::vector<std::string>{"causal:0000000000000007:1", "causal:00000000000000ffx", "keep-me"}));
  EXPECT_TRUE(call([&]() { return f.registry->chain_holders(255); }).empty());

  // A failed announce is the sink's result (the coordinator retries); the
  // holder stays registered.
  f.node->fail_announce = true;
  auto r = call([&]() -> asio::awaitable<Status<AdapterError>> { co_return co_await first->advertise(9, 1); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "connection error: announce down");
  EXPECT_EQ(call([&]() { return f.registry->chain_holders(9); }), (std::set<uint64_t>{first->holder()}));
}

}  // namespace
}  // namespace zev
