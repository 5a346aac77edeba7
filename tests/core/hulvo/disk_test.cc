/*
 * Exercises the opening of a channel directory: the manifest and base record encodings, the names
 * of generation directories, the choice of a generation, and the recovery of damaged idx, dat and
 * ts files. Most tests lay out files by hand, often through RawSegment, call open_channel, and
 * then check both the returned entries and what is left on disk, because an open also repairs and
 * sweeps. The returned segment holds the channel's lock, so a test that opens the same channel
 * again must first release or destroy the earlier one. FaultyFileOps stands in for the default
 * file operations where a read or flush has to fail.
 */
#include "core/hulvo/disk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hulvo_test_support.h"
#include "platform/faulty_file_ops.h"
#include "platform/file_lock.h"
#include "platform/le_codec.h"
#include "platform/log.h"
#include "platform/xxh3.h"

namespace zev {
namespace {

using hulvo_test::RawSegment;
using testing::TempDir;

// Passed to the open as its time, and different from the stamps the tests store, so filled-in
// stamps can be told from recovered ones.
constexpr uint64_t kNow = 777;

Result<RecoveredSegment, HulvoError> open_channel(const TempDir& tmp, FileOps& ops = default_file_ops()) {
  return open_disk_segment(ops, tmp.path(), "ch", 0, 0, kNow);
}

std::vector<uint64_t> entry_seqs(const RecoveredSegment& r) {
  std::vector<uint64_t> out;
  for (const auto& e : r.entries) out.push_back(e.seq);
  return out;
}

TEST(Manifest, EncodesAndRefusesEveryDamage) {
  const auto good = encode_manifest(3);
  EXPECT_EQ(decode_manifest(good), 3u);
  Bytes longer(good.begin(), good.end());
  longer.push_back(0xff);
  EXPECT_EQ(decode_manifest(longer), 3u);  // bytes after the sixteenth are ignored

  struct Damage {
    const char* what;
    std::function<void(Bytes&)> edit;
  };
  const Damage damages[] = {
      {"15 bytes", [](Bytes& b) { b.pop_back(); }},
      {"magic", [](Bytes& b) { b[0] = 'X'; }},
      {"version 2", [](Bytes& b) { b[4] = 2; }},
      {"reserved", [](Bytes& b) { b[10] = 1; }},
      {"check", [](Bytes& b) { b[15] ^= 1; }},
      {"generation 0", [](Bytes& b) {
         // Encoded afresh instead of patched, so the refusal comes from generation 0 itself and
         // not from a check that still belongs to generation 3.
         auto z = encode_manifest(0);
         b.assign(z.begin(), z.end());
       }},
  };
  for (const auto& d : damages) {
    // Each case damages its own copy, so no two damages add up.
    Bytes b(good.begin(), good.end());
    d.edit(b);
    EXPECT_FALSE(decode_manifest(b)) << d.what;
  }
}

TEST(BaseRecord, EncodesAndRefusesEveryDamage) {
  const auto good = encode_base_record(0x0102030405060708);
  // The magic, version 1 at byte 4, zeros up to byte 8, then the base with its lowest byte first.
  // The base has eight different bytes, so a wrong byte order would show.
  const Bytes head{'H', 'U', 'L', 'B', 1, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(Bytes(good.begin(), good.begin() + 16), head);
  // The check is the low 32 bits of the hash over the 16 bytes before it. Its own 4 bytes bring
  // the record to 20, which is why 19 bytes are refused below.
  EXPECT_EQ(le::load32(good.data() + 16), static_cast<uint32_t>(xxh3_64(ByteSpan(good.data(), 16), 0)));
  EXPECT_EQ(decode_base_record(good), 0x0102030405060708u);
  Bytes longer(good.begin(), good.end());
  longer.push_back(0xff);
  EXPECT_EQ(decode_base_record(longer), 0x0102030405060708u);

  struct Damage {
    const char* what;
    std::function<void(Bytes&)> edit;
  };
  const Damage damages[] = {
      {"19 bytes", [](Bytes& b) { b.pop_back(); }},
      {"magic", [](Bytes& b) { b[3] = 'M'; }},
      {"version 2", [](Bytes& b) { b[4] = 2; }},
      {"reserved", [](Bytes& b) { b[6] = 1; }},
      {"a base bit", [](Bytes& b) { b[8] ^= 1; }},
      {"check", [](Bytes& b) { b[19] ^= 1; }},
  };
  for (const auto& d : damages) {
    Bytes b(good.begin(), good.end());
    d.edit(b);
    EXPECT_FALSE(decode_base_record(b)) << d.what;
  }
}

TEST(Generations, OnlyExactNamesOfDirectoriesCount) {
  TempDir tmp;
  // Only v0000000002 counts. Generation 0 is not valid, v00005 and v00000000011 have five and
  // eleven digits instead of ten, w is the wrong letter, and 4294967296 is one more than a
  // uint32_t can hold.
  for (const char* d : {"v0000000002", "v0000000000", "v00005", "v00000000011", "w0000000003", "v4294967296"}) {
    hulvo_test::make_dir(tmp / d);
  }
  // This file and the symlink after it both have well-formed names, yet neither is a real
  // directory, so the listing must leave them out.
  hulvo_test::write_file(tmp / "v0000000007", hulvo_test::bytes_of("file"));
  ASSERT_EQ(symlink((tmp / "v0000000002").c_str(), (tmp / "v0000000009").c_str()), 0);
  auto gens = list_generations(default_file_ops(), tmp.path());
  ASSERT_TRUE(gens.ok());
  EXPECT_EQ(*gens, (std::vector<uint32_t>{2}));
  EXPECT_EQ(parse_generation_name("v4294967295"), 4294967295u);

  // Told to keep generation 1, the sweep removes v0000000002 and nothing else: whatever the
  // listing does not count as a generation is left alone.
  sweep_orphan_generations(default_file_ops(), tmp.path(), 1);
  EXPECT_EQ(hulvo_test::list_names(tmp.path()),
            (std::vector<std::string>{"v0000000000", "v00000000011", "v0000000007", "v0000000009", "v00005",
                                      "v4294967296", "w0000000003"}));
}

// The lock sidecar lives beside the manifest; its name belongs to the
// layout and is never a generation, so no sweep or listing takes it for one.
TEST(Layout, LockSidecarBelongsToTheLayoutAndIsNoGeneration) {
  TempDir tmp;
  auto r = open_channel(tmp);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The constant and the path helper each yield the lock's name. This catches one being changed
  // without the other.
  EXPECT_EQ(file_name(lock_sidecar_path(tmp / "ch/manifest")), kChannelLockName);
  EXPECT_EQ(hulvo_test::list_names(tmp / "ch"),
            (std::vector<std::string>{"manifest", "manifest.lock", "v0000000001"}));
  EXPECT_EQ(list_generations(default_file_ops(), tmp / "ch").value(), (std::vector<uint32_t>{1}));
  sweep_orphan_generations(default_file_ops(), tmp / "ch", 1);
  EXPECT_TRUE(hulvo_test::exists(tmp / "ch/manifest.lock"));
  // dat, idx and ts belong to the layout at channel level too, because the flat layout keeps them
  // there. v0000000000 does not, as generation 0 is never valid.
  const struct {
    const char* name;
    bool layout;
  } names[] = {{"manifest", true},     {"manifest.tmp", true}, {"manifest.lock", true}, {"v0000000001", true},
               {"dat", true},          {"idx", true},          {"ts", true},            {"v0000000000", false},
               {"manifest.lock2", false}, {"tasks", false},    {".hidden", false},      {"lock", false}};
  for (const auto& n : names) {
    EXPECT_EQ(is_channel_layout_name(n.name), n.layout) << n.name;
  }
  EXPECT_FALSE(parse_generation_name(kChannelLockName).has_value());
}

// One open of a channel at a time: a second is refused before it reads or
// sweeps anything, until the first lets go.
TEST(Resolution, SecondOpenOfAChannelIsRefusedNamingTheLock) {
  TempDir tmp;
  auto first = open_channel(tmp);
  ASSERT_TRUE(first.ok());
  // A successful open would sweep this stray generation. Finding it still there afterwards shows
  // that the refused open stopped before the sweep.
  hulvo_test::make_dir(tmp / "ch/v0000000005");
  auto second = open_channel(tmp);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), HulvoError::channel("channel 'ch' is open in another store or process: lock " +
                                                (tmp / "ch/manifest.lock") + ": held by another owner"));
  EXPECT_TRUE(hulvo_test::exists(tmp / "ch/v0000000005"));
  // Giving up the lock is enough for the next open to succeed, even though the first segment
  // object still exists.
  first->segment->release_lock();
  EXPECT_FALSE(first->segment->holds_lock());
  auto third = open_channel(tmp);
  ASSERT_TRUE(third.ok()) << third.error().message();
  EXPECT_TRUE(third->segment->holds_lock());
  // Destroying a segment frees its lock too, without a call to release_lock().
  third->segment.reset();
  EXPECT_TRUE(open_channel(tmp).ok());
}

TEST(Resolution, NewChannelStartsAtGenerationOne) {
  TempDir tmp;
  auto r = open_channel(tmp);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->segment->generation(), 1u);
  EXPECT_TRUE(r->entries.empty());
  // The open itself puts the manifest and the three files on disk, before any append.
  EXPECT_EQ(decode_manifest(hulvo_test::read_file(tmp / "ch/manifest")), 1u);
  EXPECT_EQ(hulvo_test::list_names(tmp / "ch/v0000000001"), (std::vector<std::string>{"dat", "idx", "ts"}));
}

