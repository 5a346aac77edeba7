// The fan-out's send step with a send that the test holds, and publications
// between three nodes on loopback.
#include "core/zori/publish_fanout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <mutex>

#include "core/channels/token_cache.h"
#include "core/channels/token_chain.h"
#include "core/zori/channel_state.h"
#include "core/zori/egress/egress_node.h"
#include "core/zori/egress/subscriber_publish.h"
#include "core/zori/inbound/live_node_support.h"
#include "core/subnet/subnet_gateway.h"
#include "core/subnet/admission_client.h"
#include "core/subnet/subnet_credentials.h"
#include "core/zori/membership_request.h"
#include "core/zori/subnet_host.h"
#include "core/zori/subscriber_eviction.h"
#include "platform/notify.h"
#include "platform/timeout.h"
#include "core/subnet/subnet_support.h"

namespace zev {
namespace {

using namespace inbound_test;
using namespace std::chrono_literals;

ChannelName name(std::string_view n) { return ChannelName::create(n).value(); }

// Sends that park until released, counting how many hold a permit at once.
struct HeldSends {
  // Sends that hold a permit at this moment.
  std::atomic<size_t> holding{0};
  // The highest value that holding has reached.
  std::atomic<size_t> most{0};
  // Only goes up, so a test can wait until a given number of sends has begun.
  std::atomic<size_t> started{0};
  // Once set it stays set, and sends that begin later run through without parking.
  std::atomic<bool> open{false};
  Notify release;
  // Read by running sends without a lock, so it is filled in before the fan-out starts.
  std::vector<NodeId> failing;

  // The returned function keeps a pointer to this object, which must outlive the sends it starts.
  PublishOne sender() {
    return [this](AsyncSemaphore& permits, NodeId id) -> asio::awaitable<Status<AdapterError>> {
      // The permit belongs to the coroutine frame, so it is given back when the send ends and also
      // when it is cancelled while parked.
      SemaphorePermit permit = co_await permits.acquire(1);
      const size_t now = holding.fetch_add(1) + 1;
      size_t seen = most.load();
      // Raises the maximum without losing a higher value stored by another thread. With now at 5
      // and 3 read, a failed exchange that finds 6 loads it into seen and the loop ends.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      started.fetch_add(1);
      for (;;) {
        // The epoch is taken before the flag is read. A release that comes between the check and
        // the wait then has a newer epoch, and the wait returns instead of sleeping through it.
        const uint64_t epoch = release.epoch();
        if (open.load()) break;
        co_await release.wait_since(epoch);
      }
      // Counted down while the permit is still held. The other way round, the next send could
      // start before this one was taken off, and the maximum would exceed the number of permits.
      holding.fetch_sub(1);
      for (NodeId f : failing) {
        // The id is decimal here while the fan-out's own summary writes it in hex, so 0x2a appears
        // as 42 in the inner message.
        if (f == id) co_return err(AdapterError::connection("refused " + std::to_string(id)));
      }
      co_return Status<AdapterError>();
    };
  }
};

PublishOptions options(size_t max_inflight, bool sequential = false) {
  PublishOptions o{ChannelKey(name("bench")), max_inflight, sequential, false};
  return o;
}

TEST(FanOut, NeverMoreThanItsPermitsAndResultsInAdmittedOrder) {
  auto rt = testing::make_runtime(4);
  struct Row {
    size_t subscribers, max_inflight, bound;
  };
  // The bound is the smaller of subscribers and permits: 32 of 100, and 3 of 3 although 32 are
  // allowed. A limit of 0 counts as 1, as a publication without permits could not send at all.
  for (Row r : {Row{100, 32, 32}, Row{5, 0, 1}, Row{3, 32, 3}}) {
    SCOPED_TRACE(r.subscribers);
    HeldSends held;
    std::vector<NodeId> ids;
    for (size_t i = 0; i < r.subscribers; ++i) ids.push_back(1000 + i);
    // The second subscriber fails, so the report has to pair the failure with the right id.
    held.failing = {ids[1]};
    auto task = spawn(*rt, fan_out(ids, options(r.max_inflight), held.sender()));
    // No send can finish before the release, so the number started stops at the bound and the
    // number holding must equal it.
    ASSERT_TRUE(testing::eventually([&] { return held.started.load() == r.bound; }));
    EXPECT_EQ(held.holding.load(), r.bound);
    // The flag is set before the waiters are woken. In the other order a woken send could find it
    // still closed and park again with nobody left to wake it.
    held.open.store(true);
    held.release.notify_waiters();
    auto report = task.blocking_join().value();
    ASSERT_TRUE(report.ok());
    // Read after the rest have run, so it also covers the sends that took over released permits.
    EXPECT_EQ(held.most.load(), r.bound);
    EXPECT_EQ(report->attempted, r.subscribers);
    EXPECT_EQ(report->delivered, r.subscribers - 1);
    ASSERT_EQ(report->failures.size(), 1u);
    EXPECT_EQ(report->failures[0].first, ids[1]);
  }
  rt->stop();
}

TEST(FanOut, AllFailedSequentialAndEmpty) {
  auto rt = testing::make_runtime(2);
  HeldSends held;
  held.open.store(true);
  held.failing = {0x2a, 0x2b};
  auto all = rt->block_on(fan_out({0x2a, 0x2b}, options(32), held.sender())).value();
  // A publication is an error only when every attempted send failed; the message then carries the
  // count and the first failure.
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().message(),
            "connection error: all 2 peers failed (first: 0x2a: connection error: refused 42)");

  // Sequential: the first failure ends it, reported, not an error.
  auto seq = rt->block_on(fan_out({1, 0x2a, 3}, options(32, true), held.sender())).value();
  ASSERT_TRUE(seq.ok());
  // Subscriber 1 is served, 0x2a fails and 3 is not tried, so there is one delivery and one
  // failure.
  EXPECT_EQ(seq->delivered, 1u);
  ASSERT_EQ(seq->failures.size(), 1u);
  EXPECT_EQ(seq->failures[0].first, 0x2au);

