// `zev-edev transfer` as a process: the offline subcommands, the refusals,
// and fetches from a blob holder on loopback (Debian's b3sum and diff are
// the judges of what arrived).
#include "cli/commands/transfer.h"

#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include <gtest/gtest.h>

#include "cli/argv_support.h"
#include "cli/command_process.h"
#include "cli/psk_input.h"
#include "cli/root.h"
#include "core/redaduduv/blob_ref.h"
#include "core/redaduduv/chunk_plan.h"
#include "core/redaduduv/dir_manifest.h"
#include "platform/hex.h"
#include "support/programs/blob_holder_lines.h"
#include "support/build_paths.h"
#include "support/hidden_text.h"

namespace zev {
namespace transfer_test {
namespace {

namespace fs = std::filesystem;

// Both ends share this key: start_holder gives it to the holder, and attach() or a row of the mesh
// key test gives it to the client. It is 64 hex digits, which is 32 bytes.
constexpr const char* kTransferPsk = "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a";

// Runs cmd through the shell and returns its standard output, trailing newline included. Paths are
// pasted into cmd unquoted, so they must hold nothing the shell would split or expand. If popen
// fails the result is empty, and the command's own exit status is dropped.
std::string shell_output(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = ::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The result ends with the newline that b3sum prints. Two results compare directly, but a hash
// taken from json needs "\n" added first.
std::string b3sum_of(const std::string& path) { return shell_output("b3sum --no-names " + path); }

// Byte i is seed + 13*i + (i >> 20), cut to 8 bits. The 13*i part alone repeats every 256 bytes
// and would make full 4 MiB chunks identical. The last term adds one per MiB, so with seed 1 the
// first chunk starts with 1 and the second with 5.
void write_pattern_file(const std::string& path, size_t n, uint8_t seed) {
  std::ofstream f(path, std::ios::binary);
  for (size_t i = 0; i < n; ++i) f.put(static_cast<char>(seed + i * 13 + (i >> 20)));
}

// Runs the rest of its arguments with standard error a pseudo-terminal and
// prints {"code", "out", "err"} as json.
constexpr const char* kOnTerminal =
    "import json, os, pty, subprocess, sys\n"
    "m, s = pty.openpty()\n"
    "r = subprocess.run(sys.argv[1:], stdout=subprocess.PIPE, stderr=s)\n"
    "os.close(s)\n"
    "err = b''\n"
    "while True:\n"
    "    try:\n"
    "        d = os.read(m, 65536)\n"
    "    except OSError:\n"
    "        break\n"
    "    if not d:\n"
    "        break\n"
    "    err += d\n"
    "print(json.dumps({'code': r.returncode, 'out': r.stdout.decode(), 'err': err.decode()}))\n";

// ---- the tree and its read-back

TEST(TransferTree, ReadBackDefaultsAndRefusals) {
  struct Case {
    std::vector<std::string> argv;
    std::function<void(const TransferCommand&)> check;  // null: refused by the parser
  };
  const Case cases[] = {
      {{"transfer", "recv-blob", "--blob-ref", "R", "--out", "f"},
       [](const TransferCommand& c) {
         // With neither --from nor --node given, `from` stays unset while `node` already reads 1.
         // The reference is kept as the word that was typed: `R` is not hex, and the parser lets
         // it through.
         const auto& a = std::get<RecvBlobArgs>(c);
         EXPECT_FALSE(a.from);
         EXPECT_EQ(a.node, 1u);
         EXPECT_FALSE(a.identity);
         EXPECT_EQ(a.blob_ref, "R");
         EXPECT_EQ(a.out, "f");
       }},
      {{"transfer", "recv-blob", "--blob-ref", "R", "--out", "f", "--from", "16", "--node", "16"},
       [](const TransferCommand& c) {
         // Decimal works for both options. The rows after this one show where they differ: `0x10`
         // is read as 16 for --from but is refused for --node.
         EXPECT_EQ(std::get<RecvBlobArgs>(c).from, 16u);
         EXPECT_EQ(std::get<RecvBlobArgs>(c).node, 16u);
       }},
      {{"transfer", "recv-blob", "--blob-ref", "R", "--out", "f", "--from", "0x10"},
       [](const TransferCommand& c) { EXPECT_EQ(std::get<RecvBlobArgs>(c).from, 16u); }},
      {{"transfer", "recv-blob", "--blob-ref", "R", "--out", "f", "--node", "0x10"}, nullptr},
      {{"transfer", "recv-blob", "--blob-ref", "R", "--out", "f", "--from", "0xzz"}, nullptr},
      {{"transfer", "recv-blob", "--out", "f"}, nullptr},
      {{"transfer", "recv-blob", "--blob-ref", "R", "--out", "f", "--out", "g"}, nullptr},
      {{"transfer", "recv-dir", "--remote-ref", "R", "--out", "d"},
       [](const TransferCommand& c) { EXPECT_EQ(std::get<RecvDirArgs>(c).concurrency, 0u); }},
      {{"transfer", "recv-dir", "--remote-ref", "R", "--out", "d", "--concurrency", "+4"},
       [](const TransferCommand& c) { EXPECT_EQ(std::get<RecvDirArgs>(c).concurrency, 4u); }},
      {{"transfer", "recv-dir", "--remote-ref", "R", "--out", "d", "--concurrency", "4x"}, nullptr},
      {{"transfer", "send-blob", "-"},
       [](const TransferCommand& c) {
         // A lone `-` has to pass as a positional argument and not be taken for an option. It is
         // stored unchanged, and what it means is settled when the command runs.
         const auto& a = std::get<SendBlobArgs>(c);
         EXPECT_EQ(a.path, "-");
         EXPECT_FALSE(a.store);
         EXPECT_FALSE(a.inspect_target);
       }},
      {{"transfer", "send-blob"}, nullptr},
      {{"transfer", "send-dir", "d", "--store", "s", "--inspect-target"},
       [](const TransferCommand& c) {
         const auto& a = std::get<SendDirArgs>(c);
         EXPECT_EQ(a.path, "d");
         EXPECT_EQ(a.store, "s");
         EXPECT_TRUE(a.inspect_target);
       }},
      {{"transfer", "status", "0x1f"},
       [](const TransferCommand& c) { EXPECT_EQ(std::get<TransferStatusArgs>(c).transfer_id, "0x1f"); }},
      {{"transfer", "cancel", "zz"},
       [](const TransferCommand& c) { EXPECT_EQ(std::get<TransferCancelArgs>(c).transfer_id, "zz"); }},
      {{"transfer", "status"}, nullptr},
      {{"transfer", "ls"},
       [](const TransferCommand& c) {
         // `ls` without a target parses, with its attach fields empty. The missing target is
         // refused later, when the command runs, as the Refusals test shows. The same holds for a
         // malformed transfer id such as `zz` above.
         const auto& a = std::get<TransferLsArgs>(c);
         EXPECT_EQ(a.node, 1u);
         EXPECT_FALSE(a.identity);
         EXPECT_FALSE(a.attach.node_addr);
         EXPECT_FALSE(a.attach.names_target());
         EXPECT_FALSE(a.attach.inspect_target);
       }},
      {{"transfer", "ls", "--store", "s"}, nullptr},
      {{"transfer"}, nullptr},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.argv) joined += a + " ";
    SCOPED_TRACE(joined);
    auto cli = test::parse_cli_words(c.argv);
    // An empty std::function converts to false, which is how a nullptr row says that the parser
    // must refuse it.
    if (!c.check) {
      ASSERT_FALSE(cli.ok());
      // rfind with start position 0 can match only at the very beginning, so this checks that the
      // error starts with the usage exit code.
      EXPECT_EQ(cli.error().rfind("exit 2: ", 0), 0u) << cli.error();
      continue;
    }
    ASSERT_TRUE(cli.ok()) << cli.error();
    // std::get throws if the variant holds another subcommand's arguments, so a row parsed into
    // the wrong type fails here and not inside its check.
    c.check(std::get<TransferCommand>(cli->command));
  }
}

// The vectors are compared element by element, so adding, renaming or moving a subcommand means
// changing this list too.
TEST(TransferTree, SubcommandsInOrder) {
  const grammar::Command root = root_definition();
  const grammar::Command* transfer = root.find_subcommand("transfer");
  ASSERT_NE(transfer, nullptr);
  std::vector<std::string> names;
  for (const auto& s : transfer->subcommands) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"recv-blob", "send-blob", "recv-dir", "send-dir", "ls", "status",
                                             "cancel"}));
}

class TransferCommandTest : public test::CommandProcessTest {
 protected:
  // `work_ / "x"` is used as a string throughout, and `/` binds tighter than `+`. An expression
  // like "open " + work_ / "missing" + ": ..." therefore joins the full path into the text.
  zev::testing::TempDir work_;
};

