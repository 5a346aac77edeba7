/*
 * Tests the two-model snapshot, from its bytes up to whole stores on disk. The first tests encode,
 * decode and validate in memory. The next ones open stores in temporary directories, append
 * events, wait for the folds to reach the last one, then seed a second store from a snapshot or a
 * hold. The last group builds channel logs, damages them, and requires reading from disk and
 * opening the store to agree; the disk read comes first there, because an open may repair the
 * files. Files are closed before a directory is used again, except where the lock itself is
 * tested.
 */
#include "core/vuvor/db.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "core/hulvo/disk.h"
#include "core/hulvo/file.h"
#include "core/talvor/event_meta.h"
#include "platform/faulty_file_ops.h"
#include "platform/hex.h"
#include "platform/le_codec.h"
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
  // 01 marks tasks present, 02 is the state length, 41 42 the state, 01 says a last_seq follows,
  // and ac 02 is 300 as a varint (0x2c + 2 * 128). The final 00 marks memories absent.
  EXPECT_EQ(hex_encode(*encode_vuvor_snapshot(tasks_only)), "0102414201ac0200");
  EXPECT_EQ(hex_encode(*encode_vuvor_snapshot({})), "0000");
  // A present part may still lack a last_seq: here 00 for tasks, then 01, length 01, the state
  // byte 00, and 00 for the missing number.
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
  // Nine varint bytes carry 63 bits, so a tenth may add just one more bit. That is why a tenth
  // byte of 02 is refused with the same text as a varint that keeps going. Bytes after both parts
  // are ignored, as 0000ffff shows.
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
  // The sizes 300 and 5000 differ, so the read lengths asserted below cannot be swapped between
  // the parts unnoticed.
  VuvOrSnapshot both{ModelSnapshot{encode_state_bytes(1, Bytes(300, 7)), 3},
                     ModelSnapshot{encode_state_bytes(2, Bytes(5000, 9)), std::nullopt}};
  const Bytes file = *encode_vuvor_snapshot(both);
  const VuvOrSnapshotPieces pieces(both);
  EXPECT_EQ(pieces.size(), file.size());
  size_t referenced = 0;
  for (ByteSpan p : pieces.pieces()) {
    // Comparing addresses, not contents, shows that a piece points into the part's own state; a
    // copied state would have equal bytes at another address.
    if (p.data() == both.tasks->state.data() || p.data() == both.memories->state.data()) ++referenced;
  }
  EXPECT_EQ(referenced, 2u);

  std::vector<std::pair<uint64_t, size_t>> asked;
  // The count of reads is at least 1 when it is compared, so -1 means no failure.
  int fail_at = -1;
  auto source = [&](uint64_t at, MutableByteSpan out, size_t& given) -> Status<VuvOrError> {
    // The request is recorded before the failure check, so a failing read counts as asked and
    // fail_at is a 1-based position.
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
  // Read 1 is the tasks head and read 2 its state, which fails. A count of 2 shows that neither
  // the tail nor the memories part was asked for afterwards.
  EXPECT_EQ(asked.size(), 2u);
}

TEST(VuvOrSnapshotFile, Validation) {
  const Bytes good = encode_state_bytes(0, Bytes{0});
  // Resuming needs the number after last_seq, and the largest 64-bit value has none.
  VuvOrSnapshot sentinel{ModelSnapshot{good, UINT64_MAX}, std::nullopt};
  EXPECT_EQ(sentinel.validate().error().message(),
            "talvor: hulvo: decode failed: snapshot last_seq at u64::MAX; cannot resume");
  // These three state bytes end before the entry they announce, and the error names the part it
  // was found in.
  VuvOrSnapshot truncated{ModelSnapshot{*hex_decode("000101"), std::nullopt}, std::nullopt};
  EXPECT_EQ(truncated.validate().error().message(),
            "talvor: hulvo: decode failed: tasks snapshot state: Hit the end of buffer, expected more data");
  // An empty map encodes to the same single zero byte for both models, so one state serves for
  // tasks and memories.
  VuvOrSnapshot fine{ModelSnapshot{good, 1}, ModelSnapshot{good, std::nullopt}};
  EXPECT_TRUE(fine.validate().ok());
}

