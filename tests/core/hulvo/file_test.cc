#include "core/hulvo/file.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "core/hulvo/disk.h"
#include "core/hulvo/manager.h"
#include "hulvo_test_support.h"
#include "platform/faulty_file_ops.h"
#include "platform/log.h"

namespace zev {
namespace {

using testing::TempDir;
using hulvo_test::texts;
using hulvo_test::seqs;

HulvoFileConfig memory() {
  HulvoFileConfig c;
  c.heap_reserve_bytes = 0;
  return c;
}

HulvoFileConfig persistent() {
  HulvoFileConfig c;
  c.persistent = true;
  return c;
}

HulvoFile must_open(const Hulvo& store, std::string_view name, HulvoFileConfig cfg) {
  auto f = HulvoFile::open(store, name, std::move(cfg));
  if (!f.ok()) ADD_FAILURE() << f.error().message();
  return std::move(f).value();
}

uint64_t must_append(HulvoFile& f, const std::string& s) {
  auto r = f.append(as_bytes(s));
  if (!r.ok()) ADD_FAILURE() << r.error().message();
  return r.value_or(UINT64_MAX);
}

std::vector<HulvoBytes> payloads(std::initializer_list<const char*> items) {
  std::vector<HulvoBytes> out;
  for (const char* s : items) out.emplace_back(hulvo_test::bytes_of(s));
  return out;
}

TEST(HulvoFile, DenseNumbersAndTwoHandlesOnOneFile) {
  Hulvo store;
  HulvoFile a = must_open(store, "talvor/tasks", memory());
  HulvoFile b = must_open(store, "talvor/tasks", memory());
  EXPECT_TRUE(a.same_file(b));
  EXPECT_EQ(must_append(a, "x"), 0u);
  EXPECT_EQ(must_append(b, ""), 1u);
  EXPECT_EQ(a.state_u64(), 2u);
  EXPECT_EQ(b.len(), 2u);
  auto evs = b.read_range(0, 10);
  EXPECT_EQ(texts(evs), (std::vector<std::string>{"x", ""}));
  EXPECT_EQ(evs[1].entry.check, 0x08D394C2u);
}

TEST(HulvoFile, HeapReserveIsCapped) {
  Hulvo store;
  HulvoFileConfig big = memory();
  big.heap_reserve_bytes = 1073741824;
  EXPECT_EQ(must_open(store, "big", big).live_capacity(), 67108864u);
  EXPECT_EQ(must_open(store, "none", memory()).live_capacity(), 0u);
}

TEST(HulvoFile, BatchAppendGuardsTheNextNumber) {
  Hulvo store;
  HulvoFile f = must_open(store, "b", memory());
  auto none = f.append_batch(99, {});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto first = f.append_batch(0, payloads({"a", "bb", "ccc"}));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(**first, 0u);
  auto wrong = f.append_batch(2, payloads({"d"}));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), HulvoError::seq_mismatch(2, 3));
  EXPECT_EQ(f.state_u64(), 3u);
  auto evs = f.read_range(0, 3);
  EXPECT_EQ(texts(evs), (std::vector<std::string>{"a", "bb", "ccc"}));
  EXPECT_EQ(evs[2].entry.offset, 3u);
}

TEST(HulvoFile, ReadsShareTheBufferAndSurviveLaterAppends) {
  Hulvo store;
  HulvoFile f = must_open(store, "r", memory());
  must_append(f, "first");
  auto held = f.read_range(0, 1);
  for (int i = 0; i < 1000; ++i) must_append(f, "more bytes to force growth");
  EXPECT_EQ(hulvo_test::text_of(held[0].payload.span()), "first");
  EXPECT_TRUE(f.read_range(5, 5).empty());
  EXPECT_TRUE(f.read_range(7, 5).empty());
  EXPECT_EQ(seqs(f.read_range(998, 5000)), (std::vector<uint64_t>{998, 999, 1000}));
}

