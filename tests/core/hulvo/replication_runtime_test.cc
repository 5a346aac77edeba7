#include "core/hulvo/replication_runtime.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/hulvo/manager.h"
#include "core/hulvo/replication_placement_support.h"
#include "platform/faulty_file_ops.h"
#include "platform/log_capture.h"
#include "platform/notify.h"
#include "platform/runtime.h"
#include "support/runtime_support.h"
#include "support/temp_dir.h"

namespace zev {
namespace replication_runtime_test {
namespace {

using std::chrono::milliseconds;
using R = ReplicaRole;

struct Sent {
  NodeId to;
  ReplicationBody body;
};

class FakeTransport final : public ReplicationTransport {
 public:
  asio::awaitable<Status<AdapterError>> send(NodeId dest, ChannelId, ReplicationBody body) override {
    const uint64_t epoch = opened.epoch();
    if (gated.load() == dest) co_await opened.wait_since(epoch);
    std::lock_guard lock(mu);
    sent.push_back(Sent{dest, std::move(body)});
    co_return Status<AdapterError>();
  }
  // A member slow to take its datagrams: sends to it wait until open().
  void gate(NodeId dest) { gated = dest; }
  void open() {
    gated = 0;
    opened.notify_waiters();
  }
  template <class T>
  std::vector<std::pair<NodeId, T>> take() {
    std::lock_guard lock(mu);
    std::vector<std::pair<NodeId, T>> out;
    std::vector<Sent> rest;
    for (auto& s : sent) {
      if (auto* b = std::get_if<T>(&s.body)) {
        out.emplace_back(s.to, *b);
      } else {
        rest.push_back(std::move(s));
      }
    }
    sent = std::move(rest);
    return out;
  }
  std::mutex mu;
  std::vector<Sent> sent;
  std::atomic<NodeId> gated{0};
  Notify opened;
};

const ChannelId kChan = ChannelId::derive("orders");

struct Fixture {
  std::unique_ptr<Runtime> rt = testing::make_runtime(2);
  ManualClock clock;
  Hulvo store;
  HulvoFile file;
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::shared_ptr<ReplicationCounters> counters = std::make_shared<ReplicationCounters>();
  std::shared_ptr<ReplicationCoordinator> coord;
  std::unique_ptr<ReplicationRuntime> runtime;
  uint64_t next_id = 100;
  std::map<NodeId, uint64_t> metrics;