  auto none = rt->block_on(fan_out({}, options(32), held.sender())).value();
  // With nobody to send to nothing has failed, so an empty list is a success and not the case
  // where all failed.
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->attempted, 0u);
  EXPECT_EQ(none->delivered, 0u);
  rt->stop();
}

TEST(FanOut, DroppingThePublicationCancelsItsSends) {
  auto rt = testing::make_runtime(2);
  ManualClock clock;
  HeldSends held;
  const std::vector<NodeId> ids{1, 2, 3};
  // Two permits for three subscribers, so two sends park and the third waits for a permit when the
  // timeout strikes.
  const PublishOptions two = options(2);
  // The coroutine reads its captures through this closure, so the closure is a named local that
  // lives until the task is joined.
  auto run = [&]() -> asio::awaitable<bool> {
    auto sends = fan_out(ids, two, held.sender());
    // The fan-out is handed over to the timeout, so when the second runs out it is cancelled along
    // with the sends it started.
    auto r = co_await with_timeout(clock, std::move(sends), 1s);
    co_return r.ok();
  };
  auto task = spawn(*rt, run);
  ASSERT_TRUE(testing::eventually([&] { return held.started.load() == 2; }));
  // The timer has to be waiting before the clock moves. If the clock moved first, the deadline
  // would be counted from the later time and would not be reached.
  ASSERT_TRUE(clock.wait_for_sleepers(1, 2000ms));
  clock.advance(1s);
  EXPECT_FALSE(task.blocking_join().value());
  // The two parked sends were cancelled at their await and let go of
  // their permits.
  EXPECT_TRUE(testing::eventually([&] { return held.release.waiters() == 0; }));
  rt->stop();
}

// The grouped send step: groups of at most max_inflight in admitted order
// (one for a sequential publication, which stops at its first failure),
// each result counted against its own subscriber.
TEST(FanOut, GroupsInAdmittedOrderBoundedByThePermits) {
  auto rt = testing::make_runtime(2);
  struct Row {
    size_t subscribers, max_inflight;
    bool sequential;
    std::vector<size_t> groups;
    size_t delivered;
  };
  // Subscriber 1001 fails in each row that reaches it. 70 subscribers split into 32, 32 and 6 with
  // 69 delivered, and a limit of 0 gives groups of one. The sequential row delivers to 1000, fails
  // at 1001 and stops, so it has two groups and one delivery despite five subscribers.
  const Row rows[] = {
      {70, 32, false, {32, 32, 6}, 69},
      {3, 0, false, {1, 1, 1}, 2},
      {5, 32, true, {1, 1}, 1},
      {0, 32, false, {}, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.subscribers << "/" << r.max_inflight);
    std::vector<NodeId> ids;
    for (size_t i = 0; i < r.subscribers; ++i) ids.push_back(1000 + i);
    std::vector<std::vector<NodeId>> seen;
    // Subscribers handed over so far, which is also the index the next group must start at.
    size_t handed = 0;
    PublishGroup send = [&](std::vector<NodeId> group,
                            size_t first) -> asio::awaitable<std::vector<Status<AdapterError>>> {
      // Each group is told where it starts among the admitted.
      EXPECT_EQ(first, handed);
      handed += group.size();
      seen.push_back(group);
      // The results start out as successes and match the group by position, which is how a failure
      // finds its subscriber.
      std::vector<Status<AdapterError>> out(group.size());
      for (size_t i = 0; i < group.size(); ++i) {
        if (group[i] == 1001) out[i] = err(AdapterError::connection("refused"));
      }
      co_return out;
    };
    auto report =
        rt->block_on(fan_out_groups(ids, options(r.max_inflight, r.sequential), send)).value();
    ASSERT_TRUE(report.ok());
    std::vector<size_t> sizes;
    std::vector<NodeId> order;
    for (const auto& g : seen) {
      sizes.push_back(g.size());
      order.insert(order.end(), g.begin(), g.end());
    }
    EXPECT_EQ(sizes, r.groups);
    // Only the part that was sent is compared, as the sequential row stops after two of its five
    // ids.
    EXPECT_TRUE(std::equal(order.begin(), order.end(), ids.begin()));
    // The sequential row also reports all five as attempted, including the three it did not get
    // to.
    EXPECT_EQ(report->attempted, r.subscribers);
    EXPECT_EQ(report->delivered, r.delivered);
    // A row with no subscribers never reaches 1001 and so has no failure to check.
    if (r.subscribers > 1) {
      ASSERT_EQ(report->failures.size(), 1u);
      EXPECT_EQ(report->failures[0].first, 1001u);
    }
  }
  // Every send of the groups failed: the publication fails.
  PublishGroup refuse = [](std::vector<NodeId> group,
                           size_t) -> asio::awaitable<std::vector<Status<AdapterError>>> {
    std::vector<Status<AdapterError>> out;
    for (NodeId id : group) out.push_back(err(AdapterError::connection("refused " + std::to_string(id))));
    co_return out;
  };
  // A limit of 1 puts the two failures in separate groups, so the verdict that all failed has to
  // be reached over the whole publication and not per group.
  auto all = rt->block_on(fan_out_groups({0x2a, 0x2b}, options(1), refuse)).value();
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().message(),
            "connection error: all 2 peers failed (first: 0x2a: connection error: refused 42)");
  rt->stop();
}

// A sink that keeps what reaches a subscriber's node.
class Inbox final : public ChannelSink {
 public:
  // Runs on the runtime's threads while the test thread polls size(), hence the lock. The bytes
  // are copied out of the shared event.
  void deliver(SharedBytes event, NodeId from, ChannelHash channel) override {
    std::lock_guard lock(mu);
    got.push_back({event.to_bytes(), from, channel});
  }
  struct Item {
    Bytes bytes;
    NodeId from;
    ChannelHash channel;
  };
  size_t size() {
    std::lock_guard lock(mu);
    return got.size();
  }
  std::mutex mu;
  // Tests read the items without the lock, but only after size() has shown the number they wait
  // for and no publication is under way.
  std::vector<Item> got;
};

