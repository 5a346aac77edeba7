/*
 * Tests the vuvor commands at three levels: the parsing of words into command values, the built
 * program run as a child process under a temporary home, and the command coroutine run in this
 * process over file operations that fail on demand. In the process tests each call opens the store
 * anew, so it sees only what earlier calls left on disk, and the expected sequence numbers follow
 * from the order of the calls. The durability tests call the command directly, because the faults
 * are installed in this process and would not reach a child.
 */
#include "cli/commands/vuvor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli/cli_args.h"
#include "cli/grammar/parser.h"
#include "cli/output/printer.h"
#include "cli/root.h"
#include "core/hulvo/disk.h"
#include "platform/faulty_file_ops.h"
#include "platform/hex.h"
#include "platform/log_capture.h"
#include "platform/runtime.h"
#include "process_support.h"
#include "support/runtime_support.h"
#include "support/temp_dir.h"
#include "cli/argv_support.h"
#include "support/build_paths.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// ---- the tree and its read-back

Result<Cli, std::string> parse(std::vector<std::string> args) { return test::parse_cli_words(args); }

// The reference points into `c`, so the parsed Cli must outlive it. If the words were parsed into
// another command, std::get throws and the test fails there.
const VuvorCommand& vuvor_of(const Cli& c) { return std::get<VuvorCommand>(c.command); }

TEST(VuvorTree, ReadBack) {
  {
    // An id may be hexadecimal with the 0x prefix: 0x1f is 1 * 16 + 15 = 31. The refused list
    // below has the counterparts: 1f without the prefix, and 0x10 as an --origin, which takes
    // decimal digits only.
    auto c = parse({"vuvor", "tasks", "create", "0x1f", "--title", "t"});
    ASSERT_TRUE(c.ok()) << c.error();
    const auto& a = std::get<TasksCreateArgs>(std::get<TasksCommand>(vuvor_of(*c)));
    EXPECT_EQ(a.id, 31u);
    EXPECT_EQ(a.title, "t");
    EXPECT_EQ(a.common.origin, 0u);
    // The store stays unset rather than becoming a default path here, so that the command can
    // still tell a flag from a profile or the default when it reports the provenance.
    EXPECT_FALSE(a.common.store);
  }
  {
    auto c = parse({"vuvor", "tasks", "complete", "5", "--store", "s", "--origin", "3"});
    ASSERT_TRUE(c.ok()) << c.error();
    const auto& a = std::get<TasksComplete>(std::get<TasksCommand>(vuvor_of(*c))).args;
    EXPECT_EQ(a.id, 5u);
    EXPECT_EQ(a.common.store, "s");
    EXPECT_EQ(a.common.origin, 3u);
  }
  {
    // One --tag takes several words and the option may be repeated; the values of both uses are
    // joined in the order given.
    auto c = parse({"vuvor", "memories", "store", "7", "--content", "c", "--tag", "a", "b", "--tag", "c"});
    ASSERT_TRUE(c.ok()) << c.error();
    const auto& a = std::get<MemoriesStoreArgs>(std::get<MemoriesCommand>(vuvor_of(*c)));
    EXPECT_EQ(a.tags, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(a.source, "cli");
  }
  {
    // No --tag at all and a --tag without words both parse to an empty list. For retag that is a
    // meaningful request: it removes the tags the memory had, as the process test below shows.
    auto c = parse({"vuvor", "memories", "retag", "7"});
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_TRUE(std::get<MemoriesRetagArgs>(std::get<MemoriesCommand>(vuvor_of(*c))).tags.empty());
    auto bare = parse({"vuvor", "memories", "store", "7", "--content", "c", "--tag"});
    ASSERT_TRUE(bare.ok()) << bare.error();
    EXPECT_TRUE(std::get<MemoriesStoreArgs>(std::get<MemoriesCommand>(vuvor_of(*bare))).tags.empty());
  }
  {
    // The switches take a value and default to true, so turning memories off leaves tasks on. A
    // bare --with-tasks, the value yes and a --no-tasks form are in the refused list.
    auto c = parse({"vuvor", "snapshot", "--out", "f", "--with-memories", "false"});
    ASSERT_TRUE(c.ok()) << c.error();
    const auto& a = std::get<SnapshotArgs>(vuvor_of(*c));
    EXPECT_TRUE(a.with_tasks);
    EXPECT_FALSE(a.with_memories);
  }
  {
    auto c = parse({"vuvor", "restore", "--from", "f"});
    ASSERT_TRUE(c.ok()) << c.error();
    // Unlike the origin of the other commands, this one has no default of 0. Restore has to tell a
    // missing --origin from an explicit 0, since it refuses the two with different messages.
    EXPECT_FALSE(std::get<RestoreArgs>(vuvor_of(*c)).origin);
    auto z = parse({"vuvor", "restore", "--from", "f", "--origin", "0", "--allow-origin-zero"});
    ASSERT_TRUE(z.ok()) << z.error();
    EXPECT_EQ(std::get<RestoreArgs>(vuvor_of(*z)).origin, 0u);
    EXPECT_TRUE(std::get<RestoreArgs>(vuvor_of(*z)).allow_origin_zero);
  }
  {
    // This is 2^64 - 1, the largest origin that fits; the refused list holds the next number,
    // which must not wrap around to 0.
    auto c = parse({"vuvor", "tasks", "ls", "--origin", "18446744073709551615"});
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(std::get<TasksLsArgs>(std::get<TasksCommand>(vuvor_of(*c))).origin, UINT64_MAX);
  }
  // Each entry breaks one rule of the grammar. The least obvious is the memories store line: --tag
  // takes every word up to the next option, so 7 becomes a second tag and the id is missing.
  const std::vector<std::vector<std::string>> refused = {
      {"vuvor", "tasks", "create", "1f", "--title", "t"},
      {"vuvor", "tasks", "ls", "--origin", "0x10"},
      {"vuvor", "tasks", "ls", "--origin", "18446744073709551616"},
      {"vuvor", "snapshot", "--out", "f", "--no-tasks"},
      {"vuvor", "snapshot", "--out", "f", "--with-tasks"},
      {"vuvor", "snapshot", "--out", "f", "--with-tasks", "yes"},
      {"vuvor", "tasks", "create", "1"},
      {"vuvor", "memories", "store", "--tag", "a", "7", "--content", "c"},
      {"vuvor", "tasks", "ls", "--store", "a", "--store", "b"},
      {"vuvor", "tasks"},
      {"vuvor"},
      {"vuvor", "restore"},
  };
  for (const auto& args : refused) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto c = parse(args);
    ASSERT_FALSE(c.ok());
    // The error text begins with the exit code; rfind with position 0 looks only at the start, so
    // this is a prefix check.
    EXPECT_EQ(c.error().rfind("exit 2", 0), 0u) << c.error();
  }
}