// The three sizes sit on the chunk boundary of 4,194,304 bytes. An empty file still counts as one
// chunk, exactly 4 MiB is one, and one byte more makes two. A blob of one chunk reports a `hash`
// equal to b3sum of the file; a blob of two reports none.
TEST_F(TransferCommandTest, SendBlobPrintsTheReference) {
  struct Case {
    size_t size;
    uint64_t chunks;
    bool has_hash;
  } cases[] = {{0, 1, true}, {4'194'304, 1, true}, {4'194'305, 2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string f = work_ / ("f" + std::to_string(c.size));
    { std::ofstream o(f, std::ios::binary); o << std::string(c.size, '\0'); }
    const auto j = run_json({"transfer", "send-blob", f});
    EXPECT_EQ(j["size"], c.size);
    EXPECT_EQ(j["chunks"], c.chunks);
    EXPECT_EQ(j.contains("hash"), c.has_hash);
    EXPECT_FALSE(j.contains("staged_to"));
    if (c.has_hash) {
      EXPECT_EQ(j["hash"].get<std::string>() + "\n", b3sum_of(f));
    }
    // The reference of a two-chunk blob is a frame of 153 bytes printed as hex, so 306 characters.
    // A change to the frame's layout shows up here.
    if (c.size == 4'194'305) {
      EXPECT_EQ(j["blob_ref"].get<std::string>().size(), 2u * 153);
    }
    // nlohmann::json sorts the keys of an object it parses, so the order the program printed them
    // in has to be read from the raw text.
    EXPECT_EQ(test::printed_keys(last_out_).front(), "blob_ref");
  }
  // Standard input gives the reference of the same bytes.
  const std::string f = work_ / "abc";
  // The unnamed stream is closed at the end of this statement, so the file is complete before the
  // next command reads it.
  std::ofstream(f) << "abc";
  auto r = run({"transfer", "send-blob", "-", "--output", "json"}, "abc");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["hash"], run_json({"transfer", "send-blob", f})["hash"]);
}

// Hashing and staging a file or a tree: drawn on a terminal standard error
// (a bar for a file, a spinner for a tree) and erased before the result;
// nothing for a program's output or with -q.
TEST_F(TransferCommandTest, SendProgressOnlyForSomeoneWatching) {
  const std::string src = work_ / "src";
  fs::create_directories(src);
  // 9 MiB is two full chunks and a part of a third, so the bar has several steps to draw, and its
  // final count is the `9.00 MiB/9.00 MiB` looked for below.
  write_pattern_file(src + "/a.bin", 9 * 1024 * 1024, 4);
  struct Case {
    std::vector<std::string> cmd;
    std::string drawn;  // the start of the display's line; empty: nothing drawn
  } cases[] = {
      {{"send-blob", src + "/a.bin", "--output", "text"}, "\r\x1b[2Khashing " + src + "/a.bin ["},
      {{"send-blob", src + "/a.bin", "--store", work_ / "s1", "--output", "text"}, "\r\x1b[2Kstaging " + src + "/a.bin ["},
      {{"send-dir", src, "--store", work_ / "s2", "--output", "text"}, " staging directory " + src + "\r\x1b[2K"},
      {{"send-blob", src + "/a.bin", "--output", "json"}, ""},
      {{"send-dir", src, "--output", "text", "-q"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd.front() + " " + c.cmd.back());
    // The Python wrapper gives the command a pseudo-terminal as standard error while its standard
    // output stays a pipe. Without it the command would see a plain pipe there and the rows that
    // expect a display could not be tested.
    std::vector<std::string> argv = {ZEV_SYSTEM_PYTHON, "-c", kOnTerminal, ZEV_EDEV_BINARY, "transfer"};
    for (auto& a : c.cmd) argv.push_back(a);
    auto r = test::run_process(argv, {}, env_);
    // There are two exit codes to check. This one is the wrapper's own, and the command's is the
    // `code` field of the json that the wrapper prints.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    ASSERT_EQ(j["code"], 0) << j["err"];
    const std::string err = j["err"];
    if (c.drawn.empty()) {
      // The erase-line sequence stands for the whole display: a bar or a spinner cannot be drawn
      // and removed without it, so its absence means that nothing was drawn.
      EXPECT_EQ(err.find("\x1b[2K"), std::string::npos) << err;
      continue;
    }
    EXPECT_NE(err.find(c.drawn), std::string::npos) << err;
    if (c.cmd.front() == "send-blob") {
      // Only the file rows have a known total and so a bar. It must reach the full count before it
      // is erased.
      EXPECT_NE(err.find("] 9.00 MiB/9.00 MiB ("), std::string::npos) << err;
    }
    // The carriage return, the escape character and `[2K` make five bytes. Finding them last means
    // that the line was wiped and nothing was written to standard error afterwards.
    EXPECT_EQ(err.substr(err.size() - 5), "\r\x1b[2K");
    EXPECT_FALSE(j["out"].get<std::string>().empty());
  }
}

// `-` means standard input to send-blob, but to send-dir it is an ordinary path, reported with
// source `argument`. Naming a store changes the mode from `offline` to `persistent_store`, yet the
// inspection must not create the store's directory.
TEST_F(TransferCommandTest, InspectTargetReadsNothing) {
  const auto blob = run_json({"transfer", "send-blob", "-", "--inspect-target", "--store", work_ / "st"});
  EXPECT_EQ(blob["provenance"]["source"], "stdin");
  EXPECT_EQ(blob["provenance"]["store"], "flag");
  EXPECT_EQ(blob["mode"], "persistent_store");
  const auto dir = run_json({"transfer", "send-dir", "-", "--inspect-target"});
  EXPECT_EQ(dir["provenance"]["source"], "argument");
  EXPECT_EQ(dir["mode"], "offline");
  EXPECT_FALSE(fs::exists(work_ / "st"));
}

// Remote subcommands that stop before the network: --inspect-target reports
// the remote scope and the holder; a --timeout already spent when the attach
// would begin ends the run with the timeout's exit code. Nothing listens at
// the target address, so any attempt to reach it would hang or fail.
TEST_F(TransferCommandTest, RemoteRunsThatStopBeforeTheNetwork) {
  // These are well-formed values: 64 hex digits for the key and for the public key, and a numeric
  // id. The runs below therefore get past the argument checks and stop for the reason each one
  // tests.
  const std::vector<std::string> target = {"--node-addr", "127.0.0.1:9", "--node-pubkey", std::string(64, 'a'),
                                           "--node-id", "5", "--psk-hex", std::string(64, 'b')};
  std::vector<std::string> inspect = {"transfer", "recv-dir", "--remote-ref", std::string(64, 'c'), "--out",
                                      work_ / "d", "--from", "9", "--inspect-target"};
  inspect.insert(inspect.end(), target.begin(), target.end());
  const auto report = run_json(inspect);
  EXPECT_EQ(report["mode"], "remote");
  EXPECT_EQ(report["destination"], work_ / "d");
  // --from names node 9 while the attach node is 5. The holder reported must be the one named by
  // --from.
  EXPECT_EQ(report["provider_node_id"], 9);
  EXPECT_FALSE(fs::exists(work_ / "d"));

  // --timeout is a global option and goes before the subcommand. With zero seconds the time is
  // spent before the attach starts, so the run must end with the timeout's code and not with a
  // connection error.
  std::vector<std::string> late = {"--timeout", "0s", "transfer", "recv-blob", "--blob-ref", std::string(64, 'c'),
                                   "--out", work_ / "o.bin"};
  late.insert(late.end(), target.begin(), target.end());
  auto r = run(late);
  EXPECT_EQ(r.exit_code, 7) << r.err;
  EXPECT_FALSE(fs::exists(work_ / "o.bin"));
}

TEST_F(TransferCommandTest, Refusals) {
  // This one file serves several rows: as a source that is not a directory, as the parent of a
  // store path that cannot be created, and as a valid source for the --timeout row.
  std::ofstream(work_ / "file") << "x";
  // A link every recv-dir of the tree would refuse is refused here.
  fs::create_directories(work_ / "linked/d");
  // From `linked/d`, the first `..` reaches the root of the tree and the second leaves it, so the
  // target lies outside. One `..` fewer would stay inside and be accepted, like the `d/l` link of
  // the directory test.
  fs::create_symlink("../../x", work_ / "linked/d/out");
  // The codes follow the kind of failure: 2 for arguments that cannot be used, 1 for a file or
  // directory operation the system refused, and 3 for a tree that the transfer layer itself
  // rejects. Each text is matched as the part that directly follows the program's name.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string text;
  } cases[] = {
      {{"transfer", "send-dir", work_ / "file"}, 2, "send-dir source `" + work_ / "file" + "` is not a directory"},
      {{"transfer", "send-dir", work_ / "missing"}, 2,
       "send-dir source `" + work_ / "missing" + "` is not a directory"},
      {{"transfer", "send-blob", work_ / "missing"}, 1, "open " + work_ / "missing" + ": No such file or directory"},
      {{"transfer", "send-dir", work_ / "linked", "--store", work_ / "linked-store"}, 3,
       "store_dir `" + work_ / "linked" + "`: dir transfer: unsafe manifest path d/out -> ../../x: a link no fetch "
       "would create\n"},
      {{"transfer", "send-blob", work_ / "file", "--store", work_ / "file/sub"}, 1,
       "create store dir " + work_ / "file/sub" + ": Not a directory"},
      {{"transfer", "ls"}, 2,
       "zev-edev transfer ls needs a holder target: pass --node-addr <IP:PORT> --node-pubkey <HEX> --node-id <N> "
       "--psk-from file:<PATH> (each can be defaulted in the profile as `node_addr` / `node_pubkey` / `node_id` / "
       "`psk_hex`)."},
      {{"transfer", "status", "abc"}, 2, "transfer-id `abc`: "},
      {{"transfer", "recv-blob", "--blob-ref", "zz", "--out", work_ / "o"}, 2, "--blob-ref `zz` is not valid hex: "},
      {{"transfer", "recv-dir", "--remote-ref", "", "--out", work_ / "o"}, 2,
       "--remote-ref `` decoded to an empty BlobRef"},
      {{"transfer", "recv-dir", "--remote-ref", std::string(64, 'a'), "--out", work_ / "o"}, 2,
       "zev-edev transfer recv-dir needs a holder target"},
      {{"--timeout", "5s", "transfer", "send-blob", work_ / "file"}, 2, "--timeout is not supported"},
      {{"--timeout", "5s", "transfer", "send-dir", work_.path()}, 2, "--timeout is not supported"},
      {{"--timeout", "5s", "transfer", "recv-dir", "--remote-ref", std::string(64, 'a'), "--out", work_ / "o"}, 2,
       "--timeout is not supported"},
      {{"--timeout", "5s", "transfer", "status", "5", "--inspect-target"}, 2, "--timeout is not supported"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);  // some rows have only two words
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    EXPECT_NE(r.err.find("zev-edev: " + c.text), std::string::npos) << r.err;
  }
}