// Writes an id with the 0x prefix, as the error messages do. For 0 the format leaves the prefix
// out.
std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%#llx", static_cast<unsigned long long>(v));
  return buf;
}

// A publisher and two subscribers on loopback.
struct ThreeNodes : ::testing::Test {
  ManualClock clock;  // the publisher's, when a test asks for it
  // Declared before the nodes, so it is destroyed after them.
  std::unique_ptr<Runtime> rt = testing::make_runtime(3);
  std::unique_ptr<LiveNode> pub;
  std::vector<std::unique_ptr<LiveNode>> subs;
  std::vector<std::shared_ptr<Inbox>> inboxes;
  // The issuer that the token tests name as a channel's root.
  const EntityKeypair root = EntityKeypair::generate();

  void start(bool manual_clock = false) {
    NodeEnvironment env;
    if (manual_clock) {
      // Only the publisher runs on the manual clock. Its wall time starts at the present, so it
      // begins in step with the subscribers, which keep their default environment.
      clock.set_wall(std::chrono::system_clock::now());
      // The node is given a plain pointer. The clock is the first member, so it outlives the
      // publisher.
      env.clock = &clock;
    }
    pub = start_live_node(*rt, 0x5A,
                          [](ZoriNodeConfig& c) {
                            c.strike_limit = 0xFFFF;
                            // With an interval of one second, advancing the clock by 1 s reaches
                            // the next eviction pass.
                            c.subscriber_eviction_interval = WideDuration::from_secs(1);
                          },
                          std::move(env), false);
    // A failed assertion in this helper leaves only the helper, not the test that called it, so
    // the test would go on with what was started.
    ASSERT_TRUE(pub);
    for (int i = 0; i < 2; ++i) {
      auto s = start_live_node(*rt, 0x5A, nullptr, {}, false);
      ASSERT_TRUE(s);
      // Each subscriber is connected to the publisher alone; the two have no connection to each
      // other.
      auto r = connect_live_node(*rt, *s, *pub);
      ASSERT_TRUE(r.ok()) << r.error().message();
      subs.push_back(std::move(s));
      inboxes.push_back(std::make_shared<Inbox>());
    }
  }
  // The nodes are stopped while the runtime still runs, since stopping them needs it, and the
  // runtime last. This also runs after a failed start, when the publisher may be null.
  void TearDown() override {
    for (auto& s : subs) stop_live_node(*rt, *s);
    if (pub) stop_live_node(*rt, *pub);
    rt->stop();
  }
  // The token tests do this before subscribing, because a grant is issued to an entity id and not
  // to the node id of a session.
  void prove(LiveNode& s) {
    auto r = prove_live_identity(*rt, s, *pub);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  MembershipOutcome subscribe(size_t i, std::string_view channel,
                              std::optional<Bytes> token = std::nullopt) {
    const ChannelName n = name(channel);
    // The inbox is in place before the request goes out, so an event that follows the acceptance
    // at once still finds its sink.
    subs[i]->node->channels()->sinks->set(channel_hash(n), inboxes[i]);
    auto r = rt->block_on([&]() -> asio::awaitable<Result<MembershipOutcome, std::string>> {
                 co_return co_await subscribe_with_ack(*subs[i]->node, pub->id(), n,
                                                       MembershipOp::Subscribe, token);
               }).value();
    EXPECT_TRUE(r.ok()) << r.error();
    // A request that got no answer is recorded as a failure above, and the caller is given a
    // default outcome instead of a read of an empty result.
    return r.ok() ? r.value() : MembershipOutcome{};
  }
  Result<PublishReport, AdapterError> publish(std::string_view channel, std::string_view text) {
    PublishOptions o{ChannelKey(name(channel))};
    Bytes b(text.begin(), text.end());
    return rt->block_on([&]() -> asio::awaitable<Result<PublishReport, AdapterError>> {
                 co_return co_await publish_fanout(*pub->node, o, SharedBytes::copy_of(b));
               }).value();
  }
  // Issued at the publisher's own wall time.
  Bytes grant(LiveNode& to, std::string_view channel, uint32_t rights, uint64_t ttl,
              const EntityKeypair& issuer) {
    // Taken from the publisher's clock and not the system's, so a token lapses when a test moves
    // the manual wall time: a lifetime of 100 s is over after a move of 200 s.
    const auto wall = std::chrono::duration_cast<std::chrono::seconds>(
                          pub->node->clock().wall_now().time_since_epoch())
                          .count();
    // A chain of one link, from the issuer straight to the receiving node.
    TokenChain c;
    c.links.push_back(PermissionToken::issue(issuer, to.node->keypair()->entity_id(),
                                             channel_hash(channel), rights, 0, 0, ttl,
                                             static_cast<uint64_t>(wall))
                          .value());
    return c.encode();
  }
  // The publisher's channel state, which exists only after start().
  ChannelState& served() { return *pub->node->channels(); }
};

TEST_F(ThreeNodes, PublishReachesSubscribersOnOtherNodes) {
  start();
  auto registry = std::make_shared<ChannelConfigRegistry>();
  registry->insert(ChannelConfig(name("news")));
  pub->node->set_channel_configs(registry);

  auto empty = publish("news", "nobody");
  ASSERT_TRUE(empty.ok());
  // Publishing to a channel without subscribers succeeds with nothing attempted.
  EXPECT_EQ(empty->attempted, 0u);

  ASSERT_TRUE(subscribe(0, "news").accepted);
  ASSERT_TRUE(subscribe(1, "news").accepted);
  auto r = publish("news", "hello");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->attempted, 2u);
  EXPECT_EQ(r->delivered, 2u);
  for (auto& inbox : inboxes) {
    // A publication returns when its sends are done, not when they have arrived, so the inbox is
    // polled.
    ASSERT_TRUE(eventually([&] { return inbox->size() == 1; }));
    EXPECT_EQ(inbox->got[0].bytes, (Bytes{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(inbox->got[0].from, pub->id());
    EXPECT_EQ(inbox->got[0].channel, channel_hash("news"));
  }

  // One leaves; the next publication reaches the other only.
  auto left = rt->block_on([&]() -> asio::awaitable<Result<MembershipOutcome, std::string>> {
                  co_return co_await subscribe_with_ack(*subs[1]->node, pub->id(), name("news"),
                                                        MembershipOp::Unsubscribe);
                }).value();
  ASSERT_TRUE(left.ok());
  auto second = publish("news", "again");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->attempted, 1u);
  ASSERT_TRUE(eventually([&] { return inboxes[0]->size() == 2; }));
  // Checked once the other subscriber has its second event, and still the first one only.
  EXPECT_EQ(inboxes[1]->size(), 1u);

  // A subscriber whose session is gone fails alone; when it is the only
  // one, the publication fails.
  pub->node->sessions().peers->remove(subs[0]->id());
  // Removing the session leaves the roster entry, so the subscriber is still attempted. As the
  // other one has left, its failure is the failure of all.
  auto partial = publish("news", "partial");
  ASSERT_FALSE(partial.ok());
  EXPECT_EQ(partial.error().message(),
            "connection error: all 1 peers failed (first: " + hex(subs[0]->id()) +
                ": connection error: publish: no session for subscriber " + hex(subs[0]->id()) +
                ")");
}

TEST_F(ThreeNodes, OneOfThreeSubscribersWithoutASession) {
  start();
  auto registry = std::make_shared<ChannelConfigRegistry>();
  registry->insert(ChannelConfig(name("news")));
  pub->node->set_channel_configs(registry);
  ASSERT_TRUE(subscribe(0, "news").accepted);
  ASSERT_TRUE(subscribe(1, "news").accepted);
  // An id that never connected. Putting it into the guard and the roster by hand makes the
  // publication attempt it and fail for want of a session, while the two real subscribers are
  // served.
  const NodeId gone = 0x77;
  served().guard.authorize(gone, name("news"));
  served().roster.add(ChannelKey(name("news")), gone, std::nullopt);
  auto r = publish("news", "three");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->attempted, 3u);
  EXPECT_EQ(r->delivered, 2u);
  ASSERT_EQ(r->failures.size(), 1u);
  EXPECT_EQ(r->failures[0].first, gone);
  EXPECT_EQ(r->failures[0].second.message(),
            "connection error: publish: no session for subscriber 0x77");
}

// The sends of a publication are sealed together and leave in one batch: a
// subscriber whose window is too small fails alone, its credit and sequence
// untouched, and publications in a row arrive whole and in order, in
// groups of one as in groups of 32.
TEST_F(ThreeNodes, BatchedSendsKeepCreditSequenceAndOrder) {
  start();
  auto registry = std::make_shared<ChannelConfigRegistry>();
  registry->insert(ChannelConfig(name("news")));
  pub->node->set_channel_configs(registry);
  ASSERT_TRUE(subscribe(0, "news").accepted);
  ASSERT_TRUE(subscribe(1, "news").accepted);
  const StreamId stream = publication_stream(channel_hash("news"));
  auto small = pub->node->sessions().session_of(subs[0]->id());
  ASSERT_TRUE(small);
  // The stream is opened before the first publication, with a credit of 50. The texts are 6 bytes
  // at most, so what a send is charged covers more than its text and does not fit.
  small->streams().open_stream(stream, 0, 1, 50);
  // Keeps hold of the stream so that its credit and sequence can be read after the publications.
  StreamRef held = small->streams().get(stream);
  ASSERT_TRUE(held);

  // With 32 both subscribers share one group, with 1 each has its own, and the outcome must be the
  // same.
  for (size_t max_inflight : {size_t{32}, size_t{1}}) {
    SCOPED_TRACE(max_inflight);
    // Emptied so that the size and positions match this round's list; the round before has already
    // waited for all its events.
    inboxes[1]->got.clear();
    std::vector<Bytes> sent;
    for (int i = 0; i < 20; ++i) {
      const std::string text = "m" + std::to_string(max_inflight) + "-" + std::to_string(i);
      sent.emplace_back(text.begin(), text.end());
      PublishOptions o{ChannelKey(name("news")), max_inflight};
      const SharedBytes payload = SharedBytes::copy_of(sent.back());
      auto r = rt->block_on([&]() -> asio::awaitable<Result<PublishReport, AdapterError>> {
                   co_return co_await publish_fanout(*pub->node, o, payload);
                 }).value();
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->delivered, 1u);
      ASSERT_EQ(r->failures.size(), 1u);
      EXPECT_EQ(r->failures[0].first, subs[0]->id());
      EXPECT_EQ(r->failures[0].second.message(),
                "connection error: publish: stream " + hex(stream) + " backpressured");
    }
    // Twenty failed sends have taken neither credit nor a sequence number. A number used up for a
    // datagram that was not sent would leave a gap in the stream.
    EXPECT_EQ(held->credit.load(), 50u);
    EXPECT_EQ(held->next_send_seq.load(), 0u);
    ASSERT_TRUE(eventually([&] { return inboxes[1]->size() == sent.size(); }));
    // Compared position by position, so a swapped pair fails as well as a lost event.
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(inboxes[1]->got[i].bytes, sent[i]);
  }
  EXPECT_EQ(inboxes[0]->size(), 0u);
}

