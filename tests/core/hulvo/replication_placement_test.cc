/*
 * Drives channel placement from tag text to ranked replica sets, and the announcing and
 * withdrawing of tags, against a node kept in memory. A handle finds the publishers of its
 * channel's tag, scores them and ranks the result, while candidacy and chain tags are edited
 * through a registry that several handles or sinks share and that counts holders per channel or
 * origin. Time comes from a manual clock, so retry pauses pass when a test advances it, and a test
 * must first see the task asleep. The last tests score single nodes directly, with neither
 * registry nor runtime.
 */
#include "core/hulvo/replication_placement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>

#include "core/hulvo/replication_placement_support.h"
#include "platform/log_capture.h"
#include "platform/runtime.h"
#include "support/runtime_support.h"

namespace zev {
namespace {

using testing::MemoryPlacementNode;

// Fills the whole id with one byte value, so two different fills give two different channels.
ChannelId channel(uint8_t fill) {
  ChannelId id;
  id.bytes.fill(fill);
  return id;
}

// Member order matters: the registry's initializer reads node and clock, so both stand above it.
// The runtime comes first and is therefore destroyed last.
struct Fixture {
  std::unique_ptr<Runtime> rt = testing::make_runtime(2);
  ManualClock clock;
  std::shared_ptr<MemoryPlacementNode> node = std::make_shared<MemoryPlacementNode>();
  std::shared_ptr<PlacementRegistry> registry =
      std::make_shared<PlacementRegistry>(node, clock, std::chrono::seconds(5));

