#include "core/vuvor/db.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "platform/hex.h"
#include "platform/runtime.h"
#include "support/runtime_support.h"
#include "support/temp_dir.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {
namespace {

TEST(VuvOrSnapshotFile, EncodingExamples) {
  VuvOrSnapshot tasks_only{ModelSnapshot{Bytes{0x41, 0x42}, 300}, std::nullopt};
  EXPECT_EQ(hex_encode(*encode_vuvor_snapshot(tasks_only)), "0102414201ac0200");
  EXPECT_EQ(hex_encode(*encode_vuvor_snapshot({})), "0000");
  VuvOrSnapshot nothing_folded{std::nullopt, ModelSnapshot{Bytes{0x00}, std::nullopt}};
  EXPECT_EQ(hex_encode(*encode_vuvor_snapshot(nothing_folded)), "0001010000");
  EXPECT_EQ(*decode_vuvor_snapshot(*encode_vuvor_snapshot(tasks_only)), tasks_only);
}

TEST(VuvOrSnapshotFile, DecodeTexts) {
  struct Case {
    const char* name;
    std::string hex;
    std::string text;  // empty: decodes
  };
  const Case cases[] = {
      {"presence at end of input", "01", "snapshot: Hit the end of buffer, expected more data"},
      {"bad presence byte", "0200", "snapshot: Found an Option discriminant that wasn't 0 or 1"},
      {"nothing captured, trailing bytes", "0000ffff", ""},
      {"state length claims 2^40", "0180808080800200000000",
       "snapshot: Hit the end of buffer, expected more data"},
      {"over-long length varint", "01ffffffffffffffffffff01", 
       "snapshot: Found a varint that didn't terminate. Is the usize too big for this platform?"},
      {"tenth varint byte above 1", "01ffffffffffffffffff02",
       "snapshot: Found a varint that didn't terminate. Is the usize too big for this platform?"},
      {"bad last_seq presence", "01014105", "snapshot: Found an Option discriminant that wasn't 0 or 1"},
      {"empty", "", "snapshot: Hit the end of buffer, expected more data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_vuvor_snapshot(*hex_decode(c.hex));
    if (c.text.empty()) {
      EXPECT_TRUE(r.ok());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.text);
    }
  }
  // Every truncation of a real file is refused with a text.
  VuvOrSnapshot both{ModelSnapshot{encode_state_bytes(1, Bytes{0}), 3}, ModelSnapshot{encode_state_bytes(2, Bytes{0}), 4}};
  const Bytes file = *encode_vuvor_snapshot(both);
  for (size_t n = 0; n < file.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(decode_vuvor_snapshot(ByteSpan(file).first(n)).error().message(),
              "snapshot: Hit the end of buffer, expected more data");
  }
}

// Written from the parts where they lie and read back straight into each
// part's buffer: a large state is never copied through a buffer of the file.
TEST(VuvOrSnapshotFile, PiecesAndTheStreamedRead) {
  VuvOrSnapshot both{ModelSnapshot{encode_state_bytes(1, Bytes(300, 7)), 3},
                     ModelSnapshot{encode_state_bytes(2, Bytes(5000, 9)), std::nullopt}};
  const Bytes file = *encode_vuvor_snapshot(both);
  const VuvOrSnapshotPieces pieces(both);
  EXPECT_EQ(pieces.size(), file.size());
  size_t referenced = 0;
  for (ByteSpan p : pieces.pieces()) {
    if (p.data() == both.tasks->state.data() || p.data() == both.memories->state.data()) ++referenced;
  }
  EXPECT_EQ(referenced, 2u);

  std::vector<std::pair<uint64_t, size_t>> asked;
  int fail_at = -1;
  auto source = [&](uint64_t at, MutableByteSpan out, size_t& given) -> Status<VuvOrError> {
    asked.emplace_back(at, out.size());
    if (static_cast<int>(asked.size()) == fail_at) return err(VuvOrError::snapshot("disk gone"));
    given = std::min<size_t>(out.size(), file.size() - std::min<size_t>(at, file.size()));
    std::memcpy(out.data(), file.data() + at, given);
    return {};
  };
  auto read = read_vuvor_snapshot(file.size(), source);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, both);
  // Per part a head, the state in one read of its length, a tail.
  ASSERT_EQ(asked.size(), 6u);
  EXPECT_EQ(asked[1].second, both.tasks->state.size());
  EXPECT_EQ(asked[4].second, both.memories->state.size());