// A datagram the socket refuses fails its subscriber alone and gives that
// stream's credit back, whether it was the batch's first send or one inside
// the batched call; the other subscriber gets every publication in order.
// (A broadcast address without SO_BROADCAST is refused with EACCES.)
TEST_F(ThreeNodes, ADatagramTheSocketRefusesFailsAloneAndGivesItsCreditBack) {
  start();
  auto registry = std::make_shared<ChannelConfigRegistry>();
  registry->insert(ChannelConfig(name("news")));
  pub->node->set_channel_configs(registry);
  ASSERT_TRUE(subscribe(0, "news").accepted);
  ASSERT_TRUE(subscribe(1, "news").accepted);
  const StreamId stream = publication_stream(channel_hash("news"));
  SessionLayer& sessions = pub->node->sessions();

  // Every subscriber has granted back all it queued a grant for: the credit
  // the publisher lacks is what the subscriber consumed and has not granted
  // yet (under a quarter of the window, which it grants at once), so a
  // credit read afterwards shows what the refused sends left, not a grant
  // still on its way.
  const auto granted_back = [&] {
    for (const auto& s : subs) {
      auto session = sessions.session_of(s->id());
      if (!session) return false;
      StreamRef st = session->streams().get(stream);
      // No stream means nothing has been published to this subscriber yet, so no credit is owed.
      if (!st) continue;
      auto theirs = s->node->sessions().session_of(pub->id());
      StreamRef rx = theirs ? theirs->streams().get(stream) : nullptr;
      // What the subscriber has taken in but not yet granted back. If it has received 300 and
      // granted 200, the publisher's credit must be the full window less 100.
      const uint64_t ungranted = rx ? rx->rx_received.load() - rx->rx_granted.load() : 0;
      // A sum below the window means that data or a grant is still on its way, so the caller keeps
      // polling.
      if (st->credit.load() + ungranted != kPublishStreamWindow) return false;
    }
    return true;
  };

  // Each subscriber takes a turn as the unreachable one, so that the refused datagram is tried in
  // either position of the batch.
  for (size_t bad : {size_t{0}, size_t{1}}) {
    SCOPED_TRACE(bad);
    // Needed before the credit is read: a grant arriving later would raise it and hide a send that
    // did not give its credit back.
    ASSERT_TRUE(eventually(granted_back));
    const size_t good = 1 - bad;
    const NodeId bad_id = subs[bad]->id();
    StreamRef kept = sessions.session_of(bad_id)->streams().get(stream);
    // In the first round the stream may not exist yet, and it will then open with the full window.
    const uint32_t credit_before = kept ? kept->credit.load() : kPublishStreamWindow;
    // The working address is kept so that it can be put back at the end of the round.
    const std::optional<PeerAddr> real = sessions.peer_addrs->get(bad_id);
    ASSERT_TRUE(real);
    sessions.peer_addrs->insert(bad_id, PeerAddr::udp(SocketAddr::v4({255, 255, 255, 255}, 9)));
    inboxes[good]->got.clear();
    std::vector<Bytes> sent;
    for (int i = 0; i < 5; ++i) {
      const std::string text = "r" + std::to_string(bad) + "-" + std::to_string(i);
      sent.emplace_back(text.begin(), text.end());
      auto r = publish("news", text);
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->attempted, 2u);
      EXPECT_EQ(r->delivered, 1u);
      ASSERT_EQ(r->failures.size(), 1u);
      EXPECT_EQ(r->failures[0].first, bad_id);
      // The text is the system's own wording for EACCES.
      EXPECT_EQ(r->failures[0].second.message(),
                "connection error: publish send failed: Permission denied");
    }
    auto session = sessions.session_of(bad_id);
    ASSERT_TRUE(session);
    // Looked up again, as the failed publications may have been the ones that opened the stream.
    StreamRef refused = session->streams().get(stream);
    ASSERT_TRUE(refused);
    // Five refused datagrams have left the credit where it was.
    EXPECT_EQ(refused->credit.load(), credit_before);
    ASSERT_TRUE(eventually([&] { return inboxes[good]->size() == sent.size(); }));
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(inboxes[good]->got[i].bytes, sent[i]);

    // Reachable again, the subscriber gets the next publication.
    sessions.peer_addrs->insert(bad_id, *real);
    // This inbox is not cleared in the round, so the next event is counted from what it already
    // holds.
    const size_t before = inboxes[bad]->size();
    auto r = publish("news", "back");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->delivered, 2u);
    ASSERT_TRUE(eventually([&] { return inboxes[bad]->size() == before + 1; }));
  }
}

