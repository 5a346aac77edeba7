// The receive loop's kept answers: after every change to a table the hint
// answers as the table does, and it keeps nothing alive.
#include "core/zori/inbound/delivery_hint.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/zori/channel_delivery.h"
#include "core/zori/dispatch_context.h"
#include "platform/clock.h"

namespace zev {
namespace delivery_hint_test {
namespace {

// Lies above the low 48 bits, so or-ing it in changes the stream id and leaves the channel's value
// readable below: 0x1234 becomes 0x0001000000001234.
constexpr uint64_t kPublication = 1ULL << 48;

// The tests compare sinks by pointer and deliver nothing through them, so the body can stay empty.
class NullSink final : public ChannelSink {
 public:
  void deliver(SharedBytes, NodeId, ChannelHash) override {}
};

class NullHandler final : public ChannelHandler {
 public:
  void deliver(SharedBytes, SessionId, ChannelHash, OriginHash, NodeId) override {}
};

// One hint serves both session tables for the whole test, so an answer kept for one table or id
// must not be given for another.
TEST(DeliveryHint, TheStreamIsTheTablesAfterEveryChange) {
  ManualClock clock;
  SessionStreams a(1, false, clock);
  SessionStreams b(2, false, clock);
  DeliveryHint hint;
  struct Case {
    std::string change;
    std::function<void()> apply;
    SessionStreams* streams;
    StreamId id;
  };
  // The rows run in order and build on each other: each change acts on the streams that the rows
  // before it left behind, so moving one alters what the later ones test.
  const std::vector<Case> cases = {
      {"first packet makes the stream", [] {}, &a, 7},
      {"nothing changed", [] {}, &a, 7},
      {"another stream of the session", [] {}, &a, 8},
      {"back to the first", [] {}, &a, 7},
      {"the stream removed", [&] { a.remove(7); }, &a, 7},
      {"the stream closed", [&] {
         // Closing needs the serial of the stream now in the table. The row before had stream 7
         // made anew after its removal, so the lookup finds that newer one.
         if (const StreamRef s = a.get(7)) { EXPECT_EQ(a.close_stream(7, 1, s->serial), 0); }
       }, &a, 7},
      {"another session, same id", [] {}, &b, 7},
      {"the stream evicted over the cap", [&] { b.evict_over_cap(0, "test"); }, &b, 7},
      {"a neighbour added", [&] { (void)b.peer_stream(9, false); }, &b, 7},
  };
  // Each stream the hint gave stays held, as a sender still busy on it would
  // hold it: a stream gone from its table must not come back.
  std::vector<StreamRef> held;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    c.apply();
    // The hint is asked before the table, because this call makes a missing stream and get() would
    // find none. Comparing the pointers then shows that both mean the same object, not just the
    // same id.
    const StreamRef got = hint.peer_stream(*c.streams, c.id, false);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got, c.streams->get(c.id));
    held.push_back(got);
  }
}

TEST(DeliveryHint, AHintKeepsNoStreamAlive) {
  ManualClock clock;
  SessionStreams streams(1, false, clock);
  DeliveryHint hint;
  // The returned reference is a temporary that ends with this statement. After the removal below,
  // only the hint could still own the stream.
  std::weak_ptr<StreamState> seen = hint.peer_stream(streams, 3, false);
  (void)streams.remove(3);
  EXPECT_TRUE(seen.expired());
}

TEST(DeliveryHint, TheSinkIsTheTablesAfterEveryChange) {
  ChannelSinks sinks;
  DeliveryHint hint;
  const ChannelHash chan{0x1234};
  auto first = std::make_shared<NullSink>();
  auto second = std::make_shared<NullSink>();
  struct Case {
    std::string change;
    std::function<void()> apply;
    uint64_t stream;
    std::shared_ptr<ChannelSink> want;
    ChannelHash want_channel;
  };
  // These rows also depend on their order. A publication's id finds the sink set under the plain
  // channel, and the hash handed back is then the plain one, 0x1234, not the id that was asked
  // for.
  const std::vector<Case> cases = {
      {"no sink yet", [] {}, chan.value, nullptr, chan},
      {"a sink set", [&] { sinks.set(chan, first); }, chan.value, first, chan},
      {"nothing changed", [] {}, chan.value, first, chan},
      {"a publication of the channel", [] {}, chan.value | kPublication, first, chan},
      {"the sink replaced", [&] { sinks.set(chan, second); }, chan.value | kPublication, second, chan},
      {"the sink removed", [&] { sinks.remove(chan); }, chan.value | kPublication, nullptr,
       ChannelHash{chan.value | kPublication}},
      {"a sink under the publication's own hash", [&] {
         // The plain channel has no sink by now, so this answer can only come from the full id,
         // and the hash handed back keeps the publication bit.
         sinks.set(ChannelHash{chan.value | kPublication}, first);
       }, chan.value | kPublication, first, ChannelHash{chan.value | kPublication}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    c.apply();
    ChannelHash channel{};
    EXPECT_EQ(hint.sink(sinks, c.stream, &channel), c.want);
    ChannelHash plain_channel{};
    // The table is asked directly as well, so the expected column is checked against the table
    // itself and not only against the hint.
    EXPECT_EQ(sinks.of_stream(c.stream, &plain_channel), c.want);
    // With no sink the channel output is not compared, so want_channel has no effect in the rows
    // that expect null.
    if (c.want) {
      EXPECT_EQ(channel, c.want_channel);
      EXPECT_EQ(plain_channel, c.want_channel);
    }
  }
}

TEST(DeliveryHint, AHintKeepsNoSinkAlive) {
  ChannelSinks sinks;
  DeliveryHint hint;
  auto sink = std::make_shared<NullSink>();
  std::weak_ptr<NullSink> seen = sink;
  // Moving the pointer in leaves the table as the owner. The lookup below makes the hint meet the
  // sink before it is removed.
  sinks.set(ChannelHash{5}, std::move(sink));
  ChannelHash channel{};
  ASSERT_NE(hint.sink(sinks, 5, &channel), nullptr);
  sinks.remove(ChannelHash{5});
  EXPECT_TRUE(seen.expired());
}

TEST(DeliveryHint, HandlersAreTheTablesAfterEveryChange) {
  ChannelHandlers handlers;
  DeliveryHint hint;
  const ChannelHash chan{0xABCD0042};
  const ChannelHash bucket_mate{0x11110042};  // the same low 16 bits
  // Filled in by the rows that register handlers and read by the later rows that remove them,
  // which is why the lambdas capture by reference.
  uint64_t id = 0;
  uint64_t mate_id = 0;
  struct Case {
    std::string change;
    std::function<void()> apply;
    uint16_t wire;
    size_t want;  // entries in the bucket; 0: none
  };
  // The empty bucket is asked for twice before anything is registered, so a kept answer of "none"
  // must also give way once a handler arrives.
  const std::vector<Case> cases = {
      {"none registered", [] {}, 0x0042, 0},
      {"nothing changed", [] {}, 0x0042, 0},
      {"a handler registered", [&] { id = *handlers.entry(chan, std::make_shared<NullHandler>()); },
       0x0042, 1},
      {"another in the same bucket", [&] {
         mate_id = *handlers.entry(bucket_mate, std::make_shared<NullHandler>());
       }, 0x0042, 2},
      {"another bucket", [] {}, 0x0043, 0},
      {"one of two removed", [&] { (void)handlers.remove(chan, id); }, 0x0042, 1},
      {"the last removed", [&] { (void)handlers.remove(bucket_mate, mate_id); }, 0x0042, 0},
      {"registered again", [&] { id = *handlers.entry(chan, std::make_shared<NullHandler>()); },
       0x0042, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    c.apply();
    const ChannelHandlers::Bucket got = hint.handlers(handlers, c.wire);
    // A null bucket and an empty one both count as 0, so the test does not fix which of them a
    // lookup returns.
    EXPECT_EQ(got ? got->size() : 0, c.want);
    const ChannelHandlers::Bucket plain = handlers.lookup(c.wire);
    EXPECT_EQ(plain ? plain->size() : 0, c.want);
  }
}

TEST(DeliveryHint, ABucketTakenStaysWholeWhileItsTableChanges) {
  ChannelHandlers handlers;
  const ChannelHash chan{0x0007};
  const uint64_t id = *handlers.entry(chan, std::make_shared<NullHandler>());
  // The bucket is taken before the table changes. 0x10007 shares the low 16 bits 0x0007, so both
  // the addition and the removal below touch this same bucket, yet the one in hand must still list
  // just the first handler.
  const ChannelHandlers::Bucket taken = handlers.lookup(0x0007);
  ASSERT_NE(taken, nullptr);
  (void)handlers.entry(ChannelHash{0x10007}, std::make_shared<NullHandler>());
  (void)handlers.remove(chan, id);
  ASSERT_EQ(taken->size(), 1u);
  EXPECT_EQ((*taken)[0].channel, chan);
  EXPECT_NE((*taken)[0].handler, nullptr);
}

TEST(DeliveryHint, ACopyOfTheLoopsContextCarriesNoHint) {
  DeliveryHint hint;
  DispatchContext loop;
  loop.delivery_hint.reset(&hint);
  DispatchContext copy = loop;
  DispatchContext assigned;
  // The target starts with a hint of its own, so the null expected below shows that assignment
  // clears the pointer and does not merely skip copying it.
  assigned.delivery_hint.reset(&hint);
  assigned = loop;
  EXPECT_EQ(loop.delivery_hint.get(), &hint);
  EXPECT_EQ(copy.delivery_hint.get(), nullptr);
  EXPECT_EQ(assigned.delivery_hint.get(), nullptr);
}

}  // namespace
}  // namespace delivery_hint_test
}  // namespace zev