  // Blocks the calling thread until the coroutine ends and unwraps its value. A coroutine lambda
  // reads its captures through the closure object, and `make`, taken by value, keeps that object
  // alive for the whole wait. A step that needs the clock advanced meanwhile must be spawned
  // instead, or nobody is left to advance it.
  template <class F>
  auto run(F make) {
    return rt->block_on(make()).value();
  }
};

TEST(ReplicationPlacement, TagTexts) {
  ChannelId mixed;
  // Gives distinct bytes 0x01, 0x09, 0x11, 0x19 and so on up to 31 * 8 + 1 = 249, which still fits
  // a byte. A swapped or skipped byte would thus show in the hex text.
  for (size_t i = 0; i < 32; ++i) mixed.bytes[i] = static_cast<uint8_t>(i * 8 + 1);
  EXPECT_EQ(candidacy_tag_text(channel(0)), "redaduduv:replica-candidate:" + std::string(64, '0'));
  // The prefix has 28 characters and the 32 id bytes print as 64 hex digits.
  EXPECT_EQ(candidacy_tag_text(channel(0)).size(), 92u);
  EXPECT_EQ(candidacy_tag_text(mixed), "redaduduv:replica-candidate:" + mixed.hex());
  EXPECT_TRUE(candidacy_tag_text(mixed).starts_with("redaduduv:replica-candidate:01091119"));
  // The origin prints as 16 lower-case hex digits with leading zeros and the second number as
  // plain decimal, so 255 becomes ...00ff while 42 stays 42.
  EXPECT_EQ(chain_tag_text(255, 42), "causal:00000000000000ff:42");
  EXPECT_EQ(chain_tag_text(UINT64_MAX, UINT64_MAX), "causal:ffffffffffffffff:18446744073709551615");
  EXPECT_EQ(chain_tag_text(0, 0), "causal:0000000000000000:0");

  // Both kinds parse and print back to the same text.
  for (const std::string& text : {candidacy_tag_text(mixed), chain_tag_text(255, 42)}) {
    SCOPED_TRACE(text);
    auto tag = placement_tag(text);
    ASSERT_TRUE(tag.has_value());
    // The text must parse into the reserved kind of tag; a null pointer would mean that it landed
    // in another kind.
    EXPECT_NE(tag->get<ReservedTag>(), nullptr);
    EXPECT_EQ(tag->to_string(), text);
  }
  EXPECT_FALSE(placement_tag("").has_value());

  // The origin has to match as its full 16 lower-case digits, followed by the end of the text, a
  // colon or a bracket. An x after it, a shorter or longer number, or upper-case digits make it
  // another tag.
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
  // Builds an eligible candidate; the refused one below is written out because its flag is false.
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
  // In the first case 1 drops for its zero score and 2 falls to the cut at three, which leaves 7,
  // 4 and 9, returned in id order. In the repeated case a second 8 would take the slot that
  // belongs to 2 if duplicates were not merged before the cut.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rank_replicas(c.in, c.factor), c.out);
  }
}

TEST(ReplicationPlacement, SelectReplicasFromTheFoldAndTheScorer) {
  Fixture f;
  const ChannelId id = channel(3);
  const std::string tag = candidacy_tag_text(id);
  // Node 4 publishes the tag twice and node 2 announces a different channel, so the candidates are
  // 4, 7 and 9, in no useful order.
  f.node->fold = {{9, {tag}}, {4, {"other", tag}}, {7, {tag}}, {2, {candidacy_tag_text(channel(4))}}, {4, {tag}}};
  PlacementHandle uniform(f.registry, id, "orders", 2, false);
  // Without a scorer the candidates tie, and the smaller ids win the two places.
  EXPECT_EQ(uniform.select_replicas(), (std::vector<NodeId>{4, 7}));
  EXPECT_EQ(uniform.factor(), 2u);
  // The window is twice the 5 seconds given to the registry.
  EXPECT_EQ(uniform.settle_window(), std::chrono::seconds(10));

  std::vector<uint8_t> modes;
  // Records the mode of each call, so the test can check both the strict setting and the number of
  // calls. It holds `modes` by reference, which must outlive the use of the registry below.
  auto scorer = [&](const PlacementQuery& q, NodeId n) {
    modes.push_back(q.colocation_mode);
    EXPECT_EQ(q.metadata_keys, (std::vector<std::string>{"intent", "colocate-with", "colocate-with-strict"}));
    return PlacementScore{true, n == 9 ? 2.0f : 1.0f};
  };
  auto scored = std::make_shared<PlacementRegistry>(f.node, f.clock, Duration::max(), scorer);
  PlacementHandle strict(scored, id, "orders", 2, true);
  // Node 9 scores 2 and takes the first place; 4 and 7 tie at 1, so 4 gets the second.
  EXPECT_EQ(strict.select_replicas(), (std::vector<NodeId>{4, 9}));
  // The fold names node 4 twice, yet the scorer runs three times, not four.
  EXPECT_EQ(modes, (std::vector<uint8_t>{2, 2, 2}));  // each candidate once
  // Doubling the longest duration would overflow, so the window stays at the maximum.
  EXPECT_EQ(strict.settle_window(), Duration::max());
  (void)f.run([&]() -> asio::awaitable<void> {
    co_await uniform.withdraw_candidacy();
    co_await strict.withdraw_candidacy();
  });
}

// The standard scorer over the announced sets: the best-suited holders win,
// not the smallest ids, and the file's colocation metadata follows the
// chain tags of its origin.
TEST(ReplicationPlacement, StandardScorerRanksByTheCandidatesTags) {
  Fixture f;
  const ChannelId id = channel(5);
  const std::string tag = candidacy_tag_text(id);
  const std::string chain = chain_tag_text(0xabc, 17);
  // The core counts give 2/10, 8/16, 24/32 and 1/9 as scores, so by hardware alone the order is 9,
  // 5, 2, 11. Only 5 and 11 carry the chain tag.
  f.node->fold = {{2, {tag, "hardware.cpu_cores=2"}},
                  {5, {tag, "hardware.cpu_cores=8", chain}},
                  {9, {tag, "hardware.cpu_cores=24"}},
                  {11, {tag, "hardware.cpu_cores=1", chain}}};
  // Plays the lookup of a node's announced set by parsing its tags from the fold. An id that isn't
  // there yields nullopt, and a tag that doesn't parse fails the test at value(). The lambda
  // shares ownership of the node, so it can be kept by the scorer.
  auto sets = [node = f.node](NodeId n) -> std::optional<CapabilitySet> {
    for (const auto& [publisher, tags] : node->fold) {
      if (publisher != n) continue;
      CapabilitySet s;
      for (const std::string& t : tags) s.tags.insert(CapabilityTag::parse(t).value());
      return s;
    }
    return std::nullopt;
  };
  auto registry = std::make_shared<PlacementRegistry>(f.node, f.clock, std::chrono::seconds(5),
                                                      standard_placement_scorer(sets));
  // Must be spelled as chain_tag_text prints 0xabc, in 16 digits, because colocation compares this
  // name with the text of the tags.
  const std::string origin = "0000000000000abc";
  struct Case {
    const char* name;
    bool strict;
    std::map<std::string, std::string> metadata;
    uint64_t factor;
    std::vector<NodeId> chosen;
  };
  const Case cases[] = {
      {"by score", false, {}, 2, {5, 9}},
      // A soft miss keeps 9 (24/32 x 0.7 = 0.525) ahead of 5 (0.5).
      {"soft colocation", false, {{"colocate-with", origin}}, 1, {9}},
      {"strict colocation", true, {{"colocate-with", origin}}, 2, {5, 11}},
      {"a strict key in soft mode", false, {{"colocate-with-strict", origin}}, 3, {5, 11}},
      {"nobody holds the chain", true, {{"colocate-with", std::string(15, '0') + "1"}}, 2, {}},
  };
  // A strict miss scores zero, and ranking drops zeros. This is why factor 3 still yields just 5
  // and 11, and why a chain that nobody holds yields an empty choice instead of the best hardware.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlacementHandle h(registry, id, "orders", c.factor, c.strict, c.metadata);
    EXPECT_EQ(h.select_replicas(), c.chosen);
    (void)f.run([&]() -> asio::awaitable<void> { co_await h.withdraw_candidacy(); });
  }
}