// Gives each test a fresh directory and a runtime, and runs the asynchronous open to completion on
// it. Members are destroyed in reverse order, so the runtime goes before the directory object that
// its stores were using.
class VuvOrStoreTest : public ::testing::Test {
 protected:
  Result<VuvOr, VuvOrError> open(VuvOrBuilder b) {
    // Two results are nested: the outer one tells whether block_on ran the coroutine, the inner
    // one is the open's own answer. The outer is checked here, and the inner goes back to the
    // test, which may expect a refusal.
    auto r = rt_->block_on([b]() -> asio::awaitable<Result<VuvOr, VuvOrError>> {
      auto v = co_await b.open();
      co_return v;
    });
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  }
  // Leaves out the models and the origin on purpose, so that each test adds its own and one test
  // can open with none.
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
  // No memory 9 exists, so the pin changes no record, yet it is still an event in the log and
  // moves last_seq.
  ASSERT_TRUE(v->memories()->set_pinned(kMemoryPinned, 9, 1).ok());
  // Both folds must have caught up before the snapshot reads them.
  const uint64_t last = v->tasks()->file().state_u64() - 1;
  // The adapter is copied into the closure, which lives in the full expression that blocks until
  // the wait is over.
  auto waited = rt_->block_on([a = *v->tasks(), last]() -> asio::awaitable<bool> {
    FoldWait w = co_await a.wait_for_seq(last);
    co_return w.reached;
  });
  ASSERT_TRUE(waited.ok() && *waited);
  // Each channel has its own sequence and its own fold, so waiting for tasks says nothing about
  // memories.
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
  // A second close must succeed too. Afterwards the adapter is still there but refuses changes, as
  // the remove below shows.
  EXPECT_TRUE(v->close().ok());
  EXPECT_EQ(v->tasks()->remove(1).error().message(), "adapter closed");
  EXPECT_TRUE(v->close_files().ok());

  testing::TempDir other;
  Hulvo h;
  h.with_persistent_dir(other.path()).with_runtime(*rt_);
  VuvOrBuilder b(h, other.path());
  // The snapshot holds both models but this builder asks for tasks alone, so the seeded store must
  // open without a memories adapter.
  b.persistent(true).origin(3).with_tasks();
  auto seeded = rt_->block_on([b, s = *snap]() -> asio::awaitable<Result<VuvOr, VuvOrError>> {
    auto r = co_await b.open_from_snapshot(s);
    co_return r;
  });
  // The first ok() is block_on's, the second is the open's.
  ASSERT_TRUE(seeded.ok() && seeded->ok());
  const VuvOr& w = seeded->value();
  EXPECT_FALSE(w.memories());
  EXPECT_EQ(w.tasks()->read([](const TasksState& s) { return s.at(1).title; }), "t");
  // The snapshot was folded through sequence 0, so the new store carries on at 1.
  EXPECT_EQ(w.tasks()->start_seq(), 1u);
  EXPECT_TRUE(w.close().ok());
}

