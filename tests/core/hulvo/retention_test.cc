/*
 * Checks that eviction drops a prefix of a channel file's entries while sequence numbers stay as
 * they were, in memory and on disk. The tests append through append_all or a Clocked store, call
 * sweep_retention, then read back the kept entries and the next number. The persistent ones also
 * follow compaction: the generation number, the names in the directory, and a reopen by a second
 * store once the first handle is closed. Injected faults show what is left when a compaction stops
 * partway. skip_to comes last, as it discards entries by moving the next number forward.
 */
#include <gtest/gtest.h>

#include "core/hulvo/disk.h"
#include "core/hulvo/file.h"
#include "core/hulvo/manager.h"
#include "hulvo_test_support.h"
#include "platform/faulty_file_ops.h"
#include "platform/log.h"

namespace zev {
namespace retention_test {
namespace {

using testing::TempDir;
using hulvo_test::texts;
using hulvo_test::seqs;
using S = std::vector<uint64_t>;

// The store reads the time through a lambda that captures this, so a test moves time by assigning
// now. An instance has to stay where it was built, because the captured pointer does not follow a
// copy or a move.
struct Clocked {
  uint64_t now = 1000;
  Hulvo store;
  Clocked() {
    store.with_wall_clock([this] { return now; });
  }
};

// A failed append is reported without stopping the loop. On a fresh store items[i] gets sequence
// number i, which the expected numbers in the tests rely on.
HulvoFile append_all(Hulvo& store, const char* name, HulvoFileConfig cfg, std::vector<std::string> items) {
  HulvoFile f = HulvoFile::open(store, name, std::move(cfg)).value();
  for (const auto& s : items) EXPECT_TRUE(f.append(as_bytes(s)).ok());
  return f;
}

TEST(Retention, CountSizeAndAgeRules) {
  struct Case {
    const char* what;
    std::optional<uint64_t> events, bytes;
    size_t n;
    S kept;
  };
  const std::string p30(30, 'x');
  // An entry is charged its 30 payload bytes plus 20, so two cost exactly 100: a limit of 100
  // keeps two, 99 keeps one, and 40 is below the cost of a single entry. In the last case the
  // count rule would evict one entry and the size rule two; the larger eviction is applied,
  // leaving number 2.
  const Case cases[] = {
      {"3 of 5", 3, {}, 5, S{2, 3, 4}},
      {"3 of 3", 3, {}, 3, S{0, 1, 2}},
      {"100 bytes keeps two", {}, 100, 3, S{1, 2}},
      {"99 bytes keeps one", {}, 99, 3, S{2}},
      {"40 bytes keeps none", {}, 40, 3, S{}},
      {"largest rule wins", 2, 99, 3, S{2}},
  };
  for (const auto& c : cases) {
    Hulvo store;
    HulvoFileConfig cfg;
    cfg.retention_max_events = c.events;
    cfg.retention_max_bytes = c.bytes;
    const size_t n = c.n;
    HulvoFile f = append_all(store, "r", cfg, std::vector<std::string>(n, p30));
    f.sweep_retention();
    EXPECT_EQ(seqs(f.read_range(0, 10)), c.kept) << c.what;
    // Eviction leaves the next sequence number alone: it is still n even where nothing is kept.
    EXPECT_EQ(f.state_u64(), n) << c.what;
  }
}

TEST(Retention, AgeRuleUsesTheLastStampBelowTheCutoff) {
  // In 10, 20, 50 the last stamp below 30 is at index 1, so 0 and 1 go and 2 stays. In 10, 50, 20
  // it is at index 2, so everything up to there goes, the entry stamped 50 included: eviction
  // removes a prefix and leaves no holes.
  for (auto [stamps, kept] : {std::pair{S{10, 20, 50}, S{2}}, std::pair{S{10, 50, 20}, S{}}}) {
    Clocked c;
    HulvoFileConfig cfg;
    cfg.retention_max_age_ns = 970;  // cut-off 30
    HulvoFile f = HulvoFile::open(c.store, "a", cfg).value();
    for (uint64_t t : stamps) {
      c.now = t;
      ASSERT_TRUE(f.append(as_bytes(std::string("p"))).ok());
    }
    // The clock has to be back at 1000 before the sweep, as the cut-off is the current time minus
    // the maximum age: 1000 - 970 = 30.
    c.now = 1000;
    f.sweep_retention();
    EXPECT_EQ(seqs(f.read_range(0, 10)), kept);
  }
}

TEST(Retention, MemoryTrimKeepsReadsAndAppendsConsistent) {
  Hulvo store;
  HulvoFileConfig cfg;
  cfg.retention_max_events = 2;
  HulvoFile f = append_all(store, "m", cfg, {"aa", "bbb", "cccc", "ddddd"});
  // Read before the sweep and checked at the end: an event already handed out keeps its payload
  // after its entry is evicted.
  auto held = f.read_range(0, 1);
  f.sweep_retention();
  EXPECT_EQ(texts(f.read_range(0, 10)), (std::vector<std::string>{"cccc", "ddddd"}));
  // 4 + 5 payload bytes; the extra 20 per entry that the size rule charges are not part of this
  // figure.
  EXPECT_EQ(f.live_bytes(), 9u);
  ASSERT_TRUE(f.append(as_bytes(std::string("ee"))).ok());
  EXPECT_EQ(texts(f.read_range(0, 10)), (std::vector<std::string>{"cccc", "ddddd", "ee"}));
  EXPECT_EQ(hulvo_test::text_of(held[0].payload.span()), "aa");
}

// A persistent sweep writes generation g+1 without the evicted entries,
// switches the manifest and deletes g; a reopen loads exactly what is kept.
TEST(Retention, PersistentSweepCompactsIntoNextGeneration) {
  TempDir tmp;
  HulvoFileConfig cfg;
  cfg.persistent = true;
  cfg.retention_max_events = 2;
  {
    Hulvo store;
    store.with_persistent_dir(tmp.path());
    HulvoFile f = append_all(store, "ch", cfg, {"one", "two", "three", "four"});
    f.sweep_retention();
    EXPECT_EQ(f.disk()->generation(), 2u);
    EXPECT_EQ(hulvo_test::list_names(tmp / "ch"),
              (std::vector<std::string>{"manifest", "manifest.lock", "v0000000002"}));
    // The kept payloads are packed from the start of the new dat, so their offsets differ from
    // those in generation 1 while their numbers do not.
    EXPECT_EQ(hulvo_test::text_of(hulvo_test::read_file(tmp / "ch/v0000000002/dat")), "threefour");
    ASSERT_TRUE(f.append(as_bytes(std::string("five"))).ok());
    EXPECT_EQ(texts(f.read_range(0, 10)), (std::vector<std::string>{"three", "four", "five"}));
    ASSERT_TRUE(f.close().ok());
  }
  Hulvo store;
  store.with_persistent_dir(tmp.path());
  HulvoFile f = HulvoFile::open(store, "ch", cfg).value();
  // Three entries come back although the limit is two: opening a file applies no retention.
  EXPECT_EQ(seqs(f.read_range(0, 10)), (S{2, 3, 4}));
  EXPECT_EQ(texts(f.read_range(0, 10)), (std::vector<std::string>{"three", "four", "five"}));
  EXPECT_EQ(f.state_u64(), 5u);
}

// The new manifest is in place but its directory did not flush: a power cut
// could bring the old one back and drop whatever is appended next. The
// switch stands; the file refuses appends, and close says it was not durable.
TEST(Retention, UnflushedManifestSwitchStopsAppends) {
  TempDir tmp;
  HulvoFileConfig cfg;
  cfg.persistent = true;
  cfg.retention_max_events = 2;
  FaultyFileOps ops(default_file_ops());
  {
    Hulvo store;
    store.with_persistent_dir(tmp.path()).with_file_ops(ops);
    HulvoFile f = append_all(store, "ch", cfg, {"one", "two", "three"});
    // The first flush of the channel directory makes v0000000002 durable,
    // the second the manifest's rename.
    ops.inject(Fault{FileOp::Fsync, tmp / "ch", 2, 1, EIO, std::nullopt});
    LogCapture logs;
    f.sweep_retention();
    EXPECT_EQ(f.disk()->generation(), 2u);
    EXPECT_EQ(texts(f.read_range(0, 10)), (std::vector<std::string>{"two", "three"}));
    EXPECT_EQ(logs.size(), 1u);
    // The fault is lifted first, so the refusal below comes from what the file remembers of the
    // failed flush, not from a new error.
    ops.clear_faults();
    auto refused = f.append(as_bytes(std::string("four")));
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().is(HulvoError::Kind::Io));
    auto closed = f.close();
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error(), HulvoError::io("Input/output error"));
  }
  Hulvo store;
  store.with_persistent_dir(tmp.path());
  HulvoFile f = HulvoFile::open(store, "ch", cfg).value();
  EXPECT_EQ(texts(f.read_range(0, 10)), (std::vector<std::string>{"two", "three"}));
  // The refused append used up no number: "two" and "three" hold 1 and 2, so "four" gets 3.
  EXPECT_EQ(f.append(as_bytes(std::string("four"))).value(), 3u);
}

// Every failure of compaction leaves the file as it was, on disk and in
// memory, with one warning.
TEST(Retention, FailedCompactionEvictsNothing) {
  const FileOp failing[] = {FileOp::Write, FileOp::Fsync, FileOp::Rename, FileOp::Open};
  for (FileOp op : failing) {
    TempDir tmp;
    FaultyFileOps ops(default_file_ops());
    Hulvo store;
    store.with_persistent_dir(tmp.path()).with_file_ops(ops);
    HulvoFileConfig cfg;
    cfg.persistent = true;
    cfg.retention_max_events = 1;
    HulvoFile f = append_all(store, "ch", cfg, {"a", "b", "c"});
    // Rename is hit at the manifest's temporary name, when the new generation is already written;
    // the other operations are hit at the new generation's idx, before the manifest is switched.
    const std::string target = op == FileOp::Rename ? tmp / "ch/manifest.tmp" : tmp / "ch/v0000000002/idx";
    ops.fail_path(op, target, EIO);
    LogCapture logs;
    f.sweep_retention();
    EXPECT_EQ(logs.count("hulvo sweep_retention: disk compaction failed; in-memory state left untouched so reopen "
                         "replays a consistent picture rather than resurrecting in-memory-only-evicted entries"),
              1u)
        << file_op_name(op);
    EXPECT_EQ(f.len(), 3u) << file_op_name(op);
    EXPECT_EQ(f.disk()->generation(), 1u);
    ops.clear_faults();
    ASSERT_TRUE(f.append(as_bytes(std::string("d"))).ok());
    ASSERT_TRUE(f.close().ok());
    Hulvo again;
    again.with_persistent_dir(tmp.path());
    EXPECT_EQ(texts(HulvoFile::open(again, "ch", cfg)->read_range(0, 9)),
              (std::vector<std::string>{"a", "b", "c", "d"}))
        << file_op_name(op);
    // Nothing of the failed attempt is left by now, neither v0000000002 nor manifest.tmp.
    EXPECT_EQ(hulvo_test::list_names(tmp / "ch"),
              (std::vector<std::string>{"manifest", "manifest.lock", "v0000000001"}));
  }
}

TEST(Retention, LastGenerationNeverCompacts) {
  TempDir tmp;
  // The segment is written by hand at 4294967295, the largest 32-bit number, as no test could
  // compact its way up there. A following generation would have no number, so the sweep keeps both
  // entries although the limit is one.
  hulvo_test::RawSegment s;
  s.add(0, "a");
  s.add(1, "b");
  s.write_to(tmp / "ch/v4294967295");
  hulvo_test::write_file(tmp / "ch/manifest", encode_manifest(4294967295u));
  Hulvo store;
  store.with_persistent_dir(tmp.path());
  HulvoFileConfig cfg;
  cfg.persistent = true;
  cfg.retention_max_events = 1;
  HulvoFile f = HulvoFile::open(store, "ch", cfg).value();
  LogCapture logs;
  f.sweep_retention();
  EXPECT_EQ(f.len(), 2u);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs.records()[0].field("error"),
            "Io(\"compact_to: live_gen at u32::MAX; refusing further compactions (re-create the channel to reset)\")");
}

