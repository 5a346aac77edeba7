/*
 * Pins down the persisted form of the revocation floors: the exact text written, what the reader
 * accepts and refuses, and how a state file is loaded from a path. Most tests feed a text to
 * parse_persisted_state and compare the floors or the error. Texts close to the written layout are
 * also parsed a second time with a space in front, so that the reader's two paths can be held
 * against each other.
 */
#include "core/org/revocation_state_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include "platform/hex.h"
#include "platform/log_capture.h"
#include "support/temp_dir.h"

namespace zev {
namespace revocation_state_file_test {
namespace {

using Kind = RevocationStoreError::Kind;

// 64 hex digits spell 32 bytes, so these are the texts of key(0xaa, 0xbb).
const std::string kOrgA(64, 'a');
const std::string kMemberB(64, 'b');

FloorKey key(uint8_t org, uint8_t member) {
  FloorKey k;
  k.org.fill(org);
  k.member.bytes.fill(member);
  return k;
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Sums up a parse as a short string the case table can hold, such as "floors 3" or "version 2".
// Floors appear in map order without their keys. An error of another kind gives its full message,
// which no case expects, so it shows up in the failure.
std::string verdict(std::string_view doc) {
  auto r = parse_persisted_state(as_bytes(doc), "/d/revocation-state.json");
  if (!r.ok()) {
    switch (r.error().kind) {
      case Kind::StateFileCorrupt: return "corrupt";
      case Kind::StateFileUnsupportedVersion: return "version " + std::to_string(r.error().version);
      default: return r.error().message();
    }
  }
  std::string out;
  for (const auto& [k, f] : *r) out += (out.empty() ? "" : ",") + std::to_string(f);
  return "floors " + out;
}

TEST(RevocationStateFile, WritesThePrettyLayout) {
  // The text ends at the closing brace, with no newline after it.
  EXPECT_EQ(text(serialize_persisted_state({})), "{\n  \"version\": 1,\n  \"floors\": []\n}");
  const std::string one = text(serialize_persisted_state({{key(0xaa, 0xbb), 7}}));
  EXPECT_EQ(one, "{\n  \"version\": 1,\n  \"floors\": [\n    {\n      \"org\": \"" + kOrgA +
                     "\",\n      \"member\": \"" + kMemberB +
                     "\",\n      \"floor\": 7\n    }\n  ]\n}");
  // The keys are listed with org 2 before org 1, and one floor is the largest a uint32_t holds;
  // both have to survive the round trip.
  const FloorMap two{{key(2, 1), 1}, {key(1, 9), 4294967295u}};
  auto back = parse_persisted_state(serialize_persisted_state(two), "p");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, two);
}

TEST(RevocationStateFile, StrictReader) {
  // Stops right after the floor's colon, so a case supplies the number and the closing brace:
  // entry + "3}" is a whole entry.
  const std::string entry = "{\"org\":\"" + kOrgA + "\",\"member\":\"" + kMemberB + "\",\"floor\":";
  auto doc = [&](const std::string& floors, const std::string& version = "1") {
    return "{\"version\":" + version + ",\"floors\":[" + floors + "]}";
  };
  // Copied from kOrgA for its length; the loop then turns each digit into a capital A. The reader
  // takes it as the same id.
  std::string upper = kOrgA;
  for (auto& c : upper) c = 'A';
  // Some cases fix an order of checks. A floor of 0 is dropped before pairs are compared, so 0 and
  // then 4 for one pair reads as 4, while 3 and then 4 is corrupt. A bad floor under version 2 is
  // reported as corrupt, not as an unsupported version.
  struct Case {
    const char* name;
    std::string doc;
    std::string want;
  } cases[] = {
      {"empty", doc(""), "floors "},
      {"one", doc(entry + "3}"), "floors 3"},
      {"floor 0 dropped", doc(entry + "0}"), "floors "},
      {"duplicate pair", doc(entry + "3}," + entry + "4}"), "corrupt"},
      {"duplicate with a zero", doc(entry + "0}," + entry + "4}"), "floors 4"},
      {"uppercase hex",
       doc("{\"org\":\"" + upper + "\",\"member\":\"" + kMemberB + "\",\"floor\":2}"),
       "floors 2"},
      {"0x prefix", doc("{\"org\":\"0x" + kOrgA.substr(2) + "\",\"member\":\"" + kMemberB +
                        "\",\"floor\":2}"),
       "corrupt"},
      {"63 digits", doc("{\"org\":\"" + kOrgA.substr(1) + "\",\"member\":\"" + kMemberB +
                        "\",\"floor\":2}"),
       "corrupt"},
      {"floor 2^32", doc(entry + "4294967296}"), "corrupt"},
      {"floor -1", doc(entry + "-1}"), "corrupt"},
      {"version 2", doc(entry + "3}", "2"), "version 2"},
      {"version 2, bad floors", doc(entry + "-1}", "2"), "corrupt"},
      {"extra top key", "{\"version\":1,\"floors\":[],\"x\":0}", "corrupt"},
      {"repeated key", "{\"version\":1,\"version\":1,\"floors\":[]}", "corrupt"},
      {"missing key", "{\"version\":1}", "corrupt"},
      {"extra entry key", doc(entry + "3,\"x\":1}"), "corrupt"},
      {"trailing space", doc("") + " \n\t\r", "floors "},
      {"trailing text", doc("") + "x", "corrupt"},
      {"positional", "[1,[[\"" + kOrgA + "\",\"" + kMemberB + "\",5]]]", "floors 5"},
      {"positional too long", "[1,[],2]", "corrupt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verdict(c.doc), c.want);
  }
  // Cutting four digits leaves 60, which still decode, but to 30 bytes. The complaint is therefore
  // about the length of the id. The member below loses two digits and comes to 31 bytes.
  auto wrong = parse_persisted_state(
      as_bytes(doc("{\"org\":\"" + kOrgA.substr(4) + "\",\"member\":\"" + kMemberB +
                   "\",\"floor\":2}")),
      "/d/r");
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().message().find("(org_id must be 32 bytes)"), std::string::npos);
  auto wrong_member = parse_persisted_state(
      as_bytes(doc("{\"org\":\"" + kOrgA + "\",\"member\":\"" + kMemberB.substr(2) +
                   "\",\"floor\":2}")),
      "/d/r");
  ASSERT_FALSE(wrong_member.ok());
  EXPECT_NE(wrong_member.error().message().find("entity_id must be 32 bytes"), std::string::npos);
}

// The written layout is read by a shorter path; every text near it must
// read exactly as the general reader reads it (reached here through a
// leading space, which only the general reader takes), or be refused alike.
TEST(RevocationStateFile, TextsNearTheWrittenLayoutReadAsTheGeneralReaderReadsThem) {
  const FloorMap floors{{key(1, 1), 3}, {key(1, 2), 4294967295u}, {key(2, 0), 7}};
  const std::string written = text(serialize_persisted_state(floors));
  // Edits the first occurrence, and the text must be present, or replace throws. The member of
  // key(1, 2) and the org of key(2, 0) have the same digits, and the member comes first. So the
  // "descending" case also edits the second entry, putting member 0 after member 1.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = written;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  const std::string floor7 = "\"floor\": 7";
  // Uses byte 0xab because the ids in the written text have no letters, and upper-casing them
  // would change nothing.
  std::string upper_member = hex_encode(key(1, 0xab).member.bytes);
  for (auto& c : upper_member) c = static_cast<char>(std::toupper(c));
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"as written", written},
      {"empty", text(serialize_persisted_state({}))},
      {"upper-case id", replaced(hex_encode(key(1, 2).member.bytes), upper_member)},
      {"floor 0", replaced(floor7, "\"floor\": 0")},
      {"leading zero", replaced(floor7, "\"floor\": 07")},
      {"above u32", replaced(floor7, "\"floor\": 4294967296")},
      {"eleven digits", replaced(floor7, "\"floor\": 10000000000")},
      {"negative", replaced(floor7, "\"floor\": -7")},
      {"repeated pair", replaced(hex_encode(key(1, 2).member.bytes), hex_encode(key(1, 1).member.bytes))},
      {"descending", replaced(hex_encode(key(2, 0).org), hex_encode(key(0, 0).org))},
      {"short id", replaced(hex_encode(key(1, 2).member.bytes), std::string(63, '2'))},
      {"version 2", replaced("\"version\": 1", "\"version\": 2")},
      {"trailing newline", written + "\n"},
      {"trailing text", written + "x"},
      {"cut short", written.substr(0, written.size() - 3)},
      {"missing separator", replaced("},\n    {", "}\n    {")},
      {"trailing comma", replaced("\n  ]\n}", ",\n  ]\n}")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto own = parse_persisted_state(as_bytes(c.text), "/d/s");
    auto general = parse_persisted_state(as_bytes(" " + c.text), "/d/s");
    // Both readings must first agree on success or failure, since the branches below take the
    // floors or the error from both.
    ASSERT_EQ(own.ok(), general.ok());
    if (own.ok()) {
      EXPECT_EQ(*own, *general);
    } else {
      EXPECT_EQ(own.error().message(), general.error().message());
    }
  }
  // Agreement alone would also hold if both paths misread the text alike, so the plain case is
  // checked against the floors it was written from.
  EXPECT_EQ(parse_persisted_state(as_bytes(written), "p").value(), floors);
}

TEST(RevocationStateFile, LargeSetWarnsOnce) {
  // Spreads the index over two bytes, so 4095 becomes 0x0f 0xff and 4096 becomes 0x10 0x00, and no
  // two keys collide. The floor is 1 because the reader drops zeros, which would leave the set
  // empty.
  auto make = [](size_t n) {
    FloorMap m;
    for (size_t i = 0; i < n; ++i) {
      FloorKey k;
      k.member.bytes[0] = static_cast<uint8_t>(i >> 8);
      k.member.bytes[1] = static_cast<uint8_t>(i);
      m[k] = 1;
    }
    return serialize_persisted_state(m);
  };
  const std::string warning =
      "org revocation: the persisted floor set is large; every raise re-serializes it under the "
      "interprocess lock and every authority install takes one exclusive fold lock per entry. "
      "Consider rolling the org certificate generation so historical floors can be retired.";
  LogCapture logs;
  ASSERT_TRUE(parse_persisted_state(make(4095), "p").ok());
  EXPECT_EQ(logs.count(warning), 0u);
  // The warning starts at 4096 entries; 4095 stay silent.
  ASSERT_TRUE(parse_persisted_state(make(4096), "p").ok());
  EXPECT_EQ(logs.count(warning), 1u);
}

TEST(RevocationStateFile, LoadMissingSymlinkAndFile) {
  testing::TempDir dir;
  const std::string path = dir / "revocation-state.json";
  auto missing = load_persisted_revocation_state(path);
  ASSERT_TRUE(missing.ok());
  // A missing file is a successful load of nothing, kept apart from an empty set of floors. It is
  // left to the caller to decide whether that is acceptable.
  EXPECT_FALSE(missing->has_value());
  const Bytes content = serialize_persisted_state({{key(1, 2), 3}});
  // The link's target holds valid state, so the refusal can only come from the path being a
  // symlink.
  testing::write_text(dir / "real.json", text(content));
  ASSERT_EQ(::symlink((dir / "real.json").c_str(), path.c_str()), 0);
  auto link = load_persisted_revocation_state(path);
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().message(),
            "revocation state I/O at " + path +
                ": refusing symlink: authority files must be regular files");
  ::unlink(path.c_str());
  testing::write_text(path, text(content));
  auto loaded = load_persisted_revocation_state(path);
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_EQ(**loaded, (FloorMap{{key(1, 2), 3}}));
}

}  // namespace
}  // namespace revocation_state_file_test
}  // namespace zev