  explicit Fixture(NodeId self = 1, std::vector<NodeId> set = {1, 2, 3},
                   std::function<void(ReplicationConfig&)> tweak = nullptr, HulvoFileConfig fc = {})
      : file(HulvoFile::open(store, "orders", fc).value()) {
    ReplicationConfig cfg;
    cfg.heartbeat_ms = 100;
    if (tweak) tweak(cfg);
    coord = std::make_shared<ReplicationCoordinator>(1, std::make_shared<SilentTagSink>(), clock, counters,
                                                     "orders", cfg);
    ReplicationRuntimeContext ctx{file, kChan, self, cfg, std::move(set), transport, coord, counters, &clock,
                                  nullptr, nullptr};
    ctx.route_metric = [this, self](NodeId n) -> std::optional<uint64_t> {
      if (n == self) return 0;
      auto it = metrics.find(n);
      if (it == metrics.end()) return std::nullopt;
      return it->second;
    };
    ctx.request_id = [this]() -> std::optional<uint64_t> { return next_id++; };
    runtime = std::make_unique<ReplicationRuntime>(std::move(ctx));
  }
  template <class F>
  void run(F make) {
    ASSERT_TRUE(rt->block_on(make()).ok());
    // What a leader handed to its senders is out before the test looks.
    ASSERT_TRUE(rt->block_on([this]() -> asio::awaitable<void> { co_await runtime->runs_sent(); }).ok());
  }
  // The message alone, while a sender may still be parked.
  void deliver(NodeId from, ReplicationBody body) {
    ReplicationMessage m{kChan, from, std::move(body)};
    ASSERT_TRUE(rt->block_on([this, m]() -> asio::awaitable<void> { co_await runtime->handle_inbound(m); }).ok());
  }
  void bootstrap() {
    run([this]() -> asio::awaitable<void> { co_await runtime->bootstrap(); });
  }
  void tick() {
    run([this]() -> asio::awaitable<void> { co_await runtime->tick(); });
  }
  void inbound(NodeId from, ReplicationBody body, ChannelId channel = kChan) {
    ReplicationMessage m{channel, from, std::move(body)};
    run([this, m]() -> asio::awaitable<void> { co_await runtime->handle_inbound(m); });
  }
  void advance(int ms) { clock.advance(milliseconds(ms)); }
  void append(int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(file.append(Bytes{static_cast<uint8_t>(i)}).ok());
  }
  // Node 2 heartbeats as leader at tail 20 and the next tick asks it: the
  // requests that went out.
  auto ask_leader() {
    inbound(2, Heartbeat{20, R::Leader, 0});
    advance(100);
    tick();
    return transport->take<SyncRequest>();
  }
  SyncResponse chunk(uint64_t first, uint64_t count, uint64_t request_id, uint64_t retained = 0) {
    SyncResponse r{first, retained, request_id, {}};
    for (uint64_t i = 0; i < count; ++i) {
      r.entries.push_back(ChunkEntry{first + i, HulvoBytes(Bytes{static_cast<uint8_t>(first + i)})});
    }
    return r;
  }
};

TEST(ReplicationRuntime, ACandidateAfterThreeHeartbeatsOfSilenceElectsItselfAlone) {
  Fixture f;
  f.bootstrap();
  EXPECT_EQ(f.runtime->role(), R::Replica);
  for (int i = 1; i <= 2; ++i) {
    f.advance(100);
    f.tick();
    EXPECT_EQ(f.runtime->role(), R::Replica) << i;
  }
  f.advance(99);
  f.tick();
  EXPECT_EQ(f.runtime->role(), R::Replica);
  f.advance(1);
  f.tick();  // 300 ms after bootstrap: candidate, and the election runs in the same tick
  EXPECT_EQ(f.runtime->role(), R::Leader);
  EXPECT_EQ(f.counters->missed_heartbeat_transitions, 1u);
  // Heartbeats went to both other members on every tick as a replica.
  EXPECT_EQ(f.transport->take<Heartbeat>().size(), 8u);
}

TEST(ReplicationRuntime, TheLeadersHeartbeatsKeepAReplicaAndItsLastOneStartsTheCount) {
  Fixture f;
  f.bootstrap();
  f.advance(250);
  f.inbound(2, Heartbeat{0, R::Leader, 0});
  EXPECT_EQ(f.runtime->believed_leader(), 2u);
  f.advance(50);
  f.tick();
  f.advance(249);
  f.tick();
  EXPECT_EQ(f.runtime->role(), R::Replica);
  f.advance(1);
  f.tick();  // 300 ms after the leader's heartbeat
  EXPECT_NE(f.runtime->role(), R::Replica);
}

TEST(ReplicationRuntime, ElectionOutcomes) {
  struct Case {
    const char* name;
    NodeId self;
    std::optional<NodeId> pinned;
    std::map<NodeId, uint64_t> metrics;
    R outcome;
  };
  const Case cases[] = {
      {"pinned to this node", 3, 3, {}, R::Leader},
      {"pinned to an alive member", 1, 2, {}, R::Replica},
      {"no pin: itself at key zero", 2, std::nullopt, {{1, 5}, {3, 0}}, R::Leader},
      {"no pin: a zero metric and a smaller id wins", 3, std::nullopt, {{2, 0}}, R::Replica},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.self, {1, 2, 3}, [&](ReplicationConfig& cfg) { cfg.leader_pinned = c.pinned; });
    f.metrics = c.metrics;
    f.bootstrap();
    // Peers alive (as replicas), but no leader heard.
    for (NodeId n : {1, 2, 3}) {
      if (n != c.self) f.inbound(n, Heartbeat{0, R::Replica, 0});
    }
    f.advance(300);
    for (NodeId n : {1, 2, 3}) {
      if (n != c.self) f.inbound(n, Heartbeat{0, R::Replica, 0});
    }
    f.tick();
    EXPECT_EQ(f.runtime->role(), c.outcome);
  }
}

TEST(ReplicationRuntime, ReplicaRequestsOnlyWhenBehindAndBacksOffALeaderThatMakesNoProgress) {
  Fixture f;
  f.bootstrap();
  f.inbound(2, Heartbeat{0, R::Leader, 0});
  f.advance(100);
  f.tick();
  EXPECT_TRUE(f.transport->take<SyncRequest>().empty());  // level with the leader
  f.inbound(2, Heartbeat{10, R::Leader, 0});
  // Each response leaves the tail where it was while the leader is ahead.
  for (int round = 1; round <= 5; ++round) {
    f.advance(100);
    f.inbound(2, Heartbeat{10, R::Leader, 0});
    f.tick();
    auto reqs = f.transport->take<SyncRequest>();
    if (round == 5) {
      // The fourth such response deferred requests to this leader for 1 s.
      EXPECT_TRUE(reqs.empty());
      break;
    }
    ASSERT_EQ(reqs.size(), 1u) << round;
    EXPECT_EQ(reqs[0].second.since_seq, 0u);
    EXPECT_EQ(reqs[0].second.max_bytes, kSyncRequestBudget);
    f.inbound(2, f.chunk(0, 0, reqs[0].second.request_id));
    EXPECT_EQ(f.runtime->backoff_count(2), static_cast<uint64_t>(round));
  }
  f.advance(1000);
  f.inbound(2, Heartbeat{10, R::Leader, 0});
  f.tick();
  auto reqs = f.transport->take<SyncRequest>();
  ASSERT_EQ(reqs.size(), 1u);
  f.inbound(2, f.chunk(0, 3, reqs[0].second.request_id));
  f.inbound(2, f.chunk(3, 0, reqs[0].second.request_id));  // a run with progress clears the count
  EXPECT_EQ(f.file.state_u64(), 3u);
  EXPECT_EQ(f.runtime->backoff_count(2), 0u);
  EXPECT_EQ(f.coord->watermark(), 3u);
}

TEST(ReplicationRuntime, ResponsesAreAcceptedOnlyFromTheLeaderAndInTime) {
  Fixture f;
  f.bootstrap();
  f.inbound(2, Heartbeat{5, R::Leader, 0});
  f.advance(100);
  f.tick();
  auto reqs = f.transport->take<SyncRequest>();
  ASSERT_EQ(reqs.size(), 1u);
  const uint64_t id = reqs[0].second.request_id;
  f.inbound(3, f.chunk(0, 2, id));  // not the request's leader: unknown
  f.inbound(2, f.chunk(0, 2, id + 1));
  EXPECT_EQ(f.file.state_u64(), 0u);
  f.advance(31'000);
  f.inbound(2, Heartbeat{5, R::Leader, 0});
  f.inbound(2, f.chunk(0, 2, id));  // 31 s late
  EXPECT_EQ(f.file.state_u64(), 0u);
  f.tick();
  reqs = f.transport->take<SyncRequest>();
  ASSERT_EQ(reqs.size(), 1u);
  f.inbound(2, f.chunk(0, 2, reqs[0].second.request_id));
  EXPECT_EQ(f.file.state_u64(), 2u);
}

TEST(ReplicationRuntime, LeaderServesWithinTheBudgetAndRefusesAsAFollower) {
  Fixture f(1, {1, 2, 3}, [](ReplicationConfig& cfg) { cfg.replication_budget_fraction = 0.000001f; });  // 125 B
  f.append(3);
  f.inbound(2, SyncRequest{0, kSyncRequestBudget, 9, SyncClass::Normal});
  auto nacks = f.transport->take<SyncNack>();
  ASSERT_EQ(nacks.size(), 1u);
  EXPECT_EQ(nacks[0].second, (SyncNack{0, NackReason::NotLeader, 0, 9, ""}));

  f.bootstrap();
  f.advance(300);
  f.tick();
  ASSERT_EQ(f.runtime->role(), R::Leader);
  f.inbound(2, SyncRequest{0, 13, 10, SyncClass::Normal});  // one entry: 47 + 13
  auto resp = f.transport->take<SyncResponse>();
  ASSERT_EQ(resp.size(), 2u);  // the entry, then the run's empty close
  EXPECT_EQ(resp[0].second.entries.size(), 1u);
  EXPECT_EQ(resp[0].second.request_id, 10u);
  EXPECT_TRUE(resp[1].second.entries.empty());
  EXPECT_EQ(resp[1].second.first_seq, 1u);
  EXPECT_EQ(f.counters->bytes_served, 60u);
  f.inbound(3, SyncRequest{0, 0, 11, SyncClass::Normal});  // three entries: 86, over what is left
  nacks = f.transport->take<SyncNack>();
  ASSERT_EQ(nacks.size(), 1u);
  EXPECT_EQ(nacks[0].second, (SyncNack{0, NackReason::Backpressure, 0, 11, ""}));
}

// A leader of entries that fill several packets.
struct LeaderFixture : Fixture {
  LeaderFixture() {
    bootstrap();
    advance(300);
    tick();
    transport->take<Heartbeat>();
  }
};

TEST(ReplicationRuntime, ALeaderAnswersWithFramedPartsInOrderThenAnEmptyClose) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    uint64_t since;
  };
  const Case cases[] = {
      {"many small entries", std::vector<size_t>(2000, 100), 0},
      {"entries of 3000 bytes", std::vector<size_t>(40, 3000), 0},
      {"an entry that fills a frame exactly", {kReplicationFrameMax - kSyncResponseHeadSize - 12, 5, 5}, 0},
      {"from the middle", std::vector<size_t>(100, 1000), 37},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LeaderFixture f;
    ASSERT_EQ(f.runtime->role(), R::Leader);
    for (size_t n : c.sizes) ASSERT_TRUE(f.file.append(Bytes(n, 7)).ok());
    f.inbound(2, SyncRequest{c.since, kSyncRequestBudget, 5, SyncClass::Normal});
    auto resp = f.transport->take<SyncResponse>();
    ASSERT_FALSE(resp.empty());
    uint64_t next = c.since, bytes = 0;
    for (size_t i = 0; i + 1 < resp.size(); ++i) {
      const SyncResponse& r = resp[i].second;
      EXPECT_EQ(r.request_id, 5u);
      ASSERT_FALSE(r.entries.empty()) << i;
      EXPECT_EQ(r.first_seq, next);
      EXPECT_LE(sync_response_size(r.entries), kReplicationFrameMax) << i;
      for (const auto& e : r.entries) {
        EXPECT_EQ(e.seq, next++);
        bytes += 12 + e.payload.size();
      }
    }
    // The whole run stays within the request's budget, and ends with an
    // empty response naming the number after it.
    EXPECT_LE(bytes, kSyncRequestBudget);
    EXPECT_GT(next, c.since);
    EXPECT_TRUE(resp.back().second.entries.empty());
    EXPECT_EQ(resp.back().second.first_seq, next);
  }
}

std::vector<SyncResponse> sent_to(const std::vector<std::pair<NodeId, SyncResponse>>& all, NodeId to) {
  std::vector<SyncResponse> out;
  for (const auto& [n, r] : all) {
    if (n == to) out.push_back(r);
  }
  return out;
}

// The request ids of consecutive responses, one per run, each run checked
// whole: parts in order from `since`, then its close.
std::vector<uint64_t> runs_in(const std::vector<SyncResponse>& rs, uint64_t since, uint64_t end) {
  std::vector<uint64_t> runs;
  uint64_t next = since;
  for (const SyncResponse& r : rs) {
    if (runs.empty() || runs.back() != r.request_id) {
      runs.push_back(r.request_id);
      next = since;
    }
    EXPECT_EQ(r.first_seq, next);
    for (const auto& e : r.entries) EXPECT_EQ(e.seq, next++);
    if (r.entries.empty()) {
      EXPECT_EQ(r.first_seq, end);
    }
  }
  return runs;
}

TEST(ReplicationRuntime, EachMembersRunsGoOutOnASenderOfItsOwnInOrder) {
  LeaderFixture f;
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(f.file.append(Bytes(1000, 7)).ok());
  // Member 2 takes nothing for now: member 3's whole run goes out meanwhile.
  f.transport->gate(2);
  f.deliver(2, SyncRequest{0, kSyncRequestBudget, 5, SyncClass::Normal});
  f.deliver(3, SyncRequest{0, kSyncRequestBudget, 6, SyncClass::Normal});
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(f.transport->mu);
    return !f.transport->sent.empty() && f.transport->sent.back().to == 3 &&
           std::get<SyncResponse>(f.transport->sent.back().body).entries.empty();
  }));
  // Member 2's sender, on another worker, may reach its first part after
  // member 3's run is out: it is waited for, not assumed.
  ASSERT_TRUE(testing::eventually([&] { return f.transport->opened.waiters() == 1u; }));
  auto all = f.transport->take<SyncResponse>();
  EXPECT_TRUE(sent_to(all, 2).empty());
  const auto to3 = sent_to(all, 3);
  EXPECT_GT(to3.size(), 2u);
  EXPECT_EQ(runs_in(to3, 0, 40), std::vector<uint64_t>{6});

  // Two more requests while its run is held up: the newer one replaces the
  // one not yet started, and each run goes out whole, in order.
  f.deliver(2, SyncRequest{20, kSyncRequestBudget, 7, SyncClass::Normal});
  f.deliver(2, SyncRequest{20, kSyncRequestBudget, 8, SyncClass::Normal});
  f.transport->open();
  f.run([]() -> asio::awaitable<void> { co_return; });
  all = f.transport->take<SyncResponse>();
  const auto to2 = sent_to(all, 2);
  ASSERT_EQ(to2.size(), all.size());
  std::vector<SyncResponse> first, second;
  for (const auto& r : to2) (r.request_id == 5 ? first : second).push_back(r);
  EXPECT_EQ(runs_in(first, 0, 40), std::vector<uint64_t>{5});
  EXPECT_EQ(runs_in(second, 20, 40), std::vector<uint64_t>{8});
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(to2.front().request_id, 5u);
  EXPECT_EQ(to2.back().request_id, 8u);
  EXPECT_EQ(to2[first.size()].request_id, 8u);

  // The role lost while a run is going out: nothing more of it is sent
  // than the batch of parts already handed over (the run is longer).
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(f.file.append(Bytes(1000, 7)).ok());
  f.transport->gate(2);
  f.deliver(2, SyncRequest{0, kSyncRequestBudget, 9, SyncClass::Normal});
  ASSERT_TRUE(testing::eventually([&] { return f.transport->opened.waiters() == 1u; }));
  f.deliver(3, Heartbeat{500, R::Leader, 0});  // a leader further ahead
  ASSERT_EQ(f.runtime->role(), R::Replica);
  f.transport->open();
  f.run([]() -> asio::awaitable<void> { co_return; });
  all = f.transport->take<SyncResponse>();
  ASSERT_EQ(all.size(), kRunPartsPerBatch);  // the batch already on its way
  for (const auto& [to, r] : all) {
    EXPECT_EQ(r.request_id, 9u);
    EXPECT_FALSE(r.entries.empty());
  }
}