// A reader on another thread lets go of its slice, and the next append
// grows the buffer in place: what the reader read comes before the move.
// Nothing but the shared count orders the two (the flag is relaxed), as in
// a replica's apply beside a reader.
TEST(HulvoFile, AnAppendGrowsTheBufferAfterAReaderElsewhereLetGo) {
  Hulvo store;
  HulvoFile f = must_open(store, "g", memory());
  must_append(f, "first");
  std::atomic<bool> dropped{false};
  std::string seen;
  std::thread reader([&] {
    auto held = f.read_range(0, 1);
    seen = hulvo_test::text_of(held[0].payload.span());
    held.clear();
    dropped.store(true, std::memory_order_relaxed);
  });
  while (!dropped.load(std::memory_order_relaxed)) std::this_thread::yield();
  const uint64_t capacity = f.live_capacity();
  must_append(f, std::string(capacity + 1, 'x'));
  reader.join();
  EXPECT_EQ(seen, "first");
  EXPECT_EQ(texts(f.read_range(0, 1)), (std::vector<std::string>{"first"}));
}

TEST(HulvoFile, PersistentReopenContinuesNumbering) {
  TempDir tmp;
  {
    Hulvo store;
    store.with_persistent_dir(tmp.path());
    HulvoFile f = must_open(store, "p/q", persistent());
    EXPECT_EQ(f.state_u64(), 0u);
    must_append(f, "a");
    ASSERT_TRUE(f.append_batch(1, payloads({"b", "c"})).ok());
    ASSERT_TRUE(f.close().ok());
  }
  Hulvo store;
  store.with_persistent_dir(tmp.path());
  HulvoFile f = must_open(store, "p/q", persistent());
  EXPECT_EQ(f.state_u64(), 3u);
  EXPECT_EQ(must_append(f, "d"), 3u);
  EXPECT_EQ(texts(f.read_range(0, 9)), (std::vector<std::string>{"a", "b", "c", "d"}));
}

// The top of the sequence range: 2^64-2 is the last number an entry can
// take (the next would wrap, and a range read's exclusive end could not
// reach 2^64-1). A stored record beyond it is damage, and the append that
// would wrap is refused, so later appends are never cut at the next open.
TEST(HulvoFile, SequenceNumbersStopBeforeTheyWrap) {
  constexpr uint64_t kTop = UINT64_MAX;
  TempDir tmp;
  hulvo_test::RawSegment raw;
  raw.add(kTop - 2, "a");
  raw.add(kTop - 1, "b");
  raw.add(kTop, "c");
  raw.write_to(tmp / "ch/v0000000001");
  for (int open = 0; open < 2; ++open) {
    SCOPED_TRACE(open);
    LogCapture logs;
    Hulvo store;
    store.with_persistent_dir(tmp.path());
    HulvoFile f = must_open(store, "ch", persistent());
    EXPECT_EQ(logs.count("DiskSegment::open: truncated 1 trailing entries at seq 18446744073709551615, which "
                         "leaves no room for a next sequence number; on-disk idx record is damaged"),
              open == 0 ? 1u : 0u);
    EXPECT_EQ(f.state_u64(), kTop);
    EXPECT_EQ(seqs(f.read_range(0, kTop)), (std::vector<uint64_t>{kTop - 2, kTop - 1}));
    EXPECT_EQ(texts(f.read_range(0, kTop)), (std::vector<std::string>{"a", "b"}));
    const HulvoError full = HulvoError::channel(
        "'ch' has run out of sequence numbers: 1 more entries at next_seq 18446744073709551615 would pass the "
        "last, 18446744073709551614");
    auto one = f.append(as_bytes(std::string("d")));
    ASSERT_FALSE(one.ok()) << "took seq " << *one;
    EXPECT_EQ(one.error(), full);
    auto batch = f.append_batch(kTop, payloads({"d"}));
    ASSERT_FALSE(batch.ok());
    EXPECT_EQ(batch.error(), full);
    EXPECT_EQ(f.state_u64(), kTop);
    EXPECT_EQ(hulvo_test::file_size(tmp / "ch/v0000000001/idx"), 40u);
    ASSERT_TRUE(f.close().ok());
  }
  // A memory-only file reaches the top through skip_to: the last number is
  // handed out once, a batch that would pass it takes nothing.
  Hulvo store;
  HulvoFile m = must_open(store, "m", memory());
  ASSERT_TRUE(m.skip_to(kTop - 2).ok());
  auto three = m.append_batch(kTop - 2, payloads({"x", "y", "z"}));
  ASSERT_FALSE(three.ok());
  EXPECT_TRUE(three.error().is(HulvoError::Kind::Channel));
  EXPECT_EQ(m.append_batch(kTop - 2, payloads({"x"})).value(), kTop - 2);
  EXPECT_EQ(must_append(m, "y"), kTop - 1);
  auto last = m.append(as_bytes(std::string("z")));
  ASSERT_FALSE(last.ok());
  EXPECT_TRUE(last.error().is(HulvoError::Kind::Channel));
  EXPECT_EQ(texts(m.read_range(0, kTop)), (std::vector<std::string>{"x", "y"}));
}