TEST(Resolution, NestedNamesMakeNestedDirectoriesAndUnsafeNamesAreRefused) {
  TempDir tmp;
  auto r = open_disk_segment(default_file_ops(), tmp.path(), "talvor/tasks", 0, 0, kNow);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(hulvo_test::exists(tmp / "talvor/tasks/manifest"));
  // Covers parent steps, an empty part, an absolute path, a dot part and a trailing slash. The
  // check after the loop confirms that the first name left nothing outside the root.
  for (const char* bad : {"../escape", "a/../../b", "a//b", "/abs", "a/.", "trailing/"}) {
    auto b = open_disk_segment(default_file_ops(), tmp.path(), bad, 0, 0, kNow);
    ASSERT_FALSE(b.ok()) << bad;
    EXPECT_EQ(b.error().kind(), HulvoError::Kind::Channel) << bad;
  }
  EXPECT_FALSE(hulvo_test::exists(tmp.path() + "/../escape"));
}

// A damaged manifest sends resolution to the newest complete generation;
// the manifest is rewritten and other generations are swept.
TEST(Resolution, DamagedManifestFallsBackToNewestCompleteGeneration) {
  // Case 0 is a manifest that is too short, case 1 a well-formed one naming a generation that
  // lacks its ts, case 2 one with a broken check. Generation 5 is newer but incomplete, so each
  // case must end at 3.
  for (int damage = 0; damage < 3; ++damage) {
    TempDir tmp;
    RawSegment g3;
    g3.add(0, "three");
    g3.write_to(tmp / "ch/v0000000003");
    RawSegment g5;
    g5.add(0, "five");
    g5.write_to(tmp / "ch/v0000000005");
    ASSERT_EQ(unlink((tmp / "ch/v0000000005/ts").c_str()), 0);  // incomplete
    Bytes m;
    if (damage == 0) m = hulvo_test::bytes_of("short");
    if (damage == 1) {
      auto e = encode_manifest(5);  // names the incomplete one
      m.assign(e.begin(), e.end());
    }
    if (damage == 2) {
      auto e = encode_manifest(3);
      m.assign(e.begin(), e.end());
      m[15] ^= 0x40;
    }
    hulvo_test::write_file(tmp / "ch/manifest", m);
    // A leftover temporary manifest. The listing at the end has no manifest.tmp, so the open must
    // clear it away as well.
    hulvo_test::write_file(tmp / "ch/manifest.tmp", m);
    auto r = open_channel(tmp);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->segment->generation(), 3u);
    EXPECT_EQ(hulvo_test::text_of(r->dat->span()), "three");
    EXPECT_EQ(decode_manifest(hulvo_test::read_file(tmp / "ch/manifest")), 3u);
    EXPECT_EQ(hulvo_test::list_names(tmp / "ch"),
              (std::vector<std::string>{"manifest", "manifest.lock", "v0000000003"}));
  }
}

