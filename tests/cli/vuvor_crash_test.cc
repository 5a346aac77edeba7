// Kills a process that runs `vuvor` mutations in a loop at random points.
// After every kill: every sequence number it printed is in the log, the
// store opens cleanly, and its folded state equals a replay of the log.
#include <gtest/gtest.h>
#include <signal.h>

#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli/commands/vuvor.h"
#include "core/talvor/event_meta.h"
#include "platform/runtime.h"
#include "process_support.h"
#include "support/runtime_support.h"
#include "support/temp_dir.h"
#include "support/build_paths.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {
namespace {

using nlohmann::json;

struct Printed {
  std::vector<uint64_t> tasks, memories;
};

std::map<uint64_t, Memory> plain(const MemoriesState& s) {
  std::map<uint64_t, Memory> out;
  for (const auto& [k, m] : s) out.emplace(k, *m);
  return out;
}

// Opens the store as the next command would and checks it against what was
// printed and against a replay of its logs.
void check_store(Runtime& rt, const std::string& dir, const Printed& printed) {
  Hulvo manager;
  manager.with_persistent_dir(dir).with_runtime(rt);
  VuvOrBuilder b(manager, dir);
  b.persistent(true).with_tasks().with_memories();
  auto opened = rt.block_on([b]() -> asio::awaitable<Result<VuvOr, VuvOrError>> {
    auto v = co_await b.open();
    co_return v;
  });
  ASSERT_TRUE(opened.ok());
  ASSERT_TRUE(opened->ok()) << opened->error().message();
  const VuvOr v = std::move(*opened).value();
  EXPECT_EQ(v.tasks()->fold_errors(), 0u);
  EXPECT_EQ(v.memories()->fold_errors(), 0u);

  HulvoFile tasks_file = v.tasks()->file();
  HulvoFile memories_file = v.memories()->file();
  for (uint64_t seq : printed.tasks) {
    ASSERT_LT(seq, tasks_file.state_u64());
    auto e = tasks_file.read_range(seq, seq + 1);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_TRUE(verify_event("tasks", seq, e[0].payload).ok());
  }
  for (uint64_t seq : printed.memories) {
    ASSERT_LT(seq, memories_file.state_u64());
    auto e = memories_file.read_range(seq, seq + 1);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_TRUE(verify_event("memories", seq, e[0].payload).ok());
  }

  TasksState replay_tasks;
  for (const HulvoEvent& e : tasks_file.read_range(0, tasks_file.state_u64())) {
    EXPECT_TRUE(tasks_fold(e.payload, e.entry.seq, replay_tasks).ok());
  }
  MemoriesState replay_memories;
  for (const HulvoEvent& e : memories_file.read_range(0, memories_file.state_u64())) {
    EXPECT_TRUE(memories_fold(e.payload, e.entry.seq, replay_memories).ok());
  }
  EXPECT_EQ(v.tasks()->read([](const TasksState& s) { return s; }), replay_tasks);
  EXPECT_EQ(v.memories()->read([](const MemoriesState& s) { return plain(s); }), plain(replay_memories));
  (void)v.close();
  EXPECT_TRUE(v.close_files().ok());
}

TEST(VuvorCrash, KilledMidLoopLosesNothingItReported) {
  testing::TempDir dir;
  const std::string store = dir / "store";
  auto rt = testing::make_runtime(2);
  std::mt19937_64 rng(::testing::UnitTest::GetInstance()->random_seed());
  Printed printed;
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    test::ChildProcess child({ZEV_CLI_CHILD, "vuvor-loop", store, std::to_string(rng())});
    // Let it report a few results, then kill it somewhere inside the next.
    const uint64_t before_kill = 1 + rng() % 12;
    std::vector<std::string> lines;
    while (lines.size() < before_kill) {
      auto line = child.read_line();
      if (!line) break;
      lines.push_back(*line);
    }
    ASSERT_EQ(lines.size(), before_kill) << "the loop ended by itself";
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    child.send_signal(SIGKILL);
    // Results already in the pipe were printed before the kill.
    while (auto line = child.read_line()) lines.push_back(*line);
    EXPECT_EQ(child.wait_exit(std::chrono::seconds(30)), 128 + SIGKILL);
    for (const std::string& l : lines) {
      json r = json::parse(l, nullptr, false);
      ASSERT_TRUE(r.is_object()) << l;
      const std::string kind = r["kind"];
      (kind.rfind("task_", 0) == 0 ? printed.tasks : printed.memories).push_back(r["seq"].get<uint64_t>());
    }
    check_store(*rt, store, printed);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(printed.tasks.size() + printed.memories.size(), static_cast<size_t>(kRounds));
}

}  // namespace
}  // namespace zev