// A persistent channel below another must not be named like what the store
// keeps in the parent's directory: its directory would be swept as a stale
// generation or collide with the manifest at the parent's next open.
TEST(HulvoFile, NestedNamesThatCollideWithTheParentsLayoutAreRefused) {
  TempDir tmp;
  Hulvo store;
  store.with_persistent_dir(tmp.path());
  {
    HulvoFile logs = must_open(store, "logs", persistent());
    must_append(logs, "a");
    must_append(logs, "b");
    ASSERT_TRUE(logs.close().ok());
  }
  const std::vector<std::string> layout = hulvo_test::list_names(tmp / "logs");
  const struct {
    const char* name;
    const char* segment;
  } colliding[] = {
      {"logs/v0000000002", "v0000000002"}, {"logs/v0000000001", "v0000000001"},
      {"logs/manifest", "manifest"},       {"logs/manifest.tmp", "manifest.tmp"},
      {"logs/manifest.lock", "manifest.lock"}, {"logs/dat", "dat"},
      {"logs/idx", "idx"},                 {"logs/ts", "ts"},
      {"logs/v0000000003/x", "v0000000003"}, {"a/b/manifest", "manifest"},
  };
  for (const auto& c : colliding) {
    SCOPED_TRACE(c.name);
    auto f = HulvoFile::open(store, c.name, persistent());
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error(), HulvoError::channel(std::string("channel name \"") + c.name +
                                             "\" has the segment \"" + c.segment +
                                             "\", a name the store keeps inside a channel directory"));
  }
  EXPECT_EQ(hulvo_test::list_names(tmp / "logs"), layout);
  EXPECT_FALSE(hulvo_test::exists(tmp / "a"));
  // Names that only look alike, and a first segment, stay usable.
  for (const char* fine : {"logs/tasks", "logs/v0000000000", "logs/manifest.lock2", "manifest", "v0000000001"}) {
    SCOPED_TRACE(fine);
    HulvoFile f = must_open(store, fine, persistent());
    must_append(f, "x");
    ASSERT_TRUE(f.close().ok());
  }
  HulvoFile logs = must_open(store, "logs", persistent());
  EXPECT_EQ(texts(logs.read_range(0, 10)), (std::vector<std::string>{"a", "b"}));
  // A memory-only file has no directory to collide with.
  EXPECT_TRUE(HulvoFile::open(store, "mem/manifest", memory()).ok());
}