// The log filter passed to the holder through its environment. It keeps general messages at info
// and one module at debug, so the log printed for a failed test has the detail there.
constexpr const char* kHolderLog = "zez=info,zez_zori=info,zez::adapter::zez::zori=debug";

// A holder serving a store directory the send subcommands staged.
class TransferHolderTest : public TransferCommandTest {
 protected:
  // Empty until start_holder runs, and TearDown allows for that, since a test may use this fixture
  // without a holder. As a member of the derived class it is destroyed before work_, whose
  // directory contains the store being served.
  std::unique_ptr<test::ChildProcess> holder_;
  // Filled in by start_holder from the holder's ready line. attach() and the expected error texts
  // read the address, key and node id from it, so they can be used only after the holder has
  // started.
  zev::testing::HolderReady ready_;
  // The lines the holder printed before it was ready. Tests that pass files with --put expect one
  // line per file in the order given, and take the reference from the sixth character on.
  std::vector<std::string> put_lines_;

  // Starts the holder and returns once it reports that it is ready, so a client can attach at
  // once. ASSERT_TRUE leaves the function it is in and needs a void return type, which is why the
  // results are put in members and not returned.
  void start_holder(const std::string& store, const std::vector<std::string>& puts = {},
                    const std::vector<std::string>& admins = {}) {
    std::vector<std::string> argv = {ZEV_BLOB_HOLDER, "--store", store, "--psk", kTransferPsk};
    for (const auto& a : admins) {
      argv.push_back("--admin");
      argv.push_back(a);
    }
    for (const auto& p : puts) {
      argv.push_back("--put");
      argv.push_back(p);
    }
    // Its log is kept and shown when a test fails; some tests stop it.
    holder_ = std::make_unique<test::ChildProcess>(
        argv, std::map<std::string, std::optional<std::string>>{{"ZEZ_ZORI_LOG", kHolderLog}},
        test::ChildOptions{.keep_errors = true, .own_process_group = true});
    // A line that does not parse as the ready line is kept for the test. If the output ends before
    // the ready line comes, the read gives no line and the assertion ends the loop.
    for (;;) {
      auto line = holder_->read_line();
      ASSERT_TRUE(line);
      if (auto r = zev::testing::parse_holder_ready(*line)) {
        ready_ = *r;
        return;
      }
      put_lines_.push_back(*line);
    }
  }
  void TearDown() override {
    // A passing test prints nothing, and a failing one without a holder has no log to show.
    if (!HasFailure() || !holder_) return;
    // A holder gone meanwhile answers nothing: how it ended says why.
    const std::optional<int> ended = holder_->wait_exit(std::chrono::milliseconds(0));
    // The wait of zero milliseconds only asks whether the holder has already ended. If it is still
    // running, this text stays empty and just the log is printed.
    const std::string end = ended ? "the holder ended with " + std::to_string(*ended) + "\n" : "";
    std::fprintf(stderr, "--- the holder's log\n%s%s---\n", holder_->kept_errors().c_str(), end.c_str());
  }
  // The options that point a client at the running holder. They include --psk-hex, so these runs
  // carry the key on the command line; the mesh key test builds its own list to avoid that. The
  // vector is returned by value, and a range-for keeps it alive for the whole loop.
  std::vector<std::string> attach() const {
    return {"--node-addr", ready_.addr.to_string(), "--node-pubkey", hex_encode(ready_.noise_key), "--node-id",
            std::to_string(ready_.node_id), "--psk-hex", kTransferPsk};
  }
  // Returns the raw result and not parsed json, because many callers expect the fetch to fail and
  // look at its exit code and error text.
  test::ProcessResult recv_dir(const std::string& ref, const std::string& out) {
    std::vector<std::string> args = {"transfer", "recv-dir", "--remote-ref", ref, "--out", out, "--output", "json"};
    for (auto& a : attach()) args.push_back(a);
    return run(args);
  }
};

TEST_F(TransferHolderTest, BlobStagedThenFetched) {
  const std::string src = work_ / "src.bin";
  // 9 MiB and 7 bytes make two full chunks and a short third one, so a fetch that rounds the last
  // chunk up or drops its tail gives a different size and hash.
  write_pattern_file(src, 9 * 1024 * 1024 + 7, 1);
  const std::string store = work_ / "store";
  const auto sent = run_json({"transfer", "send-blob", src, "--store", store});
  EXPECT_EQ(sent["staged_to"], store);
  // The holder is started on the same directory that the send filled just before, so what it
  // serves is what --store left on disk.
  start_holder(store);
  std::vector<std::string> args = {"transfer", "recv-blob", "--blob-ref", sent["blob_ref"], "--out",
                                   work_ / "got/deep/out.bin"};
  for (auto& a : attach()) args.push_back(a);
  const auto got = run_json(args);
  EXPECT_EQ(got["bytes"], 9 * 1024 * 1024 + 7);
  // Without --from the attach node itself is the peer that is asked, so the printed peer is the
  // holder's own id. Nothing created `got/deep` beforehand either: the fetch has to make the
  // missing parents of --out.
  EXPECT_EQ(got["peer"], ready_.node_id);
  EXPECT_EQ(b3sum_of(work_ / "got/deep/out.bin"), b3sum_of(src));
  EXPECT_FALSE(fs::exists(work_ / "got/deep/out.bin.partial"));
  EXPECT_EQ(test::printed_keys(last_out_),
            (std::vector<std::string>{"peer", "out", "bytes", "duration_secs", "throughput_mib_s"}));

  // A blob the holder lacks: exit 3, an empty partial, --out untouched;
  // --from naming the attach node itself adds no routing hint.
  std::vector<std::string> missing = {"transfer", "recv-blob", "--blob-ref", std::string(64, 'b'), "--out",
                                      work_ / "got/deep/out.bin", "--from", std::to_string(ready_.node_id)};
  for (auto& a : attach()) missing.push_back(a);
  auto r = run(missing);
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_NE(r.err.find("zev-edev: fetch_blob from peer " + std::to_string(ready_.node_id) + " failed: "),
            std::string::npos)
      << r.err;
  // The routing hint belongs to a holder other than the attach node. Here --from repeats the
  // attach node's id, so the hint must not appear; HolderBeyondTheAttachNode covers the opposite
  // case.
  EXPECT_EQ(r.err.find("via attach node"), std::string::npos) << r.err;
  EXPECT_EQ(b3sum_of(work_ / "got/deep/out.bin"), b3sum_of(src));
  ASSERT_TRUE(fs::exists(work_ / "got/deep/out.bin.partial"));
  // The partial file is opened before the holder's answer is known, so a blob that is not there
  // still leaves an empty one, while the earlier result in --out keeps its bytes.
  EXPECT_EQ(fs::file_size(work_ / "got/deep/out.bin.partial"), 0u);
}

