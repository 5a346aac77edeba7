/*
 * Compares a SegmentScan of a channel directory with what open_disk_segment recovers from the same
 * directory. Each case builds a layout of generations, manifest and flat files in a fresh
 * temporary directory; the scan then visits its entries, and the open follows. Both results are
 * reduced to a Seen, holding numbers, payloads and the next number, and must be equal. Snapshots
 * of the tree around the scan show that it changes nothing but the lock file. A second test covers
 * a channel that is already open.
 */
#include "core/hulvo/segment_scan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "core/hulvo/disk.h"
#include "core/hulvo/segment.h"
#include "support/temp_dir.h"

namespace zev {
namespace segment_scan_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::string_view kChannel = "scan/ch";

struct Files {
  Bytes idx, dat, ts;
};

// `n` entries numbered from `first`, each payload naming its entry and `tag`
// (long enough to lie in dat, not inline).
Files entries(uint64_t first, size_t n, char tag) {
  Files f;
  for (size_t i = 0; i < n; ++i) {
    // The filler grows by one per entry, so payloads differ in length and a wrong offset yields
    // wrong bytes: entries(5, 2, 'b') gives 21 bytes at offset 0 and 22 bytes at offset 21.
    const std::string p = std::string(20 + i, tag) + std::to_string(first + i);
    // The offset is dat's length before this payload is added, so the record has to be built ahead
    // of the insert below.
    IndexEntry e{first + i, static_cast<uint32_t>(f.dat.size()), static_cast<uint32_t>(p.size()),
                 check_word(ByteSpan(reinterpret_cast<const uint8_t*>(p.data()), p.size()))};
    append_idx_record(f.idx, e);
    append_ts_record(f.ts, 1);
    f.dat.insert(f.dat.end(), p.begin(), p.end());
  }
  return f;
}

// Missing parent directories are created, so a case can name a path below a channel directory that
// nothing has made yet. An existing file is replaced.
void put(const std::string& path, const Bytes& b) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(b.data()),
                                                               static_cast<std::streamsize>(b.size()));
}

// Maps the path of each regular file to its contents, so two snapshots are equal when names and
// bytes agree. Directories are not recorded.
std::map<std::string, std::string> tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[e.path().string()] = std::string((std::istreambuf_iterator<char>(in)), {});
  }
  return out;
}

// next is compared along with the entries, since a channel with a base record of 10 and no entries
// differs from an empty one just there: 10 against 0.
struct Seen {
  std::vector<std::pair<uint64_t, std::string>> entries;
  uint64_t next = 0;
  friend bool operator==(const Seen&, const Seen&) = default;
};