// Members that keep level ask for the same run; what one was sent must not
// stand in for entries appended since.
TEST(ReplicationRuntime, MembersAskingAlikeGetTheSameRunAndWhatWasAppendedSince) {
  LeaderFixture f;
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(f.file.append(Bytes(1000, static_cast<uint8_t>(i))).ok());
  auto entries_of = [](const std::vector<SyncResponse>& rs) {
    std::vector<std::pair<uint64_t, Bytes>> out;
    for (const auto& r : rs) {
      for (const auto& e : r.entries) out.emplace_back(e.seq, e.payload.to_bytes());
    }
    return out;
  };
  struct Step {
    const char* name;
    int appended;       // entries appended before the requests
    uint32_t max_bytes;
    uint64_t end;       // where both runs end
  };
  const Step steps[] = {
      {"the whole log", 0, kSyncRequestBudget, 40},
      {"after an append", 5, kSyncRequestBudget, 45},
      {"cut short by the budget", 0, 5 * 1012, 5},
      {"cut short by the budget, after an append", 1, 5 * 1012, 5},
  };
  uint64_t id = 20;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    for (int i = 0; i < s.appended; ++i) ASSERT_TRUE(f.file.append(Bytes(1000, 0xee)).ok());
    f.inbound(2, SyncRequest{0, s.max_bytes, ++id, SyncClass::Normal});
    f.inbound(3, SyncRequest{0, s.max_bytes, ++id, SyncClass::Normal});
    const auto all = f.transport->take<SyncResponse>();
    const auto to2 = sent_to(all, 2), to3 = sent_to(all, 3);
    EXPECT_EQ(runs_in(to2, 0, s.end), std::vector<uint64_t>{id - 1});
    EXPECT_EQ(runs_in(to3, 0, s.end), std::vector<uint64_t>{id});
    const auto got = entries_of(to2);
    ASSERT_EQ(got.size(), s.end);
    EXPECT_EQ(got, entries_of(to3));
    for (uint64_t seq = 0; seq < s.end; ++seq) {
      const auto evs = f.file.read_range(seq, seq + 1);
      ASSERT_EQ(evs.size(), 1u);
      EXPECT_EQ(got[seq].second, evs[0].payload.to_bytes()) << seq;
    }
  }
}