TEST_F(TransferHolderTest, DirectoryStagedThenFetched) {
  const std::string src = work_ / "src";
  fs::create_directories(src + "/d/e");
  fs::create_directories(src + "/empty_dir");
  std::ofstream(src + "/README") << "upper";
  // This name differs from `README` only in case. Two plain files like that must both arrive; a
  // clash of case is refused when a link is involved, as the crafted manifests show. The test
  // needs a file system that tells the two apart.
  std::ofstream(src + "/readme") << "lower";
  std::ofstream(src + "/empty");
  write_pattern_file(src + "/d/e/big", 5 * 1024 * 1024, 2);
  ::chmod((src + "/README").c_str(), 0640);
  // This link climbs one level from `d` and so stays within the tree, which lets the send accept
  // it. The dangling link after it must travel as a link too, although its target does not exist.
  fs::create_symlink("../README", src + "/d/l");
  fs::create_symlink("nowhere", src + "/dangling");
  // A fifo is neither a file, a directory nor a link. The send must leave it out without failing,
  // and must not open it, since opening a fifo for reading normally waits for a writer.
  ASSERT_EQ(::mkfifo((src + "/fifo").c_str(), 0600), 0);
  const std::string store = work_ / "store";
  const auto sent = run_json({"transfer", "send-dir", src, "--store", store});
  EXPECT_EQ(sent["staged_to"], store);
  start_holder(store);
  // Into a destination that exists: replaced whole.
  fs::create_directories(work_ / "out/old");
  const auto got = recv_dir(sent["remote_ref"], work_ / "out");
  ASSERT_EQ(got.exit_code, 0) << got.err;
  const auto j = nlohmann::json::parse(got.out);
  // The four files are README, readme, empty and d/e/big. The two links are counted apart from
  // them, and the fifo is not counted at all.
  EXPECT_EQ(j["files"], 4);
  EXPECT_EQ(j["symlinks"], 2);
  EXPECT_EQ(j["atomic"], true);
  EXPECT_EQ(test::printed_keys(got.out), (std::vector<std::string>{"peer", "out", "files", "dirs", "symlinks", "bytes",
                                                                   "duration_secs", "throughput_mib_s", "atomic"}));
  // diff exits with 0 only when it finds no difference. `-r` also reports names found on one side
  // alone, so the `old` directory would show if the destination had been merged and not replaced.
  // `--no-dereference` compares the links themselves, which the dangling one needs.
  EXPECT_EQ(::system(("diff -r --no-dereference -x fifo " + src + " " + work_ / "out").c_str()), 0);
  EXPECT_FALSE(fs::exists(work_ / "out/fifo"));
  EXPECT_EQ(fs::status(work_ / "out/README").permissions(), fs::perms(0640));
  // Staging for a directory fetch is a hidden directory beside the destination, and the
  // destination lies directly in work_. A name with a leading dot here would be a leftover.
  for (const auto& e : fs::directory_iterator(work_.path())) {
    EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
  }
}

// A reference that declares no size (an empty blob, or a bare 32-byte hash,
// which carries size 0) is fetched under a spinner, not a bar; a bare hash
// still brings the whole blob.
TEST_F(TransferHolderTest, SizeUnknownOrZeroShowsASpinner) {
  const std::string empty = work_ / "empty.bin";
  std::ofstream(empty).close();
  const std::string small = work_ / "small.bin";
  // 3 MiB fits in a single chunk. That is required, because only a blob of one chunk reports the
  // `hash` that the second row uses as its whole reference.
  write_pattern_file(small, 3 * 1024 * 1024, 6);
  const std::string store = work_ / "store";
  const auto sent_empty = run_json({"transfer", "send-blob", empty, "--store", store});
  const auto sent_small = run_json({"transfer", "send-blob", small, "--store", store});
  start_holder(store);
  struct Case {
    const char* what;
    std::string ref;
    std::string src;
  } cases[] = {
      {"empty blob", sent_empty["blob_ref"], empty},
      {"bare hash", sent_small["hash"], small},
  };
  const std::string label = "fetching blob from peer " + std::to_string(ready_.node_id);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = c.src + ".got";
    std::vector<std::string> argv = {ZEV_SYSTEM_PYTHON, "-c", kOnTerminal, ZEV_EDEV_BINARY, "transfer", "recv-blob",
                                     "--blob-ref", c.ref, "--out", out, "--output", "text"};
    for (auto& a : attach()) argv.push_back(a);
    auto r = test::run_process(argv, {}, env_);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    ASSERT_EQ(j["code"], 0) << j["err"];
    const std::string err = j["err"];
    // The spinner's text has a space before the label and is followed at once by the erase. A bar
    // would have ` [` after the label, and the next check makes sure that it does not.
    EXPECT_NE(err.find(" " + label + "\r\x1b[2K"), std::string::npos) << err;
    EXPECT_EQ(err.find(label + " ["), std::string::npos) << err;
    EXPECT_EQ(b3sum_of(out), b3sum_of(c.src));
    EXPECT_EQ(fs::file_size(out), fs::file_size(c.src));
  }
}

