/*
 * Checks how memory events are folded into the state and how the state map is encoded. The state
 * holds each memory through a shared pointer, so a fold copies a record that a reader still holds
 * and changes it in place otherwise. Unknown ids and foreign dispatch codes are passed over
 * without error, while a malformed body is refused and leaves the state alone. The map has a
 * decoder and a separate checker, which must give the same verdict and the same text.
 */
#include "core/talvor/memories.h"

#include <gtest/gtest.h>

#include "platform/hex.h"
#include "platform/log_capture.h"
#include "talvor_test_support.h"

namespace zev {
namespace {

using namespace talvor_test;

// Gives the events seqs from 0 in list order. A refused event is reported as a failure, but the
// later ones are still folded.
MemoriesState fold_all(const std::vector<Bytes>& events) {
  MemoriesState s;
  uint64_t seq = 0;
  for (const Bytes& e : events) {
    auto st = memories_fold(e, seq++, s);
    EXPECT_TRUE(st.ok()) << st.error().message();
  }
  return s;
}

// Copies the records out, because comparing the shared pointers would compare addresses and not
// contents.
std::map<uint64_t, Memory> plain(const MemoriesState& s) {
  std::map<uint64_t, Memory> out;
  for (const auto& [k, m] : s) out.emplace(k, *m);
  return out;
}

TEST(MemoriesFold, RulesTable) {
  struct Case {
    const char* name;
    std::vector<Bytes> events;
    std::map<uint64_t, Memory> expected;
  };
  // The last three Memory fields are created, updated and pinned. Storing at 10, pinning at 11 and
  // storing again at 20 gives 10, 20, true: a second store replaces content, tags and source but
  // keeps the creation time and the pin. Empty and repeated tags are kept as given.
  const Case cases[] = {
      {"store", {stored(1, "c", {"a", "", "a"}, "cli", 10)}, {{1, Memory{1, "c", {"a", "", "a"}, "cli", 10, 10, false}}}},
      {"store over a pinned memory keeps pin and created time",
       {stored(1, "c", {"a"}, "s", 10), pinned(1, 11), stored(1, "d", {"b"}, "t", 20)},
       {{1, Memory{1, "d", {"b"}, "t", 10, 20, true}}}},
      {"retag with nothing clears the tags", {stored(2, "x", {"a", "b"}, "s", 1), retagged(2, {}, 5)},
       {{2, Memory{2, "x", {}, "s", 1, 5, false}}}},
      {"pin twice moves updated", {stored(3, "", {}, "", 0), pinned(3, 4), pinned(3, 6)},
       {{3, Memory{3, "", {}, "", 0, 6, true}}}},
      {"unpin an unpinned memory moves only updated", {stored(3, "", {}, "", 0), unpinned(3, 9)},
       {{3, Memory{3, "", {}, "", 0, 9, false}}}},
      {"unknown ids change nothing", {retagged(8, {"x"}, 1), pinned(8, 2), unpinned(8, 3), memory_deleted(8)}, {}},
      {"delete", {stored(4, "a", {}, "s", 1), memory_deleted(4)}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plain(fold_all(c.events)), c.expected);
  }
}

TEST(MemoriesFold, HoldersOfARecordNeverSeeItChange) {
  MemoriesState s = fold_all({stored(1, "c", {"old"}, "s", 1)});
  std::shared_ptr<const Memory> before = s.at(1);
  ASSERT_TRUE(memories_fold(retagged(1, {"new"}, 2), 1, s).ok());
  std::shared_ptr<const Memory> after = s.at(1);
  EXPECT_EQ(before->tags, std::vector<std::string>{"old"});
  EXPECT_EQ(after->tags, std::vector<std::string>{"new"});
  // Unshared records are changed in place.
  const Memory* addr = s.at(1).get();
  // Leaves the map as the record's only owner. `before` holds the old record, and addr, a raw
  // pointer, does not count as a holder.
  after.reset();
  ASSERT_TRUE(memories_fold(pinned(1, 3), 2, s).ok());
  EXPECT_EQ(s.at(1).get(), addr);
}

TEST(MemoriesFold, TaskCodesAreSkippedWithDebugLine) {
  LogCapture capture;
  MemoriesState s = fold_all({stored(1, "c", {}, "s", 1)});
  // The body names memory 1, so a code wrongly taken for a delete would empty the state.
  for (uint8_t d : {1, 2, 3, 4}) EXPECT_TRUE(memories_fold(ev(d, memory_deleted_body(1)), 5, s).ok());
  EXPECT_EQ(s.size(), 1u);
  EXPECT_EQ(capture.count("memories fold: ignoring unknown dispatch"), 4u);
}

TEST(MemoriesFold, ABadSourceRefusesTheWholeBody) {
  Bytes body = memory_stored_body(5, "content", {"tag"}, "src", 1);
  body[body.size() - 3] = 0xc3;  // a lead byte without its continuation, in the source
  MemoriesState s;
  auto st = memories_fold(ev(kMemoryStored, body), 0, s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "decode failed: Tried to parse invalid utf-8");
  EXPECT_TRUE(s.empty());
}

// The check that validation uses agrees with the decoder at every cut and
// on every flipped byte.
TEST(MemoriesMap, CheckAgreesWithDecode) {
  MemoriesState two;
  // The two-byte character lets a cut or a flip land inside a UTF-8 sequence.
  two[9] = std::make_shared<Memory>(Memory{9, "c\xc3\xa9", {"x", ""}, "s", 1, 2, true});
  two[3] = std::make_shared<Memory>(Memory{3, "", {}, "", 0, 0, false});
  const Bytes body = encode_memories_map(two);
  for (size_t n = 0; n <= body.size(); ++n) {
    // At flip == n the cut is tried unaltered; below that, one byte of it has its top bit flipped.
    for (size_t flip = 0; flip <= n; ++flip) {
      Bytes b(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(n));
      if (flip < n) b[flip] ^= 0x80;
      auto d = decode_memories_map(b);
      auto c = check_memories_map(b);
      ASSERT_EQ(d.ok(), c.ok()) << n << " " << flip;
      if (!d.ok()) {
        EXPECT_EQ(d.error().message(), c.error().message());
      }
    }
  }
}

TEST(MemoriesMap, EncodingAndDecodeRefusals) {
  MemoriesState one;
  one[1] = std::make_shared<Memory>(Memory{1, "", {}, "", 0, 0, false});
  // In order: one entry, key 1, id 1, then zero bytes for the content length, tag count, source
  // length, created, updated and pinned.
  EXPECT_EQ(hex_encode(encode_memories_map(one)), "010101000000000000");
  MemoriesState two;
  two[9] = std::make_shared<Memory>(Memory{9, "c", {"x", "y"}, "s", 1, 2, true});
  EXPECT_EQ(memories_map_size(two), encode_memories_map(two).size());
  auto back = decode_memories_map(encode_memories_map(two));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(plain(*back), plain(two));
  Bytes bad = encode_memories_map(one);
  // The pin flag is the last byte of a record, and only 0 and 1 are valid there.
  bad.back() = 2;
  EXPECT_EQ(decode_memories_map(bad).error().message(), "Found a bool that wasn't 0 or 1");
  // A tag count far beyond the input fails without a large reservation.
  auto huge = *hex_decode("01" "01" "01" "00" "ffffffff0f");
  EXPECT_EQ(decode_memories_map(huge).error().message(), "Hit the end of buffer, expected more data");
}

}  // namespace
}  // namespace zev
