/*
 * Checks how a table of issuer ids and revocation floors is read from JSON, written, raised and
 * kept whole on disk. The early tests mostly work on text: ids, the two accepted JSON shapes, the
 * exact written layout, and a raise made directly in that text. The RaiseTest cases run the full
 * raise against a store file in a temporary directory, where a sidecar lock orders the writers and
 * injected file faults play the failing system. Many of them take the encoder's output as the
 * expected file content, so one test pins that output by literals.
 */
#include "core/identity/delegation_revocations.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/faulty_file_ops.h"
#include "platform/file_lock.h"
#include "platform/hex.h"
#include "platform/system_file_ops.h"
#include "support/temp_dir.h"

namespace zev {
namespace delegation_revocations_test {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// One repeated byte gives ids whose table order is the order of b: entity(1) comes before
// entity(2). The tests that place an issuer before, between or after others rely on this.
EntityId entity(uint8_t b) {
  EntityId e;
  e.bytes.fill(b);
  return e;
}

// Gives the 64 digits that stand for entity(b) in a store; hex_of(1) is "01" repeated 32 times.
std::string hex_of(uint8_t b) { return hex_encode(entity(b).span()); }

// A leading "0x" is dropped and not counted, while "0X" is no prefix: with 64 digits behind it the
// length is 66. Length is judged before digits, since that same text holds an X yet is refused for
// its length. Offsets count from after the prefix, so the blank behind "0x" and 63 digits is at
// 63, not 65.
TEST(ParseRevocationIssuer, PrefixLengthAndDigits) {
  const std::string upper(64, 'A');
  struct Case {
    std::string text;
    const char* error;  // nullptr: parses
  } cases[] = {
      {upper, nullptr},
      {"0x" + upper, nullptr},
      {"0x" + std::string(64, 'f'), nullptr},
      {"0X" + upper, "issuer must be 64 hex chars, got 66"},
      {"", "issuer must be 64 hex chars, got 0"},
      {"0", "issuer must be 64 hex chars, got 1"},
      {"0x", "issuer must be 64 hex chars, got 0"},
      {std::string(63, 'a'), "issuer must be 64 hex chars, got 63"},
      {std::string(65, 'a'), "issuer must be 64 hex chars, got 65"},
      {std::string(10, 'a') + "g" + std::string(53, 'a'), "issuer has non-hex char at 10"},
      {"0x" + std::string(63, 'a') + " ", "issuer has non-hex char at 63"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_revocation_issuer(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // The loop checks only that good texts parse; this checks the value. Two A digits make one byte,
  // 0xAA, so 64 of them equal an id filled with it.
  EXPECT_EQ(parse_revocation_issuer("0x" + upper).value(), entity(0xAA));
}

// Reading has two stages: parse judges the JSON shape and the numbers, then to_floors turns issuer
// texts into ids and merges them. The largest floor wins, so 5 and then 2 for one issuer gives 5,
// and a revoked subject counts as kRevokedSubjectFloor, which beats a floor of 9. That constant
// equals 4294967295, the largest uint32_t, so 4294967296 has to be refused, as wrapping would turn
// it into 0.
TEST(RevocationFile, ReadsBothShapesAndRefusesBadOnes) {
  const std::string a = hex_of(1);
  const std::string b = hex_of(2);
  struct Case {
    const char* name;
    std::string json;
    bool ok;
    RevocationFloors want;
  } cases[] = {
      {"empty object", "{}", true, {}},
      {"both keys, repeated issuer keeps its largest",
       R"({"floors":[{"issuer":")" + a + R"(","generation":5},{"generation":2,"issuer":")" + a +
           R"("}],"revoked_subjects":[")" + b + R"("]})",
       true,
       {{entity(1), 5}, {entity(2), kRevokedSubjectFloor}}},
      {"a subject wins over its floor",
       R"({"revoked_subjects":[")" + a + R"("],"floors":[{"issuer":")" + a + R"(","generation":9}]})",
       true,
       {{entity(1), kRevokedSubjectFloor}}},
      {"unknown keys ignored",
       R"({"note":1,"floors":[{"issuer":")" + a + R"(","generation":4294967295,"x":[]}]})",
       true,
       {{entity(1), kRevokedSubjectFloor}}},
      {"known names nested under unknown keys are not read",
       R"({"x":{"floors":"no","revoked_subjects":[1]},"floors":[{"issuer":")" + a +
           R"(","generation":2,"extra":{"issuer":5,"generation":-1}}]})",
       true,
       {{entity(1), 2}}},
      {"array form, subjects missing", R"([[{"issuer":")" + a + R"(","generation":3}]])", true, {{entity(1), 3}}},
      {"array form, floor as a pair", R"([[[")" + a + R"(",7]],[")" + b + R"("]])", true,
       {{entity(1), 7}, {entity(2), kRevokedSubjectFloor}}},
      {"empty array", "[]", true, {}},
      {"empty text", "", false, {}},
      {"trailing characters", "{} x", false, {}},
      {"duplicate floors", R"({"floors":[],"floors":[]})", false, {}},
      {"duplicate revoked_subjects", R"({"revoked_subjects":[],"revoked_subjects":[]})", false, {}},
      {"generation above u32", R"({"floors":[{"issuer":")" + a + R"(","generation":4294967296}]})", false, {}},
      {"negative generation", R"({"floors":[{"issuer":")" + a + R"(","generation":-1}]})", false, {}},
      {"generation missing", R"({"floors":[{"issuer":")" + a + R"("}]})", false, {}},
      {"issuer not a string", R"({"floors":[{"issuer":1,"generation":1}]})", false, {}},
      {"three elements", "[[],[],[]]", false, {}},
      {"a string", R"("floors")", false, {}},
      {"floors not a list", R"({"floors":{}})", false, {}},
      {"a subject not a string", R"({"revoked_subjects":[1]})", false, {}},
      {"a floor pair of three", R"([[[")" + a + R"(",1,2]]])", false, {}},
      {"nesting beyond the limit", R"({"x":)" + std::string(200, '[') + std::string(200, ']') + "}", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = RevocationFile::parse(c.json);
    ASSERT_EQ(file.ok(), c.ok);
    // A refused text has no table, so the empty want in those rows is never compared.
    if (!c.ok) continue;
    auto floors = file->to_floors();
    ASSERT_TRUE(floors.ok()) << floors.error();
    EXPECT_EQ(*floors, c.want);
  }
  // An id that is not 64 digits fails at the floors, with the parser's text.
  auto file = RevocationFile::parse(R"({"floors":[{"issuer":")" + a + R"(","generation":1},{"issuer":")" +
                                    std::string(63, 'a') + R"(","generation":1}]})");
  // At this stage an issuer is just a string, so the 63-digit one is accepted. The conversion then
  // fails as a whole, although the first entry is good.
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->to_floors().error(), "issuer must be 64 hex chars, got 63");

  // Text after a whole value is trailing; a value cut short is not.
  EXPECT_NE(RevocationFile::parse("{} x").error().find("trailing characters"), std::string::npos);
  for (const char* cut : {"{\"floors\":[", "[[", "{\"floors\""}) {
    SCOPED_TRACE(cut);
    auto refused = RevocationFile::parse(cut);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().find("trailing"), std::string::npos) << refused.error();
    EXPECT_NE(refused.error().find("end of input"), std::string::npos) << refused.error();
  }
}

