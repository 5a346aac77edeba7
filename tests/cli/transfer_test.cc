// `zev-edev transfer` as a process: the offline subcommands, the refusals,
// and fetches from a blob holder on loopback (Debian's b3sum and diff are
// the judges of what arrived).
#include "cli/commands/transfer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cli/command_process.h"
#include "core/redaduduv/dir_manifest.h"
#include "platform/hex.h"
#include "support/programs/blob_holder_lines.h"

namespace zev {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTransferPsk = "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a";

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

std::string b3sum_of(const std::string& path) { return shell_output("b3sum --no-names " + path); }

void write_pattern_file(const std::string& path, size_t n, uint8_t seed) {
  std::ofstream f(path, std::ios::binary);
  for (size_t i = 0; i < n; ++i) f.put(static_cast<char>(seed + i * 13 + (i >> 20)));
}

class TransferCommandTest : public test::CommandProcessTest {
 protected:
  zev::testing::TempDir work_;
};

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
    if (c.has_hash) EXPECT_EQ(j["hash"].get<std::string>() + "\n", b3sum_of(f));
    if (c.size == 4'194'305) EXPECT_EQ(j["blob_ref"].get<std::string>().size(), 2u * 153);
    EXPECT_EQ(test::printed_keys(last_out_).front(), "blob_ref");
  }
  // Standard input gives the reference of the same bytes.
  const std::string f = work_ / "abc";
  std::ofstream(f) << "abc";
  auto r = run({"transfer", "send-blob", "-", "--output", "json"}, "abc");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["hash"], run_json({"transfer", "send-blob", f})["hash"]);
}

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

TEST_F(TransferCommandTest, Refusals) {
  std::ofstream(work_ / "file") << "x";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string text;
  } cases[] = {
      {{"transfer", "send-dir", work_ / "file"}, 2, "send-dir source `" + work_ / "file" + "` is not a directory"},
      {{"transfer", "send-dir", work_ / "missing"}, 2,
       "send-dir source `" + work_ / "missing" + "` is not a directory"},
      {{"transfer", "send-blob", work_ / "missing"}, 1, "open " + work_ / "missing" + ": No such file or directory"},
      {{"transfer", "send-blob", work_ / "file", "--store", work_ / "file/sub"}, 1,
       "create store dir " + work_ / "file/sub" + ": Not a directory"},
      {{"transfer", "ls"}, 2,
       "zev-edev transfer ls needs a holder target: pass --node-addr <IP:PORT> --node-pubkey <HEX> --node-id <N> "
       "--psk-hex <HEX> (each can be defaulted in the profile as `node_addr` / `node_pubkey` / `node_id` / "
       "`psk_hex`)."},
      {{"transfer", "status", "abc"}, 2, "transfer-id `abc`: "},
      {{"transfer", "recv-blob", "--blob-ref", "zz", "--out", work_ / "o"}, 2, "--blob-ref `zz` is not valid hex: "},
      {{"transfer", "recv-dir", "--remote-ref", "", "--out", work_ / "o"}, 2,
       "--remote-ref `` decoded to an empty BlobRef"},
      {{"transfer", "recv-dir", "--remote-ref", std::string(64, 'a'), "--out", work_ / "o"}, 2,
       "zev-edev transfer recv-dir needs a holder target"},
      {{"--timeout", "5s", "transfer", "send-blob", work_ / "file"}, 2, "--timeout is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    EXPECT_NE(r.err.find("zev-edev: " + c.text), std::string::npos) << r.err;
  }
}

// A holder serving a store directory the send subcommands staged.
class TransferHolderTest : public TransferCommandTest {
 protected:
  std::unique_ptr<test::ChildProcess> holder_;
  zev::testing::HolderReady ready_;
  std::vector<std::string> put_lines_;

