#include "core/vuvor/restore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "core/talvor/memories.h"
#include "core/talvor/tasks.h"
#include "platform/runtime.h"
#include "support/runtime_support.h"
#include "support/temp_dir.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {
namespace restore_test {
namespace {

namespace fs = std::filesystem;

VuvOrSnapshotSource over(const Bytes& bytes) {
  return [&bytes](uint64_t at, MutableByteSpan out, size_t& given) -> Status<VuvOrError> {
    const size_t start = static_cast<size_t>(std::min<uint64_t>(at, bytes.size()));
    given = std::min(out.size(), bytes.size() - start);
    if (given > 0) std::memcpy(out.data(), bytes.data() + start, given);
    return {};
  };
}

// Every regular file below `dir`, by relative path, with its bytes.
std::map<std::string, std::string> tree(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    files[fs::relative(e.path(), dir).string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

VuvOrSnapshot sample(uint64_t first_id) {
  TasksState tasks;
  MemoriesState memories;
  for (uint64_t id = first_id; id < first_id + 6; ++id) {
    tasks[id] = Task{id, std::string(id * 7, 't'), TaskStatus::Pending, id, id};
    memories[id] = std::make_shared<Memory>(Memory{id, std::string(id * 50, 'm'), {"a", ""}, "s", 1, 2, id % 2 == 0});
  }
  return VuvOrSnapshot{ModelSnapshot{encode_state_bytes(first_id, encode_tasks_map(tasks)), 11},
                       ModelSnapshot{encode_state_bytes(first_id + 1, encode_memories_map(memories)), std::nullopt}};
}

class VuvOrRestoreTest : public ::testing::Test {
 protected:
  Hulvo manager(const std::string& dir) {
    Hulvo h;
    h.with_persistent_dir(dir).with_runtime(*rt_);
    return h;
  }
  // What the builder's seed leaves, as the reference.
  void seed_whole(const std::string& dir, const VuvOrSnapshot& s) {
    Hulvo h = manager(dir);
    VuvOrBuilder b(h, dir);
    b.origin(5).persistent(true).with_tasks().with_memories();
    ASSERT_TRUE(b.seed(s).ok());
    for (HulvoFile f : h.all_files()) ASSERT_TRUE(f.close().ok());
  }
  Status<VuvOrError> seed_streamed(const std::string& dir, const Bytes& file, size_t piece) {
    Hulvo h = manager(dir);
    auto places = locate_vuvor_snapshot(file.size(), over(file));
    EXPECT_TRUE(places.ok());
    Status<VuvOrError> st = seed_vuvor_store(h, dir, 5, *places, over(file), piece);
    for (HulvoFile f : h.all_files()) EXPECT_TRUE(f.close().ok());
    return st;
  }

  testing::TempDir a_, b_;
  std::unique_ptr<Runtime> rt_ = testing::make_runtime(2);
};

// The copy through a small reused buffer leaves the same files, byte for
// byte, as seeding from the decoded snapshot, and a --force merge over an
// existing checkpoint still merges as before.
TEST_F(VuvOrRestoreTest, StreamedSeedLeavesTheSameFiles) {
  const VuvOrSnapshot first = sample(1);
  const Bytes file = *encode_vuvor_snapshot(first);
  auto places = locate_vuvor_snapshot(file.size(), over(file));
  ASSERT_TRUE(places.ok());
  ASSERT_TRUE(places->tasks && places->memories);
  EXPECT_EQ(places->tasks->last_seq, 11u);
  EXPECT_EQ(*read_vuvor_part(*places->memories, over(file)), *first.memories);
  EXPECT_TRUE(check_vuvor_snapshot(*places, over(file), 3).ok());

  seed_whole(a_.path(), first);
  ASSERT_TRUE(seed_streamed(b_.path(), file, 7).ok());
  const auto expected = tree(a_.path());
  EXPECT_EQ(tree(b_.path()), expected);
  EXPECT_EQ(expected.count("talvor/memories/talvor.snapshot"), 1u);

  const VuvOrSnapshot second = sample(4);
  seed_whole(a_.path(), second);
  ASSERT_TRUE(seed_streamed(b_.path(), *encode_vuvor_snapshot(second), 7).ok());
  EXPECT_EQ(tree(b_.path()), tree(a_.path()));
  EXPECT_NE(tree(b_.path()), expected);
}

// A damaged file is refused by the check with validate()'s text; a file that
// changes between the check and the copy is refused as it passes, and no
// checkpoint is left behind.
TEST_F(VuvOrRestoreTest, DamageIsRefusedAndLeavesNoCheckpoint) {
  const VuvOrSnapshot good = sample(1);
  VuvOrSnapshot damaged = good;
  damaged.memories->state[damaged.memories->state.size() - 1] = 0x02;  // the last `pinned` byte
  ASSERT_FALSE(damaged.validate().ok());
  const Bytes bad = *encode_vuvor_snapshot(damaged);
  auto places = locate_vuvor_snapshot(bad.size(), over(bad));
  ASSERT_TRUE(places.ok());
  for (size_t piece : {size_t{1}, size_t{64}, kVuvOrWriteChunk}) {
    Status<VuvOrError> st = check_vuvor_snapshot(*places, over(bad), piece);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), damaged.validate().error().message());
  }

  // Seeded without the check first, as when the file changes after it: the
  // good tasks part lands, the damaged memories part is refused as it passes.
  Status<VuvOrError> st = seed_streamed(b_.path(), bad, 16);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), damaged.validate().error().message());
  const auto left = tree(b_.path());
  EXPECT_EQ(left.count("talvor/tasks/talvor.snapshot"), 1u);
  for (const auto& [path, bytes] : left) EXPECT_EQ(path.find("talvor/memories/talvor.snapshot"), std::string::npos) << path;

  // A failing read is answered with the source's own error.
  const Bytes file = *encode_vuvor_snapshot(good);
  size_t reads = 0;
  const VuvOrSnapshotSource failing = [&](uint64_t at, MutableByteSpan out, size_t& given) -> Status<VuvOrError> {
    if (++reads == 5) return err(VuvOrError::snapshot("Input/output error"));
    return over(file)(at, out, given);
  };
  auto good_places = locate_vuvor_snapshot(file.size(), over(file));
  st = check_vuvor_snapshot(*good_places, failing, 8);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "snapshot: Input/output error");
}

}  // namespace
}  // namespace restore_test
}  // namespace zev