// The layout is fixed to the byte: two-space steps, entries in ascending id order whatever order
// they were inserted in, no newline at the end, and an empty list kept on one line. Raising in the
// text accepts only this layout, so a change here has to be matched there.
TEST(RevocationFile, EncodedFormIsExactAndReadsBack) {
  EXPECT_EQ(encode_revocation_store({}), "{\n  \"floors\": []\n}");
  const RevocationFloors floors{{entity(2), 1}, {entity(1), kRevokedSubjectFloor}};
  const std::string text = encode_revocation_store(floors);
  EXPECT_EQ(text, "{\n  \"floors\": [\n    {\n      \"issuer\": \"" + hex_of(1) +
                      "\",\n      \"generation\": 4294967295\n    },\n    {\n      \"issuer\": \"" + hex_of(2) +
                      "\",\n      \"generation\": 1\n    }\n  ]\n}");
  EXPECT_EQ(RevocationFile::parse(text).value().to_floors().value(), floors);
}

// The store reader takes the writer's own layout by a shorter path; every
// text near that layout must read exactly as the general reader reads it,
// or be refused with the same detail.
TEST(RevocationFile, StoresNearTheWrittenLayoutReadAsTheGeneralReaderReadsThem) {
  const RevocationFloors floors{{entity(1), 0}, {entity(2), 7}, {entity(3), kRevokedSubjectFloor}};
  const std::string written = encode_revocation_store(floors);
  // The text in from must occur in the written store: otherwise find returns npos and replace
  // throws std::out_of_range. Only the first match changes, so replacing "},\n    {" touches just
  // the separator between the first and second entries.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = written;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // The middle entry's floor, swapped below for number texts at the edges: 07 is not valid JSON,
  // 4294967296 is one above the uint32_t range, and 10000000000 has one digit more than the
  // largest uint32_t.
  const std::string floor2 = "\"generation\": 7";
  const std::string entry1 = "    {\n      \"issuer\": \"" + hex_of(1) + "\",\n      \"generation\": 0\n    }";
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"as written", written},
      {"empty", encode_revocation_store({})},
      {"upper-case id", replaced(hex_of(3), [] {
         std::string upper;
         for (int i = 0; i < 32; ++i) upper += "AB";
         return upper;
       }())},
      {"0x prefix", replaced(hex_of(2), "0x" + hex_of(2))},
      {"leading zero", replaced(floor2, "\"generation\": 07")},
      {"above u32", replaced(floor2, "\"generation\": 4294967296")},
      {"eleven digits", replaced(floor2, "\"generation\": 10000000000")},
      {"negative", replaced(floor2, "\"generation\": -7")},
      {"fraction", replaced(floor2, "\"generation\": 7.5")},
      {"repeated id", replaced(hex_of(3), hex_of(2))},
      {"descending", replaced(hex_of(1), hex_of(9))},
      {"short id", replaced(hex_of(2), hex_of(2).substr(1))},
      {"non-hex id", replaced(hex_of(2), "g" + hex_of(2).substr(1))},
      {"trailing newline", written + "\n"},
      {"trailing text", written + "x"},
      {"cut short", written.substr(0, written.size() - 3)},
      {"subjects too", replaced("\n  ]\n}", "\n  ],\n  \"revoked_subjects\": [\"" + hex_of(4) + "\"]\n}")},
      {"missing separator", replaced("},\n    {", "}\n    {")},
      {"trailing comma", replaced("\n  ]\n}", ",\n  ]\n}")},
      {"one entry", "{\n  \"floors\": [\n" + entry1 + "\n  ]\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "s.json";
    write_text(path, c.text);
    auto read = read_revocation_store(path);
    auto general = RevocationFile::parse(c.text);
    // The expected outcome comes from the general reader, so a row states no verdict of its own;
    // what counts is that both readers agree. A parse error and an id error both end up as the
    // detail string.
    Result<RevocationFloors, std::string> want =
        general.ok() ? general->to_floors() : Result<RevocationFloors, std::string>(err(general.error()));
    if (want.ok()) {
      ASSERT_TRUE(read.ok()) << read.error().message();
      EXPECT_EQ(read->value(), *want);
    } else {
      ASSERT_FALSE(read.ok());
      // Equality covers kind, path and detail, so the shorter path cannot refuse with a wording of
      // its own.
      EXPECT_EQ(read.error(), (RevocationFileError{RevocationFileError::Kind::Corrupt, path, want.error()}));
    }
  }
  // A large store, read back whole.
  RevocationFloors many;
  for (uint32_t i = 0; i < 5000; ++i) {
    EntityId id;
    // The low byte of i goes first, so id order differs from the order of i: 256 starts with 00 01
    // and sorts before 1, which starts with 01 00. These four bytes alone keep the 5000 ids
    // distinct.
    for (size_t k = 0; k < 4; ++k) id.bytes[k] = static_cast<uint8_t>(i >> (8 * k));
    id.bytes[31] = static_cast<uint8_t>(i * 7);
    // Unsigned multiplication wraps modulo 2^32, which spreads the floors over the whole range: i
    // = 0 gives 0 and i = 2 gives 1013904226.
    many[id] = i * 2654435761u;
  }
  TempDir dir;
  ASSERT_TRUE(write_revocation_store(many, dir / "big.json").ok());
  // The outer value() opens the Result, the next one the optional, which is empty when there is no
  // store file.
  EXPECT_EQ(read_revocation_store(dir / "big.json").value().value(), many);
}

