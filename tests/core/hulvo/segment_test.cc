/*
 * Exercises DiskSegment, which spreads an entry over three append-only files: payload in dat, a
 * 20-byte record in idx, an 8-byte stamp in ts. SegmentFixture builds one segment in a temporary
 * directory, and the tests compare the lengths it believes in with the sizes on disk.
 * FaultyFileOps makes single writes, truncations and flushes fail, to show the rollback, the
 * poisoned state that follows a failed rollback, and what a failed flush leaves counted. The rest
 * covers when a flush is signalled and when full_flush can skip its work.
 */
#include "core/hulvo/segment.h"

#include <gtest/gtest.h>

#include "core/hulvo/disk.h"
#include "hulvo_test_support.h"
#include "platform/faulty_file_ops.h"
#include "platform/log.h"

namespace zev {
namespace {

using testing::TempDir;

// The segment goes on using ops after construction, which is how faults injected later reach it,
// so ops has to outlive the fixture. Members are destroyed in reverse order: seg goes before tmp,
// the directory its files are in.
struct SegmentFixture {
  explicit SegmentFixture(FileOps& ops, uint64_t every_n = 0, uint64_t every_bytes = 0) {
    gen_dir = tmp / "v0000000001";
    hulvo_test::make_dir(gen_dir);
    auto h = DiskSegment::open_handles(ops, gen_dir);
    EXPECT_TRUE(h.ok());
    seg = std::make_shared<DiskSegment>(ops, tmp.path(), 1, std::move(*h), every_n, every_bytes);
  }
  // The segment's own counts, in the same order as on_disk() (dat, idx, ts), so the two can be
  // compared directly. A difference means the counts have drifted from the files.
  std::array<uint64_t, 3> lengths() const {
    return {seg->length(SegmentFile::Dat), seg->length(SegmentFile::Idx), seg->length(SegmentFile::Ts)};
  }
  std::array<uint64_t, 3> on_disk() const {
    return {hulvo_test::file_size(gen_dir + "/dat"), hulvo_test::file_size(gen_dir + "/idx"),
            hulvo_test::file_size(gen_dir + "/ts")};
  }
  Status<HulvoError> append(const std::string& payload, uint64_t seq) {
    // The offset is dat's current length, the place where this payload will land. After a
    // rolled-back append that length is the old one again, so a retry builds the same offset.
    IndexEntry e{seq, static_cast<uint32_t>(seg->length(SegmentFile::Dat)), static_cast<uint32_t>(payload.size()),
                 check_word(as_bytes(payload))};
    return seg->write_entry(as_bytes(payload), e, 42);
  }
  TempDir tmp;
  std::string gen_dir;
  std::shared_ptr<DiskSegment> seg;
};

TEST(DiskSegment, WritesRecordsAndEmptyEntries) {
  SegmentFixture f(default_file_ops());
  ASSERT_TRUE(f.append("hello", 0).ok());
  ASSERT_TRUE(f.append("", 1).ok());
  // 5 + 0 payload bytes, two records of 20 and two stamps of 8: an empty entry adds nothing to dat
  // but still takes its place in the other two files.
  EXPECT_EQ(f.lengths(), (std::array<uint64_t, 3>{5, 40, 16}));
  EXPECT_EQ(f.on_disk(), f.lengths());
  Bytes idx = hulvo_test::read_file(f.gen_dir + "/idx");
  IndexEntry second = decode_idx_record(idx.data() + 20);
  EXPECT_EQ(second.seq, 1u);
  EXPECT_EQ(second.offset, 5u);  // the current data offset, length 0
  EXPECT_EQ(second.len, 0u);
  // The check word of zero bytes, given as a literal so that a change to check_word shows up here.
  EXPECT_EQ(second.check, 0x08D394C2u);
}

// A failure of any of the three writes leaves every file at its old length.
TEST(DiskSegment, FailedWriteRollsBackEveryFile) {
  for (SegmentFile failing : {SegmentFile::Dat, SegmentFile::Idx, SegmentFile::Ts}) {
    FaultyFileOps ops(default_file_ops());
    SegmentFixture f(ops);
    ASSERT_TRUE(f.append("first", 0).ok());
    const auto before = f.lengths();
    ops.fail_path(FileOp::Write, f.gen_dir + "/" + std::string(segment_file_name(failing)), ENOSPC);
    auto r = f.append("second", 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), HulvoError::io("No space left on device"));
    EXPECT_EQ(f.lengths(), before) << segment_file_name(failing);
    EXPECT_EQ(f.on_disk(), before) << segment_file_name(failing);
    EXPECT_FALSE(f.seg->poisoned());
    ops.clear_faults();
    // The same number is accepted again: a completed rollback leaves the segment usable and no
    // trace of the first try.
    ASSERT_TRUE(f.append("second", 1).ok());
  }
}

TEST(DiskSegment, BatchWritesOncePerFileAndRollsBack) {
  FaultyFileOps ops(default_file_ops());
  SegmentFixture f(ops);
  const std::string a = "aa", b = "bbb";
  // The middle entry carries its 8 bytes inside the index record, so dat receives 2 + 3 = 5 bytes
  // and the third entry's offset is 2. idx and ts still grow for all three: 3 x 20 = 60 and 3 x 8
  // = 24.
  std::vector<SegmentWrite> w = {
      {IndexEntry{0, 0, 2, check_word(as_bytes(a))}, as_bytes(a)},
      {IndexEntry::make_inline(1, ByteArray<8>{1, 2, 3, 4, 5, 6, 7, 8}), {}},
      {IndexEntry{2, 2, 3, check_word(as_bytes(b))}, as_bytes(b)},
  };
  std::vector<uint64_t> ts(3, 9);
  ops.clear_log();
  ASSERT_TRUE(f.seg->append_entries_at(w, ts).ok());
  EXPECT_EQ(ops.calls(FileOp::Write), 3u);
  EXPECT_EQ(f.lengths(), (std::array<uint64_t, 3>{5, 60, 24}));

  // The length check comes before any write: the sizes compared at the end of the test are still
  // those of the first batch.
  std::vector<uint64_t> short_ts(2, 9);
  auto mismatch = f.seg->append_entries_at(w, short_ts);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().text(), "append_entries_at: timestamps len (2) != entries len (3)");