// The snapshot file written from held copies of the maps: the same bytes as
// the encoded snapshot, through small reused pieces, unchanged by what the
// models fold after the hold; then seeded into a store that opens with it.
TEST_F(VuvOrStoreTest, HeldStatesWriteTheFileAndSeedAStore) {
  auto v = open(builder().origin(3).with_tasks().with_memories());
  ASSERT_TRUE(v.ok());
  // Sizes grow with the id, tasks from 10 to 50 bytes and memories from 40 to 200, so records of
  // different lengths meet the piece limit used below.
  for (uint64_t id = 1; id <= 5; ++id) {
    ASSERT_TRUE(v->tasks()->append_event(kTaskCreated, task_created_body(id, std::string(id * 10, 't'), 1)).ok());
    ASSERT_TRUE(v->memories()->append_event(kMemoryStored,
                                            memory_stored_body(id, std::string(id * 40, 'm'), {"a", ""}, "s", 2))
                    .ok());
  }
  // Reads both counters when it is called, not when it is defined, so the same helper also covers
  // the events appended later.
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
  // Taken with both folds caught up and nothing appended before the hold, so the snapshot and the
  // hold describe the same state.
  const Bytes expected = *encode_vuvor_snapshot(*v->snapshot());
  const VuvOrSnapshotWriter writer(v->hold());
  // Folded after the hold: a record the hold shares is copied, not changed.
  ASSERT_TRUE(v->memories()->set_pinned(kMemoryPinned, 2, 9).ok());
  ASSERT_TRUE(v->tasks()->complete(1, 9).ok());
  ASSERT_TRUE(caught_up());
  // Proves that the live state did move on; without it, a match with the old bytes would say
  // nothing about the hold.
  EXPECT_NE(*encode_vuvor_snapshot(*v->snapshot()), expected);

  // The size must be known before any byte is written.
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
  // The limit of 64 can be overrun by a record, since pieces are not cut to exactly that size. The
  // longest content is 5 * 40 = 200 bytes, and 32 more leave room for the fields around it.
  for (size_t n : sizes) EXPECT_LE(n, 64u + 5 * 40 + 32);

  // A failing sink stops the write with its own error.
  int calls = 0;
  // The same writer is used again, so a completed write must not use up the held states. The sink
  // fails on its second call, and the count shows that it gets no third one.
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
  // The file is decoded and seeded through the builder without opening adapters; a separate
  // builder opens the store afterwards, as a later run would.
  b.persistent(true).origin(3).with_tasks().with_memories();
  auto decoded = decode_vuvor_snapshot(file);
  ASSERT_TRUE(decoded.ok());
  ASSERT_TRUE(b.seed(*decoded).ok());
  // The seeded channels have to be closed before the directory is opened again, because a channel
  // open in another store is refused.
  for (HulvoFile f : h.all_files()) ASSERT_TRUE(f.close().ok());
  Hulvo reopened;
  reopened.with_persistent_dir(other.path()).with_runtime(*rt_);
  VuvOrBuilder rb(reopened, other.path());
  rb.persistent(true).origin(3).with_tasks().with_memories();
  auto w = open(rb);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->tasks()->read([](const TasksState& s) { return s.size(); }), 5u);
  // Task 1 was completed and memory 2 pinned after the hold, so Pending here and the unpinned
  // record below show the state as it was when held. Memory 4 has 4 * 40 = 160 bytes.
  EXPECT_EQ(w->tasks()->read([](const TasksState& s) { return s.at(1).status; }), TaskStatus::Pending);
  EXPECT_EQ(w->memories()->read([](const MemoriesState& s) { return s.at(4)->content; }), std::string(160, 'm'));
  EXPECT_FALSE(w->memories()->read([](const MemoriesState& s) { return s.at(2)->pinned; }));
  EXPECT_TRUE(w->close().ok());
  EXPECT_TRUE(w->close_files().ok());
}

// ---- the held states read where the store lies

namespace fs = std::filesystem;

constexpr uint64_t kHeldOrigin = 3;

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string.
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Replaces the whole content. The temporary stream is flushed and closed at the end of the
// statement, so the next reader sees the new bytes.
void put_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Every file below `dir` with its bytes.
std::map<std::string, std::string> tree(const std::string& dir) {
  // The map is ordered by path, so two results compare equal whatever order the directory was
  // walked in. A missing directory gives an empty map, and directories without files leave no
  // trace in it.
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[e.path().string()] = file_text(e.path().string());
  }
  return out;
}

// Creates n tasks, completes each third one from the first, and deletes the second. For n = 20 and
// first_id = 1 that is 20 creates, 7 completes and a delete of task 2: 28 events.
std::vector<Bytes> task_events(uint64_t n, uint64_t first_id) {
  std::vector<Bytes> out;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t id = first_id + i;
    // Every fourth event is another origin's: it must not move the counter.
    const uint64_t origin = i % 4 == 3 ? 7 : kHeldOrigin;
    out.push_back(build_event(kTaskCreated, origin, 100 + i, task_created_body(id, "task " + std::to_string(id), i)));
    if (i % 3 == 0) out.push_back(build_event(kTaskCompleted, kHeldOrigin, 100 + i, task_completed_body(id, i + 1)));
  }
  out.push_back(build_event(kTaskDeleted, kHeldOrigin, 100 + n, task_deleted_body(first_id + 1)));
  return out;
}