  // A failing source stops the read with its own error.
  asked.clear();
  fail_at = 2;
  auto failed = read_vuvor_snapshot(file.size(), source);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "snapshot: disk gone");
  EXPECT_EQ(asked.size(), 2u);
}

TEST(VuvOrSnapshotFile, Validation) {
  const Bytes good = encode_state_bytes(0, Bytes{0});
  VuvOrSnapshot sentinel{ModelSnapshot{good, UINT64_MAX}, std::nullopt};
  EXPECT_EQ(sentinel.validate().error().message(),
            "talvor: hulvo: decode failed: snapshot last_seq at u64::MAX; cannot resume");
  VuvOrSnapshot truncated{ModelSnapshot{*hex_decode("000101"), std::nullopt}, std::nullopt};
  EXPECT_EQ(truncated.validate().error().message(),
            "talvor: hulvo: decode failed: tasks snapshot state: Hit the end of buffer, expected more data");
  VuvOrSnapshot fine{ModelSnapshot{good, 1}, ModelSnapshot{good, std::nullopt}};
  EXPECT_TRUE(fine.validate().ok());
}

class VuvOrStoreTest : public ::testing::Test {
 protected:
  Result<VuvOr, VuvOrError> open(VuvOrBuilder b) {
    auto r = rt_->block_on([b]() -> asio::awaitable<Result<VuvOr, VuvOrError>> {
      auto v = co_await b.open();
      co_return v;
    });
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  }
  VuvOrBuilder builder() {
    Hulvo h;
    h.with_persistent_dir(dir_.path()).with_runtime(*rt_);
    VuvOrBuilder b(h, dir_.path());
    b.persistent(true);
    return b;
  }

  testing::TempDir dir_;
  std::unique_ptr<Runtime> rt_ = testing::make_runtime(2);
};

TEST_F(VuvOrStoreTest, OpenRequiresAModel) {
  auto v = open(builder());
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "VuvOr must include at least one model; call with_tasks() or with_memories()");
}

TEST_F(VuvOrStoreTest, SnapshotSeedsAnotherStore) {
  auto v = open(builder().origin(3).with_tasks().with_memories());
  ASSERT_TRUE(v.ok());
  ASSERT_TRUE(v->tasks()->append_event(kTaskCreated, task_created_body(1, "t", 1)).ok());
  ASSERT_TRUE(v->memories()->set_pinned(kMemoryPinned, 9, 1).ok());
  // Both folds must have caught up before the snapshot reads them.
  const uint64_t last = v->tasks()->file().state_u64() - 1;
  auto waited = rt_->block_on([a = *v->tasks(), last]() -> asio::awaitable<bool> {
    FoldWait w = co_await a.wait_for_seq(last);
    co_return w.reached;
  });
  ASSERT_TRUE(waited.ok() && *waited);
  const uint64_t last_memory = v->memories()->file().state_u64() - 1;
  auto memories_waited = rt_->block_on([a = *v->memories(), last_memory]() -> asio::awaitable<bool> {
    FoldWait w = co_await a.wait_for_seq(last_memory);
    co_return w.reached;
  });
  ASSERT_TRUE(memories_waited.ok() && *memories_waited);
  auto snap = v->snapshot();
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(snap->tasks->last_seq, 0u);
  EXPECT_EQ(snap->memories->last_seq, 0u);
  EXPECT_TRUE(v->close().ok());
  EXPECT_TRUE(v->close().ok());
  EXPECT_EQ(v->tasks()->remove(1).error().message(), "adapter closed");
  EXPECT_TRUE(v->close_files().ok());

  testing::TempDir other;
  Hulvo h;
  h.with_persistent_dir(other.path()).with_runtime(*rt_);
  VuvOrBuilder b(h, other.path());
  b.persistent(true).origin(3).with_tasks();
  auto seeded = rt_->block_on([b, s = *snap]() -> asio::awaitable<Result<VuvOr, VuvOrError>> {
    auto r = co_await b.open_from_snapshot(s);
    co_return r;
  });
  ASSERT_TRUE(seeded.ok() && seeded->ok());
  const VuvOr& w = seeded->value();
  EXPECT_FALSE(w.memories());
  EXPECT_EQ(w.tasks()->read([](const TasksState& s) { return s.at(1).title; }), "t");
  EXPECT_EQ(w.tasks()->start_seq(), 1u);
  EXPECT_TRUE(w.close().ok());
}