// A holder other than the attach node is asked through it; when the
// attach node has no route there, the refusal says which node lacks one.
TEST_F(TransferHolderTest, HolderBeyondTheAttachNode) {
  // Nothing was staged in this store. The refusals below concern the route to node 12345, so what
  // the attach node holds makes no difference.
  start_holder(work_ / "store");
  const std::string hint = " (fetching from peer 12345 via attach node " + std::to_string(ready_.node_id) +
                           "; ensure " + std::to_string(ready_.node_id) + " has a route to 12345)";
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"transfer", "recv-blob", "--blob-ref", std::string(64, 'c'), "--out", work_ / "o.bin"},
       "fetch_blob from peer 12345 failed: "},
      {{"transfer", "recv-dir", "--remote-ref", std::string(64, 'c'), "--out", work_ / "o"},
       "fetch_dir from peer 12345 failed: "},
  };
  // The rows are taken by non-const reference because the attach options, known only once the
  // holder runs, are added to them in place.
  for (auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    for (auto& a : attach()) c.args.push_back(a);
    c.args.insert(c.args.end(), {"--from", "12345"});
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_NE(r.err.find("zev-edev: " + c.text), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(hint + "\n"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(work_ / "o.bin"));
  EXPECT_FALSE(fs::exists(work_ / "o"));
}

// Standard error a terminal: the bar is drawn there and erased before the
// result, unless the output is for a program or -q is given.
TEST_F(TransferHolderTest, ProgressOnlyForSomeoneWatching) {
  const std::string src = work_ / "src.bin";
  write_pattern_file(src, 9 * 1024 * 1024, 3);
  const std::string store = work_ / "store";
  const auto sent = run_json({"transfer", "send-blob", src, "--store", store});
  start_holder(store);
  struct Case {
    std::vector<std::string> extra;
    // Standard error is a terminal in all three rows, so what decides is the output format and -q:
    // text draws, while json draws nothing and neither does text with -q.
    bool drawn;
  } cases[] = {{{"--output", "text"}, true}, {{"--output", "json"}, false}, {{"--output", "text", "-q"}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra.back());
    std::vector<std::string> argv = {ZEV_SYSTEM_PYTHON, "-c", kOnTerminal, ZEV_EDEV_BINARY, "transfer", "recv-blob",
                                     "--blob-ref", sent["blob_ref"], "--out", work_ / "got.bin"};
    for (auto& a : attach()) argv.push_back(a);
    for (auto& a : c.extra) argv.push_back(a);
    auto r = test::run_process(argv, {}, env_);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    ASSERT_EQ(j["code"], 0) << j["err"];
    const std::string err = j["err"];
    if (!c.drawn) {
      EXPECT_EQ(err.find("fetching blob"), std::string::npos) << err;
      EXPECT_EQ(err.find("\x1b[2K"), std::string::npos) << err;
      continue;
    }
    EXPECT_NE(err.find("\r\x1b[2Kfetching blob from peer " + std::to_string(ready_.node_id) + " ["), std::string::npos)
        << err;
    EXPECT_NE(err.find("] 9.00 MiB/9.00 MiB ("), std::string::npos) << err;
    // Erased last: nothing of the display stays under the result.
    EXPECT_EQ(err.substr(err.size() - 5), "\r\x1b[2K");
    // The result goes to standard output, apart from the display, so it has to be complete even
    // though a bar was drawn and wiped.
    EXPECT_NE(j["out"].get<std::string>().find("bytes"), std::string::npos);
  }
}

// A lying holder: crafted manifests it serves never write anything; the
// destination, a sentinel beside it and one above it stay byte-identical,
// and no staging is left.
TEST_F(TransferHolderTest, CraftedManifestsAreRefused) {
  // The file is sent without --store because only its reference is needed: it gives the crafted
  // file entries a well-formed blob, so that the path is the one thing wrong with them. The bytes
  // are never fetched, as the manifest is refused first.
  const std::string hi = work_ / "hi";
  std::ofstream(hi) << "hi";
  const auto hi_ref = run_json({"transfer", "send-blob", hi});
  const Bytes hi_frame = hex_decode(hi_ref["blob_ref"].get<std::string>()).value();
  auto file = [&](std::string p) { return ManifestEntry{std::move(p), ManifestEntry::Kind::File, 0100644, hi_frame, {}}; };
  auto link = [](std::string p, std::string t) {
    return ManifestEntry{std::move(p), ManifestEntry::Kind::Symlink, 0, {}, std::move(t)};
  };
  // The encoder takes these entries as they are, dangerous paths included. That makes it possible
  // to build manifests that the send subcommand would not produce.
  auto encoded = [](std::vector<ManifestEntry> entries) {
    DirManifest m;
    m.entries = std::move(entries);
    return encode_dir_manifest(m);
  };
  // Builds `d/d/.../d` with 129 components, one above the limit of 128. The name below has 256
  // bytes, one above the limit of 255, so both rows test the first value that is too large.
  std::string deep;
  for (int i = 0; i < 129; ++i) deep += (i ? "/d" : "d");
  const std::string long_name(256, 'n');
  // The text names the path at fault. For a link that points outside, it is the link's target. For
  // a file beneath a link, it is the file's path, with `Docs` and `docs` taken as the same name.
  // For link `a` and file `A`, it is the link's.
  struct Case {
    Bytes manifest;
    std::string text;
  } cases[] = {
      {encoded({file("../x")}), "dir transfer: unsafe manifest path ../x"},
      {encoded({file("/etc/x")}), "dir transfer: unsafe manifest path /etc/x"},
      {encoded({file("a/../b")}), "dir transfer: unsafe manifest path a/../b"},
      {encoded({link("l", "../../x")}), "dir transfer: unsafe manifest path ../../x"},
      {encoded({link("l", "/tmp")}), "dir transfer: unsafe manifest path /tmp"},
      {encoded({link("l", "d"), file("l/x")}), "dir transfer: unsafe manifest path l/x"},
      {encoded({link("Docs", "d"), file("docs/x")}), "dir transfer: unsafe manifest path docs/x"},
      {encoded({link("a", "x"), file("A")}), "dir transfer: unsafe manifest path a"},
      // The holder's text reaches the terminal escaped.
      {encoded({file("../\x1b]0;owned\x07\nzev-edev: approved")}),
       R"(dir transfer: unsafe manifest path ../\u{1b}]0;owned\u{7}\nzev-edev: approved)"},
      {encoded({link("l", "/tmp/\xe2\x80\xae" "txt.exe")}), R"(dir transfer: unsafe manifest path /tmp/\u{202e}txt.exe)"},
      {encoded({file("/\xc2\x9b" "2J")}), R"(dir transfer: unsafe manifest path /\u{9b}2J)"},
      {encoded({file(deep)}), "dir transfer: bad manifest: entry " + deep + " has 129 components; the limit is 128"},
      {encoded({file(long_name)}),
       "dir transfer: bad manifest: entry " + long_name + " has a component of 256 bytes; the limit is 255 bytes"},
      // Version 1 and a count of 1,048,577: refused before any entry is read.
      {Bytes{0x01, 0x81, 0x80, 0x40}, "dir transfer: bad manifest: manifest has 1048577 entries; the limit is 1048576"},
  };
  std::vector<std::string> puts;
  // Each manifest is written to its own file and handed to the holder with --put. The holder's
  // lines are matched to the rows by index, so the order of the files must be that of the cases.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string p = work_ / ("m" + std::to_string(i));
    const Bytes& b = cases[i].manifest;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    puts.push_back(p);
  }
  start_holder(work_ / "store", puts);
  ASSERT_EQ(put_lines_.size(), std::size(cases));
  fs::create_directories(work_ / "p/out");
  std::ofstream(work_ / "p/out/keep") << "keep";
  std::ofstream(work_ / "p/sentinel") << "beside";
  // Together with the two files before it this watches three places: inside the destination,
  // beside it, and one level above. An entry such as `../x` that got through would change the
  // listing.
  std::ofstream(work_ / "sentinel") << "above";
  const std::string listing =
      "cd " + work_.path() + " && find . -path ./store -prune -o -print | sort | xargs -d '\\n' ls -ld --time-style=+ 2>&1";
  // Taken after the setup files exist, so later listings can differ only by what a fetch did. The
  // store is pruned because the holder works in it. Times are blanked by the empty time style,
  // which leaves modes, owners, sizes and names to compare.
  const std::string before = shell_output(listing);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].text);
    // The first five characters of the holder's line are a prefix, and the rest is the reference
    // of that manifest.
    const std::string ref = put_lines_[i].substr(5);
    auto r = recv_dir(ref, work_ / "p/out");
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_NE(r.err.find("fetch_dir from peer " + std::to_string(ready_.node_id) + " failed: " + cases[i].text),
              std::string::npos)
        << r.err;
    // The error line is one line that drives nothing in the terminal.
    const size_t line = r.err.find("zev-edev: fetch_dir from peer ");
    // This must be an assertion that stops the test: without a match the position is npos, and the
    // substr below would throw.
    ASSERT_NE(line, std::string::npos) << r.err;
    const size_t end = r.err.find('\n', line);
    EXPECT_EQ(testing::describe_hidden(r.err.substr(line, end - line), /*lines=*/false), "") << r.err;
    // The crafted name contains a real line break followed by text that looks like the program's
    // own. If it were printed raw, that text would start a line of its own; escaped, it stays
    // inside the error line.
    EXPECT_EQ(r.err.find("\nzev-edev: approved"), std::string::npos) << r.err;
    // Checked after every row, so a change is blamed on the manifest that caused it.
    EXPECT_EQ(shell_output(listing), before);
  }
  // A manifest declared past its limit is refused before anything is
  // fetched (the holder has none of these chunks).
  std::vector<ChunkRef> chunks(65, ChunkRef{ByteArray<32>{}, 4'194'304});
  // 65 chunks of 4,194,304 bytes declare 272,629,760 bytes. The limit of 268,435,456 is exactly 64
  // such chunks, so this is one too many. The size comes from the reference alone, which is why
  // the refusal needs no chunk from the holder.
  const BlobRef huge = validate_blob_manifest_chunks("zori://x", {}, chunks).value();
  auto r = recv_dir(hex_encode(huge.encode()), work_ / "p/out");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.err.find("manifest size 272629760 exceeds the limit of 268435456 bytes"), std::string::npos) << r.err;
  EXPECT_EQ(shell_output(listing), before);
}