TEST(ReplicationPlacement, CandidacyIsSharedByTheLocalHoldersOfAChannel) {
  Fixture f;
  const ChannelId id = channel(0xab);
  const std::string tag = candidacy_tag_text(id);
  // An unrelated tag that has to survive each edit of the announced set below.
  f.node->set.add_tag("keep-me");
  auto a = std::make_unique<PlacementHandle>(f.registry, id, "orders", 3, false);
  auto b = std::make_unique<PlacementHandle>(f.registry, id, "orders", 3, false);
  // Constructing a handle already enters it as a holder, before anything is announced.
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
  // One announce was made, with a lifetime of 300 seconds.
  EXPECT_EQ(f.node->ttls, (std::vector<uint64_t>{300}));

  // With b still registered, this removes just a's entry among the holders; the tag and the
  // announced set stay as they are.
  f.run([&]() -> asio::awaitable<void> { co_await a->withdraw_candidacy(); });
  EXPECT_TRUE(a->withdrawn());
  EXPECT_EQ(f.node->announced.size(), 1u);  // kept for b
  EXPECT_EQ(f.node->tags(), (std::vector<std::string>{"keep-me", tag}));
  EXPECT_EQ(f.registry->candidacy_holders(id), (std::set<uint64_t>{b->holder()}));

  // The last holder leaves, so now the tag is taken out and the smaller set is announced.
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
  // The node still records the announce and then returns an error. announce_candidacy yields no
  // status to its caller, so the log is where the failure shows.
  f.node->fail_announce = true;
  PlacementHandle h(f.registry, channel(1), "orders", 1, false);
  f.run([&]() -> asio::awaitable<void> { co_await h.announce_candidacy(); });
  EXPECT_EQ(logs.count("replication: announcing replica candidacy failed"), 1u);
  // Lets the re-announce made by the withdraw succeed.
  f.node->fail_announce = false;
  f.run([&]() -> asio::awaitable<void> { co_await h.withdraw_candidacy(); });
}