TEST_F(ThreeNodes, TokenGatedChannelAdmitsTheGrantAndRefusesAnotherRoot) {
  start();
  auto registry = std::make_shared<ChannelConfigRegistry>();
  // Only a chain that starts at this key opens the channel, whether to subscribe or to publish.
  registry->insert(ChannelConfig(name("vault")).with_token_roots({root.entity_id().bytes}));
  pub->node->set_channel_configs(registry);
  served().token_cache.install(
      std::make_shared<TokenCache>(std::make_shared<TokenRevocations>(), 60));
  prove(*subs[0]);
  prove(*subs[1]);

  ASSERT_TRUE(subscribe(0, "vault", grant(*subs[0], "vault", kRightSubscribe, 3600, root)).accepted);
  // A chain from a key that is not among the roots.
  const EntityKeypair stranger = EntityKeypair::generate();
  // The chain is properly signed and names the right subscriber; it fails only because its issuer
  // is not a root of this channel.
  auto refused = subscribe(1, "vault", grant(*subs[1], "vault", kRightSubscribe, 3600, stranger));
  EXPECT_FALSE(refused.accepted);
  EXPECT_EQ(refused.reason, RejectReason::Unauthorized);

  // The publisher itself needs the right to publish.
  auto denied = publish("vault", "secret");
  // Running the channel gives the publisher no right of its own, and the accepted subscriber does
  // not help either: without a credential the whole publication is an error.
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().message(), "connection error: channel: publish denied by channel ACL");
  TokenChain own = TokenChain::decode(grant(*pub, "vault", kRightPublish, 3600, root)).value();
  // The publisher's chain is stored under the channel's hash, and the publications after this use
  // it without being handed it.
  served().publish_credentials.install(channel_hash("vault"), own);

  auto r = publish("vault", "secret");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->attempted, 1u);
  ASSERT_TRUE(eventually([&] { return inboxes[0]->size() == 1; }));
  // The refused subscriber never got onto the roster, so one send was attempted and nothing comes
  // here.
  EXPECT_EQ(inboxes[1]->size(), 0u);
  // The first publication checked the chain's signatures; it is marked.
  EXPECT_TRUE(served().tokens.get(subs[0]->id(), channel_hash("vault"))->verified.load());
}