// The snapshot file written from held copies of the maps: the same bytes as
// the encoded snapshot, through small reused pieces, unchanged by what the
// models fold after the hold; then seeded into a store that opens with it.
TEST_F(VuvOrStoreTest, HeldStatesWriteTheFileAndSeedAStore) {
  auto v = open(builder().origin(3).with_tasks().with_memories());
  ASSERT_TRUE(v.ok());
  for (uint64_t id = 1; id <= 5; ++id) {
    ASSERT_TRUE(v->tasks()->append_event(kTaskCreated, task_created_body(id, std::string(id * 10, 't'), 1)).ok());
    ASSERT_TRUE(v->memories()->append_event(kMemoryStored,
                                            memory_stored_body(id, std::string(id * 40, 'm'), {"a", ""}, "s", 2))
                    .ok());
  }
  auto caught_up = [&] {
    const uint64_t lt = v->tasks()->file().state_u64() - 1;
    const uint64_t lm = v->memories()->file().state_u64() - 1;
    auto waited = rt_->block_on([t = *v->tasks(), m = *v->memories(), lt, lm]() -> asio::awaitable<bool> {
      FoldWait a = co_await t.wait_for_seq(lt);
      FoldWait b = co_await m.wait_for_seq(lm);
      co_return a.reached && b.reached;
    });
    return waited.ok() && *waited;
  };
  ASSERT_TRUE(caught_up());
  const Bytes expected = *encode_vuvor_snapshot(*v->snapshot());
  const VuvOrSnapshotWriter writer(v->hold());
  // Folded after the hold: a record the hold shares is copied, not changed.
  ASSERT_TRUE(v->memories()->set_pinned(kMemoryPinned, 2, 9).ok());
  ASSERT_TRUE(v->tasks()->complete(1, 9).ok());
  ASSERT_TRUE(caught_up());
  EXPECT_NE(*encode_vuvor_snapshot(*v->snapshot()), expected);

  EXPECT_EQ(writer.size(), expected.size());
  Bytes file;
  std::vector<size_t> sizes;
  ASSERT_TRUE(writer
                  .write(
                      [&](ByteSpan piece) -> SysStatus {
                        sizes.push_back(piece.size());
                        file.insert(file.end(), piece.begin(), piece.end());
                        return {};
                      },
                      64)
                  .ok());
  EXPECT_EQ(file, expected);
  EXPECT_GT(sizes.size(), 4u);
  for (size_t n : sizes) EXPECT_LE(n, 64u + 5 * 40 + 32);

  // A failing sink stops the write with its own error.
  int calls = 0;
  SysStatus failed = writer.write(
      [&](ByteSpan) -> SysStatus {
        if (++calls == 2) return err(SysError{"write", "", 28});
        return {};
      },
      64);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, 28);
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(v->close().ok());
  EXPECT_TRUE(v->close_files().ok());

  testing::TempDir other;
  Hulvo h;
  h.with_persistent_dir(other.path()).with_runtime(*rt_);
  VuvOrBuilder b(h, other.path());
  b.persistent(true).origin(3).with_tasks().with_memories();
  auto decoded = decode_vuvor_snapshot(file);
  ASSERT_TRUE(decoded.ok());
  ASSERT_TRUE(b.seed(*decoded).ok());
  for (HulvoFile f : h.all_files()) ASSERT_TRUE(f.close().ok());
  Hulvo reopened;
  reopened.with_persistent_dir(other.path()).with_runtime(*rt_);
  VuvOrBuilder rb(reopened, other.path());
  rb.persistent(true).origin(3).with_tasks().with_memories();
  auto w = open(rb);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->tasks()->read([](const TasksState& s) { return s.size(); }), 5u);
  EXPECT_EQ(w->tasks()->read([](const TasksState& s) { return s.at(1).status; }), TaskStatus::Pending);
  EXPECT_EQ(w->memories()->read([](const MemoriesState& s) { return s.at(4)->content; }), std::string(160, 'm'));
  EXPECT_FALSE(w->memories()->read([](const MemoriesState& s) { return s.at(2)->pinned; }));
  EXPECT_TRUE(w->close().ok());
  EXPECT_TRUE(w->close_files().ok());
}

}  // namespace
}  // namespace zev