TEST(ReplicationRuntime, ALeaderHoldsARequestThatFindsNothingNewUntilAnAppendOrATickAPeriodLater) {
  LeaderFixture f;
  int wakes = 0;
  f.file.set_append_wake([&] { ++wakes; });
  f.append(3);
  EXPECT_EQ(wakes, 0);  // nothing held, nothing armed
  f.inbound(2, SyncRequest{3, kSyncRequestBudget, 5, SyncClass::Normal});
  f.inbound(3, SyncRequest{3, kSyncRequestBudget, 6, SyncClass::Normal});
  EXPECT_TRUE(f.transport->take<SyncResponse>().empty());
  EXPECT_EQ(f.runtime->held_requests(), 2u);

  // The append wakes the leader once; both held requests get the new entry
  // and their run's close.
  f.append(2);
  EXPECT_EQ(wakes, 1);
  f.run([&]() -> asio::awaitable<void> { co_await f.runtime->serve_held(); });
  auto resp = f.transport->take<SyncResponse>();
  ASSERT_EQ(resp.size(), 4u);
  for (NodeId to : {NodeId{2}, NodeId{3}}) {
    SCOPED_TRACE(to);
    std::vector<SyncResponse> mine;
    for (auto& [n, r] : resp) {
      if (n == to) mine.push_back(r);
    }
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine[0].first_seq, 3u);
    EXPECT_EQ(mine[0].entries.size(), 2u);
    EXPECT_TRUE(mine[1].entries.empty());
    EXPECT_EQ(mine[1].first_seq, 5u);
  }
  EXPECT_EQ(f.runtime->held_requests(), 0u);

  // Held with nothing appended: a newer request replaces the older one, and
  // the tick a heartbeat period on answers it empty.
  f.inbound(2, SyncRequest{5, kSyncRequestBudget, 7, SyncClass::Normal});
  f.inbound(2, SyncRequest{5, kSyncRequestBudget, 8, SyncClass::Normal});
  EXPECT_EQ(f.runtime->held_requests(), 1u);
  f.advance(60);
  f.tick();
  EXPECT_TRUE(f.transport->take<SyncResponse>().empty());
  f.advance(60);
  f.tick();
  resp = f.transport->take<SyncResponse>();
  ASSERT_EQ(resp.size(), 1u);
  EXPECT_EQ(resp[0].second.request_id, 8u);
  EXPECT_EQ(resp[0].second.first_seq, 5u);
  EXPECT_TRUE(resp[0].second.entries.empty());

  // A leader that stepped down answers its held request NotLeader.
  f.inbound(3, SyncRequest{5, kSyncRequestBudget, 9, SyncClass::Normal});
  f.inbound(2, Heartbeat{50, R::Leader, 0});  // a leader further ahead
  ASSERT_EQ(f.runtime->role(), R::Replica);
  f.advance(100);
  f.tick();
  auto nacks = f.transport->take<SyncNack>();
  ASSERT_EQ(nacks.size(), 1u);
  EXPECT_EQ(nacks[0].second, (SyncNack{5, NackReason::NotLeader, 0, 9, ""}));
}

TEST(ReplicationRuntime, AReplicaAsksAgainAtOnceAfterProgressOrAHeldEmptyAnswerButNotAfterAnImmediateOne) {
  Fixture f;
  f.bootstrap();
  f.inbound(2, Heartbeat{2, R::Leader, 0});
  f.advance(100);
  f.tick();
  auto reqs = f.transport->take<SyncRequest>();
  ASSERT_EQ(reqs.size(), 1u);
  uint64_t id = reqs[0].second.request_id;
  f.inbound(2, f.chunk(0, 2, id));
  f.inbound(2, f.chunk(2, 0, id));  // the run's close: progress, so at once
  reqs = f.transport->take<SyncRequest>();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].second.since_seq, 2u);
  id = reqs[0].second.request_id;
  f.advance(60);  // held by the leader for more than half a period
  f.inbound(2, f.chunk(2, 0, id));
  reqs = f.transport->take<SyncRequest>();
  ASSERT_EQ(reqs.size(), 1u);
  id = reqs[0].second.request_id;
  f.inbound(2, f.chunk(2, 0, id));  // answered at once: wait for the tick
  EXPECT_TRUE(f.transport->take<SyncRequest>().empty());
}

TEST(ReplicationRuntime, AnEntryLargerThanAFrameTravelsInPiecesAndIsPutTogether) {
  for (bool lose_one : {false, true}) {
    SCOPED_TRACE(lose_one ? "the middle piece lost" : "every piece arrives");
    Fixture leader(2);
    leader.bootstrap();
    leader.advance(300);
    leader.tick();
    ASSERT_EQ(leader.runtime->role(), R::Leader);
    Bytes big(20000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    ASSERT_TRUE(leader.file.append(Bytes(100, 1)).ok());
    ASSERT_TRUE(leader.file.append(big).ok());
    ASSERT_TRUE(leader.file.append(Bytes(100, 3)).ok());

    Fixture replica(1);
    replica.bootstrap();
    replica.inbound(2, Heartbeat{3, R::Leader, 0});
    replica.advance(100);
    replica.tick();
    auto reqs = replica.transport->take<SyncRequest>();
    ASSERT_EQ(reqs.size(), 1u);
    leader.transport->take<Heartbeat>();
    leader.inbound(1, reqs[0].second);
    std::vector<Sent> sent;
    {
      std::lock_guard lock(leader.transport->mu);
      sent.swap(leader.transport->sent);
    }
    // A part, the pieces of the large entry in order, a part, the close.
    ASSERT_EQ(sent.size(), 6u);
    std::vector<size_t> kinds;
    for (const auto& m : sent) kinds.push_back(m.body.index());
    EXPECT_EQ(kinds, (std::vector<size_t>{1, 4, 4, 4, 1, 1}));
    uint32_t offset = 0;
    for (size_t i = 1; i <= 3; ++i) {
      const auto& p = std::get<SyncPiece>(sent[i].body);
      EXPECT_EQ(p.seq, 1u);
      EXPECT_EQ(p.offset, offset);
      EXPECT_EQ(p.total_len, 20000u);
      EXPECT_LE(encode_replication_message(kChan, p).size(), kReplicationFrameMax);
      offset += static_cast<uint32_t>(p.bytes.size());
    }
    EXPECT_EQ(offset, 20000u);
    for (size_t i = 0; i < sent.size(); ++i) {
      if (lose_one && i == 2) continue;
      replica.inbound(2, sent[i].body);
    }
    if (lose_one) {
      EXPECT_EQ(replica.file.state_u64(), 1u);
      EXPECT_EQ(replica.counters->lost_parts, 1u);
      reqs = replica.transport->take<SyncRequest>();
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].second.since_seq, 1u);
      continue;
    }
    ASSERT_EQ(replica.file.state_u64(), 3u);
    const auto evs = replica.file.read_range(1, 2);
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_TRUE(std::equal(evs[0].payload.span().begin(), evs[0].payload.span().end(), big.begin(), big.end()));
  }
}

// A replica over a persistent file whose file system calls are seen.
struct PersistentReplica {
  testing::TempDir tmp, stash;
  FaultyFileOps ops{default_file_ops()};
  Fixture f;
  std::optional<Hulvo> disk;
  std::optional<HulvoFile> pf;
  uint64_t request = 0;

  PersistentReplica() {
    open();
    f.bootstrap();
    f.inbound(2, Heartbeat{9, R::Leader, 0});
    f.advance(100);
    f.tick();
    auto reqs = f.transport->take<SyncRequest>();
    EXPECT_EQ(reqs.size(), 1u);
    if (!reqs.empty()) request = reqs[0].second.request_id;
    f.transport->take<Heartbeat>();
  }
  void open() {
    disk.emplace();
    disk->with_persistent_dir(tmp.path()).with_file_ops(ops);
    HulvoFileConfig fc;
    fc.persistent = true;
    fc.fsync_policy = FsyncPolicy::never();
    pf = HulvoFile::open(*disk, "orders", fc).value();
    ReplicationRuntimeContext ctx = f.runtime->context();
    ctx.file = *pf;
    f.runtime = std::make_unique<ReplicationRuntime>(ctx);
  }
  // The entries a fresh open finds after the power went at this point.
  uint64_t after_power_loss() {
    ops.cut_power_after(0);
    (void)pf->close();
    pf.reset();
    f.runtime.reset();
    disk.reset();
    ops.lose_power();
    Hulvo again;
    again.with_persistent_dir(tmp.path());
    HulvoFileConfig fc;
    fc.persistent = true;
    HulvoFile reopened = HulvoFile::open(again, "orders", fc).value();
    const uint64_t n = reopened.state_u64();
    (void)reopened.close();
    return n;
  }
};