std::vector<Bytes> memory_events(uint64_t first_id) {
  std::vector<Bytes> out;
  // The sequence number in the event comes from the list's length, so it rises by one per event,
  // starting at 200.
  auto stored = [&](uint64_t id, size_t len, char fill) {
    out.push_back(build_event(kMemoryStored, kHeldOrigin, 200 + out.size(),
                              memory_stored_body(id, std::string(len, fill), {"a", "", "b"}, "src", id)));
  };
  // Eight contents from 100 to 21100 bytes, each with its own fill letter, so content taken from
  // the wrong place in the log would show.
  for (uint64_t i = 0; i < 8; ++i) stored(first_id + i, 100 + i * 3000, static_cast<char>('a' + i));
  // Larger than the read window.
  stored(first_id + 8, (size_t{3} << 19) + 11, 'z');
  // Stores an id a second time with a much shorter content; the earlier, longer one is still in
  // the log but must no longer be used.
  stored(first_id + 2, 77, 'r');
  out.push_back(build_event(kMemoryRetagged, kHeldOrigin, 200 + out.size(), memory_retagged_body(first_id + 3, {"x"}, 9)));
  out.push_back(build_event(kMemoryPinned, kHeldOrigin, 200 + out.size(), memory_pin_body(first_id + 4, 10)));
  out.push_back(build_event(kMemoryDeleted, 7, 200 + out.size(), memory_deleted_body(first_id + 5)));
  // A body that does not decode: counted as a fold error, the fold goes on.
  out.push_back(build_event(kMemoryStored, kHeldOrigin, 200 + out.size(), Bytes{0xff}));
  // Brings back the id deleted above, which a fold must treat as a new record. The event after it
  // has a dispatch value that neither model uses.
  stored(first_id + 5, 500, 'q');
  out.push_back(build_event(99, kHeldOrigin, 200 + out.size(), Bytes{1, 2, 3}));
  // The last holds the highest counter: dropped, the counter is lower.
  stored(first_id + 9, 40, 'l');
  return out;
}

// A channel's log as its file writes it.
void append_events(Runtime& rt, const std::string& dir, std::string_view channel, const std::vector<Bytes>& events) {
  // Opens, appends and closes in one go. Once closed, the channel can be opened by a store or
  // appended to by another call.
  Hulvo h;
  h.with_persistent_dir(dir).with_runtime(rt);
  HulvoFileConfig c = HulvoFileConfig::defaults();
  c.persistent = true;
  HulvoFile f = HulvoFile::open(h, channel, c).value();
  for (const Bytes& e : events) ASSERT_TRUE(f.append(e).ok());
  ASSERT_TRUE(f.close().ok());
}

std::string gen_dir(const std::string& dir, std::string_view channel) {
  return dir + "/" + std::string(channel) + "/" + generation_dir_name(1);
}

// Replaces generation 1 of a channel with entries numbered from `base`.
void write_generation(const std::string& dir, std::string_view channel, uint64_t base,
                      const std::vector<Bytes>& events) {
  Bytes idx, dat, ts;
  for (size_t i = 0; i < events.size(); ++i) {
    // The offset is the length of dat before this event is added, so the entry has to be built
    // before the insert below. The check word covers the event's bytes, not its sequence number.
    IndexEntry e{base + i, static_cast<uint32_t>(dat.size()), static_cast<uint32_t>(events[i].size()),
                 check_word(events[i])};
    append_idx_record(idx, e);
    append_ts_record(ts, 1);
    dat.insert(dat.end(), events[i].begin(), events[i].end());
  }
  FileOps& ops = default_file_ops();
  // The base is passed along with the files, so even a generation without events has a first
  // sequence number, as one case below needs.
  ASSERT_TRUE(write_generation_files(ops, gen_dir(dir, channel), idx, dat, ts, base).ok());
  ASSERT_TRUE(write_manifest(ops, dir + "/" + std::string(channel), 1).ok());
}