  ops.fail_path(FileOp::Write, f.gen_dir + "/ts", EIO);
  ASSERT_FALSE(f.seg->append_entries_at(w, ts).ok());
  EXPECT_EQ(f.on_disk(), (std::array<uint64_t, 3>{5, 60, 24}));
}

TEST(DiskSegment, RollbackThatCannotTruncatePoisons) {
  FaultyFileOps ops(default_file_ops());
  SegmentFixture f(ops);
  LogCapture logs;
  // dat is written before idx, so when idx fails "x" is already in dat and has to be cut off. That
  // truncation fails too, and the file can no longer be trusted to match its counts.
  ops.fail_path(FileOp::Write, f.gen_dir + "/idx", EIO);
  ops.fail_path(FileOp::Ftruncate, f.gen_dir + "/dat", EIO);
  auto r = f.append("x", 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Input/output error");  // the write's error, not the rollback's
  EXPECT_TRUE(f.seg->poisoned());
  EXPECT_EQ(logs.count("hulvo disk rollback: dat set_len failed; poisoning segment"), 1u);
  // With the faults gone the append is still refused: poisoning lasts as long as the segment
  // object.
  ops.clear_faults();
  auto again = f.append("y", 0);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), kPoisonedText);
}

TEST(DiskSegment, FlushAccounting) {
  {  // every 3 entries
    SegmentFixture f(default_file_ops(), 3, 0);
    std::vector<int> raised;
    for (int i = 1; i <= 9; ++i) {
      ASSERT_TRUE(f.append("p", i).ok());
      if (f.seg->flush_signal().try_take()) raised.push_back(i);
    }
    EXPECT_EQ(raised, (std::vector<int>{3, 6, 9}));
  }
  {  // a batch of 4 with every_n 3 raises once and resets the counter
    SegmentFixture f(default_file_ops(), 3, 0);
    // 28 is what an entry costs besides its payload, 20 in idx and 8 in ts. The counter goes back
    // to 0 and not to the 1 by which the batch overshot 3.
    f.seg->account(4, 4 * 28);
    EXPECT_TRUE(f.seg->flush_signal().try_take());
    EXPECT_EQ(f.seg->entry_counter(), 0u);
  }
  {  // 72 bytes with their 28 of overhead reach 100 at once
    SegmentFixture f(default_file_ops(), 0, 100);
    ASSERT_TRUE(f.append(std::string(72, 'x'), 0).ok());
    EXPECT_TRUE(f.seg->flush_signal().try_take());
  }
  {  // bytes 1000, 128 per append: the 8th; a flush after the 5th restarts the count
    SegmentFixture f(default_file_ops(), 0, 1000);
    std::vector<int> raised;
    for (int i = 1; i <= 13; ++i) {
      ASSERT_TRUE(f.append(std::string(100, 'x'), i).ok());
      if (f.seg->flush_signal().try_take()) raised.push_back(i);
      if (i == 5) {
        ASSERT_TRUE(f.seg->full_flush().ok());
      }
    }
    // The flush after the 5th append sets the byte count to 0, so eight more are needed: 7 x 128 =
    // 896 stays below 1000 and 8 x 128 = 1024 reaches it, at append 13.
    EXPECT_EQ(raised, (std::vector<int>{13}));
    SegmentFixture g(default_file_ops(), 0, 1000);
    raised.clear();
    for (int i = 1; i <= 13; ++i) {
      ASSERT_TRUE(g.append(std::string(100, 'x'), i).ok());
      if (g.seg->flush_signal().try_take()) raised.push_back(i);
    }
    // Raising the signal restarts the count as well: appends 9 to 13 add 640 bytes, too few for a
    // second one.
    EXPECT_EQ(raised, (std::vector<int>{8}));
  }
}