TEST(ReplicationPlacement, WithdrawGivesUpAfterThreeAttemptsOnTheAnnounceLock) {
  Fixture f;
  LogCapture logs;
  const ChannelId id = channel(2);
  PlacementHandle h(f.registry, id, "orders", 1, false);
  // Puts the tag in the set first, so there is something left behind when the withdraw fails.
  f.run([&]() -> asio::awaitable<void> { co_await h.announce_candidacy(); });
  // The node now refuses the lock at once, so the 30 second limit of an attempt costs no real
  // time.
  f.node->lock_available = false;
  // Spawned because this thread has to move the clock while the withdraw sleeps between attempts.
  auto task = spawn(*f.rt, [&]() -> asio::awaitable<Status<AdapterError>> {
    auto r = co_await h.try_withdraw_candidacy();
    co_return r;
  });
  // The first withdraw and the first retry attempt run at once; the other
  // two each wait one second on the clock.
  for (int pause = 0; pause < 2; ++pause) {
    // Advancing before the task sleeps would be lost: its pause would start from the later time
    // and never end.
    ASSERT_TRUE(f.clock.wait_for_sleepers(1, std::chrono::seconds(10)));
    f.clock.advance(std::chrono::milliseconds(999));
    // One millisecond short of the second, the task must still be asleep.
    EXPECT_EQ(f.clock.sleepers(), 1u);
    f.clock.advance(std::chrono::milliseconds(1));
  }
  auto r = task.blocking_join().value();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "connection error: replication: the announce lock was not obtainable in 3 attempts of 30s; replica "
            "candidacy was not withdrawn");
  // The announce at the start of the test adds nothing to this count, so announcing doesn't go
  // through lock_announce.
  EXPECT_EQ(f.node->lock_attempts, 4);  // the withdraw, then three attempts
  // A failed withdraw still ends the handle's part: it counts as withdrawn and is no longer a
  // holder, though the node goes on announcing the tag.
  EXPECT_TRUE(h.withdrawn());
  EXPECT_TRUE(f.registry->candidacy_holders(id).empty());
  EXPECT_EQ(f.node->tags(), (std::vector<std::string>{candidacy_tag_text(id)}));

  // The logged form, and the lock coming back on the second attempt.
  PlacementHandle again(f.registry, id, "orders", 1, false);
  auto logged = spawn(*f.rt, [&]() -> asio::awaitable<void> { co_await again.withdraw_candidacy(); });
  // A sleeper means that the withdraw and the first retry have both failed already. Only then may
  // the lock come back, or the withdraw would succeed without a pause.
  ASSERT_TRUE(f.clock.wait_for_sleepers(1, std::chrono::seconds(10)));
  f.node->lock_available = true;
  f.clock.advance(std::chrono::seconds(1));
  (void)logged.blocking_join();
  // This handle announced nothing itself; its withdraw clears the tag that the failed one left
  // behind.
  EXPECT_TRUE(f.node->tags().empty());
  // The first failure was handed back as a result and is not logged as well.
  EXPECT_EQ(logs.count("replication: withdrawing replica candidacy failed"), 0u);

  f.node->lock_available = false;
  PlacementHandle third(f.registry, id, "orders", 1, false);
  // The previous step removed the tag, so it is put back by hand to give the third withdraw
  // something to fail on.
  f.node->set.tags.insert(*placement_tag(candidacy_tag_text(id)));
  auto failing = spawn(*f.rt, [&]() -> asio::awaitable<void> { co_await third.withdraw_candidacy(); });
  for (int pause = 0; pause < 2; ++pause) {
    ASSERT_TRUE(f.clock.wait_for_sleepers(1, std::chrono::seconds(10)));
    f.clock.advance(std::chrono::seconds(1));
  }
  (void)failing.blocking_join();
  // Of the three withdraws, this is the one that failed through the form without a result, so
  // there is exactly one line.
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
  // The handle was destroyed at the end of the block, on the test's own thread, and nothing here
  // waits for a task.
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
    // Holding this guard makes the lock busy for both resets below; it is released at the end of
    // the block.
    auto busy = f.registry->tag_update_lock().try_lock();
    ASSERT_TRUE(busy.has_value());
    // The handle h still wants the tag, so leaving it announced is right and no warning is due.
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
  // The handle is a local of the coroutine, so it is destroyed while the runtime is driving the
  // coroutine. That is the difference from the resets above.
  f.run([&]() -> asio::awaitable<void> {
    PlacementHandle h(f.registry, id, "orders", 1, false);
    co_return;
  });
  // The tag is still the one left by the block above, since the task can't edit the set while the
  // guard is held.
  EXPECT_EQ(f.node->tags(), (std::vector<std::string>{tag}));
  busy.reset();
  // Taken out of the set, then re-announced without it.
  ASSERT_TRUE(testing::eventually([&] {
    // The task writes from another thread, so both fields are read under one lock. Calling tags()
    // here would deadlock, because it takes the same non-recursive mutex. Until the re-announce is
    // recorded, back() is the earlier list that still has the tag, so an empty set alone is not
    // enough.
    std::lock_guard g(f.node->mu);
    return f.node->set.tags.empty() && f.node->announced.back().empty();
  }));
}

