/*
 * Checks the pin store from its JSON text up to the file on disk and the lock between writers. The
 * table tests call the decoding, encoding and rekeying functions directly, while the file tests go
 * through load and save and compare the text on disk with the encoder's output. Decoding keeps ids
 * as they are written and rekeying is a separate step, so a store saved with "0x10/x" is loaded
 * again with "16/x". Each file test works in its own temporary directory, so no test depends on
 * another.
 */
#include "sdk/pins/pin_store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/faulty_file_ops.h"
#include "platform/system_file_ops.h"
#include "support/runtime_support.h"
#include "support/temp_dir.h"

namespace zev {
namespace {

using Pins = std::map<std::string, PinState>;
constexpr PinState kPending = PinState::Pending;
constexpr PinState kApproved = PinState::Approved;

TEST(PinStore, FileReads) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    Pins pins;              // when read
    std::string error;      // start of the refusal otherwise
  } cases[] = {
      {"empty object", "{}", true, {}, ""},
      {"empty list", R"({"pins":[]})", true, {}, ""},
      {"array form, empty", "[]", true, {}, ""},
      {"array form", R"([[{"cap_id":"a/x","state":"approved"}]])", true, {{"a/x", kApproved}}, ""},
      {"pin as a pair", R"({"pins":[["b/y","pending"]]})", true, {{"b/y", kPending}}, ""},
      {"out of order comes back ordered",
       R"({"pins":[{"cap_id":"z/1","state":"pending"},{"cap_id":"a/1","state":"approved"}]})", true,
       {{"a/1", kApproved}, {"z/1", kPending}}, ""},
      {"later of equal ids wins",
       R"({"pins":[{"cap_id":"a/x","state":"approved"},{"cap_id":"a/x","state":"pending"}]})", true,
       {{"a/x", kPending}}, ""},
      {"extra members skipped",
       R"({"v":1,"pins":[{"cap_id":"a/x","state":"pending","note":[1]}],"w":null})", true, {{"a/x", kPending}}, ""},
      {"cap_id not checked", R"({"pins":[{"cap_id":"nonsense","state":"pending"}]})", true,
       {{"nonsense", kPending}}, ""},
      {"empty text", "", false, {}, "syntax error while parsing value - unexpected end of input"},
      {"white space only", " \n ", false, {}, "syntax error"},
      {"duplicate pins", R"({"pins":[],"pins":[]})", false, {}, "duplicate field `pins`"},
      {"pins null", R"({"pins":null})", false, {}, "invalid type: null, expected a sequence"},
      {"rejected state", R"({"pins":[{"cap_id":"a/x","state":"rejected"}]})", false, {},
       "unknown variant `rejected`, expected `pending` or `approved`"},
      {"state not a string", R"({"pins":[{"cap_id":"a/x","state":1}]})", false, {},
       "invalid type: integer `1`, expected enum PinState"},
      {"no state", R"({"pins":[{"cap_id":"a/x"}]})", false, {}, "missing field `state`"},
      {"no cap_id", R"({"pins":[{"state":"pending"}]})", false, {}, "missing field `cap_id`"},
      {"duplicate cap_id", R"({"pins":[{"cap_id":"a/x","cap_id":"b/x","state":"pending"}]})", false, {},
       "duplicate field `cap_id`"},
      {"short pair", R"({"pins":[["a/x"]]})", false, {},
       "invalid length 1, expected struct StoredPin with 2 elements"},
      {"long pair", R"({"pins":[["a/x","pending",1]]})", false, {}, "trailing characters"},
      {"two top elements", "[[],[]]", false, {}, "trailing characters"},
      {"a string", R"("pins")", false, {}, "invalid type: a string, expected struct PinFile"},
      {"a pin that is a number", R"({"pins":[5]})", false, {}, "invalid type: integer `5`, expected struct StoredPin"},
      {"trailing text", R"({} {})", false, {}, "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_pin_file(c.text);
    // Ends the test on a mismatch, since the branches below read either the value or the error and
    // a result holds one of them.
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().message());
    if (c.ok) {
      EXPECT_EQ(*r, c.pins);
    } else {
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    }
  }
}