TEST(RevocationFile, ErrorTextsAndDefaultPath) {
  EXPECT_EQ((RevocationFileError{RevocationFileError::Kind::Io, "/s.json", "boom"}.message()),
            "revocation store I/O at /s.json: boom");
  EXPECT_EQ((RevocationFileError{RevocationFileError::Kind::Corrupt, "/s.json", "bad"}.message()),
            "revocation store at /s.json is corrupt: bad");
  auto sources = [](std::optional<std::string> xdg, std::optional<std::string> home) {
    UserDirSources s;
    // Captures by value, because the callback is still called after the parameters xdg and home
    // are gone.
    s.env = [=](std::string_view name) -> std::optional<std::string> {
      if (name == "XDG_DATA_HOME") return xdg;
      if (name == "HOME") return home;
      return std::nullopt;
    };
    // No home from the password database either, so the last case below has no source left and
    // yields no path.
    s.passwd_home = [] { return std::optional<std::string>(); };
    return s;
  };
  EXPECT_EQ(default_revocations_path(sources("/x", "/h")), "/x/zev-edev/delegation-revocations.json");
  EXPECT_EQ(default_revocations_path(sources(std::nullopt, "/h")),
            "/h/.local/share/zev-edev/delegation-revocations.json");
  EXPECT_EQ(default_revocations_path(sources(std::nullopt, std::nullopt)), std::nullopt);
}