TEST(ReplicationRuntime, APersistentReplicaFlushesARunOnceAndReportsOnlyWhatIsDurable) {
  for (bool by_tick : {false, true}) {
    SCOPED_TRACE(by_tick ? "the run settled by a tick" : "the run settled by its close");
    PersistentReplica p;
    Fixture& f = p.f;
    p.ops.track_power_loss(p.stash.path());
    const uint64_t fsyncs = p.ops.calls(FileOp::Fsync) + p.ops.calls(FileOp::Fdatasync);
    for (uint64_t first : {0, 3, 6}) f.inbound(2, f.chunk(first, 3, p.request));
    // Held back for one apply at the run's close (or the tick).
    EXPECT_EQ(p.pf->state_u64(), 0u);
    // Not flushed: nothing reports them yet.
    EXPECT_EQ(p.ops.calls(FileOp::Fsync) + p.ops.calls(FileOp::Fdatasync), fsyncs);
    EXPECT_EQ(f.coord->watermark(), 0u);
    EXPECT_TRUE(f.transport->take<SyncRequest>().empty());
    if (by_tick) {
      f.advance(100);
      f.inbound(2, Heartbeat{9, R::Leader, 0});
      f.tick();
      auto beats = f.transport->take<Heartbeat>();
      ASSERT_FALSE(beats.empty());
      EXPECT_EQ(beats[0].second.tail, 9u);
    } else {
      f.inbound(2, f.chunk(9, 0, p.request));
      // Progress: the next request follows at once, from the new tail, and
      // the flush runs beside it; the watermark follows when it is done.
      auto reqs = f.transport->take<SyncRequest>();
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].second.since_seq, 9u);
      EXPECT_TRUE(testing::eventually([&] { return f.coord->watermark() == 9u; }));
    }
    EXPECT_EQ(f.coord->watermark(), 9u);
    EXPECT_EQ(f.counters->runs_flushed, 1u);
    EXPECT_LE(p.ops.calls(FileOp::Fsync) + p.ops.calls(FileOp::Fdatasync), fsyncs + 4);
    EXPECT_EQ(p.after_power_loss(), 9u) << "entries reported held were lost with the power";
  }
}

TEST(ReplicationRuntime, APersistentReplicaAppliesARunInOneGoAtItsCloseOrWhenItIsCutShort) {
  enum class End { Close, LostPart, Quiet, Tick };
  for (End end : {End::Close, End::LostPart, End::Quiet, End::Tick}) {
    SCOPED_TRACE(static_cast<int>(end));
    PersistentReplica p;
    Fixture& f = p.f;
    for (uint64_t first : {0, 2, 4}) f.inbound(2, f.chunk(first, 2, p.request));
    EXPECT_EQ(p.pf->state_u64(), 0u);
    EXPECT_EQ(f.counters->chunks_applied, 0u);
    switch (end) {
      case End::Close:
        f.inbound(2, f.chunk(6, 0, p.request));
        break;
      case End::LostPart:
        f.inbound(2, f.chunk(8, 1, p.request));  // 6 and 7 went missing
        break;
      case End::Quiet:
        f.advance(20);
        f.run([&]() -> asio::awaitable<void> { co_await f.runtime->check_quiet(); });
        break;
      case End::Tick:
        f.advance(100);
        f.tick();
        break;
    }
    // The six entries held back, in one apply.
    EXPECT_EQ(p.pf->state_u64(), 6u);
    EXPECT_EQ(f.counters->chunks_applied, 1u);
    EXPECT_EQ(f.counters->lost_parts, end == End::LostPart || end == End::Quiet ? 1u : 0u);
    if (end != End::Tick) {
      auto reqs = f.transport->take<SyncRequest>();
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].second.since_seq, 6u);
    }
    (void)p.pf->close();
  }
}

TEST(ReplicationRuntime, AFailedRunFlushIsNeverReportedAndRefusesTheNextApply) {
  PersistentReplica p;
  Fixture& f = p.f;
  for (uint64_t first : {0, 3}) f.inbound(2, f.chunk(first, 3, p.request));
  p.ops.fail_run(FileOp::Fsync, 1, 0, EIO);
  p.ops.fail_run(FileOp::Fdatasync, 1, 0, EIO);
  f.inbound(2, f.chunk(6, 0, p.request));
  // The flush runs beside the next request.
  EXPECT_TRUE(testing::eventually([&] { return f.counters->apply_flush_failures == 1u; }));
  EXPECT_EQ(f.coord->watermark(), 0u);
  f.advance(100);
  f.inbound(2, Heartbeat{9, R::Leader, 0});
  f.tick();
  EXPECT_EQ(f.coord->watermark(), 0u);
  auto reqs = f.transport->take<SyncRequest>();
  ASSERT_FALSE(reqs.empty());
  f.inbound(2, f.chunk(6, 3, reqs.back().second.request_id));
  f.inbound(2, f.chunk(9, 0, reqs.back().second.request_id));  // applied at the run's close
  EXPECT_EQ(p.pf->state_u64(), 6u);
  EXPECT_EQ(f.counters->disk_pressure_events, 1u);
  p.ops.clear_faults();
  (void)p.pf->close();
}

TEST(ReplicationRuntime, AMissingPartEndsTheRunAndAsksAgainWithoutSkipping) {
  Fixture f;
  f.bootstrap();
  auto reqs = f.ask_leader();
  ASSERT_EQ(reqs.size(), 1u);
  const uint64_t id = reqs[0].second.request_id;
  f.inbound(2, f.chunk(0, 3, id, 0));
  f.inbound(2, f.chunk(6, 3, id, 0));  // 3..5 went missing
  EXPECT_EQ(f.file.state_u64(), 3u);
  EXPECT_EQ(f.counters->skip_aheads, 0u);
  EXPECT_EQ(f.counters->lost_parts, 1u);
  reqs = f.transport->take<SyncRequest>();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].second.since_seq, 3u);
  f.inbound(2, f.chunk(9, 0, id));  // the old run's close: superseded
  f.inbound(2, f.chunk(3, 3, reqs[0].second.request_id));
  EXPECT_EQ(f.file.state_u64(), 6u);
  // A part that repeats one already applied ends the run too.
  f.inbound(2, f.chunk(3, 3, reqs[0].second.request_id));
  EXPECT_EQ(f.file.state_u64(), 6u);
  EXPECT_EQ(f.counters->lost_parts, 2u);
}

TEST(ReplicationRuntime, TwoLeadersWithEqualTailsTheLargerIdConcedes) {
  for (NodeId self : {1, 3}) {
    SCOPED_TRACE(self);
    Fixture f(self);
    f.bootstrap();
    f.advance(300);
    f.tick();
    ASSERT_EQ(f.runtime->role(), R::Leader);
    f.inbound(2, Heartbeat{0, R::Leader, 0});
    EXPECT_EQ(f.runtime->role(), self == 1 ? R::Leader : R::Replica);
  }
}