// The publisher's own capabilities must pass the channel's publish filter;
// a node that announced nothing passes only a filter that asks for nothing.
TEST_F(ThreeNodes, PublishFilterJudgesThePublishersOwnCapabilities) {
  start();
  CapabilityFilter gpu_only;
  gpu_only.require_tags = {"hardware.gpu"};
  ChannelConfig gated(name("render"));
  gated.publish_filter = gpu_only;
  ChannelConfig lenient(name("chat"));
  // A filter is set but asks for nothing, which is not the same as a channel with no filter at
  // all.
  lenient.publish_filter = CapabilityFilter{};
  auto registry = std::make_shared<ChannelConfigRegistry>();
  registry->insert(gated);
  registry->insert(lenient);
  pub->node->set_channel_configs(registry);

  auto denied = publish("render", "frame");
  // The channel has no subscribers, yet this is an error: the right to publish is judged even when
  // there is nobody to send to.
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().message(), "connection error: channel: publish denied by channel ACL");
  auto r = publish("chat", "hello");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Success with nothing attempted shows that the filter was passed, since nobody has subscribed.
  EXPECT_EQ(r->attempted, 0u);
}

TEST_F(ThreeNodes, LapsedSubscriberIsEvictedByTheTaskOnTheInjectedClock) {
  start(/*manual_clock=*/true);
  auto registry = std::make_shared<ChannelConfigRegistry>();
  registry->insert(ChannelConfig(name("vault")).with_token_roots({root.entity_id().bytes}));
  registry->insert(ChannelConfig(name("open")));
  pub->node->set_channel_configs(registry);
  served().token_cache.install(
      std::make_shared<TokenCache>(std::make_shared<TokenRevocations>(), 0));
  prove(*subs[0]);
  prove(*subs[1]);
  // The two chains differ in lifetime, 100 s against 3600 s, so a move of 200 s lapses only the
  // first.
  ASSERT_TRUE(subscribe(0, "vault", grant(*subs[0], "vault", kRightSubscribe, 100, root)).accepted);
  ASSERT_TRUE(subscribe(1, "vault", grant(*subs[1], "vault", kRightSubscribe, 3600, root)).accepted);
  // A subscription without a token on the same node, which must survive the eviction from the
  // gated channel.
  ASSERT_TRUE(subscribe(0, "open").accepted);

  // The first subscriber's chain lapses; the next tick evicts it without
  // any publication.
  ASSERT_TRUE(clock.wait_for_sleepers(1, 2000ms));
  // The wall time decides what has lapsed and the monotonic time wakes the task. The wall time
  // moves first, so the pass that the advance sets off already sees the chain as lapsed.
  clock.set_wall(clock.wall_now() + 200s);
  clock.advance(1s);
  const ChannelKey vault(name("vault"));
  // The pass runs on the runtime's threads, so its effect is polled for.
  ASSERT_TRUE(eventually([&] { return !served().roster.holds(subs[0]->id(), vault); }));
  EXPECT_FALSE(served().guard.is_authorized(subs[0]->id(), name("vault")));
  EXPECT_FALSE(served().tokens.get(subs[0]->id(), channel_hash("vault")));
  EXPECT_TRUE(served().roster.holds(subs[1]->id(), vault));
  EXPECT_TRUE(served().roster.holds(subs[0]->id(), ChannelKey(name("open"))));

  // A raised floor for the issuer evicts the other at the next pass.
  auto revocations = std::make_shared<TokenRevocations>();
  // The second chain is still well within its 3600 s; raising the floor for its issuer is what
  // ends it.
  revocations->raise_floor(root.entity_id(), 1);
  // The new cache is built on the raised floor and takes the place of the one that knew nothing of
  // it.
  served().token_cache.install(std::make_shared<TokenCache>(revocations, 0));
  const uint64_t wall = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch())
          .count());
  // Called directly instead of through the clock. The manual clock is not advanced here, so the
  // background task does not take the entry first and the count is 1.
  EXPECT_EQ(evict_lapsed_subscribers(served(), pub->node->sessions(), wall), 1u);
  EXPECT_FALSE(served().roster.holds(subs[1]->id(), vault));
  // Without a token cache nothing is evicted.
  served().token_cache.install(nullptr);
  // Put back by hand and without a chain, an entry that has no token to show but is still left
  // alone.
  served().guard.authorize(subs[1]->id(), name("vault"));
  served().roster.add(vault, subs[1]->id(), std::nullopt);
  EXPECT_EQ(evict_lapsed_subscribers(served(), pub->node->sessions(), wall), 0u);
  EXPECT_TRUE(served().roster.holds(subs[1]->id(), vault));
}