// Shutdown cancels a task awaiting a withdraw while the job still waits on
// the announce lock: the job must not outlive the registry it edits.
TEST(ReplicationPlacement, AWithdrawJobKeepsItsRegistryWhenItsTaskIsCancelled) {
  Fixture f;
  const ChannelId id = channel(7);
  f.node->set.tags.insert(*placement_tag(candidacy_tag_text(id)));
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Holds just the first lock attempt. A second set_value on the promise would throw.
  std::atomic<bool> first{true};
  // Parks the job inside its lock attempt: it reports its arrival, then blocks its thread until
  // the test releases it.
  f.node->before_lock = [&] {
    if (!first.exchange(false)) return;
    entered.set_value();
    released.wait();
  };
  // The coroutine uses this pointer, so the test has two owners to give up later, this one and the
  // fixture's.
  std::shared_ptr<PlacementRegistry> registry = f.registry;
  auto task = spawn(*f.rt, [&]() -> asio::awaitable<void> {
    auto withdrawing = registry->withdraw_core_async(id, std::nullopt);
    (void)co_await std::move(withdrawing);
  });
  // Cancelling before the job reaches the lock would not test the case, so the test waits for its
  // signal.
  entered.get_future().wait();
  // The join returns while the job is still parked, so the awaiting task is gone but its job is
  // not.
  task.abort();
  (void)task.blocking_join();
  // Watches the registry without owning it, which makes the job's ownership visible once both
  // pointers are reset.
  std::weak_ptr<PlacementRegistry> watch = f.registry;
  registry.reset();
  f.registry.reset();
  // Only the job holds it now.
  EXPECT_FALSE(watch.expired());
  release.set_value();
  // Expiry shows that the job has finished and let go of the registry. The check of the tag has to
  // come after it.
  ASSERT_TRUE(testing::eventually([&] { return watch.expired(); }));
  // The job ran to its end on the live registry: the tag is gone.
  EXPECT_TRUE(f.node->tags().empty());
}

TEST(ReplicationPlacement, ChainTagsReplaceAndLastHolderWithdraws) {
  Fixture f;
  f.node->set.add_tag("keep-me");
  // Starts with the text of origin 255 but goes on with an x, so edits for 255 must leave it
  // alone, as they must the tag of origin 7.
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
  // There is one tag per origin, not per sink: 44 from the second sink replaces the first sink's
  // 43, and both sinks count as holders.
  ASSERT_TRUE(call([&]() -> asio::awaitable<Status<AdapterError>> { co_return co_await second->advertise(255, 44); }).ok());
  EXPECT_EQ(f.node->tags(), (std::vector<std::string>{"causal:0000000000000007:1", "causal:00000000000000ff:44",
                                                      "causal:00000000000000ffx", "keep-me"}));
  EXPECT_EQ(f.node->ttls.back(), 300u);
  EXPECT_EQ(call([&]() { return f.registry->chain_holders(255); }),
            (std::set<uint64_t>{first->holder(), second->holder()}));

  // Taken before the withdraws, to show that the first of them announces nothing.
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
  // Being registered does not depend on the announce having worked, so a repeated advertise
  // continues with the same holder.
  EXPECT_EQ(call([&]() { return f.registry->chain_holders(9); }), (std::set<uint64_t>{first->holder()}));
}