// A stand-in elected while the pinned leader's heartbeats were late meets
// it: an equal tail goes to the pin whatever the ids, a longer log still
// wins.
TEST(ReplicationRuntime, TwoLeadersWithEqualTailsThePinnedOneStays) {
  struct Case {
    const char* name;
    NodeId self;
    NodeId pinned;  // 3 is this node in its cases, 2 the peer
    int own_entries;
    uint64_t peer_tail;
    R outcome;
  };
  const Case cases[] = {
      {"pinned self, larger id, equal tails", 3, 3, 0, 0, R::Leader},
      {"pinned self, peer longer", 3, 3, 0, 4, R::Replica},
      {"stand-in, smaller id, equal tails", 1, 2, 0, 0, R::Replica},
      {"stand-in longer than the pinned peer", 1, 2, 2, 0, R::Leader},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.self, {1, 2, 3}, [&](ReplicationConfig& cfg) { cfg.leader_pinned = c.pinned; });
    f.bootstrap();
    f.advance(300);
    f.tick();
    ASSERT_EQ(f.runtime->role(), R::Leader);
    f.append(c.own_entries);
    f.inbound(2, Heartbeat{c.peer_tail, R::Leader, 0});
    EXPECT_EQ(f.runtime->role(), c.outcome);
  }
}

TEST(ReplicationRuntime, RefusalsAndForeignMessages) {
  Fixture f;
  f.bootstrap();
  f.inbound(9, Heartbeat{0, R::Leader, 0});  // outside the replica set
  EXPECT_FALSE(f.runtime->believed_leader());
  f.inbound(2, Heartbeat{0, R::Leader, 0}, ChannelId::derive("other"));
  EXPECT_FALSE(f.runtime->believed_leader());
  EXPECT_EQ(f.counters->dropped_inbound, 2u);

  f.inbound(2, Heartbeat{50, R::Leader, 0});
  f.advance(100);
  f.tick();
  auto reqs = f.transport->take<SyncRequest>();
  ASSERT_EQ(reqs.size(), 1u);
  // BadRange with nothing retained from 0: since_seq + 1.
  f.inbound(2, SyncNack{41, NackReason::BadRange, 0, reqs[0].second.request_id, "x"});
  EXPECT_EQ(f.file.state_u64(), 42u);
  f.advance(100);
  f.tick();
  reqs = f.transport->take<SyncRequest>();
  ASSERT_EQ(reqs.size(), 1u);
  f.inbound(2, SyncNack{42, NackReason::NotLeader, 0, reqs[0].second.request_id, ""});
  EXPECT_FALSE(f.runtime->believed_leader());
}

TEST(ReplicationRuntime, AGapSkipsAheadOnAMemoryReplica) {
  Fixture f;
  LogCapture logs;
  f.bootstrap();
  auto reqs = f.ask_leader();
  ASSERT_EQ(reqs.size(), 1u);
  // The leader retains from 10.
  f.inbound(2, f.chunk(10, 2, reqs[0].second.request_id, 10));
  EXPECT_EQ(f.file.state_u64(), 12u);
  EXPECT_EQ(f.counters->skip_aheads, 1u);
  EXPECT_EQ(logs.count("replication: skip-ahead — leader trimmed past local tail"), 1u);
}

// The parts of a run are datagrams: the first ones can go missing, and the
// first to arrive then starts past the tail although the leader still holds
// what lies between. Skipping to it would leave a hole.
TEST(ReplicationRuntime, ARunWhoseFirstPartsWentMissingIsALossNotAGap) {
  struct Case {
    const char* name;
    uint64_t local;  // entries the replica holds
    SyncResponse (*first)(Fixture&, uint64_t id);
  };
  const Case cases[] = {
      // The leader retains from 1, yet the first part to arrive starts at 10.
      {"a part past the tail", 2, [](Fixture& f, uint64_t id) { return f.chunk(10, 2, id, 1); }},
      {"a part past the tail, nothing trimmed", 0, [](Fixture& f, uint64_t id) { return f.chunk(5, 2, id, 0); }},
      {"only the close arrived", 0, [](Fixture& f, uint64_t id) { return f.chunk(9, 0, id, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.bootstrap();
    f.append(static_cast<int>(c.local));
    auto reqs = f.ask_leader();
    ASSERT_EQ(reqs.size(), 1u);
    f.inbound(2, c.first(f, reqs[0].second.request_id));
    EXPECT_EQ(f.file.state_u64(), c.local);
    EXPECT_EQ(f.counters->skip_aheads, 0u);
    EXPECT_EQ(f.counters->lost_parts, 1u);
    reqs = f.transport->take<SyncRequest>();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].second.since_seq, c.local);
    f.inbound(2, f.chunk(c.local, 3, reqs[0].second.request_id, c.local == 0 ? 0 : 1));
    EXPECT_EQ(f.file.state_u64(), c.local + 3);
  }
  // A leader whose every answer arrives cut short is asked again at once
  // three times, then deferred.
  Fixture f;
  f.bootstrap();
  auto reqs = f.ask_leader();
  for (int round = 1; round <= 4; ++round) {
    ASSERT_EQ(reqs.size(), 1u) << round;
    f.inbound(2, f.chunk(5, 2, reqs[0].second.request_id, 0));
    reqs = f.transport->take<SyncRequest>();
  }
  EXPECT_TRUE(reqs.empty());
  EXPECT_EQ(f.file.state_u64(), 0u);
}

TEST(ReplicationRuntime, ARunThatGoesQuietBeforeItsCloseIsAskedForAgain) {
  Fixture f;
  f.bootstrap();
  auto reqs = f.ask_leader();
  ASSERT_EQ(reqs.size(), 1u);
  const uint64_t id = reqs[0].second.request_id;
  EXPECT_FALSE(f.runtime->quiet_deadline());  // nothing arriving yet: the leader may hold it
  f.inbound(2, f.chunk(0, 3, id));
  ASSERT_TRUE(f.runtime->quiet_deadline());
  f.advance(10);
  f.run([&]() -> asio::awaitable<void> { co_await f.runtime->check_quiet(); });
  f.inbound(2, f.chunk(3, 3, id));
  f.advance(19);
  f.run([&]() -> asio::awaitable<void> { co_await f.runtime->check_quiet(); });
  EXPECT_TRUE(f.transport->take<SyncRequest>().empty());
  // The rest of the run and its close were lost.
  f.advance(1);
  f.run([&]() -> asio::awaitable<void> { co_await f.runtime->check_quiet(); });
  EXPECT_EQ(f.counters->lost_parts, 1u);
  EXPECT_FALSE(f.runtime->quiet_deadline());
  reqs = f.transport->take<SyncRequest>();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].second.since_seq, 6u);
  // A run that ended with its close leaves nothing to watch.
  f.inbound(2, f.chunk(6, 2, reqs[0].second.request_id));
  f.inbound(2, f.chunk(8, 0, reqs[0].second.request_id));
  EXPECT_FALSE(f.runtime->quiet_deadline());
  EXPECT_EQ(f.file.state_u64(), 8u);
}

