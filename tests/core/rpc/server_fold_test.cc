/*
 * Feeds hand-built request and cancel events to a ServerFold and checks the answers that reach a
 * recording sink. Each event is applied on the runtime, but handler answers come from tasks that
 * may finish later, so the tests poll with eventually before they read the sink. A manual wall
 * clock decides whether a deadline has passed and whether a remembered cancel still counts, which
 * lets limits of 10 s and 30 s be tested to the nanosecond without sleeping. The last test uses
 * EarlyCancels alone.
 */
#include "core/rpc/server_fold.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/rpc/rpc_event.h"
#include "platform/runtime.h"
#include "support/runtime_support.h"

namespace zev {
namespace server_fold_test {
namespace {

using testing::eventually;

struct Sent {
  CallKey key;
  RpcResponse response;
};

struct RecordingSink final : RpcResponseSink {
  // Guards sent, because runtime tasks may append an answer while the test thread is polling.
  std::mutex mu;
  std::vector<Sent> sent;
  void send(NodeId from, SessionId s, OriginHash o, uint64_t id, RpcResponse r) override {
    std::lock_guard lock(mu);
    sent.push_back({{from, s, o, id}, std::move(r)});
  }
  size_t size() {
    std::lock_guard lock(mu);
    return sent.size();
  }
  // Returns a copy made under the lock; a reference could dangle once a later send grows the
  // vector.
  Sent at(size_t i) {
    std::lock_guard lock(mu);
    return sent.at(i);
  }
};

std::string str(const SharedBytes& b) { return std::string(b.span().begin(), b.span().end()); }

constexpr uint64_t kWall = 1'700'000'000'000'000'000ULL;

struct Fold : ::testing::Test {
  std::unique_ptr<Runtime> rt = testing::make_runtime(2);
  ManualClock clock{Instant{}, WallTime(std::chrono::nanoseconds(kWall))};
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::atomic<int> handled{0};
  std::shared_ptr<RpcHandler> handler = std::make_shared<FunctionRpcHandler>(
      [this](RpcRequest req, RpcCallContext) -> asio::awaitable<RpcHandlerResult> {
        handled.fetch_add(1);
        RpcResponse r;
        r.body = req.body;
        co_return r;
      });
  // Must stay declared after handler, sink and clock: members are initialised in declaration order
  // and this one is built from all three.
  ServerFold fold{handler, sink, nullptr, nullptr, clock};

  // Stops the runtime while the other members still exist, since the handler writes to handled
  // through this.
  void TearDown() override { rt->stop(); }