TEST(PinStore, WrittenForm) {
  EXPECT_EQ(encode_pin_file({}), "{\n  \"pins\": []\n}");
  EXPECT_EQ(encode_pin_file({{"a/\"q\"", kApproved}, {"b/x", kPending}}),
            "{\n  \"pins\": [\n    {\n      \"cap_id\": \"a/\\\"q\\\"\",\n      \"state\": \"approved\"\n"
            "    },\n    {\n      \"cap_id\": \"b/x\",\n      \"state\": \"pending\"\n    }\n  ]\n}");
  const Pins pins = {{"a/x", kApproved}, {"b/\n", kPending}};
  EXPECT_EQ(decode_pin_file(encode_pin_file(pins)).value(), pins);
}

// Rekeying rewrites a provider that reads as a number to plain decimal, so 0x10 becomes 16 and " 7
// " becomes 7. Keys with a named provider, or that do not parse, stay as they are.
TEST(PinStore, KeysAreNormalisedAfterReading) {
  struct Case {
    const char* name;
    Pins read;
    Pins keyed;
  } cases[] = {
      {"hex provider", {{"0x10/x", kApproved}}, {{"16/x", kApproved}}},
      {"spaces around the provider", {{" 7 /cap", kPending}}, {{"7/cap", kPending}}},
      {"a key that does not parse stays", {{"nonsense", kPending}}, {{"nonsense", kPending}}},
      // "0x10/x" sorts before "16/x": the later key in byte order wins.
      {"two keys become one", {{"0x10/x", kApproved}, {"16/x", kPending}}, {{"16/x", kPending}}},
      {"names stay", {{"homelab/github.create_issue", kApproved}}, {{"homelab/github.create_issue", kApproved}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rekey_pins(c.read), c.keyed);
  }
}

TEST(PinStore, StoreOperations) {
  PinStore s;
  const CapabilityRef cap{"16", "github.create_issue"};
  // request_pin, approve and reject return whether they changed the store, so repeating a call
  // gives false.
  EXPECT_TRUE(s.request_pin(cap));
  EXPECT_FALSE(s.request_pin(cap));
  EXPECT_FALSE(s.is_approved(cap));
  EXPECT_TRUE(s.approve(cap));
  EXPECT_FALSE(s.approve(cap));
  EXPECT_FALSE(s.request_pin(cap));  // nothing demotes an approved pin
  EXPECT_TRUE(s.is_approved(cap));
  // Written straight into the map to hold a key that does not parse as a capability, approved so
  // that only its form can keep it out of the approved list.
  s.pins["nonsense"] = kApproved;
  s.pins["a/b"] = kPending;
  // Of three keys one remains: "nonsense" does not parse and "a/b" is still pending.
  EXPECT_EQ(s.approved_capabilities(), std::vector<CapabilityRef>{cap});
  ASSERT_EQ(s.entries().size(), 2u);  // "nonsense" is left out
  EXPECT_EQ(s.entries()[0].first, cap);
  EXPECT_TRUE(s.reject(cap));
  EXPECT_FALSE(s.reject(cap));
  EXPECT_TRUE(s.approved_capabilities().empty());
}

TEST(PinStore, LoadAndSave) {
  testing::TempDir dir;
  const std::string path = dir / "sub/dir/mcp-pins.json";
  // A file that does not exist loads as an empty store, not as an error, and the store keeps the
  // path, so the copy made below can be saved without setting it.
  auto missing = PinStore::load(path);
  ASSERT_TRUE(missing.ok()) << missing.error().message();
  EXPECT_TRUE(missing->pins.empty());
  EXPECT_FALSE(missing->distrust.has_value());
  // Saving creates the directories, owner-only.
  PinStore s = *missing;
  // The first key is not in normal form on purpose: the text on disk keeps it as held, and the
  // load further down turns it into "16/x".
  s.pins = {{"0x10/x", kApproved}, {"b/y", kPending}};
  ASSERT_TRUE(s.save().ok());
  EXPECT_EQ(testing::read_text(path), encode_pin_file(s.pins));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "sub/dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto back = PinStore::load(path);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->pins, (Pins{{"16/x", kApproved}, {"b/y", kPending}}));
  EXPECT_FALSE(back->distrust.has_value());

  // Nine characters that stop inside the list, so the parser runs out of input and reports column
  // 9.
  testing::write_text(path, "{\"pins\":[");
  auto corrupt = PinStore::load(path);
  ASSERT_FALSE(corrupt.ok());
  EXPECT_EQ(corrupt.error().kind, PinStoreError::Kind::Corrupt);
  EXPECT_TRUE(corrupt.error().message().starts_with("pin store at " + path + " is corrupt: syntax error"))
      << corrupt.error().message();
  EXPECT_TRUE(corrupt.error().message().ends_with(" at line 1 column 9")) << corrupt.error().message();

  // A directory exists but cannot be read as a file, so this is neither the empty store of a
  // missing path nor corrupt text.
  auto dir_load = PinStore::load(dir / "sub");
  ASSERT_FALSE(dir_load.ok());
  EXPECT_EQ(dir_load.error().kind, PinStoreError::Kind::Io);
  EXPECT_TRUE(dir_load.error().message().starts_with("pin store I/O error at " + dir / "sub" + ": "));
}

TEST(PinStore, AFileOthersMayWriteIsDistrusted) {
  testing::TempDir dir;
  const std::string path = dir / "mcp-pins.json";
  testing::write_text(path, R"({"pins":[{"cap_id":"a/x","state":"approved"}]})", 0620);
  auto s = PinStore::load(path);
  // Distrust is not a failure: the load succeeds and gives the reason beside the pins, so a caller
  // that looks at ok() alone does not notice it.
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s->distrust.has_value());
  EXPECT_EQ(*s->distrust, "other users may write it");
}