TEST(DiskSegment, FullFlushOrderAndFailure) {
  FaultyFileOps ops(default_file_ops());
  SegmentFixture f(ops, 0, 1000);
  ASSERT_TRUE(f.append("abc", 0).ok());
  EXPECT_GT(f.seg->byte_counter(), 0u);
  ops.clear_log();
  ASSERT_TRUE(f.seg->full_flush().ok());
  const std::vector<std::string> want = {"fsync " + f.gen_dir + "/dat", "fsync " + f.gen_dir + "/idx",
                                         "fsync " + f.gen_dir + "/ts"};
  EXPECT_EQ(ops.log(), want);
  EXPECT_EQ(f.seg->byte_counter(), 0u);

  ASSERT_TRUE(f.append("abc", 1).ok());
  // 3 payload bytes plus 28, which must stay counted after the failed flush because those bytes
  // still wait for one.
  const uint64_t counted = f.seg->byte_counter();
  ops.clear_log();
  ops.fail_path(FileOp::Fsync, f.gen_dir + "/idx", EIO);
  auto r = f.seg->full_flush();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), HulvoError::io("Input/output error"));
  EXPECT_EQ(ops.calls(FileOp::Fsync), 2u);  // ts is not tried
  EXPECT_EQ(f.seg->byte_counter(), counted);

  ops.clear_faults();
  // EINTR is retried inside the flush and does not surface as a failure.
  ops.fail_run(FileOp::Fsync, 1, 2, EINTR);  // interrupted twice, then done
  EXPECT_TRUE(f.seg->full_flush().ok());
}

// A flush finding nothing written since a successful one costs no fsync;
// after a write or a failed flush the next one flushes, and a power cut then
// keeps every entry a flush reported.
TEST(DiskSegment, FlushSkippedOnlyWhenNothingWasWrittenSinceASuccess) {
  FaultyFileOps ops(default_file_ops());
  SegmentFixture f(ops);
  TempDir stash;
  ops.track_power_loss(stash.path());
  // Returns the fsyncs since the previous call and clears the log, so each check below counts its
  // own step. A full flush costs three, one per file; one that fails on dat costs one.
  const auto fsyncs = [&] {
    const uint64_t n = ops.calls(FileOp::Fsync);
    ops.clear_log();
    return n;
  };
  const auto flush_ok = [&] { return f.seg->full_flush().ok(); };
  ASSERT_TRUE(flush_ok());
  EXPECT_EQ(fsyncs(), 0u);

  ASSERT_TRUE(f.append("a", 0).ok());
  ops.fail_path(FileOp::Fsync, f.gen_dir + "/dat", EIO);
  EXPECT_FALSE(f.seg->full_flush().ok());
  EXPECT_FALSE(f.seg->full_flush().ok());
  EXPECT_EQ(fsyncs(), 2u);  // each failed flush tried again
  EXPECT_EQ(f.seg->durable_next(), 0u);
  ops.clear_faults();
  ASSERT_TRUE(flush_ok());
  EXPECT_EQ(fsyncs(), 3u);
  // One past the last entry a successful flush covered: entry 0 is durable, so this is 1. The two
  // failed flushes left it at 0.
  EXPECT_EQ(f.seg->durable_next(), 1u);
  ASSERT_TRUE(flush_ok());
  EXPECT_EQ(fsyncs(), 0u);

  // A failed append moves nothing; the next one is flushed.
  ops.fail_path(FileOp::Write, f.gen_dir + "/idx", ENOSPC);
  EXPECT_FALSE(f.append("b", 1).ok());
  ops.clear_faults();
  ASSERT_TRUE(f.append("bc", 1).ok());
  ops.clear_log();
  ASSERT_TRUE(flush_ok());
  EXPECT_EQ(fsyncs(), 3u);
  EXPECT_EQ(f.seg->durable_next(), 2u);
  ASSERT_TRUE(flush_ok());
  EXPECT_EQ(fsyncs(), 0u);

  // A skipped flush still reports a latched background failure.
  f.seg->latch_flush_error(HulvoError::io("gone"));
  auto latched = f.seg->full_flush();
  ASSERT_FALSE(latched.ok());
  EXPECT_EQ(latched.error(), HulvoError::io("gone"));
  EXPECT_EQ(fsyncs(), 0u);

  // The segment is released before the power goes, so that no open handle is left when the files
  // are put back to their flushed state.
  f.seg.reset();
  ops.lose_power();
  // "a" and "bc" make 3 bytes, with two records and two stamps. The rolled-back "b" is not among
  // them.
  EXPECT_EQ(f.on_disk(), (std::array<uint64_t, 3>{3, 40, 16}));
}

}  // namespace
}  // namespace zev
