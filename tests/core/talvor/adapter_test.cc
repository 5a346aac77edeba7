/*
 * Runs the tasks adapter over a log in a temporary directory. Tests put entries in the log through
 * the adapter or straight through HulvoFile, and an open folds what is already there before it
 * hands the adapter back. Entries appended afterwards are folded in the background, so a test
 * waits for their seq before it reads the state. Snapshot parts can seed the state and be
 * published as a checkpoint, which later opens on the same log load and check against their
 * origin.
 */
#include "core/talvor/adapter.h"

#include <gtest/gtest.h>

#include "core/hulvo/hulvo_test_support.h"
#include "platform/faulty_file_ops.h"
#include "platform/log_capture.h"
#include "platform/runtime.h"
#include "support/runtime_support.h"
#include "support/temp_dir.h"
#include "talvor_test_support.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {
namespace {

using namespace talvor_test;

HulvoFileConfig persistent() {
  HulvoFileConfig c;
  c.persistent = true;
  return c;
}

class TalvorAdapterTest : public ::testing::Test {
 protected:
  Hulvo store_at(const std::string& dir) {
    Hulvo h;
    h.with_persistent_dir(dir).with_runtime(*rt_);
    return h;
  }

  // Two results are nested here. The outer one tells whether block_on ran the coroutine and is
  // expected to succeed; the inner one is the open's own outcome and goes back to the test, which
  // may want an error.
  Result<TasksAdapter, TalvorError> open_tasks(const Hulvo& store, uint64_t origin,
                                               HulvoFileConfig config = persistent()) {
    auto r = rt_->block_on([store, config, origin]() -> asio::awaitable<Result<TasksAdapter, TalvorError>> {
      auto a = co_await TalvorAdapter<TasksModel>::open(store, config, origin);
      if (!a.ok()) co_return err(std::move(a).error());
      co_return TasksAdapter(std::move(a).value());
    });
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  }

  // Like open_tasks, but starts from a snapshot part. With publish set, the part is also written
  // as a checkpoint, which outlives the adapter and affects later opens in the same directory.
  Result<TasksAdapter, TalvorError> seed_tasks(const Hulvo& store, uint64_t origin, ModelSnapshot part, bool publish) {
    auto r = rt_->block_on(
        [store, origin, part, publish]() -> asio::awaitable<Result<TasksAdapter, TalvorError>> {
          auto a = co_await TalvorAdapter<TasksModel>::open_from_snapshot(store, persistent(), origin, part, publish);
          if (!a.ok()) co_return err(std::move(a).error());
          co_return TasksAdapter(std::move(a).value());
        });
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  }

  // False both when the coroutine could not be run and when the wait ended before seq was reached.
  bool wait_for(const TasksAdapter& a, uint64_t seq) {
    auto r = rt_->block_on([a, seq]() -> asio::awaitable<bool> {
      FoldWait w = co_await a.wait_for_seq(seq);
      co_return w.reached;
    });
    return r.ok() && *r;
  }

  // Copies the titles out inside the read callback, so nothing refers to the adapter's state after
  // the read returns.
  static std::map<uint64_t, std::string> titles(const TasksAdapter& a) {
    return a.read([](const TasksState& s) {
      std::map<uint64_t, std::string> out;
      for (const auto& [k, t] : s) out[k] = t.title;
      return out;
    });
  }

  // Declared before the runtime, so it is destroyed after it and the directory outlasts the
  // runtime's work.
  testing::TempDir dir_;
  std::unique_ptr<Runtime> rt_ = testing::make_runtime(2);
};

TEST_F(TalvorAdapterTest, OpenOverAnEmptyLogIsEmpty) {
  auto a = open_tasks(store_at(dir_.path()), 1);
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a->read([](const TasksState& s) { return s.empty(); }));
  // No value, which differs from 0: that would mean entry 0 had been folded.
  EXPECT_FALSE(a->folded_through());
  EXPECT_EQ(a->event_counter().load(), 0u);
  a->close();
}

TEST_F(TalvorAdapterTest, AppendsAreFoldedAndCountersResume) {
  Hulvo store = store_at(dir_.path());
  {
    auto a = open_tasks(store, 9);
    ASSERT_TRUE(a.ok());
    ASSERT_EQ(*a->append_event(kTaskCreated, task_created_body(1, "one", 5)), 0u);
    ASSERT_EQ(*a->complete(1, 6), 1u);
    ASSERT_TRUE(wait_for(*a, 1));
    EXPECT_EQ(a->read([](const TasksState& s) { return s.at(1).status; }), TaskStatus::Completed);
    // Another origin's event does not move this adapter's counter.
    ASSERT_TRUE(a->file().append(build_event(kTaskDeleted, 4, 1000, task_deleted_body(7))).ok());
    // Waits for log seq 2, the foreign event, since checking the counter before it was folded
    // would prove nothing.
    ASSERT_TRUE(wait_for(*a, 2));
    // The counter is the next seq for this origin. Its own two events took 0 and 1, and the
    // foreign event's seq of 1000 leaves it at 2.
    EXPECT_EQ(a->event_counter().load(), 2u);
    a->close();
  }
  // A second open over the same log with the same origin continues above
  // the highest seq that origin wrote.
  auto b = open_tasks(store, 9);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->event_counter().load(), 2u);
  // This counts log entries from all origins: seqs 0 and 1 from origin 9, and 2 from origin 4.
  EXPECT_EQ(b->folded_through(), 2u);
  EXPECT_EQ(titles(*b), (std::map<uint64_t, std::string>{{1, "one"}}));
  b->close();
}