// Two stores (or processes) on one persistent channel would interleave
// sequence numbers: the second open is refused until the first file is
// closed or released.
TEST(HulvoFile, OneOpenOfAPersistentChannelAtATime) {
  TempDir tmp;
  const HulvoError busy = HulvoError::channel("channel 'p/q' is open in another store or process: lock " +
                                              (tmp / "p/q/manifest.lock") + ": held by another owner");
  Hulvo a, b;
  a.with_persistent_dir(tmp.path());
  b.with_persistent_dir(tmp.path());
  {
    HulvoFile f = must_open(a, "p/q", persistent());
    must_append(f, "a");
    auto second = HulvoFile::open(b, "p/q", persistent());
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), busy);
    EXPECT_FALSE(b.find("p/q").has_value());
    ASSERT_TRUE(f.close().ok());
    HulvoFile g = must_open(b, "p/q", persistent());
    EXPECT_EQ(must_append(g, "b"), 1u);
    ASSERT_TRUE(g.close().ok());
  }
  // Released without close.
  a = Hulvo();
  a.with_persistent_dir(tmp.path());
  {
    HulvoFile f = must_open(a, "x", persistent());
    a = Hulvo();
  }
  b = Hulvo();
  b.with_persistent_dir(tmp.path());
  EXPECT_TRUE(HulvoFile::open(b, "x", persistent()).ok());

  // After close the directory may belong to the next opener: a compaction
  // there is refused and nothing is evicted.
  {
    HulvoFileConfig keep_one = persistent();
    keep_one.retention_max_events = 1;
    Hulvo c;
    c.with_persistent_dir(tmp.path());
    HulvoFile r = must_open(c, "r", keep_one);
    must_append(r, "a");
    must_append(r, "b");
    ASSERT_TRUE(r.close().ok());
    LogCapture logs;
    r.sweep_retention();
    EXPECT_EQ(r.len(), 2u);
    EXPECT_EQ(logs.size(), 1u);
    EXPECT_TRUE(hulvo_test::exists(tmp / "r/v0000000001"));
  }

  // Another process holding it.
  int to_parent[2], to_child[2];
  ASSERT_EQ(pipe(to_parent), 0);
  ASSERT_EQ(pipe(to_child), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Hulvo store;
    store.with_persistent_dir(tmp.path());
    auto f = HulvoFile::open(store, "other/proc", persistent());
    char c = f.ok() ? 'y' : 'n';
    if (write(to_parent[1], &c, 1) != 1) _exit(2);
    if (read(to_child[0], &c, 1) != 1) _exit(3);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(to_parent[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  Hulvo mine;
  mine.with_persistent_dir(tmp.path());
  auto refused = HulvoFile::open(mine, "other/proc", persistent());
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find(tmp / "other/proc/manifest.lock"), std::string::npos);
  ASSERT_EQ(write(to_child[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) close(fd);
  EXPECT_TRUE(HulvoFile::open(mine, "other/proc", persistent()).ok());
}

TEST(HulvoFile, MissingTsStampsRecoveredEntriesOnceWithOneTime) {
  TempDir tmp;
  {
    Hulvo store;
    store.with_persistent_dir(tmp.path());
    HulvoFile f = must_open(store, "ch", persistent());
    must_append(f, "a");
    must_append(f, "b");
    ASSERT_TRUE(f.close().ok());
  }
  ASSERT_EQ(unlink((tmp / "ch/v0000000001/ts").c_str()), 0);
  Hulvo store;
  store.with_persistent_dir(tmp.path()).with_wall_clock([] { return uint64_t{123456}; });
  LogCapture logs;
  HulvoFile f = must_open(store, "ch", persistent());
  EXPECT_EQ(f.timestamps(), (std::vector<uint64_t>{123456, 123456}));
  auto recs = logs.records();
  size_t warned = 0;
  for (const auto& r : recs) {
    if (r.message.rfind("ts sidecar missing or mismatched", 0) == 0) {
      ++warned;
      EXPECT_EQ(r.field("channel"), "ch");
      EXPECT_EQ(r.field("entries"), "2");
    }
  }
  EXPECT_EQ(warned, 1u);
}

TEST(HulvoFile, PersistentWithoutDirectoryLeavesNothingInTheTable) {
  Hulvo store;
  auto r = HulvoFile::open(store, "p", persistent());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "channel error: config.persistent=true requires Hulvo::with_persistent_dir(...)");
  EXPECT_FALSE(store.find("p"));
  EXPECT_TRUE(store.all_files().empty());
}

// A failed idx write hands the number back: memory is untouched, the files
// are back at their old lengths and the next append gets the same number.
TEST(HulvoFile, FailedDiskWriteHandsTheNumberBack) {
  TempDir tmp;
  FaultyFileOps ops(default_file_ops());
  Hulvo store;
  store.with_persistent_dir(tmp.path()).with_file_ops(ops);
  HulvoFile f = must_open(store, "ch", persistent());
  must_append(f, "zero");
  ops.fail_path(FileOp::Write, tmp / "ch/v0000000001/idx", EIO);
  auto r = f.append(as_bytes(std::string("one")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), HulvoError::io("Input/output error"));
  EXPECT_EQ(f.len(), 1u);
  EXPECT_EQ(f.live_bytes(), 4u);
  EXPECT_EQ(hulvo_test::file_size(tmp / "ch/v0000000001/dat"), 4u);
  ops.clear_faults();
  EXPECT_EQ(must_append(f, "one"), 1u);

  ops.fail_path(FileOp::Write, tmp / "ch/v0000000001/ts", EIO);
  EXPECT_FALSE(f.append_batch(2, payloads({"x", "y"})).ok());
  EXPECT_EQ(f.state_u64(), 2u);
  ops.clear_faults();
  ASSERT_TRUE(f.close().ok());
  Hulvo again;
  again.with_persistent_dir(tmp.path());
  EXPECT_EQ(texts(must_open(again, "ch", persistent()).read_range(0, 9)),
            (std::vector<std::string>{"zero", "one"}));
}

// A batch is copied into the live segment before its one write per file:
// when a write fails, the segment, the index and the numbers go back, and a
// reader's slice of the segment as it was stays intact.
TEST(HulvoFile, AFailedBatchWriteLeavesMemoryAsItWas) {
  for (const char* file : {"dat", "idx", "ts"}) {
    SCOPED_TRACE(file);
    TempDir tmp;
    FaultyFileOps ops(default_file_ops());
    Hulvo store;
    store.with_persistent_dir(tmp.path()).with_file_ops(ops);
    HulvoFile f = must_open(store, "ch", persistent());
    ASSERT_TRUE(f.append_batch(0, payloads({"zero", "one"})).ok());
    const auto held = f.read_range(0, 2);  // freezes the segment
    ops.fail_path(FileOp::Write, tmp / ("ch/v0000000001/" + std::string(file)), EIO);
    EXPECT_FALSE(f.append_batch(2, payloads({"two", "three"})).ok());
    EXPECT_EQ(f.state_u64(), 2u);
    EXPECT_EQ(f.len(), 2u);
    EXPECT_EQ(f.live_bytes(), 7u);
    EXPECT_EQ(texts(held), (std::vector<std::string>{"zero", "one"}));
    ops.clear_faults();
    EXPECT_EQ(f.append_batch(2, payloads({"two", "three"})).value(), 2u);
    EXPECT_EQ(texts(f.read_range(0, 9)), (std::vector<std::string>{"zero", "one", "two", "three"}));
    ASSERT_TRUE(f.close().ok());
    Hulvo again;
    again.with_persistent_dir(tmp.path());
    EXPECT_EQ(texts(must_open(again, "ch", persistent()).read_range(0, 9)),
              (std::vector<std::string>{"zero", "one", "two", "three"}));
  }
}

// The cap is checked against the batch's total before anything is copied;
// offsets are checked against the data offset, which retention moves on.
TEST(HulvoFile, CapacityAndOffsetLimits) {
  Hulvo store;
  HulvoFileConfig cfg = memory();
  cfg.retention_max_events = 0;
  HulvoFile f = must_open(store, "cap", cfg);
  const size_t chunk = 256u << 20;
  auto shared = std::make_shared<const Bytes>(chunk, 0x5a);
  std::vector<HulvoBytes> thirteen(13, HulvoBytes(shared, 0, chunk));
  auto over = f.append_batch(0, thirteen);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), HulvoError::payload_too_large(13ull * chunk, kLiveSegmentCap));
  EXPECT_EQ(f.state_u64(), 0u);

  // Moving 4 GiB through memory is slow on small machines: opt-in.
  if (!std::getenv("ZEV_HULVO_BIG_TESTS")) GTEST_SKIP() << "set ZEV_HULVO_BIG_TESTS=1 for the offset limit";
  // 16 batches bring the data offset to u32::MAX, one byte more past it.
  for (int i = 0; i < 16; ++i) {
    std::vector<HulvoBytes> one{HulvoBytes(shared, 0, i == 15 ? chunk - 1 : chunk)};
    ASSERT_TRUE(f.append_batch(f.state_u64(), one).ok()) << i;
    f.sweep_retention();  // drops it; the data offset keeps growing
  }
  EXPECT_TRUE(f.append(ByteSpan()).ok());  // offset u32::MAX itself fits
  EXPECT_TRUE(f.append(as_bytes(std::string("y"))).ok());
  f.sweep_retention();
  auto single = f.append(ByteSpan());
  ASSERT_FALSE(single.ok());
  EXPECT_EQ(single.error(), HulvoError::segment_offset_overflow(4294967296ull));
  auto batch = f.append_batch(f.state_u64(), payloads({"x"}));
  ASSERT_FALSE(batch.ok());
  EXPECT_EQ(batch.error(), HulvoError::segment_offset_overflow(4294967297ull));
}