// The tick asks a leader whose heartbeat shows more: never in place of a
// run still arriving (asking afresh drops what came of it, so a run longer
// than a period would never end), but in place of one gone quiet.
TEST(ReplicationRuntime, ATickLeavesARunStillArrivingAloneAndAsksAgainForOneGoneQuiet) {
  struct Case {
    const char* name;
    bool persistent;
    uint64_t arrived;  // entries of the run before the tick
    int pause;         // ms from the last of them (or the request) to the tick
    bool asked_again;
  };
  const Case cases[] = {
      {"parts arriving", false, 3, 19, false},
      {"parts gone quiet", false, 3, 20, true},
      {"the answer on its way", false, 0, 19, false},
      {"no answer", false, 0, 20, true},
      {"parts arriving, persistent", true, 3, 19, false},
      {"parts gone quiet, persistent", true, 3, 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<PersistentReplica> p;
    std::optional<Fixture> m;
    uint64_t id = 0;
    if (c.persistent) {
      p.emplace();
      id = p->request;
    } else {
      m.emplace();
      m->bootstrap();
      auto reqs = m->ask_leader();
      ASSERT_EQ(reqs.size(), 1u);
      id = reqs[0].second.request_id;
    }
    Fixture& f = c.persistent ? p->f : *m;
    HulvoFile& file = c.persistent ? *p->pf : f.file;
    if (c.arrived > 0) f.inbound(2, f.chunk(0, c.arrived, id));
    f.advance(c.pause);
    f.tick();
    // A persistent replica applies what it held back before its heartbeat.
    EXPECT_EQ(file.state_u64(), c.arrived);
    auto reqs = f.transport->take<SyncRequest>();
    if (c.asked_again) {
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].second.since_seq, c.arrived);
      f.inbound(2, f.chunk(c.arrived, 3, id));  // the old run's late rest
      EXPECT_EQ(file.state_u64(), c.arrived);
    } else {
      EXPECT_TRUE(reqs.empty());
      f.inbound(2, f.chunk(c.arrived, 3, id));
      f.inbound(2, f.chunk(c.arrived + 3, 0, id));
      EXPECT_EQ(file.state_u64(), c.arrived + 3);
      reqs = f.transport->take<SyncRequest>();
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].second.since_seq, c.arrived + 3);
    }
    EXPECT_EQ(f.counters->lost_parts, 0u);
    if (p) (void)p->pf->close();
  }
}

TEST(ReplicationRuntime, WithTheCloseQueuedTheNextRequestLeavesBeforeTheApply) {
  Fixture f;
  f.bootstrap();
  auto reqs = f.ask_leader();
  ASSERT_EQ(reqs.size(), 1u);
  const uint64_t id = reqs[0].second.request_id;
  auto messages = bounded_channel<ReplicationEvent>(kReplicationQueue);
  for (uint64_t first : {3, 6}) {
    ASSERT_TRUE(messages.sender.try_send(ReplicationEvent{ReplicationMessage{kChan, 2, f.chunk(first, 3, id)}}).ok());
  }
  ASSERT_TRUE(messages.sender.try_send(ReplicationEvent{ReplicationMessage{kChan, 2, f.chunk(9, 0, id)}}).ok());
  ReplicationEvent head{ReplicationMessage{kChan, 2, f.chunk(0, 3, id)}};
  f.run([&]() -> asio::awaitable<void> { (void)co_await f.runtime->on_event(head, messages.receiver); });
  EXPECT_EQ(f.file.state_u64(), 9u);
  reqs = f.transport->take<SyncRequest>();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].second.since_seq, 9u);
  // The close (kept back by the join) ends the run without asking twice.
  f.inbound(2, f.chunk(9, 0, id));
  EXPECT_TRUE(f.transport->take<SyncRequest>().empty());
  // The run that followed arrives as usual.
  f.inbound(2, f.chunk(9, 2, reqs[0].second.request_id));
  EXPECT_EQ(f.file.state_u64(), 11u);

  // Had the apply failed, the run asked for past it is of no use.
  Fixture g;
  g.bootstrap();
  reqs = g.ask_leader();
  ASSERT_EQ(reqs.size(), 1u);
  const uint64_t gid = reqs[0].second.request_id;
  SyncResponse broken = g.chunk(3, 3, gid);
  broken.entries[2].seq = 6;  // not consecutive: the joined chunk is refused whole
  ASSERT_TRUE(messages.sender.try_send(ReplicationEvent{ReplicationMessage{kChan, 2, broken}}).ok());
  ASSERT_TRUE(messages.sender.try_send(ReplicationEvent{ReplicationMessage{kChan, 2, g.chunk(7, 0, gid)}}).ok());
  ReplicationEvent first{ReplicationMessage{kChan, 2, g.chunk(0, 3, gid)}};
  g.run([&]() -> asio::awaitable<void> { (void)co_await g.runtime->on_event(first, messages.receiver); });
  EXPECT_EQ(g.file.state_u64(), 0u);
  reqs = g.transport->take<SyncRequest>();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].second.since_seq, 7u);
  g.inbound(2, g.chunk(7, 2, reqs[0].second.request_id));
  EXPECT_EQ(g.file.state_u64(), 0u);
  EXPECT_EQ(g.counters->skip_aheads, 0u);
}

TEST(ReplicationRuntime, AReplicaAsksForWhatItsReceiveBufferHolds) {
  Fixture f;
  ReplicationRuntimeContext ctx = f.runtime->context();
  ctx.request_budget = 65536;
  f.runtime = std::make_unique<ReplicationRuntime>(ctx);
  f.bootstrap();
  auto reqs = f.ask_leader();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].second.max_bytes, 65536u);
}

TEST(ReplicationRuntime, APersistentReplicaFarBehindCatchesUpThroughANewGeneration) {
  testing::TempDir tmp;
  HulvoFileConfig fc;
  fc.persistent = true;
  Fixture f(1, {1, 2, 3}, nullptr, HulvoFileConfig{});
  // Rebuild on a persistent file.
  Hulvo disk;
  disk.with_persistent_dir(tmp.path()).with_runtime(*f.rt);
  HulvoFile pf = HulvoFile::open(disk, "orders", fc).value();
  ASSERT_TRUE(pf.append(Bytes{1}).ok());
  ReplicationRuntimeContext ctx = f.runtime->context();
  ctx.file = pf;
  f.runtime = std::make_unique<ReplicationRuntime>(ctx);
  f.bootstrap();
  f.inbound(2, Heartbeat{1000, R::Leader, 0});
  f.advance(100);
  f.tick();
  auto reqs = f.transport->take<SyncRequest>();
  ASSERT_EQ(reqs.size(), 1u);
  f.inbound(2, f.chunk(900, 3, reqs[0].second.request_id, 900));
  f.inbound(2, f.chunk(903, 0, reqs[0].second.request_id, 900));  // applied at the run's close
  EXPECT_EQ(pf.state_u64(), 903u);
  EXPECT_EQ(pf.first_retained_seq(), 900u);
  ASSERT_TRUE(pf.close().ok());
}

TEST(ReplicationRuntime, AnIdleNodeSendsAndRequestsNothing) {
  Fixture f;
  f.inbound(2, Heartbeat{5, R::Leader, 0});
  f.advance(1000);
  f.tick();
  EXPECT_EQ(f.runtime->role(), R::Idle);
  EXPECT_TRUE(f.transport->take<SyncRequest>().empty());
  EXPECT_TRUE(f.transport->take<Heartbeat>().empty());
}

TEST(ReplicationRuntime, AFailedApplyIsDiskPressure) {
  for (bool sweep : {false, true}) {
    SCOPED_TRACE(sweep);
    testing::TempDir tmp;
    Fixture f(1, {1, 2, 3}, [&](ReplicationConfig& cfg) { cfg.sweep_on_disk_pressure = sweep; });
    Hulvo disk;
    disk.with_persistent_dir(tmp.path());
    HulvoFileConfig fc;
    fc.persistent = true;
    HulvoFile pf = HulvoFile::open(disk, "orders", fc).value();
    ReplicationRuntimeContext ctx = f.runtime->context();
    ctx.file = pf;
    f.runtime = std::make_unique<ReplicationRuntime>(ctx);
    f.bootstrap();
    f.inbound(2, Heartbeat{5, R::Leader, 0});
    f.advance(100);
    f.tick();
    auto reqs = f.transport->take<SyncRequest>();
    ASSERT_EQ(reqs.size(), 1u);
    pf.disk()->latch_flush_error(HulvoError::io("device gone"));
    f.inbound(2, f.chunk(0, 2, reqs[0].second.request_id));
    f.inbound(2, f.chunk(2, 0, reqs[0].second.request_id));  // applied at the run's close
    EXPECT_EQ(pf.state_u64(), 0u);
    EXPECT_EQ(f.counters->disk_pressure_events, 1u);
    EXPECT_EQ(f.runtime->role(), sweep ? R::Replica : R::Idle);
    (void)pf.close();
  }
}