TEST(Resolution, ValidManifestWinsOverNewerGeneration) {
  TempDir tmp;
  RawSegment g4, g6;
  g4.add(0, "four");
  g6.add(0, "six");
  g4.write_to(tmp / "ch/v0000000004");
  g6.write_to(tmp / "ch/v0000000006");
  // Both generations are complete, so only the manifest decides. Without a valid one the newest,
  // 6, would be picked; with it, 6 counts as an orphan and is swept although it is newer.
  auto m = encode_manifest(4);
  hulvo_test::write_file(tmp / "ch/manifest", m);
  auto r = open_channel(tmp);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(hulvo_test::text_of(r->dat->span()), "four");
  EXPECT_FALSE(hulvo_test::exists(tmp / "ch/v0000000006"));
}

TEST(Resolution, FlatLayoutMigratesIntoGenerationOne) {
  TempDir tmp;
  RawSegment flat;
  flat.add(0, "old");
  flat.add(1, "data");
  hulvo_test::make_dir(tmp / "ch");
  // In the flat layout the files lie directly in the channel directory, with no manifest and no
  // generation around them.
  hulvo_test::write_file(tmp / "ch/idx", flat.idx);
  hulvo_test::write_file(tmp / "ch/dat", flat.dat);
  auto r = open_channel(tmp);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(entry_seqs(*r), (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(hulvo_test::list_names(tmp / "ch"),
            (std::vector<std::string>{"manifest", "manifest.lock", "v0000000001"}));
  EXPECT_EQ(hulvo_test::list_names(tmp / "ch/v0000000001"), (std::vector<std::string>{"dat", "idx", "ts"}));
  EXPECT_EQ(decode_manifest(hulvo_test::read_file(tmp / "ch/manifest")), 1u);
  // No stamps came along: every entry gets the open's time, and ts is
  // rewritten so later appends stay aligned with their records.
  EXPECT_FALSE(r->timestamps_recovered);
  EXPECT_EQ(r->timestamps, (std::vector<uint64_t>{kNow, kNow}));
  // Two entries at 8 bytes a stamp.
  EXPECT_EQ(hulvo_test::file_size(tmp / "ch/v0000000001/ts"), 16u);
}

// Recovery fixtures: what a crash or bit rot can leave behind.
TEST(Recovery, TornIdxRecordIsCut) {
  TempDir tmp;
  RawSegment s;
  s.add(0, "a");
  s.add(1, "b");
  // A record takes 20 bytes, so the two whole ones end at 40 and the cut goes back to there. Both
  // entries and their stamps survive.
  s.idx.resize(s.idx.size() + 5, 0xee);  // 45 bytes
  s.write_to(tmp / "ch/v0000000001");
  auto r = open_channel(tmp);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(entry_seqs(*r), (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(hulvo_test::file_size(tmp / "ch/v0000000001/idx"), 40u);
  EXPECT_TRUE(r->timestamps_recovered);
}

TEST(Recovery, TornDatDropsRecordsPastItsEndAndUnreferencedTail) {
  TempDir tmp;
  RawSegment s;
  s.add(0, "alpha");
  s.add(1, "beta");
  s.add(2, "gamma");
  // The payloads take 5 + 4 + 5 = 14 bytes, and 12 are left. The third record points at bytes 9 to
  // 14, past the end, so it is dropped. Nothing refers to bytes 9 to 12 after that, so dat is cut
  // to 9, and idx and ts shrink to two entries.
  s.dat.resize(s.dat.size() - 2);  // the last payload is torn
  s.write_to(tmp / "ch/v0000000001");
  auto r = open_channel(tmp);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(entry_seqs(*r), (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(hulvo_test::text_of(r->dat->span()), "alphabeta");
  EXPECT_EQ(hulvo_test::file_size(tmp / "ch/v0000000001/idx"), 40u);
  EXPECT_EQ(hulvo_test::file_size(tmp / "ch/v0000000001/dat"), 9u);
  EXPECT_EQ(hulvo_test::file_size(tmp / "ch/v0000000001/ts"), 16u);
  EXPECT_EQ(r->segment->length(SegmentFile::Dat), 9u);
}

TEST(Recovery, NonMonotonicSequenceIsTruncated) {
  TempDir tmp;
  RawSegment s;
  // The third record repeats 6, so the sequence stops rising there. Everything from that record on
  // is cut, even the 7 that would have followed 6 correctly, which leaves two of four entries. A
  // log may start above 0, here at 5.
  for (uint64_t q : {5, 6, 6, 7}) s.add(q, "p" + std::to_string(q), 100 + q);
  s.write_to(tmp / "ch/v0000000001");
  LogCapture logs;
  auto r = open_channel(tmp);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(entry_seqs(*r), (std::vector<uint64_t>{5, 6}));
  EXPECT_EQ(r->timestamps, (std::vector<uint64_t>{105, 106}));
  EXPECT_EQ(logs.count("DiskSegment::open: truncated 2 trailing entries at a non-monotonic seq during recovery; "
                       "on-disk idx header may have a torn write or bit-rot"),
            1u);
  EXPECT_EQ(hulvo_test::file_size(tmp / "ch/v0000000001/idx"), 40u);
  EXPECT_EQ(hulvo_test::file_size(tmp / "ch/v0000000001/ts"), 16u);
}

// A bad payload in the middle: idx and ts are rewritten together so each
// stamp stays with its record, and the next open finds them aligned.
TEST(Recovery, BadChecksumDropsEntryAndKeepsIdxAndTsAligned) {
  TempDir tmp;
  RawSegment s;
  s.add(0, "one", 10);
  s.add(1, "two", 20);
  s.add(2, "six", 60);
  s.add_inline(3, ByteArray<8>{1, 2, 3, 4, 5, 6, 7, 8}, 80);
  // dat holds "onetwosix", and byte 4 is the w of "two", so only entry 1 fails its checksum.
  s.dat[4] ^= 0xff;  // corrupts "two"
  s.write_to(tmp / "ch/v0000000001");
  {
    LogCapture logs;
    auto r = open_channel(tmp);
    ASSERT_TRUE(r.ok());
    // A bad payload costs only its own entry, unlike a sequence that stops rising, which cuts all
    // that follows. The gap at 1 is accepted.
    EXPECT_EQ(entry_seqs(*r), (std::vector<uint64_t>{0, 2, 3}));
    EXPECT_EQ(r->timestamps, (std::vector<uint64_t>{10, 60, 80}));
    EXPECT_EQ(logs.count("DiskSegment::open: dropped 1 entries with bad checksums during recovery; on-disk dat "
                         "may have torn writes or be corrupt"),
              1u);
  }
  // The first result went out of scope with the block above and gave up the lock, so this open can
  // go ahead and read the rewritten files.
  auto again = open_channel(tmp);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(entry_seqs(*again), (std::vector<uint64_t>{0, 2, 3}));
  EXPECT_TRUE(again->timestamps_recovered);
  EXPECT_EQ(again->timestamps, (std::vector<uint64_t>{10, 60, 80}));
}

TEST(Recovery, ShortTsGivesOpenTimeStamps) {
  TempDir tmp;
  RawSegment s;
  s.add(0, "a", 1);
  s.add(1, "b", 2);
  // One 8-byte stamp is left for two entries. The stamp that remains is not used either: both
  // entries get kNow.
  s.ts.resize(8);
  s.write_to(tmp / "ch/v0000000001");
  auto r = open_channel(tmp);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->timestamps_recovered);
  EXPECT_EQ(r->timestamps, (std::vector<uint64_t>{kNow, kNow}));
}

TEST(Recovery, ReadFailureIsAnIoError) {
  TempDir tmp;
  RawSegment s;
  s.add(0, "a");
  s.write_to(tmp / "ch/v0000000001");
  // A valid manifest names generation 1, so the open gets through resolution and meets the fault
  // when it reads dat.
  hulvo_test::write_file(tmp / "ch/manifest", encode_manifest(1));
  FaultyFileOps ops(default_file_ops());
  ops.fail_path(FileOp::Read, tmp / "ch/v0000000001/dat", EIO);
  auto r = open_channel(tmp, ops);
  ASSERT_FALSE(r.ok());
  // A failed read must not pass for damage. If it were treated like a missing payload, recovery
  // would cut an intact entry from disk.
  EXPECT_EQ(r.error(), HulvoError::io("Input/output error"));
}

TEST(WriteManifest, DirectoryFlushFailureIsOnlyAWarning) {
  TempDir tmp;
  FaultyFileOps ops(default_file_ops());
  // When this flush fails, the new manifest already stands under its final name and can be read,
  // so the call succeeds and logs one line.
  ops.fail_path(FileOp::Fsync, tmp.path(), EIO);
  LogCapture logs;
  ASSERT_TRUE(write_manifest(ops, tmp.path(), 9).ok());
  EXPECT_EQ(decode_manifest(hulvo_test::read_file(tmp / "manifest")), 9u);
  EXPECT_EQ(logs.size(), 1u);
  // Without this the directory fault would still be active, and the next call would face two
  // faults instead of one.
  ops.clear_faults();
  // The temporary file is flushed before it takes the manifest's name. When that fails, the
  // manifest naming 9 must stay, because replacing it could leave one whose bytes never reached
  // the device.
  ops.fail_path(FileOp::Fsync, tmp / "manifest.tmp", EIO);
  EXPECT_FALSE(write_manifest(ops, tmp.path(), 10).ok());
  EXPECT_EQ(decode_manifest(hulvo_test::read_file(tmp / "manifest")), 9u);
}

}  // namespace
}  // namespace zev