// The last extension of the file name gives way to tmp and the process id, so a.b.c becomes
// a.b.tmp.1. A leading dot, as in .snap, does not start an extension, and neither does a dot in a
// directory name such as out.d. The directory is kept, so the final rename stays inside it.
TEST(VuvorTree, SnapshotTemporaryNames) {
  EXPECT_EQ(snapshot_temp_path("snap.bin", 4242), "snap.tmp.4242");
  EXPECT_EQ(snapshot_temp_path("snap", 4242), "snap.tmp.4242");
  EXPECT_EQ(snapshot_temp_path(".snap", 4242), ".snap.tmp.4242");
  EXPECT_EQ(snapshot_temp_path("out.d/snap", 1), "out.d/snap.tmp.1");
  EXPECT_EQ(snapshot_temp_path("out/a.b.c", 1), "out/a.b.tmp.1");
}

// 5 s and 7 ns give 5 * 10^9 + 7. A time before the epoch has no unsigned value, so the stamp is
// then a fixed 600 s after it, 600 * 10^9 ns, instead of a huge wrapped number. The warning is
// logged on every such call, hence two entries for two calls.
TEST(VuvorClock, StampsAndTheSentinelBeforeTheEpoch) {
  ManualClock clock;
  clock.set_wall(WallTime(std::chrono::seconds(5) + std::chrono::nanoseconds(7)));
  EXPECT_EQ(now_unix_ns(clock), 5'000'000'007u);
  clock.set_wall(WallTime(-std::chrono::seconds(1)));
  LogCapture capture;
  EXPECT_EQ(now_unix_ns(clock), 600'000'000'000u);
  EXPECT_EQ(now_unix_ns(clock), 600'000'000'000u);
  EXPECT_EQ(capture.count("system clock is before UNIX epoch; stamping events with the post-epoch sentinel - check "
                          "NTP / RTC configuration"),
            2u);
}

// ---- the program

class VuvorProcess : public ::testing::Test {
 protected:
  // Runs the built program with its data, config and home directories under `home_`, so that the
  // store and configuration of the user running the tests are not touched. Expects nothing of the
  // exit code; refusals are checked by the caller.
  test::ProcessResult zev(std::vector<std::string> args) const {
    std::vector<std::string> argv{ZEV_EDEV_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_process(argv, "",
                             {{"XDG_DATA_HOME", home_ / "data"},
                              {"XDG_CONFIG_HOME", home_ / "config"},
                              {"HOME", home_.path()},
                              {"ZEZ_ZORI_CONFIG", std::nullopt},
                              {"ZEZ_ZORI_PROFILE", std::nullopt},
                              {"ZEZ_ZORI_LOG", std::nullopt}});
  }
  // Runs and expects success.
  std::string ok(std::vector<std::string> args) const {
    // A non-zero exit is recorded as a failure but does not stop the test, and the output is
    // returned all the same. A caller that hands empty output to json::parse then gets an
    // exception.
    auto r = zev(args);
    EXPECT_EQ(r.exit_code, 0) << ::testing::PrintToString(args) << "\n" << r.err;
    return r.out;
  }
  // Where the program puts its store when neither --store nor a profile names one: XDG_DATA_HOME
  // as set in zev(), then zev-edev/vuvor.
  std::string store() const { return home_ / "data/zev-edev/vuvor"; }

  // gtest builds a new fixture object for each test, so every test starts with its own empty home.
  testing::TempDir home_;
};

// Each mutation appends one event to the log of its model and prints that event's number. Tasks
// therefore run from 0 to 5 here, and memories start at 0 again in a log of their own. A call
// added in the middle shifts all the later numbers of its model.
TEST_F(VuvorProcess, MutationsListingsAndFormats) {
  // The default store is created by the first mutation.
  EXPECT_EQ(ok({"vuvor", "tasks", "create", "7", "--title", "a", "--output", "ndjson"}),
            "{\"kind\":\"task_created\",\"id\":7,\"seq\":0}\n");
  EXPECT_TRUE(fs::is_directory(store()));
  // perms::all also covers the setuid, setgid and sticky bits, so the mode has to be exactly 0700.
  EXPECT_EQ(fs::status(store()).permissions() & fs::perms::all, fs::perms::owner_all);
  // Creating an id that exists is not an error: it takes the next number, and the listing below
  // shows the new title b in place of a. Without --output the result is indented JSON.
  EXPECT_EQ(ok({"vuvor", "tasks", "create", "7", "--title", "b"}),
            "{\n  \"kind\": \"task_created\",\n  \"id\": 7,\n  \"seq\": 1\n}\n");
  // There is no task 9, yet the rename is logged as event 2 and succeeds. The delete of task 100
  // below behaves the same; neither leaves a task in the listing.
  EXPECT_EQ(ok({"vuvor", "tasks", "rename", "9", "--title", "x", "--output", "yaml"}),
            "kind: task_renamed\nid: 9\nseq: 2\n");
  EXPECT_EQ(ok({"vuvor", "tasks", "create", "0x3", "--title", "", "--output", "ndjson"}),
            "{\"kind\":\"task_created\",\"id\":3,\"seq\":3}\n");
  EXPECT_EQ(ok({"vuvor", "tasks", "complete", "3", "--output", "ndjson"}),
            "{\"kind\":\"task_completed\",\"id\":3,\"seq\":4}\n");
  EXPECT_EQ(ok({"vuvor", "tasks", "delete", "100", "--output", "ndjson"}),
            "{\"kind\":\"task_deleted\",\"id\":100,\"seq\":5}\n");
  json tasks = json::parse(ok({"vuvor", "tasks", "ls"}));
  // Six events leave two tasks. They are listed by id, not by age: 3 comes first although 7 was
  // created before it.
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0]["id"], 3);
  EXPECT_EQ(tasks[0]["status"], "Completed");
  EXPECT_EQ(tasks[1]["id"], 7);
  EXPECT_EQ(tasks[1]["title"], "b");
  EXPECT_EQ(tasks[1]["status"], "Pending");
  // The parsed object does not keep the printed order of its keys, so this compares only the set
  // of names. The YAML check below covers the order of the first three.
  std::vector<std::string> keys;
  for (auto it = tasks[1].begin(); it != tasks[1].end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"created_ns", "id", "status", "title", "updated_ns"}));
  // The comparison stops after the status because the fields left are the two timestamps, which
  // differ from run to run. An empty title must be printed as quotes, since a bare empty value
  // would read as null in YAML.
  const std::string yaml = ok({"vuvor", "tasks", "ls", "--output", "yaml"});
  EXPECT_EQ(yaml.rfind("- id: 3\n  title: \"\"\n  status: Completed\n", 0), 0u) << yaml;

  // No memory has been stored yet, but the store directory exists, so the answer is an empty list
  // and not the refusal that a missing store gets. Even ndjson prints [] for it rather than
  // nothing.
  EXPECT_EQ(ok({"vuvor", "memories", "ls", "--output", "ndjson"}), "[]\n");
  EXPECT_EQ(ok({"vuvor", "memories", "store", "5", "--content", "c", "--tag", "a", "b", "--output", "ndjson"}),
            "{\"kind\":\"memory_stored\",\"id\":5,\"seq\":0}\n");
  EXPECT_EQ(ok({"vuvor", "memories", "retag", "5", "--output", "ndjson"}),
            "{\"kind\":\"memory_retagged\",\"id\":5,\"seq\":1}\n");
  EXPECT_EQ(ok({"vuvor", "memories", "pin", "5", "--output", "ndjson"}),
            "{\"kind\":\"memory_pinned\",\"id\":5,\"seq\":2}\n");
  ok({"vuvor", "memories", "store", "6", "--content", "d", "--source", "me"});
  ok({"vuvor", "memories", "unpin", "6"});
  ok({"vuvor", "memories", "store", "8", "--content", "gone"});
  // The earlier memory events are store, retag and pin of 5 (0 to 2), store and unpin of 6 (3 and
  // 4) and store of 8 (5), so the delete is 6. The unpin took a number although 6 was never
  // pinned.
  EXPECT_EQ(ok({"vuvor", "memories", "delete", "8", "--output", "ndjson"}),
            "{\"kind\":\"memory_deleted\",\"id\":8,\"seq\":6}\n");
  json mems = json::parse(ok({"vuvor", "memories", "ls", "--output", "json"}));
  ASSERT_EQ(mems.size(), 2u);
  EXPECT_EQ(mems[0]["id"], 5);
  EXPECT_EQ(mems[0]["tags"], json::array());
  EXPECT_EQ(mems[0]["source"], "cli");
  EXPECT_EQ(mems[0]["pinned"], true);
  EXPECT_EQ(mems[1]["source"], "me");
  EXPECT_EQ(mems[1]["pinned"], false);
  // The ls of the other model sees nothing of these.
  EXPECT_EQ(json::parse(ok({"vuvor", "tasks", "ls"})).size(), 2u);
}