TEST(ReplicationRuntime, RunEndsWhenItsQueueClosesAndLeavesTheRoleIdle) {
  Fixture f;
  auto control = bounded_channel<ReplicationEvent>(kReplicationControlQueue);
  auto messages = bounded_channel<ReplicationEvent>(kReplicationQueue);
  auto job = spawn(*f.rt, [&f, c = control.receiver, m = messages.receiver,
                           w = messages.sender]() -> asio::awaitable<void> { co_await f.runtime->run(c, m, w); });
  ASSERT_TRUE(f.clock.wait_for_sleepers(1, std::chrono::seconds(30)));
  EXPECT_EQ(f.runtime->role(), R::Replica);
  ASSERT_TRUE(messages.sender.try_send(ReplicationEvent{ReplicationMessage{kChan, 2, Heartbeat{0, R::Leader, 0}}}).ok());
  ASSERT_TRUE(testing::eventually([&] { return f.runtime->believed_leader() == std::optional<NodeId>(2); }));
  f.advance(100);  // a tick
  // Counted across polls: a poll can fall between the tick's two sends.
  size_t heartbeats = 0;
  ASSERT_TRUE(testing::eventually([&] {
    heartbeats += f.transport->take<Heartbeat>().size();
    return heartbeats >= 2;
  }));
  EXPECT_EQ(heartbeats, 2u);
  ASSERT_TRUE(control.sender.try_send(ReplicationEvent{}).ok());
  f.advance(100);
  ASSERT_TRUE(job.blocking_join().ok());
  EXPECT_EQ(f.runtime->role(), R::Idle);
}

// A runtime whose set comes from candidacy (factor 2, settle window 2 s).
struct Dynamic {
  std::shared_ptr<testing::MemoryPlacementNode> node = std::make_shared<testing::MemoryPlacementNode>();
  std::shared_ptr<PlacementRegistry> registry;
  std::shared_ptr<PlacementHandle> handle;
  const std::string tag = candidacy_tag_text(kChan);

  Dynamic(Fixture& f, HulvoFile file) {
    registry = std::make_shared<PlacementRegistry>(node, f.clock, std::chrono::seconds(1));
    handle = std::make_shared<PlacementHandle>(registry, kChan, "orders", 2, false);
    ReplicationRuntimeContext ctx = f.runtime->context();
    ctx.file = std::move(file);
    ctx.replica_set = {};
    ctx.placement = handle;
    f.runtime = std::make_unique<ReplicationRuntime>(ctx);
  }
  void candidates(std::vector<NodeId> ids) {
    node->fold.clear();
    for (NodeId id : ids) node->fold.emplace_back(id, std::vector<std::string>{"other", tag});
  }
};

TEST(ReplicationRuntime, ADynamicSetIsResolvedOnEveryTick) {
  Fixture f;
  Dynamic d(f, f.file);
  f.bootstrap();  // not selected at open
  EXPECT_EQ(f.runtime->role(), R::Idle);
  EXPECT_TRUE(d.node->announced.empty());  // nothing before the first tick

  f.advance(100);
  f.tick();
  EXPECT_EQ(d.node->tags(), std::vector<std::string>{d.tag});
  EXPECT_TRUE(f.runtime->replica_set().empty());

  // Alone below the factor: in the set, but Idle until the set has settled.
  d.candidates({1});
  f.advance(100);
  f.tick();
  EXPECT_EQ(f.runtime->replica_set(), std::vector<NodeId>{1});
  f.advance(1999);
  f.tick();
  EXPECT_EQ(f.runtime->role(), R::Idle);
  f.advance(1);
  f.tick();
  EXPECT_EQ(f.runtime->role(), R::Replica);
  EXPECT_EQ(d.node->announced.size(), 1u);  // announced once, kept since

  d.candidates({3, 2, 1});
  f.advance(100);
  f.tick();
  EXPECT_EQ(f.runtime->replica_set(), (std::vector<NodeId>{1, 2}));
  EXPECT_EQ(f.transport->take<Heartbeat>().back().first, 2u);

  // Outside the set: dropped. Inside: heard.
  const uint64_t dropped = f.counters->dropped_inbound;
  f.inbound(3, Heartbeat{0, R::Leader, 0});
  EXPECT_EQ(f.counters->dropped_inbound, dropped + 1);
  f.inbound(2, Heartbeat{0, R::Leader, 0});
  EXPECT_EQ(f.runtime->believed_leader(), 2u);

  // The believed leader leaves the set: forgotten, still a replica.
  d.candidates({1, 4});
  f.advance(100);
  f.tick();
  EXPECT_EQ(f.runtime->replica_set(), (std::vector<NodeId>{1, 4}));
  EXPECT_EQ(f.runtime->believed_leader(), std::nullopt);
  EXPECT_EQ(f.runtime->role(), R::Replica);

  // This node leaves the set: Idle.
  d.candidates({4, 5});
  f.advance(100);
  f.tick();
  EXPECT_EQ(f.runtime->role(), R::Idle);

  // A full set bootstraps at once, without the settle window.
  d.candidates({1, 5});
  f.advance(100);
  f.tick();
  EXPECT_EQ(f.runtime->role(), R::Replica);

  f.run([&]() -> asio::awaitable<void> { co_await f.runtime->finish(); });
  EXPECT_TRUE(d.handle->withdrawn());
  EXPECT_TRUE(d.node->tags().empty());
  EXPECT_EQ(f.runtime->role(), R::Idle);
}

TEST(ReplicationRuntime, DiskPressureWithdrawsCandidacyForGood) {
  testing::TempDir tmp;
  Fixture f;
  Hulvo disk;
  disk.with_persistent_dir(tmp.path());
  HulvoFileConfig fc;
  fc.persistent = true;
  HulvoFile pf = HulvoFile::open(disk, "orders", fc).value();
  Dynamic d(f, pf);
  d.candidates({1, 2});
  f.advance(100);
  f.tick();
  ASSERT_EQ(f.runtime->role(), R::Replica);
  f.inbound(2, Heartbeat{5, R::Leader, 0});
  f.advance(100);
  f.tick();
  auto reqs = f.transport->take<SyncRequest>();
  ASSERT_EQ(reqs.size(), 1u);
  pf.disk()->latch_flush_error(HulvoError::io("device gone"));
  f.inbound(2, f.chunk(0, 2, reqs[0].second.request_id));
  f.inbound(2, f.chunk(2, 0, reqs[0].second.request_id));  // applied at the run's close
  EXPECT_EQ(f.runtime->role(), R::Idle);
  EXPECT_TRUE(f.runtime->candidacy_withdrawn());
  EXPECT_TRUE(d.handle->withdrawn());
  EXPECT_TRUE(d.node->tags().empty());

  // Still a candidate in the fold's eyes, but no announce and no bootstrap.
  const size_t announces = d.node->announced.size();
  for (int i = 0; i < 30; ++i) {
    f.advance(100);
    f.tick();
  }
  EXPECT_EQ(f.runtime->role(), R::Idle);
  EXPECT_EQ(d.node->announced.size(), announces);
  (void)pf.close();
}

}  // namespace
}  // namespace replication_runtime_test
}  // namespace zev