class VuvOrHeldFromDiskTest : public VuvOrStoreTest {
 protected:
  // Used by the open and by the read from disk, so a difference between them cannot come from the
  // configuration. Adopting the checkpoint's origin is allowed here; the cases vary the origin to
  // see when that applies.
  VuvOrBuilder at(const std::string& dir, uint64_t origin) {
    Hulvo h;
    h.with_persistent_dir(dir).with_runtime(*rt_);
    VuvOrBuilder b(h, dir);
    b.persistent(true).origin(origin).adopt_checkpoint_origin().with_tasks().with_memories();
    return b;
  }

  // Collects the written pieces into one buffer and turns a sink or read failure into its text.
  // The length is compared with the size announced beforehand, so a short file counts as an error.
  static Result<Bytes, std::string> written(VuvOrHeld held) {
    const VuvOrSnapshotWriter writer(std::move(held));
    Bytes file;
    auto w = writer.write(
        [&](ByteSpan piece) -> SysStatus {
          file.insert(file.end(), piece.begin(), piece.end());
          return {};
        },
        4096);
    if (!w.ok()) return err(w.error().message());
    if (file.size() != writer.size()) return err(std::string("size differs"));
    return file;
  }

  // The file a store opened, folded and held gives.
  Result<Bytes, std::string> opened_file(const std::string& dir, uint64_t origin) {
    auto v = open(at(dir, origin));
    if (!v.ok()) return err(v.error().message());
    auto file = written(v->hold());
    // The files must be closed before returning, as the caller reads the same directory from disk
    // again.
    EXPECT_TRUE(v->close().ok());
    EXPECT_TRUE(v->close_files().ok());
    return file;
  }

  Result<Bytes, std::string> read_file_from_disk(const std::string& dir, uint64_t origin) {
    // The builder is a temporary that is gone after this statement, so the hold must carry what it
    // needs to read contents from the log during the write.
    auto held = at(dir, origin).hold_from_disk();
    if (!held.ok()) return err(held.error().message());
    return written(std::move(held).value());
  }

  // A store seeded with a checkpoint of both models (tasks folded through
  // `last_seq`), its files closed.
  void seed(const std::string& dir, std::optional<uint64_t> last_seq) {
    // Ids 40 and 41 lie outside the ranges of the events added later, so the checkpoint's records
    // must survive into the result. The counters 500 and 600 differ, to tell the two parts apart.
    TasksState tasks;
    tasks[40] = Task{40, "from the checkpoint", TaskStatus::Pending, 1, 1};
    MemoriesState memories;
    memories[41] = std::make_shared<Memory>(Memory{41, std::string(3000, 'c'), {"t"}, "cp", 1, 1, true});
    VuvOrSnapshot s{ModelSnapshot{encode_state_bytes(500, encode_tasks_map(tasks)), last_seq},
                    ModelSnapshot{encode_state_bytes(600, encode_memories_map(memories)), last_seq}};
    Hulvo h;
    h.with_persistent_dir(dir).with_runtime(*rt_);
    VuvOrBuilder b(h, dir);
    b.persistent(true).origin(kHeldOrigin).with_tasks().with_memories();
    ASSERT_TRUE(b.seed(s).ok());
    for (HulvoFile f : h.all_files()) ASSERT_TRUE(f.close().ok());
  }
};