constexpr NodeId kNode = 0x2a;

// Each text must parse; value() fails the test on one that doesn't.
CapabilitySet set_of(std::initializer_list<std::string_view> texts) {
  CapabilitySet s;
  for (std::string_view t : texts) s.tags.insert(CapabilityTag::parse(t).value());
  return s;
}

// Answers for kNode alone; other ids look like nodes that announced nothing. The lambda owns the
// set, so it stays valid after this function returns.
StandardPlacement placement_over(CapabilitySet set) {
  StandardPlacement p;
  p.node_sets = [set = std::move(set)](NodeId n) -> std::optional<CapabilitySet> {
    if (n != kNode) return std::nullopt;
    return set;
  };
  return p;
}

ReplicaPlacement replica(std::map<std::string, std::string> metadata) { return {"orders", std::move(metadata)}; }

TEST(StandardPlacement, FactorsAndVetoes) {
  // One node, one request and the expected verdict; `configure` changes the default placement
  // before it is scored. A veto is {false, 0}, while {true, 0} is an eligible node whose factors
  // came to zero.
  struct Case {
    const char* name;
    std::vector<std::string_view> tags;
    PlacementRequest request;
    std::function<void(StandardPlacement&)> configure;
    PlacementVerdict expected;
  };
  auto none = [](StandardPlacement&) {};
  const PlacementVerdict veto{false, 0};
  const std::string gib = std::to_string(uint64_t{1} << 30);
  // Sizes are rounded up to whole GiB, so 1 byte needs 1 and 2^30 + 1 bytes need 2. These two sets
  // lie on either side of that step.
  const std::vector<std::string_view> storage1 = {"redaduduv.blob.storage", "redaduduv.blob.disk_free_gb=1"};
  const std::vector<std::string_view> storage2 = {"redaduduv.blob.storage", "redaduduv.blob.disk_free_gb=2"};
  auto scopes = [](StandardPlacement& p) { p.scopes = std::vector<std::string>{"scope:subnet-local"}; };
  auto strict = [](StandardPlacement& p) { p.colocation_mode = ColocationMode::Strict; };
  auto balanced = [](StandardPlacement& p) { p.resource_mode = ResourceMode::Balanced; };
  auto storage_mode = [](StandardPlacement& p) { p.resource_mode = ResourceMode::Storage; };
  // Both lambdas copy the value, since the inner one is called long after this helper has
  // returned.
  auto load = [](float l) {
    return [l](StandardPlacement& p) { p.load_source = [l](NodeId) { return std::optional<float>(l); }; };
  };
  // The limit is one second and ages are in microseconds, so 1'000'000 is just young enough and
  // 1'000'001 is too old.
  auto aged = [](uint64_t micros) {
    return [micros](StandardPlacement& p) {
      p.max_node_age = std::chrono::seconds(1);
      p.node_age_source = [micros](NodeId) { return std::optional<uint64_t>(micros); };
    };
  };
  CapabilitiesPlacement needs_gpu{set_of({"hardware.gpu"}), {}};
  // Hardware figures saturate: 8 cores give 8/16, 48 GB of GPU memory 48/64 and a capacity of 3000
  // gives 3000/4000. A missing or unusable figure is left out and costs nothing, while a real zero
  // brings the score to zero. Load leaves the score alone up to 0.3 and multiplies it by 0.4 above
  // that.
  const std::vector<Case> cases = {
      {"1 byte needs 1 GiB free", {"redaduduv.blob.storage"}, BlobPlacement{1}, none, veto},
      {"1 byte with 1 GiB", storage1, BlobPlacement{1}, none, {true, 1}},
      {"2^30 bytes with 1 GiB", storage1, BlobPlacement{uint64_t{1} << 30}, none, {true, 1}},
      {"2^30+1 bytes with 1 GiB", storage1, BlobPlacement{(uint64_t{1} << 30) + 1}, none, veto},
      {"2^30+1 bytes with 2 GiB", storage2, BlobPlacement{(uint64_t{1} << 30) + 1}, none, {true, 1}},
      {"free space without storage", {"redaduduv.blob.disk_free_gb=9"}, BlobPlacement{1}, none, veto},
      {"unhealthy storage",
       {"redaduduv.blob.storage", "redaduduv.blob.disk_free_gb=9", "redaduduv:blob-storage-unhealthy"},
       BlobPlacement{1}, none, veto},
      {"required tag missing", {"hardware.cpu_cores=8"}, needs_gpu, none, veto},
      {"required tag present", {"hardware.gpu"}, needs_gpu, none, {true, 1}},
      {"scope matches after its prefix", {"scope:subnet-local"}, replica({}), scopes, {true, 1}},
      {"no scope tags", {}, replica({}), scopes, {true, 0}},
      {"soft miss", {"causal:other:3"}, replica({{"colocate-with", "abc"}}), none, {true, 0.7f}},
      {"strict mode miss", {"causal:other:3"}, replica({{"colocate-with", "abc"}}), strict, {true, 0}},
      {"name, colon, more", {"causal:abc:17"}, replica({{"colocate-with", "abc"}}), strict, {true, 1}},
      {"name, bracket", {"causal:abc[2]"}, replica({{"colocate-with", "abc"}}), strict, {true, 1}},
      {"a longer name is another", {"causal:abcd:1"}, replica({{"colocate-with", "abc"}}), none, {true, 0.7f}},
      {"strict key misses in soft mode", {"causal:abc:1"}, replica({{"colocate-with-strict", "xyz"}}), none,
       {true, 0}},
      {"colocation off", {}, replica({{"colocate-with-strict", "xyz"}}),
       [](StandardPlacement& p) { p.colocation_mode = ColocationMode::None; }, {true, 1}},
      {"compute: cpu 8", {"hardware.cpu_cores=8"}, replica({}), none, {true, 0.5f}},
      {"compute: cpu 8, memory 16", {"hardware.cpu_cores=8", "hardware.memory_gb=16"}, replica({}), none,
       {true, 0.5f}},
      {"compute: nothing", {}, replica({}), none, {true, 1}},
      {"compute: gpu memory alone", {"hardware.gpu.vram_gb=48"}, replica({}), none, {true, 0.75f}},
      {"an unusable value yields to a later one", {"hardware.cpu_cores=-1", "hardware.cpu_cores=8"}, replica({}),
       none, {true, 0.5f}},
      {"over 1e15 is absent", {"hardware.cpu_cores=2e15"}, replica({}), none, {true, 1}},
      {"zero counts as present", {"hardware.cpu_cores=0"}, replica({}), none, {true, 0}},
      {"balanced: cpu 8, capacity 1000", {"hardware.cpu_cores=8", "redaduduv.capacity_gb=1000"}, replica({}),
       balanced, {true, 0.5f}},
      {"balanced: capacity 3000 alone", {"redaduduv.capacity_gb=3000"}, replica({}), balanced, {true, 0.75f}},
      {"storage: ignores compute", {"hardware.cpu_cores=8"}, replica({}), storage_mode, {true, 1}},
      {"load at the threshold", {}, replica({}), load(0.3f), {true, 1}},
      {"load above it", {}, replica({}), load(0.31f), {true, 0.4f}},
      {"load not a number", {}, replica({}), load(NAN), {true, 1}},
      {"young enough", {}, replica({}), aged(1'000'000), {true, 1}},
      {"too old", {}, replica({}), aged(1'000'001), {true, 0}},
      {"training profile holds", {"hardware.gpu", "hardware.gpu.vram_gb=24"}, replica({{"intent", "ml-training"}}),
       none, {true, 0.6f}},
      {"training profile fails", {"hardware.gpu", "hardware.gpu.vram_gb=16"}, replica({{"intent", "ml-training"}}),
       none, {true, 0}},
      {"unknown profile", {}, replica({{"intent", "gaming"}}), none, {true, 1}},
      {"any profile: telemetry", {"devices.camera"}, replica({}),
       [](StandardPlacement& p) { p.profile_mode = ProfileMode::Any; }, {true, 1}},
      {"any profile: none holds", {"hardware.cpu_cores=2"}, replica({}),
       [](StandardPlacement& p) { p.profile_mode = ProfileMode::Any; }, {true, 0}},
      {"factors multiply", {"hardware.cpu_cores=8", "causal:x:1"}, replica({{"colocate-with", "abc"}}), load(0.9f),
       {true, 0.5f * 0.7f * 0.4f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapabilitySet set;
    for (std::string_view t : c.tags) set.tags.insert(CapabilityTag::parse(t).value());
    StandardPlacement p = placement_over(std::move(set));
    c.configure(p);
    const PlacementVerdict v = p.score(kNode, c.request);
    EXPECT_EQ(v.eligible, c.expected.eligible);
    // The factors are multiplied as floats, for example 0.5 * 0.7 * 0.4 = 0.14, so the score is
    // compared with a tolerance for rounding.
    EXPECT_FLOAT_EQ(v.score, c.expected.score);
  }
  // A node that announced nothing cannot host anything.
  EXPECT_EQ(placement_over({}).score(kNode + 1, replica({})), veto);
}

TEST(StandardPlacement, CustomFilters) {
  // Registered under an id apart from any placement; p finds it through custom_filter_id. It
  // accepts replica requests for "orders" and returns a factor above 1 for even nodes on purpose.
  register_placement_filter("half-for-odd", [](NodeId n, const PlacementRequest& r) {
    const auto* rep = std::get_if<ReplicaPlacement>(&r);
    return FilterVerdict{rep != nullptr && rep->context == "orders", n % 2 == 1 ? 0.5f : 7.0f};
  });
  // Eight cores give 0.5, so the effect of the filter's factor can be read from the final score.
  StandardPlacement p = placement_over(set_of({"hardware.cpu_cores=8"}));
  p.custom_filter_id = "half-for-odd";
  // 0x2a is even: the factor 7 is clamped to 1.
  EXPECT_EQ(p.score(kNode, replica({})), (PlacementVerdict{true, 0.5f}));
  // A refusal by the filter is a veto, whatever factor comes with it.
  EXPECT_EQ(p.score(kNode, ReplicaPlacement{"other", {}}), (PlacementVerdict{false, 0}));

  // Nobody registered the id: one line per candidate, each a veto.
  p.custom_filter_id = "nobody";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(p.score(kNode, replica({})), (PlacementVerdict{false, 0}));
  // Node 7 has no announced set here, yet its line is still written, so the missing filter is
  // reported even for a node that would be vetoed anyway.
  EXPECT_EQ(p.score(7, replica({})), (PlacementVerdict{false, 0}));
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines,
            "StandardPlacement: custom_filter_id nobody not registered in global_placement_filter_registry; vetoing "
            "target 0x2a. Did the SDK call zori.registerPlacementFilter before placement?\n"
            "StandardPlacement: custom_filter_id nobody not registered in global_placement_filter_registry; vetoing "
            "target 0x7. Did the SDK call zori.registerPlacementFilter before placement?\n");

  // Nowhere to write the line: still a veto, and the process goes on.
  p.diagnostics_fd = -1;
  // Writing to descriptor -1 fails, and the verdict must not depend on that write.
  EXPECT_EQ(p.score(kNode, replica({})), (PlacementVerdict{false, 0}));
}

}  // namespace
}  // namespace zev