TEST_F(TalvorAdapterTest, ClosedAdapterRefusesAppends) {
  auto a = open_tasks(store_at(dir_.path()), 1);
  ASSERT_TRUE(a.ok());
  a->close();
  // A second close must be harmless.
  a->close();
  auto r = a->remove(3);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "adapter closed");
  // The refused remove left nothing in the log.
  EXPECT_EQ(a->file().state_u64(), 0u);
  // The fold task ends some time after close returns, so its state is polled.
  EXPECT_TRUE(testing::eventually([&] { return !a->is_running(); }));
}

TEST_F(TalvorAdapterTest, LongBacklogIsRecoveredOnceByRangeReads) {
  Hulvo store = store_at(dir_.path());
  {
    auto f = HulvoFile::open(store, "talvor/tasks", persistent());
    ASSERT_TRUE(f.ok());
    for (uint64_t i = 0; i < 2000; ++i) ASSERT_TRUE(f->append(created(i, "t" + std::to_string(i), i)).ok());
  }
  // Started after the log is written, so that it sees only what the open logs.
  LogCapture capture;
  auto a = open_tasks(store, 0);
  ASSERT_TRUE(a.ok());
  // The 2000 entries have seqs 0 to 1999, and all are folded by the time open returns.
  EXPECT_EQ(a->last_processed(), 1999u);
  EXPECT_EQ(a->read([](const TasksState& s) { return s.size(); }), 2000u);
  EXPECT_EQ(capture.count("talvor fold task recovered from tail lag"), 1u);
  a->close();
}

TEST_F(TalvorAdapterTest, RefusedEntryIsCountedAndStopsFoldedThrough) {
  Hulvo store = store_at(dir_.path());
  {
    auto f = HulvoFile::open(store, "talvor/tasks", persistent());
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f->append(created(1, "a", 1)).ok());
    Bytes broken = created(2, "b", 2);
    // Flips a bit in the second body byte, after the checksum was computed, so verification of
    // this entry fails.
    broken[kEventMetaSize + 1] ^= 1;
    ASSERT_TRUE(f->append(broken).ok());
    ASSERT_TRUE(f->append(created(3, "c", 3)).ok());
  }
  LogCapture capture;
  auto a = open_tasks(store, 0);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->fold_errors(), 1u);
  // folded_through covers only the unbroken run of good entries, so it stays at 0, before the
  // refused seq 1. last_processed moves past the refusal to 2, and the good entry there is still
  // applied.
  EXPECT_EQ(a->folded_through(), 0u);
  EXPECT_EQ(a->last_processed(), 2u);
  EXPECT_EQ(titles(*a), (std::map<uint64_t, std::string>{{1, "a"}, {3, "c"}}));
  EXPECT_EQ(capture.count("talvor fold error"), 1u);
  a->close();
}

