/*
 * Covers replication of a channel from both ends: apply_sync_chunk appends a leader's chunk to a
 * replica's file, and sync_chunk answers a replica's request from the leader's file. The apply
 * tests go through the refusals, then through flushing: applied entries raise state_u64 at once,
 * while held_tail follows when a flush has covered them. PolicyReplica runs a persistent file
 * under a given fsync policy and can cut the power to see what survives. The sync_chunk tests
 * check size budgets, refusals and the first retained number that a replica needs to judge a gap.
 */
#include "core/hulvo/sync_chunk.h"

#include <gtest/gtest.h>

#include <chrono>
#include <numeric>

#include "core/hulvo/file.h"
#include "core/hulvo/manager.h"
#include "hulvo_test_support.h"
#include "platform/clock.h"
#include "platform/faulty_file_ops.h"
#include "platform/log_capture.h"
#include "platform/runtime.h"
#include "support/runtime_support.h"

namespace zev {
namespace {

using testing::TempDir;

const ChannelId kId = ChannelId::derive("rep");

// The declared first number is passed apart from the entries, so a test can make the two disagree.
// Payloads are "p" and the number, which lets a read show which entries were applied.
CatchupChunk chunk(uint64_t declared, std::vector<uint64_t> seqs, uint64_t leader_first = 0) {
  CatchupChunk c;
  c.channel = kId;
  c.first_seq = declared;
  c.leader_first_retained_seq = leader_first;
  for (uint64_t s : seqs) c.entries.push_back(ChunkEntry{s, HulvoBytes(hulvo_test::bytes_of("p" + std::to_string(s)))});
  return c;
}

// Skipping on an empty file gives a replica that holds nothing and expects next, without appending
// that many entries first.
HulvoFile file_at(Hulvo& store, uint64_t next) {
  HulvoFile f = HulvoFile::open(store, "rep", HulvoFileConfig{}).value();
  if (next > 0) {
    EXPECT_TRUE(f.skip_to(next).ok());
  }
  return f;
}

TEST(ApplySyncChunk, RefusalsInOrder) {
  Hulvo store;
  HulvoFile f = file_at(store, 5);
  auto wrong_channel = chunk(5, {5});
  wrong_channel.channel = ChannelId::derive("other");
  struct Case {
    const char* what;
    CatchupChunk c;
    std::string debug;
  };
  // Some chunks break two rules, and the text shows which is checked first: declared 4 with
  // entries 5, 6 is also below the local next number 5, yet the mismatch is reported. In the gap
  // cases the replica lacks 5 to 8. A leader whose first retained number is 7 no longer has 5,
  // which explains the gap; one that retains from 2 still has it, so divergence is suspected.
  const Case cases[] = {
      {"channel", wrong_channel,
       "ChannelMismatch { got: " + ChannelId::derive("other").debug() + ", expected: " + kId.debug() + " }"},
      {"empty stale", chunk(3, {}), "StaleChunk { first_seq: 3, local_next: 5 }"},
      {"declared differs", chunk(4, {5, 6}), "FirstSeqMismatch { declared: 4, observed: 5 }"},
      {"gap in numbers", chunk(5, {5, 6, 8}), "NonMonotonic { index: 2 }"},
      {"stale", chunk(4, {4, 5}), "StaleChunk { first_seq: 4, local_next: 5 }"},
      {"gap, leader lost them", chunk(9, {9}, 7), "GapBeforeChunk { first_seq: 9, local_next: 5, divergence_suspected: false }"},
      {"gap, leader still has them", chunk(9, {9}, 2),
       "GapBeforeChunk { first_seq: 9, local_next: 5, divergence_suspected: true }"},
  };
  for (const auto& c : cases) {
    auto r = f.apply_sync_chunk(kId, c.c);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().debug(), c.debug) << c.what;
  }
  // None of the refusals moved the file or left part of a chunk behind, {5, 6, 8} with its two
  // good entries included.
  EXPECT_EQ(f.state_u64(), 5u);
  // An empty chunk ahead of the local number is no gap: it is accepted, and the next number stays
  // 5.
  EXPECT_EQ(f.apply_sync_chunk(kId, chunk(7, {})).value(), 5u);
  EXPECT_EQ(f.apply_sync_chunk(kId, chunk(5, {5, 6, 7})).value(), 8u);
  EXPECT_EQ(hulvo_test::texts(f.read_range(0, 99)), (std::vector<std::string>{"p5", "p6", "p7"}));
}

TEST(ApplySyncChunk, PersistentApplyFlushesAndLatchesAFlushFailure) {
  TempDir tmp;
  FaultyFileOps ops(default_file_ops());
  Hulvo store;
  store.with_persistent_dir(tmp.path()).with_file_ops(ops);
  HulvoFileConfig cfg;
  cfg.persistent = true;
  HulvoFile f = HulvoFile::open(store, "rep", cfg).value();
  // Opening the file may flush as well, so the apply is measured against this count: one fsync
  // each for dat, idx and ts.
  const uint64_t before = ops.calls(FileOp::Fsync);
  ASSERT_EQ(f.apply_sync_chunk(kId, chunk(0, {0, 1})).value(), 2u);
  EXPECT_EQ(ops.calls(FileOp::Fsync), before + 3);
  ops.fail_path(FileOp::Fsync, tmp / "rep/v0000000001/dat", EIO);
  // The entries are appended: the apply succeeds, the failure is latched
  // and refuses the next apply, which the runtime treats as disk pressure.
  EXPECT_EQ(f.apply_sync_chunk(kId, chunk(2, {2})).value(), 3u);
  EXPECT_EQ(f.state_u64(), 3u);
  ASSERT_TRUE(f.disk()->latched_flush_error());
  auto r = f.apply_sync_chunk(kId, chunk(3, {3}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, CatchupError::Kind::AppendFailed);
  EXPECT_EQ(f.state_u64(), 3u);
}

// Consecutive numbers, first included: seqs_from(3, 3) gives 3, 4, 5.
std::vector<uint64_t> seqs_from(uint64_t first, uint64_t n) {
  std::vector<uint64_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

// A replica's persistent file whose flush task (if its policy has one) runs
// on a runtime of its own, timed by a manual clock; the power can be cut.
struct PolicyReplica {
  TempDir tmp, stash;
  FaultyFileOps ops{default_file_ops()};
  ManualClock clock;
  std::unique_ptr<Runtime> rt = testing::make_runtime(2);
  Hulvo store;
  std::optional<HulvoFile> f;

  explicit PolicyReplica(FsyncPolicy p) {
    // Tracking starts before the store is given its directory, so whatever the file writes, from
    // its opening on, counts as unflushed until an fsync covers it.
    ops.track_power_loss(stash.path());
    store.with_persistent_dir(tmp.path()).with_file_ops(ops).with_runtime(*rt).with_clock(clock);
    HulvoFileConfig c;
    c.persistent = true;
    c.fsync_policy = p;
    f = HulvoFile::open(store, "rep", c).value();
  }
  // The handle and the store go first, then the wait lets the flush task finish while the runtime
  // and the clock it uses still exist. f is already empty if after_power_loss() ran.
  ~PolicyReplica() {
    if (f) (void)f->close();
    f.reset();
    store = Hulvo();
    EXPECT_TRUE(testing::eventually([&] { return rt->live_tasks() == 0; }));
  }
  uint64_t fsyncs() const { return ops.calls(FileOp::Fsync) + ops.calls(FileOp::Fdatasync); }
  uint64_t apply(uint64_t first, uint64_t n) {
    // Later leaves the flush to the policy or to flush_applied(); without this argument, as in the
    // test above, the apply flushes before it returns.
    return f->apply_sync_chunk(kId, chunk(first, seqs_from(first, n)), ChunkFlush::Later).value();
  }
  // What a fresh open finds after the power went now.
  uint64_t after_power_loss() {
    // The power is cut before the close, so a flush made by closing cannot add to what survives.
    // The tasks must have ended before lose_power() puts the files back. The reopen uses a store
    // without the faulty operations, and as entries start at 0 its next number is the count that
    // survived.
    ops.cut_power_after(0);
    (void)f->close();
    f.reset();
    store = Hulvo();
    EXPECT_TRUE(testing::eventually([&] { return rt->live_tasks() == 0; }));
    ops.lose_power();
    Hulvo again;
    again.with_persistent_dir(tmp.path());
    HulvoFileConfig c;
    c.persistent = true;
    HulvoFile reopened = HulvoFile::open(again, "rep", c).value();
    const uint64_t n = reopened.state_u64();
    (void)reopened.close();
    return n;
  }
};

// Applied entries are flushed as the file's policy flushes local appends,
// and are held (what the watermark may cover) only once a flush covered
// them; only a policy that never flushes has the replica flush them itself.
TEST(ApplySyncChunk, AppliedEntriesAreHeldOnceTheFlushOfTheFilesPolicyCoversThem) {
  using namespace std::chrono_literals;
  {
    SCOPED_TRACE("memory-only: held at once");
    Hulvo store;
    HulvoFile m = HulvoFile::open(store, "rep", HulvoFileConfig{}).value();
    ASSERT_EQ(m.apply_sync_chunk(kId, chunk(0, {0, 1, 2}), ChunkFlush::Later).value(), 3u);
    // A file without a disk has no flush to wait for, so the held tail follows the apply directly.
    EXPECT_EQ(m.held_tail(), 3u);
    EXPECT_TRUE(m.flush_applied().ok());
  }
  {
    SCOPED_TRACE("never: the replica flushes a run once");
    PolicyReplica r(FsyncPolicy::never());
    const uint64_t base = r.fsyncs();
    ASSERT_EQ(r.apply(0, 3), 3u);
    ASSERT_EQ(r.apply(3, 3), 6u);
    EXPECT_EQ(r.fsyncs(), base);
    ASSERT_TRUE(r.f->flush_applied().ok());
    // One flush covers both applies: three fsyncs for six entries, not three for each chunk.
    EXPECT_EQ(r.fsyncs(), base + 3);
    ASSERT_TRUE(r.f->flush_applied().ok());
    EXPECT_EQ(r.fsyncs(), base + 3) << "nothing new to flush";
    EXPECT_EQ(r.f->held_tail(), 6u);
    EXPECT_EQ(r.after_power_loss(), 6u);
  }
  {
    SCOPED_TRACE("every_n(4): the flush task's signal, counted as for local appends");
    PolicyReplica r(FsyncPolicy::every_n(4));
    const uint64_t base = r.fsyncs();
    ASSERT_EQ(r.apply(0, 3), 3u);
    // The policy has a flush task of its own, so this call succeeds without flushing: the counter
    // stands at 3 of 4 and the three entries are not held yet.
    ASSERT_TRUE(r.f->flush_applied().ok());
    EXPECT_EQ(r.fsyncs(), base);
    EXPECT_EQ(r.f->held_tail(), 0u);
    ASSERT_EQ(r.apply(3, 2), 5u);  // the counter reaches 4
    // The flush runs on another thread, hence the wait. It covers what is in the files, so all
    // five entries become held and not just the four that the policy asks for.
    EXPECT_TRUE(testing::eventually([&] { return r.f->held_tail() == 5u; }));
    EXPECT_EQ(r.fsyncs(), base + 3);
    ASSERT_EQ(r.apply(5, 1), 6u);
    ASSERT_TRUE(r.f->flush_applied().ok());
    EXPECT_EQ(r.f->held_tail(), 5u);
    // Entry 5 was applied after the last flush, so its survival is left open; the five held ones
    // must be there.
    EXPECT_GE(r.after_power_loss(), 5u);
  }
  {
    SCOPED_TRACE("interval: held after the timer's flush");
    PolicyReplica r(FsyncPolicy::every_interval(HulvoDuration{5, 0}));
    // The timer has to be asleep on the manual clock before time moves. A sleep begun after the
    // advance would count its five seconds from the new time and not end in this test.
    ASSERT_TRUE(r.clock.wait_for_sleepers(1, 30000ms));
    const uint64_t base = r.fsyncs();
    ASSERT_EQ(r.apply(0, 3), 3u);
    ASSERT_TRUE(r.f->flush_applied().ok());
    EXPECT_EQ(r.f->held_tail(), 0u);
    EXPECT_EQ(r.fsyncs(), base);
    r.clock.advance(5s);
    EXPECT_TRUE(testing::eventually([&] { return r.f->held_tail() == 3u; }));
    EXPECT_EQ(r.after_power_loss(), 3u);
  }
}

// A failed flush after an apply does not fail the apply: it is warned
// about and latched, the entries it should have covered are never held,
// and the next apply is refused (the runtime's disk pressure).
TEST(ApplySyncChunk, AFailedFlushAfterAnApplyIsLatchedAndNeverHeld) {
  for (bool task : {false, true}) {
    SCOPED_TRACE(task ? "the flush task's flush (every_n(1))" : "the replica's own flush (never)");
    LogCapture logs;
    PolicyReplica r(task ? FsyncPolicy::every_n(1) : FsyncPolicy::never());
    ASSERT_EQ(r.apply(0, 2), 2u);
    ASSERT_TRUE(r.f->flush_applied().ok());
    // Entries 0 and 1 are held before the fault goes in, which gives the later checks a fixed
    // mark: held_tail has to stay at 2 while the next number goes on to 4.
    EXPECT_TRUE(testing::eventually([&] { return r.f->held_tail() == 2u; }));
    r.ops.fail_path(FileOp::Fsync, r.tmp / "rep/v0000000001/dat", EIO);
    ASSERT_EQ(r.apply(2, 2), 4u);
    if (task) {
      // Without this wait flush_applied() could run before the task has failed and find nothing
      // latched. Under never there is no task, and the call below makes the failing flush itself.
      EXPECT_TRUE(testing::eventually([&] { return r.f->disk()->latched_flush_error().has_value(); }));
    }
    auto flushed = r.f->flush_applied();
    ASSERT_FALSE(flushed.ok());
    EXPECT_EQ(flushed.error(), HulvoError::io("Input/output error"));
    EXPECT_EQ(logs.count(task ? "EveryN fsync failed; tail may be unsynced"
                              : "apply_sync_chunk: entries appended but not flushed"),
              1u);
    EXPECT_EQ(r.f->held_tail(), 2u);
    EXPECT_EQ(r.f->state_u64(), 4u);
    r.ops.clear_faults();
    // Even a flush that would pass now proves nothing about the lost bytes.
    EXPECT_FALSE(r.f->flush_applied().ok());
    EXPECT_EQ(r.f->held_tail(), 2u);
    auto next = r.f->apply_sync_chunk(kId, chunk(4, {4}), ChunkFlush::Later);
    ASSERT_FALSE(next.ok());
    EXPECT_EQ(next.error().kind, CatchupError::Kind::AppendFailed);
    EXPECT_EQ(r.f->state_u64(), 4u);
  }
}

TEST(SyncChunk, BudgetsAndRefusals) {
  Hulvo store;
  HulvoFile f = HulvoFile::open(store, "rep", HulvoFileConfig{}).value();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(f.append(Bytes(100, static_cast<uint8_t>(i))).ok());
  auto ask = [&](uint64_t since, uint32_t max, SyncClass cls = SyncClass::Normal) {
    return f.sync_chunk(ChunkRequest{kId, since, 77, max, cls}, kId);
  };
  auto seqs_of = [](const ChunkReply& r) {
    std::vector<uint64_t> out;
    for (const auto& e : std::get<ChunkAnswer>(r).entries) out.push_back(e.seq);
    return out;
  };
  // Four entries of 100 bytes, numbered 0 to 3. Each counts 112 against the budget, 12 more than
  // its payload, so 223 would already hold just one. The first entry is sent whatever the limit,
  // as a replica could otherwise not get past an entry larger than its budget.
  EXPECT_EQ(seqs_of(ask(1, 0)), (std::vector<uint64_t>{1, 2, 3}));  // 0 means 64 MiB
  EXPECT_EQ(seqs_of(ask(0, 224)), (std::vector<uint64_t>{0, 1}));   // 2 x 112 fits exactly
  EXPECT_EQ(seqs_of(ask(0, 1)), (std::vector<uint64_t>{0}));        // the first goes alone
  // Asking beyond the leader's next number, 4, is no error: the answer is empty and repeats the
  // requested start and the request's id.
  auto past = ask(9, 0);
  const auto& a = std::get<ChunkAnswer>(past);
  EXPECT_TRUE(a.entries.empty());
  EXPECT_EQ(a.first_seq, 9u);
  EXPECT_EQ(a.request_id, 77u);

  auto other = f.sync_chunk(ChunkRequest{ChannelId::derive("x"), 0, 1, 0, SyncClass::Normal}, kId);
  // std::get throws if the reply holds the other alternative, so this line also checks that the
  // request was refused.
  const auto& nack = std::get<ChunkRefusal>(other);
  EXPECT_EQ(nack.reason, NackReason::ChannelClosed);
  EXPECT_EQ(nack.detail, "channel mismatch: request " + ChannelId::derive("x").debug() + " vs expected " + kId.debug());

  HulvoFileConfig keep1;
  keep1.retention_max_events = 1;
  HulvoFile g = HulvoFile::open(store, "gone", keep1).value();
  ASSERT_TRUE(g.append(as_bytes(std::string("a"))).ok());
  ASSERT_TRUE(g.append(as_bytes(std::string("b"))).ok());
  g.sweep_retention();
  // The request is matched against the id passed beside it and not against the file's name: "gone"
  // answers for kId.
  auto from0 = g.sync_chunk(ChunkRequest{kId, 0, 1, 0, SyncClass::Background}, kId);
  EXPECT_EQ(std::get<ChunkAnswer>(from0).entries.front().seq, 1u);  // served from the first retained
  // A replica at 0 sees from this 1 that entry 0 is lost at the leader, so apply_sync_chunk
  // reports the gap without suspecting divergence.
  EXPECT_EQ(std::get<ChunkAnswer>(from0).leader_first_retained_seq, 1u);
}

TEST(SyncChunk, ALeaderHoldingNothingNamesItsNextNumber) {
  // Memory-only and empty below its next number (it skipped ahead itself):
  // the refusal names 40, so a replica at 3 goes there in one step instead
  // of one number per request.
  Hulvo store;
  HulvoFile f = HulvoFile::open(store, "empty", HulvoFileConfig{}).value();
  // Next number 40 and no entries. A request at 3 lies below that with nothing to serve, so it is
  // refused, unlike the request past the end in the test above, which got an empty answer.
  ASSERT_TRUE(f.skip_to(40).ok());
  auto r = f.sync_chunk(ChunkRequest{kId, 3, 1, 0, SyncClass::Normal}, kId);
  const auto& nack = std::get<ChunkRefusal>(r);
  EXPECT_EQ(nack.reason, NackReason::BadRange);
  EXPECT_EQ(nack.leader_first_retained_seq, 40u);
}

}  // namespace
}  // namespace zev