// The mesh key by every way a remote-attach command takes it: only
// --psk-hex puts it on the command line, and only it is warned about; a
// key file others can read is refused, as `up` refuses it; the flag wins
// over the profile.
TEST_F(TransferHolderTest, TheMeshKeyByEveryWay) {
  const std::string src = work_ / "k.bin";
  write_pattern_file(src, 5000, 4);
  const std::string store = work_ / "store";
  const auto sent = run_json({"transfer", "send-blob", src, "--store", store});
  start_holder(store);
  const std::string owner_only = work_ / "mesh.psk";
  const std::string shared = work_ / "shared.psk";
  // The two key files differ only in mode: 0600 keeps others out, and 0644 lets them read, which
  // is the reason for the refusal in its row. Both end with a newline, so reading the key has to
  // leave that out.
  testing::write_text(owner_only, std::string(kTransferPsk) + "\n", 0600);
  testing::write_text(shared, std::string(kTransferPsk) + "\n", 0644);
  auto config = [&](const std::string& name, const std::string& psk) {
    const std::string path = work_ / name;
    testing::write_text(path, "[default]\npsk_hex = \"" + psk + "\"\n", 0600);
    return path;
  };
  const std::string right = config("right.toml", kTransferPsk);
  // A key of the right length and alphabet that is not the holder's. A run that took it from the
  // profile would fail to attach, so success in that row shows that the flag won.
  const std::string wrong = config("wrong.toml", std::string(64, '7'));
  // The options of attach() without the key, since each row brings its own.
  const std::vector<std::string> peer = {"--node-addr", ready_.addr.to_string(), "--node-pubkey",
                                         hex_encode(ready_.noise_key), "--node-id", std::to_string(ready_.node_id)};
  struct Case {
    const char* name;
    std::vector<std::string> key;
    std::string input;
    std::string config;
    int code;
    std::string err;  // part of standard error
  } cases[] = {
      {"flag", {"--psk-hex", kTransferPsk}, "", "", 0, std::string(kPskOnCommandLineWarning)},
      {"owner-only file", {"--psk-from", "file:" + owner_only}, "", "", 0, ""},
      {"piped standard input", {"--psk-from", "stdin"}, std::string(kTransferPsk) + "\n", "", 0, ""},
      {"profile", {}, "", right, 0, ""},
      {"file over the profile's wrong key", {"--psk-from", "file:" + owner_only}, "", wrong, 0, ""},
      {"file others can read", {"--psk-from", "file:" + shared}, "", "", 2, "zev-edev: --psk-from file:" + shared},
      {"no key", {}, "", "", 2,
       "zev-edev: remote-attach requires --psk-from or --psk-hex (or `psk_hex` in the profile)\n"},
  };
  // Each row writes to a new file, so a result left by an earlier row cannot pass for its own.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = work_ / ("got" + std::to_string(n++));
    std::vector<std::string> args;
    // --config is a global option, so it has to come before `transfer`.
    if (!c.config.empty()) args = {"--config", c.config};
    args.insert(args.end(), {"transfer", "recv-blob", "--blob-ref", sent["blob_ref"], "--out", out});
    args.insert(args.end(), peer.begin(), peer.end());
    args.insert(args.end(), c.key.begin(), c.key.end());
    auto r = run(args, c.input);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    if (!c.err.empty()) { EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err; }
    // An equality of two conditions: the warning must be there when the row uses --psk-hex and
    // absent otherwise. The size is tested first because the profile and no-key rows have an empty
    // key list, where key[0] would be out of range.
    EXPECT_EQ(r.err.find("warning: --psk-hex") != std::string::npos, c.key.size() == 2 && c.key[0] == "--psk-hex")
        << r.err;
    if (c.code == 0) { EXPECT_EQ(b3sum_of(out), b3sum_of(src)); }
  }
}

// A holder's permission bits arrive less the fetching user's umask: a
// manifest's 0777 never gives other local users write access to a file.
TEST_F(TransferHolderTest, FetchedModesKeepTheUmask) {
  const std::string hi = work_ / "hi";
  std::ofstream(hi) << "hi";
  // Here the blob is kept in the store, unlike in the crafted manifests, because these files are
  // really fetched.
  const auto hi_ref = run_json({"transfer", "send-blob", hi, "--store", work_ / "store"});
  const Bytes frame = hex_decode(hi_ref["blob_ref"].get<std::string>()).value();
  DirManifest m;
  struct Case {
    const char* name;
    // The mode as a manifest carries it, with the regular-file type bits (0100000) above the
    // permission bits.
    uint32_t mode;
    fs::perms want;
  } cases[] = {
      {"any", 0100777, fs::perms(0755)}, {"rw", 0100666, fs::perms(0644)}, {"plain", 0100644, fs::perms(0644)},
      {"own", 0100600, fs::perms(0600)},
  };
  // All entries refer to the same blob, so the files differ in name and mode alone.
  for (const Case& c : cases) m.entries.push_back({c.name, ManifestEntry::Kind::File, c.mode, frame, {}});
  const Bytes b = encode_dir_manifest(m);
  const std::string put = work_ / "modes";
  std::ofstream(put, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  start_holder(work_ / "store", {put});
  ASSERT_EQ(put_lines_.size(), 1u);
  // The umask is a property of the process and is inherited by the child that recv_dir starts.
  // With 022, 0777 becomes 0755 and 0666 becomes 0644, while 0644 and 0600 stay as they are. It is
  // put back before the first assertion, which could leave the test early.
  const mode_t old = ::umask(022);
  auto r = recv_dir(put_lines_[0].substr(5), work_ / "out");
  ::umask(old);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::status(work_ / ("out/" + std::string(c.name))).permissions(), c.want);
  }
}

// This holder is started without an --admin key and the client gives no --identity, so even a
// client with the right mesh key is refused the listing.
TEST_F(TransferHolderTest, ListingNeedsAnAdmin) {
  start_holder(work_ / "store");
  std::vector<std::string> args = {"transfer", "ls"};
  for (auto& a : attach()) args.push_back(a);
  auto r = run(args);
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_NE(r.err.find("blob.transfers list on peer " + std::to_string(ready_.node_id) +
                       " failed: server: caller is not authorized to administer this node's transfers"),
            std::string::npos)
      << r.err;
}

// The holder's admins may list, look up and cancel its fetches; anyone
// else is refused, whichever of the three they ask. Each run attaches
// under an identity of its own: a second attach under one identity is not
// answered while the holder still holds the first one's session.
TEST_F(TransferHolderTest, ListingAnswersAdminsOnly) {
  struct Case {
    std::vector<std::string> args;
    const char* op;
    // An id the holder does not know is an answer and not an error: `found` or `cancelled` is
    // false. The id is read in hex or decimal and printed as a number, so `0x1f` comes back as 31.
    nlohmann::json answer;
  } cases[] = {
      {{"transfer", "ls"}, "list", {{"transfer_count", 0}, {"transfers", nlohmann::json::array()}}},
      {{"transfer", "status", "0x1f"}, "status", {{"transfer_id", 31}, {"found", false}}},
      {{"transfer", "cancel", "7"}, "cancel", {{"transfer_id", 7}, {"cancelled", false}}},
  };
  // Generates an identity file and returns its path with its public key. The path is for the
  // client's --identity, the key for the holder's --admin.
  auto identity = [&](const std::string& name) {
    const std::string path = work_ / (name + ".toml");
    return std::make_pair(path, run_json({"identity", "generate", "--out", path})["public_key_hex"].get<std::string>());
  };
  std::vector<std::string> admin_keys;
  std::vector<std::string> admins, others;
  for (const auto& c : cases) {
    auto [admin, key] = identity(std::string("admin-") + c.op);
    admins.push_back(admin);
    admin_keys.push_back(key);
    others.push_back(identity(std::string("other-") + c.op).first);
  }
  // The holder takes its admin keys on its command line, so the identities have to be generated
  // before it starts.
  start_holder(work_ / "store", {}, admin_keys);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.op);
    std::vector<std::string> as_admin = c.args;
    for (auto& a : attach()) as_admin.push_back(a);
    // Copied before --identity is added, so the two runs differ only in who asks.
    std::vector<std::string> as_other = as_admin;
    as_admin.insert(as_admin.end(), {"--identity", admins[i]});
    EXPECT_EQ(run_json(as_admin), c.answer);
    as_other.insert(as_other.end(), {"--identity", others[i]});
    auto r = run(as_other);
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_NE(r.err.find(std::string("blob.transfers ") + c.op + " on peer " + std::to_string(ready_.node_id) +
                         " failed: server: caller is not authorized to administer this node's transfers"),
              std::string::npos)
        << r.err;
  }
}