TEST_F(VuvorProcess, MissingStoresAndInspection) {
  const std::string missing = home_ / "nowhere/store";
  struct Case {
    std::vector<std::string> args;
  };
  // Commands that only read must not create a store: a mistyped path would otherwise look like an
  // empty store. The path is checked again after each run.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"vuvor", "tasks", "ls", "--store", missing},
           {"vuvor", "memories", "ls", "--store", missing},
           {"vuvor", "snapshot", "--store", missing, "--out", home_ / "s.bin"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = zev(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "zev-edev: vuvor store " + missing +
                         " does not exist; pass --store <PATH> to an existing store or run a mutation first to create "
                         "one\n");
    EXPECT_FALSE(fs::exists(missing));
  }
  // With --inspect-target the command reports which store it would use and where that choice came
  // from, and then ends. That is why the same missing path now gives exit code 0.
  auto r = zev({"vuvor", "tasks", "ls", "--store", missing, "--inspect-target", "--output", "json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  json report = json::parse(r.out);
  EXPECT_EQ(report["store"], missing);
  EXPECT_EQ(report["mode"], "persistent_store");
  EXPECT_EQ(report["provenance"]["store"], "flag");
  EXPECT_FALSE(fs::exists(missing));
  // Even a mutation only reports here; the default store must still be absent afterwards.
  json d = json::parse(ok({"vuvor", "tasks", "create", "1", "--title", "t", "--inspect-target"}));
  EXPECT_EQ(d["provenance"]["store"], "default");
  EXPECT_EQ(d["store"], store());
  EXPECT_FALSE(fs::exists(store()));
  json snap = json::parse(ok({"vuvor", "snapshot", "--out", "f", "--inspect-target"}));
  EXPECT_EQ(snap["destination"], "f");
  EXPECT_EQ(snap["provenance"]["destination"], "flag");
  json rest = json::parse(ok({"vuvor", "restore", "--from", "g", "--inspect-target"}));
  EXPECT_EQ(rest["source"], "g");
  EXPECT_EQ(rest["provenance"]["source"], "flag");
  // A profile's vuvor field names the store when --store is absent.
  fs::create_directories(home_ / "config/zev-edev");
  {
    // The inner scope closes the stream, so the text has reached the file before the next process
    // reads it.
    std::ofstream cfg(home_ / "config/zev-edev/config.toml");
    cfg << "[default]\nvuvor = \"" << (home_ / "from-profile") << "\"\n";
  }
  fs::permissions(home_ / "config/zev-edev/config.toml", fs::perms::owner_read | fs::perms::owner_write);
  json p = json::parse(ok({"vuvor", "memories", "ls", "--inspect-target"}));
  EXPECT_EQ(p["store"], home_ / "from-profile");
  EXPECT_EQ(p["provenance"]["store"], "profile");
  // The flag wins over the profile that was just written, and a relative path is reported as it
  // was given.
  json f = json::parse(ok({"vuvor", "memories", "ls", "--inspect-target", "--store", "x"}));
  EXPECT_EQ(f["store"], "x");
}

TEST_F(VuvorProcess, GlobalTimeoutIsRefused) {
  auto r = zev({"--timeout", "5s", "vuvor", "tasks", "ls"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_FALSE(fs::exists(store()));
}

TEST_F(VuvorProcess, SnapshotThenRestoreReproducesTheListings) {
  ok({"vuvor", "tasks", "create", "1", "--title", "one"});
  ok({"vuvor", "tasks", "create", "2", "--title", "two"});
  ok({"vuvor", "tasks", "complete", "2"});
  ok({"vuvor", "memories", "store", "9", "--content", "m", "--tag", "x"});
  ok({"vuvor", "memories", "pin", "9"});
  // Neither out nor out/dir exists yet; the snapshot has to create the missing parent directories.
  const std::string out = home_ / "out/dir/snap.bin";
  json report = json::parse(ok({"vuvor", "snapshot", "--out", out}));
  EXPECT_EQ(report["path"], out);
  EXPECT_EQ(report["bytes"], fs::file_size(out));
  auto again = zev({"vuvor", "snapshot", "--out", out});
  EXPECT_EQ(again.exit_code, 2);
  EXPECT_EQ(again.err, "zev-edev: " + out + " already exists; pass --force to overwrite\n");
  // Memories can be private: the file is the owner's alone, even under a
  // umask that would leave it open to everyone.
  const mode_t old_mask = ::umask(0);
  // The child inherits the umask of this process. It is put back before ASSERT_EQ can leave the
  // test, since otherwise the tests after it would run under a umask of 0.
  auto forced = zev({"vuvor", "snapshot", "--out", out, "--force"});
  ::umask(old_mask);
  ASSERT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(fs::status(out).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  const std::string target = home_ / "restored";
  json restored = json::parse(ok({"vuvor", "restore", "--from", out, "--store", target, "--allow-origin-zero"}));
  EXPECT_EQ(restored["path"], target);
  EXPECT_EQ(restored["bytes_read"], fs::file_size(out));
  for (const char* model : {"tasks", "memories"}) {
    SCOPED_TRACE(model);
    // The whole output is compared, timestamps included, so a restore has to carry over the
    // recorded times and may not stamp the entries anew.
    EXPECT_EQ(ok({"vuvor", model, "ls", "--store", target}), ok({"vuvor", model, "ls"}));
  }
  // The restored store goes on taking events.
  EXPECT_EQ(ok({"vuvor", "tasks", "create", "3", "--title", "t", "--store", target, "--output", "ndjson"}),
            "{\"kind\":\"task_created\",\"id\":3,\"seq\":0}\n");
  // Two restored tasks and the new one. The log of the restored store begins at 0 again, and its
  // events are folded on top of the checkpoint instead of being taken for ones it already holds.
  EXPECT_EQ(json::parse(ok({"vuvor", "tasks", "ls", "--store", target})).size(), 3u);
}

TEST_F(VuvorProcess, RestoreUnderAnotherOriginStaysUsable) {
  ok({"vuvor", "tasks", "create", "1", "--title", "one"});
  const std::string out = home_ / "snap.bin";
  ok({"vuvor", "snapshot", "--out", out, "--with-memories", "false"});
  const std::string target = home_ / "seven";
  ok({"vuvor", "restore", "--from", out, "--store", target, "--origin", "7"});
  // Plain commands default to origin 0 and find the checkpoint's origin.
  json listed = json::parse(ok({"vuvor", "tasks", "ls", "--store", target}));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["title"], "one");
  // A mutation without --origin has to work on this store as well as a listing does, and its event
  // must be found when the store is next opened.
  ok({"vuvor", "tasks", "rename", "1", "--title", "uno", "--store", target});
  EXPECT_EQ(json::parse(ok({"vuvor", "tasks", "ls", "--store", target}))[0]["title"], "uno");
  // Only the tasks model was restored.
  EXPECT_FALSE(fs::exists(target + "/talvor/memories"));
  // An explicit other origin is still refused.
  auto r = zev({"vuvor", "tasks", "ls", "--store", target, "--origin", "8"});
  // The words are valid, so this is not the usage code 2: the mismatch shows only when the store
  // is opened, which exits with 3.
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err, "zev-edev: vuvor open at " + target +
                       ": talvor: hulvo: decode failed: Talvor checkpoint version or origin mismatch\n");
}

TEST_F(VuvorProcess, RestoreRefusals) {
  ok({"vuvor", "tasks", "create", "1", "--title", "one"});
  const std::string snap = home_ / "snap.bin";
  ok({"vuvor", "snapshot", "--out", snap});
  // Writes the bytes given as hex to a file in the home and returns its path. The stream closes on
  // return, before any child reads the file.
  auto write = [&](const std::string& name, const std::string& hex) {
    const std::string p = home_ / name;
    std::ofstream f(p, std::ios::binary);
    Bytes b = *hex_decode(hex);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return p;
  };
  // An absent model is a single zero byte, so two of them make a well-formed snapshot that carries
  // nothing. The next file announces tasks with its 01 and then ends.
  const std::string empty_snap = write("empty.bin", "0000");
  const std::string truncated = write("trunc.bin", "01");
  // Its last_seq is the largest 64-bit number, after which there is no next number to go on with.
  // It must be refused although it decodes.
  const std::string sentinel = write("sentinel.bin", "0103000100" "01ffffffffffffffffff01" "00");
  // Two memories larger than one read, the last one's `pinned` byte
  // damaged: found only at the end of the state.
  MemoriesState memories;
  // Each text is 1536 * 1024 = 1,572,864 bytes, so the damaged byte comes after more than 3 MB of
  // good data.
  for (uint64_t id : {1, 2}) {
    memories[id] = std::make_shared<Memory>(Memory{id, std::string(1536 << 10, 'm'), {"t"}, "s", 1, 1, false});
  }
  VuvOrSnapshot damaged{std::nullopt, ModelSnapshot{encode_state_bytes(2, encode_memories_map(memories)), 7}};
  // The state ends with the `pinned` byte of memory 2. A bool is stored as 0 or 1, so 2 cannot be
  // decoded, while everything before it can.
  damaged.memories->state.back() = 0x02;
  const std::string bad_entry = write("bad-entry.bin", hex_encode(*encode_vuvor_snapshot(damaged)));
  const std::string bad_entry_text =
      "vuvor snapshot validation: talvor: hulvo: decode failed: memories snapshot state: Found a bool that wasn't 0 "
      "or 1";
  const std::string target = home_ / "t";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // The exit codes tell the kinds of refusal apart: 2 for a request that cannot be accepted as it
  // stands, 1 for a file that cannot be opened, 3 for contents that do not decode or validate.
  const std::vector<Case> cases = {
      {"no origin", {"--from", snap, "--store", target}, 2,
       "--origin <u64> is required; pass the value the snapshot was authored under, or --allow-origin-zero for an "
       "intentional origin=0 restore"},
      {"origin 0 unacknowledged", {"--from", snap, "--store", target, "--origin", "0"}, 2,
       "--origin 0 must be explicitly acknowledged via --allow-origin-zero (the snapshot has no embedded origin, so a "
       "defaulted zero risks a silent cross-origin fold)"},
      {"missing file", {"--from", home_ / "none", "--store", target, "--origin", "1"}, 1,
       "failed to open snapshot file " + (home_ / "none") + ": No such file or directory"},
      {"nothing captured", {"--from", empty_snap, "--store", target, "--origin", "1"}, 2,
       "snapshot file carries neither tasks nor memories; nothing to restore"},
      {"truncated", {"--from", truncated, "--store", target, "--origin", "1"}, 3,
       "vuvor snapshot decode: snapshot: Hit the end of buffer, expected more data"},
      {"sentinel last_seq", {"--from", sentinel, "--store", target, "--origin", "1"}, 3,
       "vuvor snapshot validation: talvor: hulvo: decode failed: snapshot last_seq at u64::MAX; cannot resume"},
      {"damaged entry", {"--from", bad_entry, "--store", target, "--origin", "1"}, 3, bad_entry_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"vuvor", "restore"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = zev(args);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.err, "zev-edev: " + c.err + "\n");
    // The file is checked before the target is created. The rows rely on it too: a target left
    // behind with data by one row would give the next one a different refusal.
    EXPECT_FALSE(fs::exists(target));
  }
  // A store holding anything, even a hidden file, needs --force or --clear.
  fs::create_directories(target);
  std::ofstream(target + "/.hidden") << "x";
  auto busy = zev({"vuvor", "restore", "--from", snap, "--store", target, "--origin", "1"});
  EXPECT_EQ(busy.exit_code, 2);
  EXPECT_EQ(busy.err, "zev-edev: target store " + target +
                          " already contains data; pass --force to merge or --clear to remove the existing store "
                          "before restoring\n");
  // --clear refuses to delete what is not a store.
  auto foreign = zev({"vuvor", "restore", "--from", snap, "--store", target, "--origin", "1", "--clear"});
  EXPECT_EQ(foreign.exit_code, 2);
  EXPECT_EQ(foreign.err, "zev-edev: --clear: refusing to remove " + target +
                             ": it holds .hidden, which is not part of a vuvor store\n");
  EXPECT_TRUE(fs::exists(target + "/.hidden"));
  // An empty directory is restored into; then --clear replaces a real store
  // without a warning.
  fs::remove(target + "/.hidden");
  // The directory still exists but is empty now, so neither --force nor --clear is needed.
  ok({"vuvor", "restore", "--from", snap, "--store", target, "--origin", "1"});
  ok({"vuvor", "tasks", "create", "50", "--title", "later", "--store", target});
  // With both flags --clear decides: the old store is removed, so there is nothing to merge and no
  // merge warning. The listing below has one task, because task 50 went with the old store.
  auto cleared = zev({"vuvor", "restore", "--from", snap, "--store", target, "--origin", "1", "--clear", "--force"});
  EXPECT_EQ(cleared.exit_code, 0) << cleared.err;
  EXPECT_EQ(cleared.err, "");
  EXPECT_EQ(json::parse(ok({"vuvor", "tasks", "ls", "--store", target})).size(), 1u);
  // A damaged file is refused before --clear touches the store.
  auto refused = zev({"vuvor", "restore", "--from", bad_entry, "--store", target, "--origin", "1", "--clear"});
  EXPECT_EQ(refused.exit_code, 3);
  EXPECT_EQ(refused.err, "zev-edev: " + bad_entry_text + "\n");
  EXPECT_EQ(json::parse(ok({"vuvor", "tasks", "ls", "--store", target})).size(), 1u);
  // --clear on a missing store creates it.
  const std::string fresh = home_ / "fresh/store";
  // The parent directory is missing as well, and --clear must not fail for want of something to
  // remove.
  ok({"vuvor", "restore", "--from", snap, "--store", fresh, "--origin", "1", "--clear"});
  EXPECT_TRUE(fs::exists(fresh + "/talvor/tasks/talvor.snapshot"));
}

// The first snapshot holds tasks 1 and 2, the second holds 2, renamed, and 3. The merge goes id by
// id and gives all three. The delete of task 1 does not carry over, because the second snapshot
// merely lacks that task.
TEST_F(VuvorProcess, ForceMergesIntoTheExistingCheckpoint) {
  // Two snapshots of one store at different moments.
  ok({"vuvor", "tasks", "create", "1", "--title", "one"});
  ok({"vuvor", "tasks", "create", "2", "--title", "two"});
  const std::string first = home_ / "first.bin";
  ok({"vuvor", "snapshot", "--out", first, "--with-memories", "false"});
  ok({"vuvor", "tasks", "delete", "1"});
  ok({"vuvor", "tasks", "rename", "2", "--title", "TWO"});
  ok({"vuvor", "tasks", "create", "3", "--title", "three"});
  const std::string second = home_ / "second.bin";
  ok({"vuvor", "snapshot", "--out", second, "--with-memories", "false"});

  const std::string target = home_ / "t";
  ok({"vuvor", "restore", "--from", first, "--store", target, "--origin", "4"});
  auto merged = zev({"vuvor", "restore", "--from", second, "--store", target, "--origin", "4", "--force"});
  // The merge is announced on the error stream but is still a success.
  EXPECT_EQ(merged.exit_code, 0) << merged.err;
  EXPECT_EQ(merged.err, "warning: --force on a non-empty store " + target +
                            " merges the snapshot's chains into the existing Hulvo (this is a fold, not a replace). "
                            "Pass --clear to remove the store before folding.\n");
  // Task 1 lived only in the old checkpoint and is kept; for task 2 the
  // newer snapshot wins.
  json listed = json::parse(ok({"vuvor", "tasks", "ls", "--store", target}));
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["title"], "one");
  EXPECT_EQ(listed[1]["title"], "TWO");
  EXPECT_EQ(listed[2]["title"], "three");
}

TEST_F(VuvorProcess, SnapshotRefusals) {
  ok({"vuvor", "tasks", "create", "1", "--title", "one"});
  const std::string existing = home_ / "exists.bin";
  std::ofstream(existing) << "x";
  // Each switch is valid by itself, so the parser lets them through; only the command sees that
  // nothing would be left to write.
  auto both_off = zev({"vuvor", "snapshot", "--out", home_ / "n.bin", "--with-tasks", "false", "--with-memories",
                       "false"});
  EXPECT_EQ(both_off.exit_code, 2);
  EXPECT_EQ(both_off.err,
            "zev-edev: snapshot must include at least one of tasks or memories; do not pass both "
            "--with-tasks=false and --with-memories=false\n");
  // The existence refusal comes first.
  auto exists = zev({"vuvor", "snapshot", "--out", existing, "--with-tasks", "false", "--with-memories", "false"});
  EXPECT_EQ(exists.err, "zev-edev: " + existing + " already exists; pass --force to overwrite\n");
  // A leftover temporary file of another process does not disturb a run.
  std::ofstream(home_ / "snap.tmp.1") << "old";
  // The leftover has the name that process 1 would use for snap.bin. This run puts its own process
  // id in the name, so the two do not meet.
  json r = json::parse(ok({"vuvor", "snapshot", "--out", home_ / "snap.bin", "--with-memories", "false"}));
  EXPECT_EQ(r["bytes"], fs::file_size(home_ / "snap.bin"));
  std::ifstream in(home_ / "snap.bin", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // With two bytes or more, the first and the last are different bytes. The first says that tasks
  // are present; the last is the zero that marks the absent memories.
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes.back(), 0);  // memories absent
}

// A store whose log another process holds open is refused before anything
// is written; once it is let go, the same store snapshots.
TEST_F(VuvorProcess, SnapshotOfAStoreOpenElsewhereIsRefused) {
  const std::string store = home_ / "held";
  ok({"vuvor", "tasks", "create", "1", "--title", "one", "--store", store});
  const std::string out = home_ / "s.bin";
  {
    // This process plays the other holder: the segment stays open as long as `held` lives, to the
    // end of the block, while the program runs as a child.
    auto held = open_disk_segment(default_file_ops(), store, "talvor/tasks", 0, 0, 1);
    ASSERT_TRUE(held.ok()) << held.error().message();
    auto r = zev({"vuvor", "snapshot", "--store", store, "--out", out});
    EXPECT_EQ(r.exit_code, 3);
    const std::string head = "zev-edev: vuvor open at " + store +
                             ": talvor: hulvo: channel error: channel 'talvor/tasks' is open in another store or "
                             "process: ";
    // Only the start is compared, since the text after it gives the cause in detail.
    EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists(out));
  }
  json report = json::parse(ok({"vuvor", "snapshot", "--store", store, "--out", out}));
  EXPECT_EQ(report["bytes"], fs::file_size(out));
}

// ---- durability of a reported sequence number

TEST(VuvorDurability, AFailedFlushIsNotReportedAsASuccessfulAppend) {
  testing::TempDir dir;
  FaultyFileOps ops(default_file_ops());
  // Declared after `ops`, so it is destroyed before the object it installs.
  ScopedFileOps installed(ops);
  // The runtime goes first: its fold tasks hold files that close through `ops`.
  auto rt = testing::make_runtime(2);
  // Every flush of the tasks model's data file fails.
  ops.inject(Fault{FileOp::Fsync, dir.path() + "/talvor/tasks/v0000000001/dat", 1, 0, EIO});
  // Collects what the command prints, so that the test can show that no result was reported.
  struct Sink : OutputSink {
    std::string text;
    Status<std::string> write_all(std::string_view b) override {
      text += b;
      return {};
    }
  } sink;
  VuvorContext ctx;
  ctx.out = &sink;
  // An explicit empty config file keeps the command independent of the configuration of the user
  // who runs the tests.
  ctx.config = dir / "no-config.toml";
  std::ofstream(*ctx.config) << "";
  std::filesystem::permissions(*ctx.config, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  TasksCreateArgs a{4, "t", VuvorCommon{false, dir.path(), 0}};
  auto r = rt->block_on([a, ctx]() -> asio::awaitable<Status<CliError>> {
    auto done = co_await vuvor_command(VuvorCommand(TasksCommand(a)), ctx);
    co_return done;
  });
  // Two layers are checked: `r` tells whether the runtime ran the coroutine to its end, `*r` what
  // the command returned.
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error().code, kExitFailure);
  // The append itself worked and only the flush failed, so the message names the number the event
  // got and says that it may not last. The cause follows, hence the prefix check.
  EXPECT_EQ(r->error().message.rfind("tasks create: event appended at seq 0 but not made durable: ", 0), 0u)
      << r->error().message;
  // A caller that reads the output must not find sequence number 0 there and take it for stored.
  EXPECT_EQ(sink.text, "");
}

// A snapshot or restore that fails at any step leaves no file behind: no
// temporary, no snapshot, no store created from a file it could not read.
TEST(VuvorDurability, AFailedSnapshotOrRestoreLeavesNothingHalfWritten) {
  testing::TempDir dir;
  FaultyFileOps ops(default_file_ops());
  ScopedFileOps installed(ops);
  auto rt = testing::make_runtime(2);
  // The output is dropped; this test looks only at the returned status and at the files.
  struct Sink : OutputSink {
    Status<std::string> write_all(std::string_view) override { return {}; }
  } sink;
  VuvorContext ctx;
  ctx.out = &sink;
  ctx.config = dir / "no-config.toml";
  std::ofstream(*ctx.config) << "";
  std::filesystem::permissions(*ctx.config, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Runs one command to its end in this process and returns the command's own status; a failure of
  // the runtime itself is recorded here.
  auto run = [&](VuvorCommand cmd) {
    auto r = rt->block_on([cmd, ctx]() -> asio::awaitable<Status<CliError>> {
      auto done = co_await vuvor_command(cmd, ctx);
      co_return done;
    });
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  };
  const std::string store = dir / "store";
  const std::string out_dir = dir / "out";
  fs::create_directories(out_dir);
  // The store is filled before any fault is injected, so that only the snapshot steps can fail
  // below.
  ASSERT_TRUE(run(VuvorCommand(TasksCommand(TasksCreateArgs{1, "one", VuvorCommon{false, store, 0}}))).ok());
  auto snapshot_to = [&](const std::string& out) {
    SnapshotArgs a;
    a.store = store;
    a.out = out;
    return run(VuvorCommand(a));
  };

  const std::string out = out_dir + "/snap.bin";
  // The command runs in this process, so its temporary file carries this process id. That makes
  // the name known beforehand and lets the faults aim at that file alone.
  const std::string tmp = snapshot_temp_path(out, static_cast<long>(::getpid()));
  // The three steps of a snapshot in their order: write the temporary file, flush it, rename it to
  // its final name. The rename fault is keyed by the temporary name, the source of the move.
  const struct {
    const char* name;
    Fault fault;
  } writes[] = {
      {"write fails", Fault{FileOp::Write, tmp, 1, 0, ENOSPC}},
      {"flush fails", Fault{FileOp::Fsync, tmp, 1, 0, EIO}},
      {"rename fails", Fault{FileOp::Rename, tmp, 1, 0, EIO}},
  };
  for (const auto& c : writes) {
    SCOPED_TRACE(c.name);
    ops.clear_faults();
    ops.inject(c.fault);
    Status<CliError> r = snapshot_to(out);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, kExitFailure) << r.error().message;
    ops.clear_faults();
    // The rename's clean-up runs beside the command; give it a moment.
    for (int i = 0; i < 200 && !fs::is_empty(out_dir); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // An empty directory rules out both the temporary file and the final one. The wait above ends
    // after 200 * 10 ms, 2 s, at the latest.
    EXPECT_TRUE(fs::is_empty(out_dir));
  }

  {
    // No --force is given, so this also shows that the failed attempts left no file under the
    // final name.
    Status<CliError> whole = snapshot_to(out);
    ASSERT_TRUE(whole.ok()) << whole.error().message;
  }
  const std::string target = dir / "restored";
  // The fault hits reading and not opening, so the message expected below is "failed to read", not
  // the "failed to open" of a missing file.
  ops.inject(Fault{FileOp::Pread, out, 2, 1, EIO});
  RestoreArgs a;
  a.store = target;
  // A missing origin or an unacknowledged 0 would be refused, and the read fault would not be what
  // the test sees.
  a.origin = 1;
  a.from = out;
  Status<CliError> r = run(VuvorCommand(a));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, kExitFailure);
  EXPECT_EQ(r.error().message.rfind("failed to read snapshot file " + out + ": ", 0), 0u) << r.error().message;
  // The store may be created only after the snapshot has been read.
  EXPECT_FALSE(fs::exists(target));
  ops.clear_faults();
  // The same arguments succeed once the fault is gone, so the fault alone caused the failure, and
  // the first attempt left nothing that would call for --force or --clear.
  EXPECT_TRUE(run(VuvorCommand(a)).ok());
}

}  // namespace
}  // namespace zev