TEST_F(ThreeNodes, PeerFailureClearsRostersAndMovesTheRosterGeneration) {
  start();
  auto registry = std::make_shared<ChannelConfigRegistry>();
  registry->insert(ChannelConfig(name("news")));
  registry->insert(ChannelConfig(name("sports")));
  pub->node->set_channel_configs(registry);
  ASSERT_TRUE(subscribe(0, "news").accepted);
  ASSERT_TRUE(subscribe(0, "sports").accepted);
  ASSERT_TRUE(subscribe(1, "news").accepted);
  const NodeId failed = subs[0]->id();
  // The generation is kept per peer; the test asks only that it changes, not by how much.
  const uint64_t before = pub->node->roster_generation(failed);
  // A remembered rejection, which has to go along with the subscriptions when the peer fails.
  served().remember_rejection(failed, 7, {clock.now(), RejectReason::Unauthorized}, 60s);

  auto& hooks = pub->node->egress()->hooks;
  // Counts the channels the peer was taken off, here news and sports.
  EXPECT_EQ(hooks.evict_from_channels(failed), 2u);
  hooks.forget_channel_state(failed);
  EXPECT_NE(pub->node->roster_generation(failed), before);
  EXPECT_FALSE(served().roster.has_peer_entry(failed));
  EXPECT_FALSE(served().guard.is_authorized(failed, name("news")));
  EXPECT_FALSE(served().recent_rejections.contains({failed, 7}));
  // The other subscriber of the same channel keeps its place.
  EXPECT_TRUE(served().roster.holds(subs[1]->id(), ChannelKey(name("news"))));
  // A second call finds nothing left and returns 0, so handling the same failure twice does no
  // harm.
  EXPECT_EQ(hooks.evict_from_channels(failed), 0u);
}

// The publisher's export list: one channel exported to subnet 3.7.
class ExportPolicy final : public SubnetPolicy {
 public:
  bool has_live_entry() const override { return true; }
  std::optional<std::vector<SubnetId>> exports_for(ChannelHash channel) const override {
    // Each level of a subnet takes one byte from the top, so 3.7 is 0x03070000 and 3.7.1 is
    // 0x03070100. A channel without an entry gives no list at all.
    if (channel == channel_hash("exported/x")) return std::vector<SubnetId>{SubnetId{0x03070000}};
    return std::nullopt;
  }
};

// Subnet visibility between live nodes: the publisher sits in 3.7.1, one
// peer is admitted there by the publisher's subnet authority, another only
// claims it through the tag-derived placement. Subscribe and publish both
// judge a peer by the admission on its current session.
struct SubnetVisibility : LiveMeshTest {
  SubnetVisibility() : LiveMeshTest(3) {}
  static constexpr SubnetId kSubnet{0x03070100};
  EntityKeypair authority = EntityKeypair::from_secret(ByteArray<32>{1});

  SubnetAuthorityConfig authority_config() const { return testing::rooted_authority(authority); }
  // The subject asks the verifier for admission with a grant from the authority. The two must be
  // connected first, and the admission holds for that session only.
  Status<SubnetAdmissionError> admit(LiveNode& subject, LiveNode& verifier) {
    const uint64_t now = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count());
    // The grant is for 3.7, while the request below asks for 3.7.1, a subnet within it. It is
    // dated a minute back, so that rounding to whole seconds cannot put its start in the future.
    auto grant = SubnetGrant::issue(authority, authority.entity_id(), SubnetId{0x03070000}, 0,
                                    subject.node->keypair()->entity_id(), 3, 9, now - 60, 3600);
    EXPECT_TRUE(grant.ok());
    return rt
        ->block_on([&]() -> asio::awaitable<Status<SubnetAdmissionError>> {
          co_return co_await request_subnet_admission(
              std::chrono::seconds(20), *subject.node->subnet_host(),
              subject.node->subnet_state()->replies, *subject.node->keypair(),
              SubnetCredentialSet{*grant}, verifier.id(), authority.entity_id(), kSubnet, 1);
        })
        .value();
  }
  MembershipOutcome subscribe(LiveNode& sub, LiveNode& pub, std::string_view channel,
                              const std::shared_ptr<Inbox>& inbox) {
    const ChannelName n = name(channel);
    sub.node->channels()->sinks->set(channel_hash(n), inbox);
    auto r = rt->block_on([&]() -> asio::awaitable<Result<MembershipOutcome, std::string>> {
                 co_return co_await subscribe_with_ack(*sub.node, pub.id(), n,
                                                       MembershipOp::Subscribe, std::nullopt);
               }).value();
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? r.value() : MembershipOutcome{};
  }
  // The channel's name doubles as the payload.
  Result<PublishReport, AdapterError> publish(LiveNode& pub, std::string_view channel) {
    PublishOptions o{ChannelKey(name(channel))};
    const Bytes b(channel.begin(), channel.end());
    return rt->block_on([&]() -> asio::awaitable<Result<PublishReport, AdapterError>> {
                 co_return co_await publish_fanout(*pub.node, o, SharedBytes::copy_of(b));
               }).value();
  }
};