// A missing file counts as size 0. Polling can therefore begin before the fetch has created the
// file, and `> 0` means that some bytes have arrived.
uint64_t size_or_zero(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Polls until `ready` holds; false after a generous limit.
template <class F>
bool eventually(F ready) {
  // 60,000 rounds with a sleep of one millisecond make at least a minute, plus the time that
  // `ready` itself takes.
  for (int i = 0; i < 60'000; ++i) {
    if (ready()) return true;
    ::usleep(1000);
  }
  return false;
}

// A file that cannot be opened reads as an empty string, so comparing with known content also
// fails when the file has gone.
std::string read_file_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A fetch cut mid-way never touches --out; a later run starts the partial
// over and completes.
TEST_F(TransferHolderTest, BlobFetchCutMidway) {
  // 64 MiB is 16 chunks, large enough for the fetch to be caught after its first bytes and before
  // its last.
  const std::string src = work_ / "src.bin";
  write_pattern_file(src, 64 * 1024 * 1024, 5);
  const std::string store = work_ / "store";
  const auto sent = run_json({"transfer", "send-blob", src, "--store", store});
  start_holder(store);
  const std::string out = work_ / "out.bin";
  const std::string partial = out + ".partial";
  std::ofstream(out) << "old";
  // Starts a fetch and returns without waiting for it, so the test can act while it runs. Each
  // block below owns its child and releases it at its end.
  auto recv = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv = {ZEV_EDEV_BINARY, "transfer", "recv-blob", "--blob-ref", sent["blob_ref"],
                                     "--out", out};
    for (auto& a : attach()) argv.push_back(a);
    for (auto& a : extra) argv.push_back(a);
    return std::make_unique<test::ChildProcess>(argv, env_);
  };
  {
    // The holder stops answering part-way: --timeout ends the run (exit 7).
    auto child = recv({"--timeout", "20s"});
    // The holder must be stopped only after some bytes have landed; otherwise the run would time
    // out while attaching and the partial file would not be tested.
    ASSERT_TRUE(eventually([&] { return size_or_zero(partial) > 0; }));
    ASSERT_TRUE(holder_->stop());
    const auto code = child->wait_exit(std::chrono::seconds(60));
    // The holder is let run again before the results are checked, as the two fetches after this
    // one need its answers.
    holder_->send_signal(SIGCONT);
    EXPECT_EQ(code, 7);
  }
  EXPECT_EQ(read_file_text(out), "old");
  EXPECT_TRUE(fs::exists(partial));
  {
    auto child = recv({});
    // Truncated first, then written again.
    ASSERT_TRUE(eventually([&] { return size_or_zero(partial) > 0 && size_or_zero(partial) < 64u << 20; }));
    child->send_signal(SIGKILL);
    // SIGKILL cannot be caught, so the client has no chance to tidy up. The exit is reported as
    // 128 plus the signal number, here 137, and the partial file stays behind for the last run to
    // deal with.
    EXPECT_EQ(child->wait_exit(std::chrono::seconds(60)), 128 + SIGKILL);
  }
  EXPECT_EQ(read_file_text(out), "old");
  EXPECT_TRUE(fs::exists(partial));
  std::vector<std::string> args = {"transfer", "recv-blob", "--blob-ref", sent["blob_ref"], "--out", out};
  for (auto& a : attach()) args.push_back(a);
  EXPECT_EQ(run_json(args)["bytes"], 64u << 20);
  EXPECT_EQ(b3sum_of(out), b3sum_of(src));
  EXPECT_FALSE(fs::exists(partial));
}

// A chunk the holder lacks, first, in the middle or last, with identical
// chunks of zeros out at once around it: the fetch fails with the holder's
// answer, and the partial file holds exactly what a fetch of one chunk at
// a time wrote before it: the chunks ahead, zeros as holes, nothing after.
TEST_F(TransferHolderTest, AFailedChunkLeavesThePartialOfTheChunksBeforeIt) {
  // pattern, zeros, zeros, pattern, zeros, a short pattern.
  const bool zero[] = {false, true, true, false, true, false};
  const size_t last = 1000;
  // Five full chunks and 1,000 bytes, so six chunks in all, the last one short. It matches the six
  // flags of zero[].
  const size_t size = 5 * kChunkSize + last;
  // The buffer starts as zeros and the loop fills in only the pattern chunks, so the chunks
  // flagged in zero[] stay as they are and are identical to one another.
  Bytes src(size, 0);
  for (size_t c = 0; c < std::size(zero); ++c) {
    if (zero[c]) continue;
    for (size_t i = c * kChunkSize; i < std::min(size, (c + 1) * kChunkSize); ++i) {
      src[i] = static_cast<uint8_t>(c * 7 + i * 13 + (i >> 20) + 1);
    }
  }
  const std::string src_path = work_ / "src.bin";
  {
    std::ofstream f(src_path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(src.data()), static_cast<std::streamsize>(src.size()));
  }
  const std::string store = work_ / "store";
  const auto sent = run_json({"transfer", "send-blob", src_path, "--store", store});
  start_holder(store);
  const Bytes frame = hex_decode(sent["blob_ref"].get<std::string>()).value();
  const auto decoded = BlobRef::decode_frame(frame);
  // The decoding can fail, and it can also succeed without yielding a reference; both have to be
  // ruled out before the double dereference.
  ASSERT_TRUE(decoded.ok() && decoded->has_value());
  const BlobRef ref = **decoded;
  ASSERT_TRUE(ref.get<ManifestBlobRef>());
  // One entry per chunk, in file order. The rows rely on this, because the index of the failing
  // chunk is used both here and in zero[].
  ASSERT_EQ(ref.get<ManifestBlobRef>()->chunks.size(), std::size(zero));

  struct Row {
    const char* what;
    std::optional<size_t> failing;
  };
  const Row rows[] = {{"none", std::nullopt}, {"first", 0}, {"middle, after zeros", 3}, {"a zero chunk", 2},
                      {"last", 5}};
  const std::string out = work_ / "out.bin";
  const std::string partial = out + ".partial";
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    BlobRef asked = ref;
    // Changes the hash of one chunk in a copy of the reference, so the holder is asked for content
    // it does not have while the sizes and the other chunks stay right. In the zero-chunk row, the
    // identical chunks 1 and 4 keep their true hash.
    if (r.failing) std::get<ManifestBlobRef>(asked.v).chunks[*r.failing].hash.fill(0x6A);
    std::vector<std::string> args = {"transfer", "recv-blob", "--blob-ref", hex_encode(asked.encode()), "--out", out};
    for (auto& a : attach()) args.push_back(a);
    auto got = run(args);
    if (!r.failing) {
      ASSERT_EQ(got.exit_code, 0) << got.err;
      EXPECT_EQ(b3sum_of(out), b3sum_of(src_path));
      EXPECT_FALSE(fs::exists(partial));
      // The finished file has to go, because the failing rows that follow check that --out was not
      // created.
      fs::remove(out);
      continue;
    }
    EXPECT_EQ(got.exit_code, 3) << got.err;
    EXPECT_NE(got.err.find("transfer: holder NotFound"), std::string::npos) << got.err;
    EXPECT_FALSE(fs::exists(out));
    // What the chunks before the failing one wrote: up to the end of the
    // last one that was not all zeros.
    size_t written = 0;
    // With chunk 3 failing, chunk 0 sets the length to one chunk, and the zeros of 1 and 2 do not
    // extend it. With chunk 5 failing, chunk 3 sets it to four chunks. With chunk 0 failing, the
    // loop does not run and the file must be empty.
    for (size_t c = 0; c < *r.failing; ++c) {
      if (!zero[c]) written = std::min(size, (c + 1) * kChunkSize);
    }
    std::ifstream in(partial, std::ios::binary);
    const std::string have((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(have.size(), written);
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of both strings. The
    // size was asserted first.
    EXPECT_TRUE(have == std::string(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(written)));
  }
}

// A directory fetch ended by a signal leaves the destination as it was;
// SIGINT and SIGTERM also take the staging directory with it, and what a
// SIGKILL left goes at the next fetch there.
TEST_F(TransferHolderTest, DirectoryFetchCutMidway) {
  const std::string src = work_ / "src";
  fs::create_directories(src);
  // Eight files of 8 MiB give the fetch enough to do to be caught part-way. Each has its own seed,
  // so no file's content can stand in for another's.
  for (int i = 0; i < 8; ++i) write_pattern_file(src + "/f" + std::to_string(i), 8 * 1024 * 1024, uint8_t(i));
  const std::string store = work_ / "store";
  const auto sent = run_json({"transfer", "send-dir", src, "--store", store});
  start_holder(store);
  const std::string parent = work_ / "dest";
  fs::create_directories(parent + "/out");
  std::ofstream(parent + "/out/keep") << "keep";
  // Returns the path of the staging directory beside the destination, or an empty string when
  // there is none. It looks for the prefix because the rest of the name is not known to the test.
  auto staging = [&]() {
    for (const auto& e : fs::directory_iterator(parent)) {
      if (e.path().filename().string().starts_with(".out.fetch_")) return e.path().string();
    }
    return std::string();
  };
  // SIGKILL has to come last: it leaves its staging directory behind, and the fetch after the loop
  // must find it there.
  for (int sig : {SIGINT, SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig);
    std::vector<std::string> argv = {ZEV_EDEV_BINARY, "transfer", "recv-dir", "--remote-ref", sent["remote_ref"],
                                     "--out", parent + "/out"};
    for (auto& a : attach()) argv.push_back(a);
    test::ChildProcess child(argv, env_);
    // Some file bytes have landed in staging.
    ASSERT_TRUE(eventually([&] {
      const std::string s = staging();
      if (s.empty()) return false;
      std::error_code ec;
      // The tree may not exist yet when the poll gets here. The error_code forms of the
      // constructor and of increment turn that into a false result to be retried, where the plain
      // forms would throw.
      for (auto it = fs::directory_iterator(s + "/tree", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (size_or_zero(it->path()) > 0) return true;
      }
      return false;
    }));
    child.send_signal(sig);
    const auto code = child.wait_exit(std::chrono::seconds(60));
    // SIGINT and SIGTERM are handled by the program, which cleans up and exits with 1. SIGKILL
    // ends it directly and is reported as 137.
    EXPECT_EQ(code, sig == SIGKILL ? 128 + SIGKILL : 1);
    EXPECT_EQ(read_file_text(parent + "/out/keep"), "keep");
    // Besides `keep` being intact, it must be the only entry, so no fetched file was placed in the
    // destination before the tree was complete.
    EXPECT_EQ(std::distance(fs::directory_iterator(parent + "/out"), fs::directory_iterator()), 1);
    if (sig != SIGKILL) {
      EXPECT_EQ(staging(), "");
    }
  }
  ASSERT_NE(staging(), "");
  auto again = recv_dir(sent["remote_ref"], parent + "/out");
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(b3sum_of(parent + "/out/f7"), b3sum_of(src + "/f7"));
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(parent)) beside.push_back(e.path().filename().string());
  // The destination is now alone in its parent: the staging left by the SIGKILL is gone, and so is
  // the one this last fetch used.
  EXPECT_EQ(beside, std::vector<std::string>{"out"});
}

// ---- large inputs: sparse files, so they cost little disk

bool room_for(const std::string& dir, uint64_t bytes) {
  // Counts the blocks open to an unprivileged user, in the unit that statvfs gives them in. If the
  // call fails the answer is false, and the calling test is skipped.
  struct statvfs v {};
  return ::statvfs(dir.c_str(), &v) == 0 && static_cast<uint64_t>(v.f_bavail) * v.f_frsize >= bytes;
}

void make_sparse(const std::string& path, uint64_t size, bool byte_per_chunk) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Extending the file this way leaves a hole that reads as zeros and takes almost no disk, which
  // is what makes files of many GiB practical here.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  // One byte a chunk, each a different value: no two chunks alike.
  for (uint64_t at = 0; byte_per_chunk && at < size; at += 4'194'304) {
    // `at >> 22` is the chunk's index. The value is never 0, so the byte always marks the chunk,
    // but it repeats after 255 chunks. Chunk 255 gets the value 1 like chunk 0, and differs from
    // it because the byte is also placed at offset 255 and not at offset 0.
    const uint8_t b = static_cast<uint8_t>(1 + (at >> 22) % 255);
    ASSERT_EQ(::pwrite(fd, &b, 1, static_cast<off_t>(at + (at >> 22) % 4096)), 1);
  }
  ::close(fd);
}