TEST(SkipTo, MovesMemoryFilesForwardOnly) {
  Hulvo store;
  HulvoFile f = append_all(store, "s", HulvoFileConfig{}, std::vector<std::string>(10, "x"));
  // The next number is 10, so 5 lies behind it: the call succeeds and drops nothing.
  ASSERT_TRUE(f.skip_to(5).ok());
  EXPECT_EQ(f.state_u64(), 10u);
  EXPECT_EQ(f.len(), 10u);
  // A target ahead of the next number evicts all ten entries and leaves 10 to 24 unused.
  ASSERT_TRUE(f.skip_to(25).ok());
  EXPECT_EQ(f.state_u64(), 25u);
  EXPECT_EQ(f.len(), 0u);
  EXPECT_EQ(f.append(as_bytes(std::string("y"))).value(), 25u);
  EXPECT_EQ(seqs(f.read_range(0, 100)), (S{25}));

  TempDir tmp;
  Hulvo disk;
  disk.with_persistent_dir(tmp.path());
  HulvoFileConfig p;
  p.persistent = true;
  {
    // A persistent replica re-bases through a new generation: the skipped
    // entries are gone from disk too, and what follows survives a reopen.
    auto pf = append_all(disk, "p", p, std::vector<std::string>(3, "old"));
    const uint32_t gen = pf.disk()->generation();
    ASSERT_TRUE(pf.skip_to(10).ok());
    EXPECT_EQ(pf.state_u64(), 10u);
    EXPECT_EQ(pf.len(), 0u);
    EXPECT_EQ(pf.disk()->generation(), gen + 1);
    EXPECT_EQ(pf.append(as_bytes(std::string("new"))).value(), 10u);
    ASSERT_TRUE(pf.close().ok());
  }
  {
    Hulvo again;
    again.with_persistent_dir(tmp.path());
    auto pf = HulvoFile::open(again, "p", p).value();
    EXPECT_EQ(pf.state_u64(), 11u);
    EXPECT_EQ(seqs(pf.read_range(0, 100)), (S{10}));
    EXPECT_EQ(texts(pf.read_range(0, 100)), (std::vector<std::string>{"new"}));
  }
  ASSERT_TRUE(f.close().ok());
  // 99 is ahead of the next number, 26, so the error is due to the close and not to the target.
  EXPECT_EQ(f.skip_to(99).error(), HulvoError::closed());
}

}  // namespace
}  // namespace retention_test
}  // namespace zev