// Raising in the text must give exactly the text of the raised table, for
// the issuer before, between, after and on an entry, and never lower it.
TEST(RevocationFile, RaisingInTheTextGivesTheEncodedRaisedTable) {
  struct Case {
    const char* name;
    RevocationFloors base;
    uint8_t issuer;
    uint32_t floor;
  };
  // Ids 2, 5 and 8 leave gaps, so issuers 1, 4 and 9 fall before, between and after them. Raising
  // 5 from 9 to 1000000000 also makes the number nine digits longer, which shifts the text behind
  // it.
  const RevocationFloors three{{entity(2), 4}, {entity(5), 9}, {entity(8), kRevokedSubjectFloor}};
  const Case cases[] = {
      {"empty store", {}, 1, 3},
      {"before the first", three, 1, 0},
      {"between", three, 4, 7},
      {"after the last", three, 9, kRevokedSubjectFloor},
      {"raise an entry", three, 5, 1000000000},
      {"lower an entry: kept", three, 5, 2},
      {"raise the subject floor: kept", three, 8, 3},
      {"one entry, the same one", {{entity(3), 1}}, 3, 12},
      {"one entry, another", {{entity(3), 1}}, 7, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RevocationFloors want = c.base;
    // try_emplace adds a 0 only when the issuer is absent. held refers to the value inside want,
    // so the next line updates the table itself, and an absent issuer raised to 0 still gains an
    // entry.
    uint32_t& held = want.try_emplace(entity(c.issuer), 0).first->second;
    held = std::max(held, c.floor);
    auto raised = raise_in_store_text(encode_revocation_store(c.base), entity(c.issuer), c.floor);
    ASSERT_TRUE(raised.has_value());
    EXPECT_EQ(raised->floor, held);
    EXPECT_EQ(raised->text, encode_revocation_store(want));
  }
  // Texts of another layout are left to the table path.
  const std::string upper = encode_revocation_store(three);
  std::string other = upper;
  // The id becomes A505..., still 64 hex digits, but not one the encoder would write between 02...
  // and 08....
  other[other.find(hex_of(5))] = 'A';
  for (const std::string& text : {other, std::string(R"({"floors":[]})"), upper + "\n", std::string()}) {
    EXPECT_EQ(raise_in_store_text(text, entity(1), 1), std::nullopt) << text;
  }
}

// GoogleTest builds a new fixture for each test, so each starts with an empty directory and no
// store. dir_ must stay declared ahead of store_, whose initializer uses it.
class RaiseTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string store_ = dir_ / "delegation-revocations.json";

  // The result is the floor in force afterwards, which can be higher than the one asked for. The
  // last field is false, so missing directories are not created; ops lets a test inject faults.
  Result<uint32_t, RevocationFileError> raise(uint8_t issuer, uint32_t floor, FileOps& ops = default_file_ops()) {
    return raise_revocation_floor(RevocationRaise{store_, entity(issuer), floor, false}, ops);
  }
  // Needs a store that exists and reads well, since both a read error and an absent file leave
  // nothing to unwrap.
  RevocationFloors stored() { return read_revocation_store(store_).value().value(); }
};