// The exit code and how far one run's peak resident memory (KiB) rose above
// the program's own start-up peak, in the program's own KiB (a sanitizer's
// shadow of what it touched taken out); both runs with a small sanitizer
// quarantine.
std::pair<int, long> measured_rise(const std::vector<std::string>& args,
                                   std::map<std::string, std::optional<std::string>> env) {
  // The environment was taken by value, so this changes the copy used for the two runs here and
  // not the caller's.
  test::bound_sanitizer_quarantine(env);
  auto [code, kib] = test::run_measured(args, env);
  // Subtracting the peak of a bare start leaves what the transfer itself added, so the limits in
  // the tests do not depend on the size of the program.
  const double rise = static_cast<double>(kib - test::startup_peak_kib(env));
  return {code, static_cast<long>(rise / test::touched_memory_factor(env))};
}

TEST_F(TransferHolderTest, LargeSparseContent) {
  if (!room_for(work_.path(), uint64_t{2} << 30)) GTEST_SKIP() << "less than 2 GiB free beside the test";
  // 6 GiB does not fit in 32 bits, so a size or offset cut to that width anywhere on the way gives
  // a wrong count or hash. All its chunks are zeros and alike, so staging it takes little room.
  const uint64_t six = uint64_t{6} << 30;
  const std::string big = work_ / "big/six.bin";
  fs::create_directories(work_ / "big");
  make_sparse(big, six, false);
  const std::string store = work_ / "store";
  const auto sent = run_json({"transfer", "send-blob", big, "--store", store});
  EXPECT_EQ(sent["size"], six);
  start_holder(store);
  std::vector<std::string> args = {"transfer", "recv-blob", "--blob-ref", sent["blob_ref"], "--out", work_ / "got.bin"};
  for (auto& a : attach()) args.push_back(a);
  EXPECT_EQ(run_json(args)["bytes"], six);
  EXPECT_EQ(b3sum_of(work_ / "got.bin"), b3sum_of(big));
  struct stat st {};
  ASSERT_EQ(::stat((work_ / "got.bin").c_str(), &st), 0);
  // st_blocks counts units of 512 bytes whatever the file system's block size is. Less than 64 MiB
  // for a file of 6 GiB means that the fetch left holes and did not write the zeros out.
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, uint64_t{64} << 20) << "the output is not sparse";
}

// Without --store nothing is kept, whatever the chunks: memory stays flat.
TEST_F(TransferCommandTest, LargeSendWithoutStoreKeepsMemoryFlat) {
  if (!room_for(work_.path(), uint64_t{1} << 30)) GTEST_SKIP() << "less than 1 GiB free beside the test";
  fs::create_directories(work_ / "big");
  // A marked byte in each chunk makes all 1,536 chunks different. With identical ones, a send that
  // kept chunks in memory by their hash would hold a single chunk and still pass.
  make_sparse(work_ / "big/six.bin", uint64_t{6} << 30, true);
  auto [code, kib] = measured_rise({"transfer", "send-dir", work_ / "big"}, env_);
  EXPECT_EQ(code, 0);
  // The rise is in KiB, so the limit is 64 MiB, about a hundredth of what is read.
  EXPECT_LT(kib, 64 * 1024);
}

TEST_F(TransferCommandTest, LargeContentOneBytePastTheCap) {
  if (!room_for(work_.path(), uint64_t{1} << 30)) GTEST_SKIP() << "less than 1 GiB free beside the test";
  const std::string big = work_ / "huge.bin";
  // 16 GiB is 17,179,869,184 bytes, exactly the cap, and the one byte more is the smallest size
  // that must be refused.
  make_sparse(big, (uint64_t{16} << 30) + 1, false);
  auto r = run({"transfer", "send-blob", big});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.err.find("manifest total_size 17179869185 exceeds cap 17179869184"), std::string::npos) << r.err;
}

// Staging lets go of the chunk files it wrote. It once kept every chunk
// file open (seven descriptors each) and its content in memory: a tree of
// a few thousand files ran out of descriptors, and memory grew with the
// content (about 1.1 GB for 1 GiB). Under a limit of 1,024 descriptors the
// old behaviour failed at about 140 files.
TEST_F(TransferCommandTest, StagingManyFilesUnderADescriptorLimit) {
  const std::string src = work_ / "src";
  for (int i = 0; i < 1'000; ++i) {
    fs::create_directories(src + "/d" + std::to_string(i % 100));
    // The content is the file's own number, so no two files are alike and each needs a chunk of
    // its own. Equal files would share one and lower the count checked below.
    std::ofstream(src + "/d" + std::to_string(i % 100) + "/f" + std::to_string(i)) << i;
  }
  // Python sets the soft and hard limits on itself, and the command inherits them. The limit thus
  // applies to the command without touching the test process, and the command's exit code is
  // passed on.
  std::vector<std::string> argv = {ZEV_SYSTEM_PYTHON, "-c",
                                   "import resource, subprocess, sys\n"
                                   "resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))\n"
                                   "sys.exit(subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL).returncode)\n",
                                   ZEV_EDEV_BINARY, "transfer", "send-dir", src, "--store", work_ / "store"};
  auto r = test::run_process(argv, {}, env_);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  size_t chunk_files = 0;
  // Adds the bool, so the count goes up by one for each entry that is a directory, which is how a
  // stored chunk appears here.
  for (const auto& e : fs::directory_iterator(work_ / "store/redaduduv/blob")) chunk_files += e.is_directory();
  EXPECT_EQ(chunk_files, 1'001u);  // every file's chunk and the manifest's
}

TEST_F(TransferHolderTest, StagingKeepsMemoryFlat) {
  if (!room_for(work_.path(), uint64_t{3} << 30)) GTEST_SKIP() << "less than 3 GiB free beside the test";
  fs::create_directories(work_ / "big");
  // 256 different chunks, so that each one is really written to the store and none is skipped as
  // already there. The rise allowed below is a sixteenth of this content.
  make_sparse(work_ / "big/one.bin", uint64_t{1} << 30, true);
  auto [code, kib] = measured_rise({"transfer", "send-dir", work_ / "big", "--store", work_ / "store"}, env_);
  EXPECT_EQ(code, 0);
  EXPECT_LT(kib, 64 * 1024);
}

}  // namespace
}  // namespace transfer_test
}  // namespace zev