  // Sets the session first because it is part of the call key and fold.apply is given only the
  // sender. Returning means the event was applied, not that its handler has answered.
  void apply(NodeId from, SessionId session, Bytes event) {
    (void)rt->block_on([&]() -> asio::awaitable<void> {
      fold.set_session(session);
      fold.apply(from, SharedBytes::copy_of(event));
      co_return;
    });
  }
  // A deadline of 0 does not count as passed: such calls run although the clock stands at kWall.
  static Bytes request(uint64_t call_id, uint64_t deadline_ns = 0, size_t headers = 0,
                       OriginHash origin = 0x77) {
    RpcRequest r;
    r.service = "svc";
    r.deadline_ns = deadline_ns;
    for (size_t i = 0; i < headers; ++i) r.headers.push_back({"h", {}});
    r.body = SharedBytes::copy_of(Bytes{'b'});
    return build_rpc_request_event(origin, call_id, ChannelHash{5}, r).value();
  }
  static Bytes cancel(uint64_t call_id) { return build_rpc_cancel_event(0x77, call_id, ChannelHash{5}); }
};

TEST_F(Fold, RefusalsAndTheirStatuses) {
  apply(1, 9, request(1, 0, 33));
  ASSERT_TRUE(eventually([&] { return sink->size() == 1; }));
  EXPECT_EQ(sink->at(0).response.status, 7);
  EXPECT_EQ(str(sink->at(0).response.body),
            "malformed request: length 33 exceeds limit 32 for headers");

  // Exactly 10 s late is accepted; a nanosecond more is refused.
  apply(1, 9, request(2, kWall - 10'000'000'000ULL));
  apply(1, 9, request(3, kWall - 10'000'000'001ULL));
  ASSERT_TRUE(eventually([&] { return sink->size() == 3; }));
  EXPECT_EQ(handled.load(), 1);
  // Call 2 is answered by its handler and call 3 by a refusal, so their order in the sink is not
  // fixed and call 3 is looked up by key.
  bool refused_late = false;
  for (size_t i = 0; i < 3; ++i) {
    if (sink->at(i).key.call_id == 3) {
      refused_late = sink->at(i).response.status == 3 &&
                     str(sink->at(i).response.body) == "deadline already passed when request landed";
    }
  }
  EXPECT_TRUE(refused_late);

  // Short and foreign events change nothing.
  apply(1, 9, Bytes(23, 0x10));
  Bytes other = cancel(4);
  other[0] = 0x13;
  apply(1, 9, other);
  EXPECT_EQ(sink->size(), 3u);
}

// All four requests use call id 1. The second repeats the whole key and gets status 6; the third
// differs in session and the fourth in origin, so three calls are in flight.
TEST_F(Fold, DuplicatesAreRefusedOnlyForTheSameKey) {
  // A handler that never finishes keeps the call in flight.
  Notify never;
  auto parked = std::make_shared<FunctionRpcHandler>(
      [&never](RpcRequest, RpcCallContext) -> asio::awaitable<RpcHandlerResult> {
        co_await never.wait();
        co_return RpcResponse{};
      });
  ServerFold held{parked, sink, nullptr, nullptr, clock};
  auto apply_held = [&](NodeId from, SessionId session, Bytes e) {
    (void)rt->block_on([&]() -> asio::awaitable<void> {
      held.set_session(session);
      held.apply(from, SharedBytes::copy_of(e));
      co_return;
    });
  };
  apply_held(1, 9, request(1));
  apply_held(1, 9, request(1));
  apply_held(1, 10, request(1));               // another session
  apply_held(1, 9, request(1, 0, 0, 0x78));    // another origin
  ASSERT_TRUE(eventually([&] { return sink->size() == 1; }));
  EXPECT_EQ(sink->at(0).response.status, 6);
  EXPECT_EQ(str(sink->at(0).response.body), "duplicate REQUEST for already-in-flight call_id");
  EXPECT_EQ(held.in_flight()->size(), 3u);
  // A CANCEL removes the call: the same key is then a new call.
  apply_held(1, 9, cancel(1));
  EXPECT_EQ(held.in_flight()->size(), 2u);
  apply_held(1, 9, request(1));
  EXPECT_EQ(held.in_flight()->size(), 3u);
  // Still only the duplicate's refusal, so reusing the cancelled key was not refused.
  EXPECT_EQ(sink->size(), 1u);
  never.notify_waiters();
}

TEST_F(Fold, EarlyCancelsStartTheirCallCancelledWithinThirtySeconds) {
  apply(1, 9, cancel(1));
  apply(1, 9, request(1));
  ASSERT_TRUE(eventually([&] { return sink->size() == 1; }));
  EXPECT_EQ(sink->at(0).response.status, 5);  // the handler's answer is discarded
  EXPECT_EQ(str(sink->at(0).response.body),
            "server observed CANCEL during streaming handler execution");

  apply(1, 9, cancel(2));
  // The cancel for call 2 was remembered at kWall, so it is now 30 s and 1 ns old and no longer
  // applies.
  clock.set_wall(WallTime(std::chrono::nanoseconds(kWall + 30'000'000'001ULL)));
  apply(1, 9, request(2));
  ASSERT_TRUE(eventually([&] { return sink->size() == 2; }));
  EXPECT_EQ(sink->at(1).response.status, 0);
}

// A duplicate REQUEST races its call's handler task leaving the in-flight
// table: it is refused or taken as a new call, and the table ends empty.
TEST_F(Fold, DuplicateRacingItsHandlersFinish) {
  constexpr int kRounds = 200;
  (void)rt->block_on([&]() -> asio::awaitable<void> {
    fold.set_session(9);
    for (int i = 0; i < kRounds; ++i) {
      const SharedBytes e = SharedBytes::copy_of(request(1000 + i));
      fold.apply(1, e);
      fold.apply(1, e);
    }
    co_return;
  });
  // Whichever side wins a round, both requests are answered: 200 rounds give 400 answers.
  ASSERT_TRUE(eventually([&] { return sink->size() == 2 * kRounds; }));
  EXPECT_TRUE(eventually([&] { return fold.in_flight()->size() == 0; }));
  for (size_t i = 0; i < sink->size(); ++i) {
    const uint16_t status = sink->at(i).response.status;
    EXPECT_TRUE(status == 0 || status == 6) << status;
  }
}

TEST(EarlyCancels, HoldAtMostTheirCapacityDroppingTheOldest) {
  EarlyCancels early;
  for (uint64_t i = 0; i <= EarlyCancels::kCapacity; ++i) early.remember({1, 1, 1, i}, 100 + i);
  EXPECT_EQ(early.size(), EarlyCancels::kCapacity);
  EXPECT_FALSE(early.take({1, 1, 1, 0}));
  EXPECT_TRUE(early.take({1, 1, 1, 1}));
  // Entries older than 30 s go at the next remember.
  early.remember({2, 2, 2, 2}, 100 + EarlyCancels::kMaxAgeNs + 2000);
  // Entry i is now kMaxAgeNs + 2000 - i old, so 2000 must exceed kCapacity for even the newest to
  // expire.
  EXPECT_EQ(early.size(), 1u);
}

}  // namespace
}  // namespace server_fold_test
}  // namespace zev