TEST_F(RaiseTest, RaisesNeverLowersAndRewritesSubjectsAsFloors) {
  // An absent store is no error: the Result is good and holds an empty optional.
  EXPECT_EQ(read_revocation_store(store_).value(), std::nullopt);
  EXPECT_EQ(raise(1, 1).value(), 1u);
  EXPECT_EQ(read_text(store_), encode_revocation_store({{entity(1), 1}}));
  struct stat st{};
  ASSERT_EQ(::stat(store_.c_str(), &st), 0);
  // The mask drops the file type that st_mode also carries and keeps the nine permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(raise(1, 5).value(), 5u);
  const std::string after_five = read_text(store_);
  // Asking for 3 while 5 is held answers 5 and leaves the text as it was.
  EXPECT_EQ(raise(1, 3).value(), 5u);
  EXPECT_EQ(read_text(store_), after_five);
  // Generation 0 still enters an absent issuer.
  EXPECT_EQ(raise(2, 0).value(), 0u);
  EXPECT_EQ(stored(), (RevocationFloors{{entity(1), 5}, {entity(2), 0}}));
  EXPECT_EQ(raise(2, kRevokedSubjectFloor).value(), kRevokedSubjectFloor);
  EXPECT_EQ(raise(2, 7).value(), kRevokedSubjectFloor);

  // Subjects from another writer come back as floors, and the list is gone.
  write_text(store_, R"({"revoked_subjects":[")" + hex_of(3) + R"("],"floors":[]})");
  EXPECT_EQ(raise(4, 2).value(), 2u);
  EXPECT_EQ(read_text(store_), encode_revocation_store({{entity(3), kRevokedSubjectFloor}, {entity(4), 2}}));
}

TEST_F(RaiseTest, CorruptOrUnreachableStoresAreNeverWritten) {
  struct Case {
    const char* name;
    std::string content;
    const char* detail;
  } cases[] = {
      {"63-digit issuer",
       R"({"floors":[{"issuer":")" + std::string(63, 'a') + R"(","generation":1}]})",
       "issuer must be 64 hex chars, got 63"},
      {"empty file", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(store_, c.content, 0644);
    auto r = raise(1, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, RevocationFileError::Kind::Corrupt);
    // A null detail leaves the message unchecked; the kind is still required to be Corrupt.
    if (c.detail != nullptr) {
      EXPECT_EQ(r.error().message(), "revocation store at " + store_ + " is corrupt: " + c.detail);
    }
    // Rewriting from a table that could not be read would drop the revocations in it, so the bytes
    // must stay as they were.
    EXPECT_EQ(read_text(store_), c.content);
  }
  // A store in a missing directory fails at the lock and creates nothing.
  const std::string missing = dir_ / "no/such/store.json";
  auto r = raise_revocation_floor(RevocationRaise{missing, entity(1), 1, false});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, RevocationFileError::Kind::Io);
  // The error names the store path the caller gave, even though it was the lock that failed.
  EXPECT_EQ(r.error().path, missing);
  // Looks at the topmost missing directory, so a path made only in part would show as well.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "no"));
  // Asked to, the writer makes the directories owner-only.
  ASSERT_TRUE(raise_revocation_floor(RevocationRaise{missing, entity(1), 1, true}).ok());
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "no/such").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(RaiseTest, WaitsForTheSidecarLock) {
  ASSERT_TRUE(raise(1, 1).ok());
  // Taken in the same process as the writer thread, so the lock has to exclude one holder from
  // another, not just one process from another.
  auto held = lock_sidecar(store_, LockMode::Exclusive, LockWait::Block);
  ASSERT_TRUE(held.ok());
  std::atomic<bool> done{false};
  std::thread writer([&] {
    EXPECT_TRUE(raise(2, 2).ok());
    done = true;
  });
  // While the lock is held the writer cannot have read the store; once the
  // holder writes and releases, the writer's read sees that write.
  write_text(store_, encode_revocation_store({{entity(1), 1}, {entity(3), 3}}));
  // Holds whether the writer is already waiting or has not started yet, so the check does not
  // depend on timing.
  EXPECT_FALSE(done.load());
  // Must come before the join, or this thread would wait for a writer that is itself waiting for
  // the lock.
  held->release();
  writer.join();
  EXPECT_EQ(stored(), (RevocationFloors{{entity(1), 1}, {entity(2), 2}, {entity(3), 3}}));
}