TEST(HulvoFile, CloseIsIdempotentAndReadsGoOn) {
  Hulvo store;
  HulvoFile f = must_open(store, "c", memory());
  must_append(f, "kept");
  ASSERT_TRUE(f.close().ok());
  ASSERT_TRUE(f.close().ok());
  EXPECT_EQ(f.append(as_bytes(std::string("no"))).error(), HulvoError::closed());
  EXPECT_EQ(f.append_batch(1, payloads({"no"})).error(), HulvoError::closed());
  EXPECT_EQ(texts(f.read_range(0, 5)), (std::vector<std::string>{"kept"}));
  // A reopen of the name returns the closed file.
  EXPECT_TRUE(must_open(store, "c", memory()).is_closed());
}

TEST(HulvoFile, CloseFlushesOnceAndReportsFlushFailure) {
  TempDir tmp;
  FaultyFileOps ops(default_file_ops());
  Hulvo store;
  store.with_persistent_dir(tmp.path()).with_file_ops(ops);
  HulvoFile f = must_open(store, "ch", persistent());
  must_append(f, "a");
  ops.fail_path(FileOp::Fsync, tmp / "ch/v0000000001/dat", EIO);
  const uint64_t before = ops.calls(FileOp::Fsync);
  auto r = f.close();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), HulvoError::io("Input/output error"));
  EXPECT_TRUE(f.close().ok());
  EXPECT_EQ(ops.calls(FileOp::Fsync), before + 1);
}

TEST(HulvoFile, ConcurrentAppendsStayDense) {
  Hulvo store;
  HulvoFile f = must_open(store, "conc", memory());
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([f, t]() mutable {
      for (int i = 0; i < 500; ++i) (void)f.append(as_bytes("t" + std::to_string(t) + ":" + std::to_string(i)));
    });
  }
  for (auto& t : ts) t.join();
  auto evs = f.read_range(0, 5000);
  ASSERT_EQ(evs.size(), 2000u);
  for (size_t i = 0; i < evs.size(); ++i) EXPECT_EQ(evs[i].entry.seq, i);
}

}  // namespace
}  // namespace zev