  void start_holder(const std::string& store, const std::vector<std::string>& puts = {}) {
    std::vector<std::string> argv = {ZEV_BLOB_HOLDER, "--store", store, "--psk", kTransferPsk};
    for (const auto& p : puts) {
      argv.push_back("--put");
      argv.push_back(p);
    }
    holder_ = std::make_unique<test::ChildProcess>(argv);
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
  std::vector<std::string> attach() const {
    return {"--node-addr", ready_.addr.to_string(), "--node-pubkey", hex_encode(ready_.noise_key), "--node-id",
            std::to_string(ready_.node_id), "--psk-hex", kTransferPsk};
  }
  test::ProcessResult recv_dir(const std::string& ref, const std::string& out) {
    std::vector<std::string> args = {"transfer", "recv-dir", "--remote-ref", ref, "--out", out, "--output", "json"};
    for (auto& a : attach()) args.push_back(a);
    return run(args);
  }
};

TEST_F(TransferHolderTest, BlobStagedThenFetched) {
  const std::string src = work_ / "src.bin";
  write_pattern_file(src, 9 * 1024 * 1024 + 7, 1);
  const std::string store = work_ / "store";
  const auto sent = run_json({"transfer", "send-blob", src, "--store", store});
  EXPECT_EQ(sent["staged_to"], store);
  start_holder(store);
  std::vector<std::string> args = {"transfer", "recv-blob", "--blob-ref", sent["blob_ref"], "--out",
                                   work_ / "got/deep/out.bin"};
  for (auto& a : attach()) args.push_back(a);
  const auto got = run_json(args);
  EXPECT_EQ(got["bytes"], 9 * 1024 * 1024 + 7);
  EXPECT_EQ(got["peer"], ready_.node_id);
  EXPECT_EQ(b3sum_of(work_ / "got/deep/out.bin"), b3sum_of(src));
  EXPECT_FALSE(fs::exists(work_ / "got/deep/out.bin.partial"));
  EXPECT_EQ(test::printed_keys(last_out_),
            (std::vector<std::string>{"peer", "out", "bytes", "duration_secs", "throughput_mib_s"}));

  // A blob the holder lacks: exit 3, an empty partial, --out untouched.
  std::vector<std::string> missing = {"transfer", "recv-blob", "--blob-ref", std::string(64, 'b'), "--out",
                                      work_ / "got/deep/out.bin", "--timeout", "3s"};
  for (auto& a : attach()) missing.push_back(a);
  auto r = run(missing);
  EXPECT_TRUE(r.exit_code == 3 || r.exit_code == 7) << r.err;
  EXPECT_EQ(b3sum_of(work_ / "got/deep/out.bin"), b3sum_of(src));
  EXPECT_TRUE(fs::exists(work_ / "got/deep/out.bin.partial"));
}

TEST_F(TransferHolderTest, DirectoryStagedThenFetched) {
  const std::string src = work_ / "src";
  fs::create_directories(src + "/d/e");
  fs::create_directories(src + "/empty_dir");
  std::ofstream(src + "/README") << "upper";
  std::ofstream(src + "/readme") << "lower";
  std::ofstream(src + "/empty");
  write_pattern_file(src + "/d/e/big", 5 * 1024 * 1024, 2);
  ::chmod((src + "/README").c_str(), 0640);
  fs::create_symlink("../README", src + "/d/l");
  fs::create_symlink("nowhere", src + "/dangling");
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
  EXPECT_EQ(j["files"], 4);
  EXPECT_EQ(j["symlinks"], 2);
  EXPECT_EQ(j["atomic"], true);
  EXPECT_EQ(test::printed_keys(got.out), (std::vector<std::string>{"peer", "out", "files", "dirs", "symlinks", "bytes",
                                                                   "duration_secs", "throughput_mib_s", "atomic"}));
  EXPECT_EQ(::system(("diff -r --no-dereference -x fifo " + src + " " + work_ / "out").c_str()), 0);
  EXPECT_FALSE(fs::exists(work_ / "out/fifo"));
  EXPECT_EQ(fs::status(work_ / "out/README").permissions(), fs::perms(0640));
  for (const auto& e : fs::directory_iterator(work_.path())) {
    EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
  }
}

// A lying holder: crafted manifests it serves never write anything; the
// destination and a sentinel beside it stay byte-identical.
TEST_F(TransferHolderTest, CraftedManifestsAreRefused) {
  const std::string hi = work_ / "hi";
  std::ofstream(hi) << "hi";
  const auto hi_ref = run_json({"transfer", "send-blob", hi});
  const Bytes hi_frame = hex_decode(hi_ref["blob_ref"].get<std::string>()).value();
  auto file = [&](std::string p) { return ManifestEntry{std::move(p), ManifestEntry::Kind::File, 0100644, hi_frame, {}}; };
  auto link = [](std::string p, std::string t) {
    return ManifestEntry{std::move(p), ManifestEntry::Kind::Symlink, 0, {}, std::move(t)};
  };
  struct Case {
    std::vector<ManifestEntry> entries;
    std::string text;
  } cases[] = {
      {{file("../x")}, "dir transfer: unsafe manifest path ../x"},
      {{file("/etc/x")}, "dir transfer: unsafe manifest path /etc/x"},
      {{link("l", "../../x")}, "dir transfer: unsafe manifest path ../../x"},
      {{link("l", "/tmp")}, "dir transfer: unsafe manifest path /tmp"},
      {{link("Docs", "d"), file("docs/x")}, "dir transfer: unsafe manifest path docs/x"},
      {{link("a", "x"), file("A")}, "dir transfer: unsafe manifest path a"},
  };
  std::vector<std::string> puts;
  for (size_t i = 0; i < std::size(cases); ++i) {
    DirManifest m;
    m.entries = cases[i].entries;
    const std::string p = work_ / ("m" + std::to_string(i));
    const Bytes b = encode_dir_manifest(m);
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    puts.push_back(p);
  }
  start_holder(work_ / "store", puts);
  ASSERT_EQ(put_lines_.size(), std::size(cases));
  fs::create_directories(work_ / "out");
  std::ofstream(work_ / "out/keep") << "keep";
  std::ofstream(work_ / "sentinel") << "s";
  const std::string before = shell_output("cd " + work_.path() + " && find . -path ./store -prune -o -print | sort | xargs -d '\\n' ls -ld --time-style=+ 2>&1");
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].text);
    const std::string ref = put_lines_[i].substr(5);
    auto r = recv_dir(ref, work_ / "out");
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_NE(r.err.find("fetch_dir from peer " + std::to_string(ready_.node_id) + " failed: " + cases[i].text),
              std::string::npos)
        << r.err;
    EXPECT_EQ(shell_output("cd " + work_.path() + " && find . -path ./store -prune -o -print | sort | xargs -d '\\n' ls -ld --time-style=+ 2>&1"), before);
  }
  // A reference declaring 16 GiB is refused before anything is fetched.
  std::vector<ChunkRef> chunks(4096, ChunkRef{ByteArray<32>{}, 4'194'304});
  const BlobRef huge = validate_blob_manifest_chunks("zori://x", {}, chunks).value();
  auto r = recv_dir(hex_encode(huge.encode()), work_ / "out");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.err.find("manifest size 17179869184 exceeds the limit of 268435456 bytes"), std::string::npos) << r.err;
}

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

}  // namespace
}  // namespace zev