// Forty raises, five from each of eight threads, each read and rewrite the same file. If two
// overlapped, one would overwrite the other's result, and an issuer could be missing or stay below
// 5.
TEST_F(RaiseTest, ConcurrentRaisesAllLand) {
  std::vector<std::thread> threads;
  for (uint8_t i = 1; i <= 8; ++i) {
    threads.emplace_back([this, i] {
      for (uint32_t g = 1; g <= 5; ++g) EXPECT_TRUE(raise(i, g).ok());
    });
  }
  for (auto& t : threads) t.join();
  RevocationFloors want;
  for (uint8_t i = 1; i <= 8; ++i) want[entity(i)] = 5;
  EXPECT_EQ(stored(), want);
}

// A store larger than the chunks it is read in: every raise lands exactly
// as the encoded raised table, wherever the issuer falls; a failed read,
// before or during the copy, writes nothing and leaves no temporary file;
// interrupted reads are retried.
TEST_F(RaiseTest, LargeStoresAreRaisedInPlaceOrNotAtAll) {
  RevocationFloors base;
  // The index is stored high byte first, so ids sort like numbers: id_of(3001) ends in 0B B9 and
  // falls between 3000 and 3002. The leading 0x40 leaves room for an id below them all and one
  // above.
  auto id_of = [](uint32_t i) {
    EntityId e;
    e.bytes[0] = 0x40;
    for (size_t k = 0; k < 4; ++k) e.bytes[28 + k] = static_cast<uint8_t>(i >> (8 * (3 - k)));
    return e;
  };
  // Only even indexes go in, 3000 entries with the floor equal to the index. Odd indexes are
  // therefore free for the new issuers, and id_of(3000) holds 3000, so 9000 raises it and 1 does
  // not.
  for (uint32_t i = 0; i < 6000; i += 2) base[id_of(i)] = i;  // ~370 KB
  EntityId first_of_all;                                      // below every id
  EntityId last_of_all;
  last_of_all.bytes.fill(0xFF);
  struct Case {
    const char* name;
    EntityId issuer;
    uint32_t floor;
  } cases[] = {
      {"before the first", first_of_all, 3},
      {"an entry in the middle", id_of(3000), 9000},
      {"an entry, lower: kept", id_of(3000), 1},
      {"new, in the middle", id_of(3001), 5},
      {"new, past the first chunk", id_of(2601), 5},
      {"after the last", last_of_all, kRevokedSubjectFloor},
  };
  SystemFileOps system;
  // The unchanged ranges are copied by the kernel (interrupted, short), or
  // through the buffer where the kernel refuses the pair of files.
  for (bool kernel_refuses : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (kernel_refuses ? ", kernel copy refused" : ""));
      // Each round needs the base table again, as the raise before it may have changed the file.
      ASSERT_TRUE(write_revocation_store(base, store_).ok());
      RevocationFloors want = base;
      uint32_t& held = want.try_emplace(c.issuer, 0).first->second;
      held = std::max(held, c.floor);
      FaultyFileOps ops(system);
      ops.fail_run(FileOp::Read, 2, 3, EINTR);
      if (kernel_refuses) {
        // EXDEV says the kernel will not copy between these two files. The raise must answer it by
        // copying through its buffer, not by failing.
        ops.inject(Fault{FileOp::CopyFileRange, {}, 1, 0, EXDEV});
        ops.fail_run(FileOp::Pread, 1, 2, EINTR);
      } else {
        ops.fail_run(FileOp::CopyFileRange, 1, 2, EINTR);
        ops.inject(Fault{FileOp::CopyFileRange, {}, 3, 4, EIO, 1000});
      }
      auto r = raise_revocation_floor(RevocationRaise{store_, c.issuer, c.floor, false}, ops);
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, held);
      EXPECT_EQ(read_text(store_), encode_revocation_store(want));
      // Shows which copy path ran, which the file text alone cannot tell, as both paths must
      // produce the same bytes. The kept case is held to it too.
      EXPECT_EQ(ops.calls(FileOp::Pread) > 0, kernel_refuses);
    }
  }
  ASSERT_TRUE(write_revocation_store(base, store_).ok());
  const std::string before = read_text(store_);
  struct Failure {
    const char* name;
    FileOp op;
    bool kernel_refuses;
  } failures[] = {
      {"the scan's read", FileOp::Read, false},
      {"the kernel copy", FileOp::CopyFileRange, false},
      {"the buffered copy's read", FileOp::Pread, true},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    FaultyFileOps ops(system);
    // ENOSYS, a missing system call, must lead to the buffered copy just as EXDEV does; otherwise
    // the Pread fault below would never be reached.
    if (f.kernel_refuses) ops.inject(Fault{FileOp::CopyFileRange, {}, 1, 0, ENOSYS});
    // The second call is the one that fails, so the error arrives after the work has begun and
    // cleanup is really needed.
    ops.fail_nth(f.op, 2, EIO);
    auto r = raise_revocation_floor(RevocationRaise{store_, id_of(3001), 5, false}, ops);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, RevocationFileError::Kind::Io);
    EXPECT_EQ(read_text(store_), before);
    size_t files = 0;
    // Counts regular files because a temporary file left behind would not show in the store's
    // text; it would be a third file here.
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 2u);  // the store and its lock
  }
}