// Each layout the open resolves (a manifest, its fallbacks, the flat layout
// of older stores, a base record) is scanned as the open then recovers it,
// and the scan leaves the files as they were.
TEST(SegmentScan, FindsWhatTheOpenRecoversInEveryLayout) {
  FileOps& ops = default_file_ops();
  struct Case {
    const char* name;
    std::function<void(const std::string& ch)> make;
  };
  auto gen = [](const std::string& ch, uint32_t g, const Files& f, std::optional<uint64_t> base = std::nullopt) {
    const std::string d = ch + "/" + generation_dir_name(g);
    // A base record is written by the product's own function; without one the three files are put
    // down raw. A failed ASSERT here leaves the lambda, not the test.
    if (base) {
      ASSERT_TRUE(write_generation_files(default_file_ops(), d, f.idx, f.dat, f.ts, *base).ok());
      return;
    }
    put(d + "/idx", f.idx);
    put(d + "/dat", f.dat);
    put(d + "/ts", f.ts);
  };
  auto manifest = [](const std::string& ch, uint32_t g) { ASSERT_TRUE(write_manifest(default_file_ops(), ch, g).ok()); };
  const Case cases[] = {
      {"no channel directory", [](const std::string&) {}},
      {"the manifest's generation, not the newest", [&](const std::string& ch) {
         // The generations differ in tag and count, so a scan that picked another one than the
         // open would return other payloads and another next number.
         gen(ch, 1, entries(0, 4, 'a'));
         gen(ch, 2, entries(0, 6, 'b'));
         manifest(ch, 1);
       }},
      {"the manifest names an incomplete generation", [&](const std::string& ch) {
         gen(ch, 1, entries(0, 3, 'a'));
         // With an idx but no dat, generation 3 is incomplete even though the manifest names it.
         put(ch + "/" + generation_dir_name(3) + "/idx", entries(0, 2, 'c').idx);
         manifest(ch, 3);
       }},
      {"no manifest: the newest complete generation", [&](const std::string& ch) {
         gen(ch, 1, entries(0, 3, 'a'));
         gen(ch, 2, entries(5, 2, 'b'), 5);
         // Generation 4 has the highest number but no idx, so it does not count as complete.
         // Generation 2 starts at 5, which also tells it apart from generation 1 by its numbers.
         put(ch + "/" + generation_dir_name(4) + "/dat", entries(0, 2, 'c').dat);
       }},
      {"the flat layout", [&](const std::string& ch) {
         const Files f = entries(0, 5, 'f');
         put(ch + "/idx", f.idx);
         put(ch + "/dat", f.dat);
         put(ch + "/ts", f.ts);
       }},
      {"the flat layout over an incomplete generation 1", [&](const std::string& ch) {
         const Files f = entries(0, 5, 'f');
         put(ch + "/idx", f.idx);
         // The flat idx lists five entries whose bytes lie in generation 1's dat. The idx beside
         // that dat lists two 'g' entries with the same numbers, offsets and lengths as the first
         // two 'f' ones; their check words were computed from other bytes.
         put(ch + "/" + generation_dir_name(1) + "/dat", f.dat);
         put(ch + "/" + generation_dir_name(1) + "/idx", entries(0, 2, 'g').idx);
       }},
      {"a base record and no entries", [&](const std::string& ch) {
         gen(ch, 1, Files{}, 10);
         manifest(ch, 1);
       }},
      {"entries after a base record", [&](const std::string& ch) {
         gen(ch, 1, entries(10, 4, 'e'), 10);
         manifest(ch, 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string ch = tmp.path() + "/" + std::string(kChannel);
    c.make(ch);
    const auto before = tree(tmp.path());
    Seen scanned;
    {
      // The scan runs before the open so that the second snapshot shows the scan's effect alone.
      // Its block ends first because a channel still open elsewhere would be refused.
      auto scan = SegmentScan::open(ops, tmp.path(), kChannel);
      ASSERT_TRUE(scan.ok()) << scan.error().message();
      auto next = scan->visit([&](const IndexEntry& e, ByteSpan p) -> Status<HulvoError> {
        scanned.entries.emplace_back(e.seq, std::string(p.begin(), p.end()));
        return {};
      });
      ASSERT_TRUE(next.ok());
      scanned.next = *next;
    }
    auto after = tree(tmp.path());
    // Taking the channel's lock creates its sidecar; nothing else changes.
    after.erase(ch + "/" + std::string(kChannelLockName));
    EXPECT_EQ(after, before);

    auto rec = open_disk_segment(ops, tmp.path(), kChannel, 0, 0, 1);
    ASSERT_TRUE(rec.ok()) << rec.error().message();
    Seen recovered;
    for (const IndexEntry& e : rec->entries) {
      recovered.entries.emplace_back(e.seq, std::string(reinterpret_cast<const char*>(rec->dat->data()) + e.offset,
                                                        e.len));
    }
    // Without entries the next number is the base, or 0 if there is none; otherwise it follows the
    // last entry. Entries 10 to 13 give 14.
    recovered.next = rec->entries.empty() ? rec->base_seq.value_or(0) : rec->entries.back().seq + 1;
    EXPECT_EQ(scanned, recovered);
  }
}

// A channel open elsewhere is refused with the open's own text.
TEST(SegmentScan, AChannelOpenElsewhereIsRefused) {
  TempDir tmp;
  // held has to live until the scan has been tried, since it is what keeps the channel open.
  auto held = open_disk_segment(default_file_ops(), tmp.path(), kChannel, 0, 0, 1);
  ASSERT_TRUE(held.ok());
  auto scan = SegmentScan::open(default_file_ops(), tmp.path(), kChannel);
  ASSERT_FALSE(scan.ok());
  // rfind with position 0 matches at the start or not at all, so this tests the prefix and leaves
  // the text after the colon free.
  EXPECT_EQ(scan.error().message().rfind("channel error: channel 'scan/ch' is open in another store or process: ", 0),
            0u)
      << scan.error().message();
}

}  // namespace
}  // namespace segment_scan_test
}  // namespace zev