TEST(PinStore, UnreadableFileIsAnIoError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  testing::TempDir dir;
  const std::string path = dir / "mcp-pins.json";
  // Mode 0000 denies reading even to the owner, but the directory can still be searched, so the
  // error is about permission and not a missing file.
  testing::write_text(path, "{}", 0000);
  auto s = PinStore::load(path);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "pin store I/O error at " + path + ": Permission denied");
}

// A save cut short by a power loss at any step leaves the old file or the
// new one, never a mix or nothing.
TEST(PinStore, SaveSurvivesPowerLossAtEveryStep) {
  testing::TempDir dir;
  testing::TempDir stash;
  const std::string path = dir / "mcp-pins.json";
  PinStore old_store;
  old_store.path = path;
  old_store.pins = {{"a/x", kPending}};
  ASSERT_TRUE(old_store.save().ok());
  const std::string old_text = testing::read_text(path);
  PinStore next = old_store;
  next.pins["a/x"] = kApproved;
  const std::string new_text = encode_pin_file(next.pins);
  for (uint64_t n = 0; n < 16; ++n) {
    SCOPED_TRACE(n);
    testing::write_text(path, old_text);
    // A fresh wrapper each round, with tracking and the cut set before the save, so that n counts
    // from the save's own start. lose_power has to come before the file is read back.
    FaultyFileOps ops(default_file_ops());
    ops.track_power_loss(stash.path());
    ops.cut_power_after(n);
    auto r = next.save(ops);
    ops.lose_power();
    const std::string now = testing::read_text(path);
    EXPECT_TRUE(now == old_text || now == new_text) << now;
    // A save that reports success must already be durable, so here the old text is no longer
    // accepted.
    if (r.ok()) {
      EXPECT_EQ(now, new_text);
    }
    EXPECT_EQ(testing::list_names(dir.path()), std::vector<std::string>{"mcp-pins.json"});
  }
}

TEST(PinStore, LockBackoff) {
  // The wait doubles from 1 and is capped at 50: try 5 gives 32, and try 6 would give 64 but gives
  // 50.
  const int want[] = {1, 2, 4, 8, 16, 32, 50, 50, 50};
  for (unsigned i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pin_lock_backoff(i).count(), want[i]);
  }
  // Doubling 1000 times would overflow an integer, so the cap must hold for large counts too.
  EXPECT_EQ(pin_lock_backoff(1000).count(), 50);
}

TEST(PinStore, LockWaitsForTheHolder) {
  testing::TempDir dir;
  const std::string path = dir / "new/mcp-pins.json";
  auto held = lock_pin_store(path);
  ASSERT_TRUE(held.ok()) << held.error().message();
  EXPECT_TRUE(std::filesystem::exists(path + ".lock"));
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto second = lock_pin_store(path);
    got = second.ok();
  });
  // The second writer cannot get in while the first holds the lock.
  std::this_thread::yield();
  EXPECT_FALSE(got.load());
  // Must come before the join, which would otherwise wait for a thread that itself waits for this
  // lock.
  held->release();
  waiter.join();
  EXPECT_TRUE(got.load());
}

}  // namespace
}  // namespace zev