// Read where it lies, a store gives the bytes the opened store gives, or the
// same refusal, and nothing on disk changes; then the open repairs it.
TEST_F(VuvOrHeldFromDiskTest, GivesTheOpenedStoresFileAndWritesNothing) {
  const std::string memories = "talvor/memories";
  const std::string tasks = "talvor/tasks";
  auto both = [&](const std::string& dir) {
    append_events(*rt_, dir, tasks, task_events(20, 1));
    append_events(*rt_, dir, memories, memory_events(1));
  };
  auto edit = [](const std::string& path, const std::function<void(std::string&)>& f) {
    std::string b = file_text(path);
    f(b);
    put_file(path, b);
  };
  // Overwrites the first eight bytes of an idx record, its little-endian sequence number. Offset,
  // length and check word stay as they were, so the entry's data still passes its own check.
  auto idx_seq = [&](const std::string& dir, size_t record, uint64_t seq) {
    edit(gen_dir(dir, memories) + "/idx", [&](std::string& b) {
      uint8_t at[8];
      le::store64(at, seq);
      b.replace(record * kIdxRecordSize, 8, reinterpret_cast<const char*>(at), 8);
    });
  };
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    uint64_t origin = kHeldOrigin;
    bool refused = false;
  };
  const Case cases[] = {
      {"clean", both},
      {"tasks past the tail's capacity", [&](const std::string& d) {
         // Makes 1100 creates, 367 completes and one delete, 1468 events in a channel without any
         // memories beside it.
         append_events(*rt_, d, tasks, task_events(1100, 1));
       }},
      {"memories only on disk", [&](const std::string& d) { append_events(*rt_, d, memories, memory_events(1)); }},
      {"torn last idx record", [&](const std::string& d) {
         both(d);
         // Seven bytes are too few even for a record's eight-byte sequence number, so this tail
         // cannot be a whole record.
         edit(gen_dir(d, memories) + "/idx", [](std::string& b) { b += std::string(7, '\x5a'); });
       }},
      {"idx ahead of dat", [&](const std::string& d) {
         both(d);
         // The last event is longer than five bytes, so its idx record now points past the end of
         // dat while the entries before it stay whole.
         edit(gen_dir(d, memories) + "/dat", [](std::string& b) { b.resize(b.size() - 5); });
       }},
      {"a damaged entry", [&](const std::string& d) {
         both(d);
         // A third of the way in lies within the large content of 'z' bytes. The flip makes one of
         // them 'Z', still valid text that would decode, so the check word is what gives the
         // damage away.
         edit(gen_dir(d, memories) + "/dat", [](std::string& b) { b[b.size() / 3] ^= 0x20; });
       }},
      {"the last entry damaged", [&](const std::string& d) {
         both(d);
         // Three bytes from the end is inside the last event, so the bad entry has no good one
         // after it.
         edit(gen_dir(d, memories) + "/dat", [](std::string& b) { b[b.size() - 3] ^= 0x20; });
       }},
      {"a sequence number going back", [&](const std::string& d) {
         both(d);
         // Record 6 gets number 2, below the records before it.
         idx_seq(d, 6, 2);
       }},
      {"a damaged entry, then one going back", [&](const std::string& d) {
         both(d);
         // Byte 20 is inside the first event, so a reader meets the bad entry before record 4,
         // whose number drops to 0. The two ways of reading must agree on how the faults combine.
         edit(gen_dir(d, memories) + "/dat", [](std::string& b) { b[20] ^= 1; });
         idx_seq(d, 4, 0);
       }},
      {"a sequence number without room for a next", [&](const std::string& d) {
         both(d);
         // An entry numbered with the largest value leaves no number for the one after it.
         idx_seq(d, 9, UINT64_MAX);
       }},
      {"a checkpoint, then events", [&](const std::string& d) {
         seed(d, 3);
         both(d);
       }},
      {"a checkpoint's origin adopted", [&](const std::string& d) {
         seed(d, 3);
         // The builder's origin 0 differs from the checkpoint's 3, yet this must open, while
         // origin 5 in the next case must be refused.
         both(d);
       }, 0},
      {"a checkpoint of another origin", [&](const std::string& d) {
         seed(d, 3);
         both(d);
       }, 5, true},
      {"a checkpoint below the first retained entry (a lagged channel)", [&](const std::string& d) {
         // Folded through 1, the checkpoint would go on at 2, but memories start at 10 and tasks
         // at 5. The gap is accepted because later entries are retained.
         seed(d, 1);
         write_generation(d, memories, 10, memory_events(60));
         write_generation(d, tasks, 5, task_events(12, 60));
       }},
      {"a checkpoint and nothing retained after it", [&](const std::string& d) {
         seed(d, 1);
         // The same gap with no entries: the generation starts at 10 and is empty, and this time
         // both ways must refuse.
         write_generation(d, memories, 10, {});
       }, kHeldOrigin, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir d;
    const std::string dir = d / "store";
    fs::create_directories(dir);
    c.make(dir);
    const auto before = tree(dir);
    // Has to run before the open, which may repair the directory and so hide what a damaged store
    // gives.
    auto from_disk = read_file_from_disk(dir, c.origin);
    EXPECT_EQ(tree(dir), before);
    auto opened = opened_file(dir, c.origin);
    ASSERT_EQ(from_disk.ok(), opened.ok()) << (from_disk.ok() ? opened.error() : from_disk.error());
    // Agreement alone would also hold if both ways refused a store that should work, so the
    // expected outcome is checked separately.
    EXPECT_EQ(!from_disk.ok(), c.refused);
    if (!opened.ok()) {
      EXPECT_EQ(from_disk.error(), opened.error());
      continue;
    }
    // Compared as hex so that a mismatch prints readable text.
    EXPECT_EQ(hex_encode(*from_disk), hex_encode(*opened));
    // The file decodes and validates.
    auto decoded = decode_vuvor_snapshot(*from_disk);
    ASSERT_TRUE(decoded.ok());
    EXPECT_TRUE(decoded->validate().ok());
    // After the open's repair, the store still reads the same.
    auto again = read_file_from_disk(dir, c.origin);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again == *opened, true);
  }
}