// Power lost at every call of a raise: the store afterwards reads as the old
// table or the new one, never torn, and no temporary file is left as a store.
TEST_F(RaiseTest, PowerLossAtEveryStepLeavesOldOrNew) {
  SystemFileOps system;
  const RevocationFloors before{{entity(1), 4}, {entity(9), kRevokedSubjectFloor}};
  RevocationFloors after = before;
  after[entity(2)] = 6;
  uint64_t total = 0;
  {
    TempDir probe_stash;
    FaultyFileOps counting(system);
    // Written through system, not counting, so that the log holds the calls of the raise alone.
    ASSERT_TRUE(write_revocation_store(before, store_, system).ok());
    counting.track_power_loss(probe_stash.path());
    ASSERT_TRUE(raise(2, 6, counting).ok());
    // Read before lose_power, so total is the number of calls a complete raise makes.
    total = counting.log().size();
    counting.lose_power();
  }
  // Guards the loop below: with hardly any logged calls it would prove little.
  ASSERT_GT(total, 3u);
  bool saw_new = false;
  // Both ends are included: at 0 the power goes before the first call, and at total the whole
  // raise gets through.
  for (uint64_t n = 0; n <= total; ++n) {
    SCOPED_TRACE(n);
    // An earlier round may have left the new table, so each one starts again from the old.
    std::filesystem::remove(store_);
    ASSERT_TRUE(write_revocation_store(before, store_, system).ok());
    TempDir stash;
    FaultyFileOps ops(system);
    // Tracking has to begin before the raise, or its changes could not be taken into account when
    // the power is lost. The stash is a separate directory, so it adds nothing beside the store.
    ops.track_power_loss(stash.path());
    ops.cut_power_after(n);
    auto r = raise(2, 6, ops);
    ops.lose_power();
    // Read through system, because ops has had its power cut.
    auto now = read_revocation_store(store_, system);
    ASSERT_TRUE(now.ok()) << now.error().message();
    ASSERT_TRUE(now->has_value());
    EXPECT_TRUE(**now == before || **now == after);
    // A raise that failed may leave either table, but one that reported success must have survived
    // the loss: issuer 2 at 6 has to be there.
    if (r.ok()) {
      EXPECT_EQ(**now, after);
      saw_new = true;
    }
  }
  // Without one successful round the stricter check above would never have run.
  EXPECT_TRUE(saw_new);
}

}  // namespace
}  // namespace delegation_revocations_test
}  // namespace zev