TEST_F(TalvorAdapterTest, SnapshotPartsAndCheckpoints) {
  Hulvo store = store_at(dir_.path());
  TasksState seeded{{1, Task{1, "one", TaskStatus::Pending, 1, 1}}, {2, Task{2, "two", TaskStatus::Pending, 1, 1}}};
  ModelSnapshot part{encode_state_bytes(10, encode_tasks_map(seeded)), 41};
  {
    auto f = HulvoFile::open(store, "talvor/tasks", persistent());
    ASSERT_TRUE(f.ok());
    // Writes seqs 0 to 42 with ids 100 to 142, so an id in the folded state tells which entry it
    // came from.
    for (uint64_t i = 0; i < 43; ++i) ASSERT_TRUE(f->append(created(100 + i, "log", i)).ok());
  }
  // last_seq 41: entries 0..41 are not folded, 42 is.
  auto a = seed_tasks(store, 5, part, true);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->start_seq(), 42u);
  EXPECT_EQ(titles(*a), (std::map<uint64_t, std::string>{{1, "one"}, {2, "two"}, {142, "log"}}));
  // The counter comes from the part, not from the length of the log.
  EXPECT_EQ(a->event_counter().load(), 10u);
  a->close();

  // A snapshot part is the counter and the map body, framed as state bytes.
  auto taken = a->snapshot();
  ASSERT_TRUE(taken.ok());
  // The part's 41 has moved on by the one entry folded after it.
  EXPECT_EQ(taken->last_seq, 42u);
  const TasksState now = a->read([](const TasksState& s) { return s; });
  EXPECT_EQ(taken->state, encode_state_bytes(a->event_counter().load(), encode_tasks_map(now)));

  // The checkpoint belongs to origin 5.
  auto wrong = rt_->block_on([store]() -> asio::awaitable<Result<TalvorAdapter<TasksModel>, TalvorError>> {
    auto r = co_await TalvorAdapter<TasksModel>::open(store, persistent(), 6);
    co_return r;
  });
  // The coroutine itself ran; the refusal is in the inner result.
  ASSERT_TRUE(wrong.ok());
  ASSERT_FALSE(wrong->ok());
  EXPECT_EQ(wrong->error().message(), "hulvo: decode failed: Talvor checkpoint version or origin mismatch");

  // Publishing again merges: ids only in the old checkpoint stay, the new
  // part wins for ids in both.
  TasksState next{{2, Task{2, "TWO", TaskStatus::Completed, 1, 2}}, {3, Task{3, "three", TaskStatus::Pending, 3, 3}}};
  // This part carries counter 4, below the 10 already published. The merged checkpoint must keep
  // 10, or origin 5 would hand out seqs it may have used.
  auto b = seed_tasks(store, 5, ModelSnapshot{encode_state_bytes(4, encode_tasks_map(next)), std::nullopt}, true);
  ASSERT_TRUE(b.ok());
  b->close();
  auto cp = load_checkpoint(store, "talvor/tasks");
  ASSERT_TRUE(cp.ok() && *cp);
  const ModelSnapshot stored_part{(*cp)->state, std::nullopt};
  auto u = unwrap_tasks_part(stored_part);
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->event_counter, 10u);
  auto merged = decode_tasks_map(u->map_body);
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(merged->at(1).title, "one");
  EXPECT_EQ(merged->at(2).title, "TWO");
  EXPECT_EQ(merged->at(3).title, "three");

  // A later plain open loads the checkpoint and folds the whole log on top.
  auto c = open_tasks(store, 5);
  ASSERT_TRUE(c.ok());
  // Ids 1 to 3 come from the checkpoint and 100 to 142 from the log. They do not overlap, so the
  // sizes add up.
  EXPECT_EQ(titles(*c).size(), 3u + 43u);
  c->close();
}

TEST_F(TalvorAdapterTest, PartWithoutLastSeqFoldsFromZero) {
  Hulvo store = store_at(dir_.path());
  {
    auto f = HulvoFile::open(store, "talvor/tasks", persistent());
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f->append(created(1, "log", 0)).ok());
  }
  // Nothing is published in this test, so the second seeding does not start from a checkpoint left
  // by the first.
  auto none = seed_tasks(store, 0, ModelSnapshot{encode_state_bytes(0, encode_tasks_map({})), std::nullopt}, false);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(titles(*none).size(), 1u);
  none->close();
  // A last_seq of 0 says that entry 0 is already in the part, so folding starts at 1 and the log's
  // only entry is skipped. An absent last_seq starts at 0.
  auto zero = seed_tasks(store, 0, ModelSnapshot{encode_state_bytes(0, encode_tasks_map({})), 0}, false);
  ASSERT_TRUE(zero.ok());
  EXPECT_TRUE(titles(*zero).empty());
  zero->close();
}

TEST_F(TalvorAdapterTest, CheckpointPublishFailuresAreReported) {
  FaultyFileOps ops(default_file_ops());
  Hulvo store;
  store.with_persistent_dir(dir_.path()).with_runtime(*rt_).with_file_ops(ops);
  const ModelSnapshot part{encode_state_bytes(0, encode_tasks_map({})), std::nullopt};
  const std::string tasks_dir = dir_.path() + "/talvor/tasks";
  // The file is opened first, so that only the checkpoint's steps meet the faults.
  ASSERT_TRUE(HulvoFile::open(store, "talvor/tasks", persistent()).ok());
  struct Case {
    const char* name;
    Fault fault;
    std::string text;
  };
  // A failed directory flush comes after the rename, so the new checkpoint may be in place and the
  // error says its durability is uncertain. A failed rename is reported as an ordinary io error,
  // of which only the prefix is compared; the empty text selects that check.
  const Case cases[] = {
      {"directory flush fails after the rename", Fault{FileOp::Fsync, tasks_dir, 1, 0, EIO},
       "hulvo: encode failed: Talvor checkpoint publish durability uncertain: the rename landed but the "
       "durability step failed; the published checkpoint's durability is unproven \u2014 close and reopen before use"},
      {"rename fails", Fault{FileOp::Rename, "", 1, 0, EACCES}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous case's fault, so each case meets only its own.
    ops.clear_faults();
    ops.inject(c.fault);
    auto r = rt_->block_on([store, part]() -> asio::awaitable<Result<TalvorAdapter<TasksModel>, TalvorError>> {
      auto a = co_await TalvorAdapter<TasksModel>::open_from_snapshot(store, persistent(), 0, part, true);
      co_return a;
    });
    ASSERT_TRUE(r.ok());
    ASSERT_FALSE(r->ok());
    if (!c.text.empty()) {
      EXPECT_EQ(r->error().message(), c.text);
    } else {
      EXPECT_EQ(r->error().message().rfind("hulvo: io: ", 0), 0u) << r->error().message();
    }
  }
  ops.clear_faults();
}

}  // namespace
}  // namespace zev