// A read that fails, while folding or while writing a content from the log,
// is an error, never a short or wrong file; and a store open elsewhere is
// refused as the open refuses it.
TEST_F(VuvOrHeldFromDiskTest, ReadFailuresAndALockedStoreAreRefused) {
  const std::string dir = dir_ / "store";
  fs::create_directories(dir);
  append_events(*rt_, dir, "talvor/memories", memory_events(1));
  const std::string dat = gen_dir(dir, "talvor/memories") + "/dat";
  FaultyFileOps ops(default_file_ops());
  // Sets no runtime, so the read from disk has to work without one. Each call makes a new builder
  // over the same faulty file operations, whose call counts and faults carry across the attempts.
  auto faulty = [&] {
    Hulvo h;
    h.with_persistent_dir(dir).with_file_ops(ops);
    VuvOrBuilder b(h, dir);
    b.persistent(true).origin(kHeldOrigin).with_memories();
    return b;
  };
  // A run without faults comes first, to show that the store is readable and to count the reads
  // the fold makes; the faults below are placed by that count.
  ASSERT_TRUE(faulty().hold_from_disk().ok());
  const uint64_t fold_reads = ops.calls(FileOp::Pread);
  ops.inject(Fault{FileOp::Pread, dat, fold_reads, 1, EIO});
  auto folding = faulty().hold_from_disk();
  ASSERT_FALSE(folding.ok());
  EXPECT_EQ(folding.error().message(), "talvor: hulvo: io: " + errno_text(EIO));
  // The fold reads in large windows; the contents are read one by one, as
  // the file is written.
  ops.clear_faults();
  // Two reads later than the first fault, the failure falls outside the fold: the hold succeeds,
  // and the error comes up when written() fetches the contents.
  ops.inject(Fault{FileOp::Pread, dat, fold_reads + 2, 1, EIO});
  auto held = faulty().hold_from_disk();
  ASSERT_TRUE(held.ok());
  auto file = written(std::move(held).value());
  ASSERT_FALSE(file.ok());
  EXPECT_NE(file.error().find(errno_text(EIO)), std::string::npos) << file.error();

  ops.clear_faults();
  // This store stays open across the next attempt and holds the channel, so the read from disk
  // must be refused although nothing is wrong with the files.
  auto v = open(at(dir, kHeldOrigin));
  ASSERT_TRUE(v.ok());
  auto locked = faulty().hold_from_disk();
  ASSERT_FALSE(locked.ok());
  // rfind from position 0 tests for a prefix; what follows the colon is left open.
  EXPECT_EQ(locked.error().message().rfind("talvor: hulvo: channel error: channel 'talvor/memories' is open in "
                                           "another store or process: ",
                                           0),
            0u)
      << locked.error().message();
  EXPECT_TRUE(v->close().ok());
  EXPECT_TRUE(v->close_files().ok());
}

}  // namespace
}  // namespace zev