TEST_F(SubnetVisibility, AdmissionOnTheCurrentSessionDecidesAndTagClaimsDoNot) {
  // Every node keeps its own channel-data arm: the inboxes are its sinks.
  LiveNode& pub = add_node(
      [&](ZoriNodeConfig& c) {
        c.strike_limit = 0xFFFF;
        c.subnet = kSubnet.value;
        c.subnet_authorities = {authority_config()};
        c.with_subnet_policy(std::make_shared<ExportPolicy>());
      },
      false);
  LiveNode& admitted = add_node(nullptr, false);
  LiveNode& claimant = add_node(nullptr, false);
  connect(admitted, pub);
  connect(claimant, pub);
  // Done after the connection is made, because the admission is tied to the session that exists at
  // that moment.
  auto a = admit(admitted, pub);
  ASSERT_TRUE(a.ok()) << a.error().message();
  // The claimant's tags place it in the publisher's subnet; it holds no
  // admission.
  pub.node->subnet_state()->peer_subnets.insert(claimant.id(), kSubnet);

  auto registry = std::make_shared<ChannelConfigRegistry>();
  // The last column is what the claimant may do: placed in the subnet by its tags alone, it gets
  // only the channel that is open to all.
  const struct {
    const char* channel;
    ChannelVisibility visibility;
    bool claimant_admitted;
  } channels[] = {
      {"local/x", ChannelVisibility::SubnetLocal, false},
      {"parent/x", ChannelVisibility::ParentVisible, false},
      {"exported/x", ChannelVisibility::Exported, false},
      {"global/x", ChannelVisibility::Global, true},
  };
  for (const auto& c : channels) {
    registry->insert(ChannelConfig(name(c.channel)).with_visibility(c.visibility));
  }
  pub.node->set_channel_configs(registry);

  auto admitted_inbox = std::make_shared<Inbox>();
  auto claimant_inbox = std::make_shared<Inbox>();
  for (const auto& c : channels) {
    SCOPED_TRACE(c.channel);
    // Accepted for all four, the exported channel included: the policy lists 3.7, and the peer is
    // admitted to 3.7.1 within it.
    const MembershipOutcome by_admission = subscribe(admitted, pub, c.channel, admitted_inbox);
    EXPECT_TRUE(by_admission.accepted);
    const MembershipOutcome by_tags = subscribe(claimant, pub, c.channel, claimant_inbox);
    EXPECT_EQ(by_tags.accepted, c.claimant_admitted);
    if (!c.claimant_admitted) {
      EXPECT_EQ(by_tags.reason, RejectReason::Unauthorized);
    }
    auto r = publish(pub, c.channel);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Two deliveries for the global channel, one for the others, where the claimant is not on the
    // roster.
    EXPECT_EQ(r->delivered, c.claimant_admitted ? 2u : 1u);
  }
  // One event from each of the four channels.
  ASSERT_TRUE(eventually([&] { return admitted_inbox->size() == 4; }));
  ASSERT_TRUE(eventually([&] { return claimant_inbox->size() == 1; }));
  EXPECT_EQ(claimant_inbox->got[0].channel, channel_hash("global/x"));

  // A new session of the admitted peer carries no admission: publishing
  // stops at it for every channel but the global one.
  connect(admitted, pub);
  for (const auto& c : channels) {
    SCOPED_TRACE(c.channel);
    auto r = publish(pub, c.channel);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const bool global = c.visibility == ChannelVisibility::Global;
    // The subscriptions outlast the old session, but the peer is now passed over before sending.
    // It counts neither as an attempt nor as a failure, so the publication succeeds with 0
    // attempted.
    EXPECT_EQ(r->attempted, global ? 2u : 0u);
  }
}

// With a gateway installed its export rules decide an Exported channel, for
// subscribing and publishing alike, and it counts what the visibility step
// of each publication admitted and refused.
TEST_F(SubnetVisibility, AnInstalledGatewayExportsAndCounts) {
  LiveNode& pub = add_node(
      [&](ZoriNodeConfig& c) {
        c.strike_limit = 0xFFFF;
        c.subnet = kSubnet.value;
        c.subnet_authorities = {authority_config()};
      },
      false);
  LiveNode& admitted = add_node(nullptr, false);
  connect(admitted, pub);
  auto a = admit(admitted, pub);
  ASSERT_TRUE(a.ok()) << a.error().message();
  // This publisher has no export policy, so the exported channels depend on the gateway's rules
  // alone.
  auto gateway = std::make_shared<SubnetGateway>(kSubnet);
  // The subscriber sits in 3.7.1, so the entry for 3.7 lets it in; the entry for 4 alone, as on
  // the next channel, does not.
  gateway->export_channel(channel_hash("exported/x"), {SubnetId{0x04000000}, SubnetId{0x03070000}});
  gateway->export_channel(channel_hash("exported/none"), {SubnetId{0x04000000}});
  pub.node->subnet_state()->install_gateway(gateway);

  auto registry = std::make_shared<ChannelConfigRegistry>();
  for (const char* c : {"exported/x", "exported/none", "exported/unruled"}) {
    registry->insert(ChannelConfig(name(c)).with_visibility(ChannelVisibility::Exported));
  }
  registry->insert(ChannelConfig(name("local/x")).with_visibility(ChannelVisibility::SubnetLocal));
  pub.node->set_channel_configs(registry);

  auto inbox = std::make_shared<Inbox>();
  EXPECT_TRUE(subscribe(admitted, pub, "exported/x", inbox).accepted);
  EXPECT_TRUE(subscribe(admitted, pub, "local/x", inbox).accepted);
  // One channel has a rule that does not cover the subscriber and the other has no rule, and both
  // are refused in the same way.
  for (const char* refused : {"exported/none", "exported/unruled"}) {
    const MembershipOutcome o = subscribe(admitted, pub, refused, inbox);
    EXPECT_FALSE(o.accepted) << refused;
    EXPECT_EQ(o.reason, RejectReason::Unauthorized) << refused;
  }
  for (const char* c : {"exported/x", "local/x"}) {
    auto r = publish(pub, c);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->delivered, 1u) << c;
  }
  // One for each of the two publications, so the subnet-local channel is counted as well as the
  // exported one.
  EXPECT_EQ(gateway->forwarded.load(), 2u);
  // The two refused subscriptions above are not in the count, which covers publications only.
  EXPECT_EQ(gateway->dropped.load(), 0u);
  ASSERT_TRUE(eventually([&] { return inbox->size() == 2; }));

  // The rule goes; the subscriber stays on the roster and is now refused
  // by each publication.
  gateway->export_channel(channel_hash("exported/x"), {SubnetId{0x04000000}});
  // Exporting a channel again replaces its list instead of adding to it, so 3.7 is no longer among
  // the targets.
  for (int i = 0; i < 2; ++i) {
    auto r = publish(pub, "exported/x");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->attempted, 0u);
  }
  EXPECT_EQ(gateway->forwarded.load(), 2u);
  // Each of the two publications turned the one subscriber away, which adds up to 2.
  EXPECT_EQ(gateway->dropped.load(), 2u);
}

}  // namespace
}  // namespace zev
