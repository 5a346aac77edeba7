#include "core/redaduduv/dir_fetch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "core/redaduduv/blob_reader.h"
#include "core/redaduduv/chunk_plan.h"
#include "platform/async_semaphore.h"
#include "platform/blake3.h"
#include "platform/faulty_file_ops.h"
#include "platform/file_lock.h"
#include "support/runtime_support.h"
#include "support/temp_dir.h"
#include "blob_test_support.h"

namespace zev {
namespace dir_fetch_test {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::patterned_bytes;

// A holder in memory: chunks by hash, verified as the transfer verifies
// them, so a chunk planted under another hash fails as on the wire.
struct MemHolder {
  std::mutex mu;
  std::map<ByteArray<32>, Bytes> chunks;
  std::atomic<int> calls{0};

  BlobRef put(const Bytes& content) {
    auto plan = plan_payload_chunks(content);
    BlobRef ref = build_blob_ref(std::move(plan).value(), content_uri(blake3(content))).value();
    std::lock_guard lock(mu);
    if (const auto* s = ref.get<SmallBlobRef>()) chunks[s->hash] = content;
    if (const auto* m = ref.get<ManifestBlobRef>()) {
      size_t off = 0;
      for (const ChunkRef& c : m->chunks) {
        chunks[c.hash] = Bytes(content.begin() + off, content.begin() + off + c.size);
        off += c.size;
      }
    }
    return ref;
  }
};

asio::awaitable<Result<Bytes, BlobError>> mem_fetch(std::shared_ptr<MemHolder> h, ByteArray<32> hash) {
  ++h->calls;
  Bytes b;
  {
    std::lock_guard lock(h->mu);
    auto it = h->chunks.find(hash);
    if (it == h->chunks.end()) co_return err(BlobError::not_found("zori://" + hash_hex(hash)));
    b = it->second;
  }
  const ByteArray<32> got = blake3(b);
  if (got != hash) co_return err(BlobError::hash_mismatch(hash, got));
  co_return b;
}

ChunkFetcher mem_fetcher(std::shared_ptr<MemHolder> h) {
  return [h](const ByteArray<32>& hash) { return mem_fetch(h, hash); };
}

ManifestEntry file_item(std::string path, const BlobRef& ref, uint32_t mode = 0100644) {
  return {std::move(path), ManifestEntry::Kind::File, mode, ref.encode(), {}};
}
ManifestEntry dir_item(std::string path) { return {std::move(path), ManifestEntry::Kind::Dir, 040755, {}, {}}; }
ManifestEntry link_item(std::string path, std::string target) {
  return {std::move(path), ManifestEntry::Kind::Symlink, 0, {}, std::move(target)};
}

std::string read_fetched(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every path below `root` with its kind and content: what must not change.
std::map<std::string, std::string> tree_snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(fs::symlink_status(root))) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto& p = it->path();
    const std::string rel = fs::relative(p, root).string();
    if (fs::is_symlink(fs::symlink_status(p))) {
      out[rel] = "link:" + fs::read_symlink(p).string();
    } else if (fs::is_directory(fs::symlink_status(p))) {
      out[rel] = "dir";
    } else {
      out[rel] = "file:" + read_fetched(p.string());
    }
  }
  return out;
}

class DirFetchTest : public ::testing::Test {
 protected:
  std::unique_ptr<Runtime> rt_ = testing::make_runtime(4);
  testing::TempDir dir_;
  std::shared_ptr<MemHolder> holder_ = std::make_shared<MemHolder>();

  BlobRef put_manifest(std::vector<ManifestEntry> entries) {
    DirManifest m;
    m.entries = std::move(entries);
    return holder_->put(encode_dir_manifest(m));
  }

  Result<FetchDirReport, DirTransferError> fetch(const BlobRef& ref, const std::string& dest, uint64_t concurrency = 0,
                                                 FetchDirHooks hooks = {}) {
    ChunkFetcher f = mem_fetcher(holder_);
    auto r = rt_->block_on(fetch_dir(f, ref, dest, concurrency, std::move(hooks)));
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  }

  // Nothing hidden (staging, backup) is left beside the destination.
  std::vector<std::string> hidden_in(const std::string& d) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(d)) {
      if (e.path().filename().string().front() == '.') out.push_back(e.path().filename().string());
    }
    return out;
  }
};

TEST_F(DirFetchTest, BuildsTheTreeWithModesLinksAndHoles) {
  Bytes big(kChunkSize + 5, 0);  // a zero chunk, then five bytes
  for (size_t i = kChunkSize; i < big.size(); ++i) big[i] = 'z';
  const BlobRef big_ref = holder_->put(big);
  const BlobRef hi = holder_->put(Bytes{'h', 'i'});
  const BlobRef lo = holder_->put(Bytes{'l', 'o'});
  const BlobRef empty = holder_->put(Bytes{});
  const Bytes mid = patterned_bytes(300'000, 3);  // written on the blocking pool
  const BlobRef mid_ref = holder_->put(mid);
  const BlobRef manifest = put_manifest({
      file_item("README", hi),
      file_item("a/b/c.txt", lo, 0100600),
      file_item("big", big_ref),
      dir_item("d"),
      file_item("empty", empty),
      link_item("l", "README"),
      file_item("mid", mid_ref, 0104755),
      file_item("readme", lo),
      link_item("a/up", "../README"),
  });
  const mode_t old = ::umask(022);
  auto r = fetch(manifest, dir_ / "out");
  ::umask(old);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The directory set is a (parent of the link a/up), a/b and d: each
  // created and counted once.
  EXPECT_EQ(*r, (FetchDirReport{6, 3, 2, 2 + 2 + big.size() + 0 + mid.size() + 2}));
  const std::string out = dir_ / "out";
  EXPECT_EQ(read_fetched(out + "/README"), "hi");
  EXPECT_EQ(read_fetched(out + "/readme"), "lo");
  EXPECT_EQ(read_fetched(out + "/a/b/c.txt"), "lo");
  EXPECT_EQ(read_fetched(out + "/empty"), "");
  EXPECT_EQ(read_fetched(out + "/mid"), std::string(mid.begin(), mid.end()));
  EXPECT_EQ(read_fetched(out + "/big"), std::string(big.begin(), big.end()));
  EXPECT_EQ(fs::read_symlink(out + "/l"), "README");
  EXPECT_EQ(fs::read_symlink(out + "/a/up"), "../README");
  struct stat st {};
  ASSERT_EQ(::stat((out + "/big").c_str(), &st), 0);
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, kChunkSize) << "the zero chunk is a hole";
  EXPECT_EQ(fs::status(out + "/README").permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(out + "/a/b/c.txt").permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(out + "/mid").permissions(), fs::perms(0755)) << "no set-id bit";
  EXPECT_TRUE(hidden_in(dir_.path()).empty());
}

// Only members of the directory set count, not the ancestors made with
// them.
TEST_F(DirFetchTest, DirectoryCounts) {
  const BlobRef hi = holder_->put(Bytes{'h', 'i'});
  struct Case {
    std::vector<ManifestEntry> entries;
    uint64_t dirs;
  } cases[] = {
      {{file_item("a/b/c.txt", hi)}, 1},
      {{file_item("x", hi)}, 0},
      {{dir_item("a"), file_item("a/x", hi)}, 1},
      {{dir_item("a"), dir_item("a/b")}, 2},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto r = fetch(put_manifest(c.entries), dir_ / ("out" + std::to_string(n++)));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->dirs, c.dirs) << n;
  }
}

// A holder's permission bits arrive less the fetching user's umask: never
// group or world writable unless the umask allows it, whichever way the
// file is written (inline, on the pool, in chunks). Every folder, the top
// one included, is what the umask leaves of 0777; the top one stays
// private while its content is written.
TEST_F(DirFetchTest, ModesAreTheSendersLessTheUmask) {
  const BlobRef small = holder_->put(Bytes{'h', 'i'});
  const BlobRef wide = holder_->put(patterned_bytes(kInlineWriteMax + 1, 60));
  const BlobRef chunked = holder_->put(patterned_bytes(kChunkSize + 1, 61));
  struct Case {
    uint32_t mode;
    mode_t mask;
    fs::perms want;
  } cases[] = {
      {0100644, 022, fs::perms(0644)}, {0100777, 022, fs::perms(0755)}, {0100666, 022, fs::perms(0644)},
      {0100777, 002, fs::perms(0775)}, {0100777, 077, fs::perms(0700)}, {0100777, 000, fs::perms(0777)},
      {0106777, 022, fs::perms(0755)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << c.mode << " under " << c.mask);
    const std::string out = dir_ / ("out" + std::to_string(n++));
    const mode_t old = ::umask(c.mask);
    std::optional<fs::perms> while_written;
    FetchDirHooks hooks;
    hooks.before_files = [&](const std::string& staging) { while_written = fs::status(staging).permissions(); };
    auto r = fetch(put_manifest({file_item("s", small, c.mode), file_item("w", wide, c.mode),
                                 file_item("c", chunked, c.mode), file_item("d/s", small, c.mode)}),
                   out, 0, std::move(hooks));
    ::umask(old);
    ASSERT_TRUE(r.ok()) << r.error().message();
    for (const char* name : {"/s", "/w", "/c", "/d/s"}) {
      EXPECT_EQ(fs::status(out + name).permissions(), c.want) << name;
    }
    const fs::perms folder = fs::perms(0777 & ~c.mask);
    EXPECT_EQ(fs::status(out).permissions(), folder) << "the top folder";
    EXPECT_EQ(fs::status(out + "/d").permissions(), folder) << "a subfolder";
    EXPECT_EQ(while_written, fs::perms::owner_all) << "the top folder while its files are written";
  }
}

TEST_F(DirFetchTest, ModeZeroFollowsTheUmask) {
  const BlobRef hi = holder_->put(Bytes{'h', 'i'});
  const BlobRef manifest = put_manifest({file_item("x", hi, 0100000)});
  for (mode_t mask : {mode_t(077), mode_t(000)}) {
    const mode_t old = ::umask(mask);
    auto r = fetch(manifest, dir_ / ("out" + std::to_string(mask)));
    ::umask(old);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(fs::status(dir_ / ("out" + std::to_string(mask)) + "/x").permissions(), fs::perms(0666 & ~mask));
  }
}

TEST_F(DirFetchTest, ReplacesAnExistingDestinationAndLeavesNothingBeside) {
  fs::create_directories(dir_ / "out/old");
  std::ofstream(dir_ / "out/old/f") << "old";
  const BlobRef hi = holder_->put(Bytes{'h', 'i'});
  auto r = fetch(put_manifest({file_item("new", hi)}), dir_ / "out");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(fs::exists(dir_ / "out/old"));
  EXPECT_EQ(read_fetched(dir_ / "out/new"), "hi");
  EXPECT_TRUE(hidden_in(dir_.path()).empty());

  auto empty = fetch(put_manifest({}), dir_ / "out");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, FetchDirReport{});
  EXPECT_TRUE(fs::is_empty(dir_ / "out"));
}

// A lying holder: each manifest is refused with its text, before staging
// exists; the destination and a sentinel tree beside and above it are
// byte-identical afterwards and nothing hidden is left.
TEST_F(DirFetchTest, HostileManifestsWriteNothing) {
  const BlobRef hi = holder_->put(Bytes{'h', 'i'});
  Bytes bad_chunk = {'b', 'a', 'd'};
  const BlobRef liar = holder_->put(Bytes{'g', 'o', 'o', 'd'});
  holder_->chunks[liar.get<SmallBlobRef>()->hash] = bad_chunk;
  std::string deep;
  for (int i = 0; i < 129; ++i) deep += (i ? "/d" : "d");
  const std::string long_name(256, 'n');
  const BlobRef tree_ref{TreeBlobRef{"zori://x", {}, {}, 1, 1}};
  struct Case {
    const char* name;
    std::vector<ManifestEntry> entries;
    std::string text;
  } cases[] = {
      {"climbing path", {file_item("../x", hi)}, "dir transfer: unsafe manifest path ../x"},
      {"absolute path", {file_item("/etc/x", hi)}, "dir transfer: unsafe manifest path /etc/x"},
      {"parent inside", {file_item("a/../b", hi)}, "dir transfer: unsafe manifest path a/../b"},
      {"link climbing", {link_item("l", "../../x")}, "dir transfer: unsafe manifest path ../../x"},
      {"link absolute", {link_item("l", "/tmp")}, "dir transfer: unsafe manifest path /tmp"},
      {"file below a link", {link_item("l", "d"), file_item("l/x", hi)}, "dir transfer: unsafe manifest path l/x"},
      {"below a link by case", {link_item("Docs", "d"), file_item("docs/x", hi)},
       "dir transfer: unsafe manifest path docs/x"},
      {"link sharing a folded path", {link_item("a", "x"), file_item("A", hi)},
       "dir transfer: unsafe manifest path a"},
      {"one path twice", {file_item("x", hi), dir_item("x")},
       "dir transfer: bad manifest: entry x appears more than once"},
      {"a link and a file on one path", {link_item("x", "y"), file_item("x", hi)},
       "dir transfer: bad manifest: entry x appears more than once"},
      {"129 components", {file_item(deep, hi)},
       "dir transfer: bad manifest: entry " + deep + " has 129 components; the limit is 128"},
      {"256-byte component", {file_item(long_name, hi)},
       "dir transfer: bad manifest: entry " + long_name + " has a component of 256 bytes; the limit is 255 bytes"},
      {"bare hash as reference", {{"x", ManifestEntry::Kind::File, 0100644, Bytes(32, 1), {}}},
       "dir transfer: bad manifest: entry x has no blob ref"},
      {"tree reference", {file_item("x", tree_ref)},
       "dir transfer blob: blob backend error: dir transfer: BlobRef::Tree not supported by the directory wrapper"},
      {"chunk with wrong bytes", {file_item("x", liar)},
       "dir transfer blob: blob hash mismatch (expected " + hash_hex(liar.get<SmallBlobRef>()->hash) + ", got " +
           hash_hex(blake3(bad_chunk)) + ")"},
  };
  fs::create_directories(dir_ / "p/out/keep");
  std::ofstream(dir_ / "p/out/keep/f") << "keep";
  std::ofstream(dir_ / "p/sentinel") << "s";
  fs::create_directories(dir_ / "x");
  const auto before = tree_snapshot(dir_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = fetch(put_manifest(c.entries), dir_ / "p/out");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_EQ(tree_snapshot(dir_.path()), before);
  }
}

TEST_F(DirFetchTest, ManifestRefusalsBeforeAndAfterFetching) {
  // Declaring 16 GiB: refused before asking the holder for anything.
  std::vector<ChunkRef> chunks(4096, ChunkRef{testing::filled_hash(7), static_cast<uint32_t>(kChunkSize)});
  const BlobRef huge = validate_blob_manifest_chunks("zori://x", {}, chunks).value();
  auto r = fetch(huge, dir_ / "out");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "dir transfer: bad manifest: manifest size 17179869184 exceeds the limit of 268435456 bytes");
  EXPECT_EQ(holder_->calls.load(), 0);

  auto empty = fetch(holder_->put(Bytes{}), dir_ / "out");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "dir transfer: bad manifest: decode: Hit the end of buffer, expected more data");

  auto root = fetch(put_manifest({}), "/");
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(root.error().message(), "dir transfer: unsafe manifest path /");
  EXPECT_FALSE(fs::exists(dir_ / "out"));
}

// Every fetch the holder answers, in the order they start and end, and how
// many run at once; a gate, when given, holds each until the test lets it go.
struct FetchLog {
  std::mutex mu;
  std::vector<std::pair<char, ByteArray<32>>> events;  // 's'tart or 'e'nd
  int running = 0;
  int peak = 0;
  std::atomic<int> now_running{0};

  void start(const ByteArray<32>& h) {
    std::lock_guard lock(mu);
    events.push_back({'s', h});
    peak = std::max(peak, ++running);
    now_running = running;
  }
  void end(const ByteArray<32>& h) {
    std::lock_guard lock(mu);
    events.push_back({'e', h});
    now_running = --running;
  }
  bool has(char what, const ByteArray<32>& h) {
    std::lock_guard lock(mu);
    return std::find(events.begin(), events.end(), std::make_pair(what, h)) != events.end();
  }
  // Where `what` of `h` first happened in the timeline.
  size_t first(char what, const ByteArray<32>& h) {
    std::lock_guard lock(mu);
    for (size_t i = 0; i < events.size(); ++i) {
      if (events[i] == std::make_pair(what, h)) return i;
    }
    return events.size();
  }
};

asio::awaitable<Result<Bytes, BlobError>> logged_fetch(std::shared_ptr<MemHolder> h, std::shared_ptr<FetchLog> log,
                                                       std::shared_ptr<AsyncSemaphore> gate, ByteArray<32> hash) {
  log->start(hash);
  if (gate) {
    auto passing = gate->acquire(1);
    SemaphorePermit pass = co_await std::move(passing);
    pass.forget();
  }
  auto fetching = mem_fetch(h, hash);
  Result<Bytes, BlobError> got = co_await std::move(fetching);
  log->end(hash);
  co_return got;
}

// A fetch of `manifest` into `out`, every fetch logged and, past the
// gate's first permit (the manifest), held at the gate.
JoinHandle<Result<FetchDirReport, DirTransferError>> spawn_gated_fetch(Runtime& rt, std::shared_ptr<MemHolder> h,
                                                                       std::shared_ptr<FetchLog> log,
                                                                       std::shared_ptr<AsyncSemaphore> gate,
                                                                       BlobRef manifest, std::string out,
                                                                       uint64_t concurrency) {
  ChunkFetcher gated = [h, log, gate](const ByteArray<32>& hash) { return logged_fetch(h, log, gate, hash); };
  return spawn(rt, [gated, manifest, out, concurrency]() -> asio::awaitable<Result<FetchDirReport, DirTransferError>> {
    auto fetching = fetch_dir(gated, manifest, out, concurrency);
    co_return co_await std::move(fetching);
  });
}

// Files start as their bytes free up: each file reserves its first chunk
// (4 MiB of the 16 MiB budget) and takes further chunks in flight only as
// they are free, so however the five files of 9 MiB share it, four chunks
// at most are out, and the fifth file starts only once a chunk has ended;
// with concurrency 1 the files are fetched one at a time in manifest order.
TEST_F(DirFetchTest, FilesStartAsTheirPermitsFreeUp) {
  std::vector<BlobRef> big;
  std::vector<ManifestEntry> files;
  for (uint8_t i = 0; i < 5; ++i) {
    big.push_back(holder_->put(patterned_bytes(9 << 20, static_cast<uint8_t>(30 + i))));
    files.push_back(file_item(std::string(1, static_cast<char>('a' + i)), big.back()));
  }
  const BlobRef manifest = put_manifest(files);
  auto log = std::make_shared<FetchLog>();
  auto gate = std::make_shared<AsyncSemaphore>(1);
  const std::string out = dir_ / "big";
  auto running = spawn_gated_fetch(*rt_, holder_, log, gate, manifest, out, 0);
  // The budget is spent on four chunks waiting at the gate.
  ASSERT_TRUE(eventually([&] { return log->now_running.load() == 4; }));
  gate->release(1'000);
  auto r = running.blocking_join();
  ASSERT_TRUE(r.ok() && r->ok()) << (r.ok() ? r->error().message() : r.error().message);
  EXPECT_EQ((*r)->files, 5u);
  EXPECT_EQ(log->peak, 4);
  size_t first_end = log->events.size();
  for (size_t i = 0; i < log->events.size(); ++i) {
    if (log->events[i].first == 'e' && i > 1) {  // past the manifest's start and end
      first_end = i;
      break;
    }
  }
  EXPECT_GT(log->first('s', big[4].get<ManifestBlobRef>()->chunks.front().hash), first_end);
  for (size_t i = 0; i < big.size(); ++i) {
    EXPECT_EQ(read_fetched(out + "/" + std::string(1, static_cast<char>('a' + i))).size(), 9u << 20) << i;
  }

  std::vector<BlobRef> small;
  std::vector<ManifestEntry> entries;
  for (uint8_t i = 0; i < 5; ++i) {
    small.push_back(holder_->put(patterned_bytes(100, static_cast<uint8_t>(40 + i))));
    entries.push_back(file_item(std::string(1, static_cast<char>('a' + i)), small.back()));
  }
  const BlobRef one_by_one = put_manifest(entries);
  auto serial = std::make_shared<FetchLog>();
  ChunkFetcher logged = [h = holder_, serial](const ByteArray<32>& hash) { return logged_fetch(h, serial, nullptr, hash); };
  auto done = rt_->block_on(fetch_dir(logged, one_by_one, dir_ / "serial", 1));
  ASSERT_TRUE(done.ok() && done->ok());
  EXPECT_EQ(serial->peak, 1);
  std::vector<ByteArray<32>> started;
  for (const auto& [what, hash] : serial->events) {
    if (what == 's') started.push_back(hash);
  }
  ASSERT_EQ(started.size(), 6u);  // the manifest, then each file
  for (size_t i = 0; i < small.size(); ++i) EXPECT_EQ(started[i + 1], small[i].get<SmallBlobRef>()->hash) << i;
}

// However many files run at once, at most sixteen transfers are out to the
// holder, all files together: what it serves one requester at a time.
TEST_F(DirFetchTest, AtMostSixteenTransfersAreOutAcrossFiles) {
  std::vector<ManifestEntry> entries;
  for (int i = 0; i < 40; ++i) {
    entries.push_back(file_item("f" + std::to_string(i), holder_->put(patterned_bytes(100, static_cast<uint8_t>(i)))));
  }
  entries.push_back(file_item("big", holder_->put(patterned_bytes(9 << 20, 99))));
  const BlobRef manifest = put_manifest(entries);
  auto log = std::make_shared<FetchLog>();
  auto gate = std::make_shared<AsyncSemaphore>(1);
  const std::string out = dir_ / "many";
  auto running = spawn_gated_fetch(*rt_, holder_, log, gate, manifest, out, 64);
  ASSERT_TRUE(eventually([&] { return log->now_running.load() == static_cast<int>(kTransfersPerHolder); }));
  gate->release(1'000);
  auto r = running.blocking_join();
  ASSERT_TRUE(r.ok() && r->ok()) << (r.ok() ? r->error().message() : r.error().message);
  EXPECT_EQ((*r)->files, 41u);
  EXPECT_EQ(log->peak, static_cast<int>(kTransfersPerHolder));
  const Bytes want = patterned_bytes(9 << 20, 99);
  EXPECT_TRUE(read_fetched(out + "/big") == std::string(want.begin(), want.end()));
}

// A failing file while others are still being fetched: those are cancelled
// and have ended before staging is removed, so nothing is left of it, and
// a content over the inline size was written whole through its descriptor.
TEST_F(DirFetchTest, AFailureCancelsTheOtherFilesBeforeStagingGoes) {
  const BlobRef wide = holder_->put(patterned_bytes(kInlineWriteMax + 1, 50));
  const BlobRef held = holder_->put(patterned_bytes(10, 51));
  const BlobRef gone = holder_->put(Bytes{'g'});
  holder_->chunks.erase(gone.get<SmallBlobRef>()->hash);
  const std::string wide_out = dir_ / "wide";
  auto fine = fetch(put_manifest({file_item("w", wide, 0100640)}), wide_out);
  ASSERT_TRUE(fine.ok()) << fine.error().message();
  EXPECT_EQ(read_fetched(wide_out + "/w").size(), kInlineWriteMax + 1);
  EXPECT_EQ(fs::status(wide_out + "/w").permissions(), fs::perms(0640));

  // "b" never gets past its gate; "a", joined first, fails once "b" runs.
  auto log = std::make_shared<FetchLog>();
  auto never = std::make_shared<AsyncSemaphore>(0);
  auto after_b = std::make_shared<AsyncSemaphore>(0);
  const ByteArray<32> held_hash = held.get<SmallBlobRef>()->hash;
  ChunkFetcher f = [h = holder_, log, never, after_b, held_hash](const ByteArray<32>& hash) {
    return logged_fetch(h, log, hash == held_hash ? never : after_b, hash);
  };
  after_b->release(1);  // the manifest
  const BlobRef manifest = put_manifest({file_item("a", gone), file_item("b", held)});
  const std::string out = dir_ / "out";
  auto running = spawn(*rt_, [f, manifest, out]() -> asio::awaitable<Result<FetchDirReport, DirTransferError>> {
    auto fetching = fetch_dir(f, manifest, out, 0);
    co_return co_await std::move(fetching);
  });
  ASSERT_TRUE(eventually([&] { return log->has('s', held_hash); }));
  after_b->release(1);
  auto r = running.blocking_join();
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error().message(), "dir transfer blob: blob not found: zori://" + hash_hex(gone.get<SmallBlobRef>()->hash));
  EXPECT_FALSE(fs::exists(dir_ / "out"));
  EXPECT_TRUE(hidden_in(dir_.path()).empty());
}

// A fetch cancelled from outside (as a signal ends it) while a file is
// still being fetched: the file's task is cancelled with it and staging is
// removed once nothing can write below it any more; the destination stays.
TEST_F(DirFetchTest, AFetchCancelledFromOutsideLeavesNoStaging) {
  fs::create_directories(dir_ / "out");
  std::ofstream(dir_ / "out/f") << "old";
  const BlobRef hi = holder_->put(Bytes{'h', 'i'});
  const BlobRef held = holder_->put(patterned_bytes(10, 52));
  auto log = std::make_shared<FetchLog>();
  auto never = std::make_shared<AsyncSemaphore>(0);
  const ByteArray<32> held_hash = held.get<SmallBlobRef>()->hash;
  ChunkFetcher f = [h = holder_, log, never, held_hash](const ByteArray<32>& hash) {
    return logged_fetch(h, log, hash == held_hash ? never : nullptr, hash);
  };
  const BlobRef manifest = put_manifest({file_item("a", hi), file_item("d/b", held)});
  const std::string out = dir_ / "out";
  auto running = spawn(*rt_, [f, manifest, out]() -> asio::awaitable<Result<FetchDirReport, DirTransferError>> {
    auto fetching = fetch_dir(f, manifest, out, 0);
    co_return co_await std::move(fetching);
  });
  ASSERT_TRUE(eventually([&] { return log->has('s', held_hash); }));
  ASSERT_FALSE(hidden_in(dir_.path()).empty());
  running.abort();
  EXPECT_FALSE(running.blocking_join().ok());
  EXPECT_TRUE(eventually([&] { return hidden_in(dir_.path()).empty(); }));
  EXPECT_EQ(read_fetched(dir_ / "out/f"), "old");
}

// A staging subdirectory swapped for a link to outside before the files
// are written: the write fails, nothing appears outside, staging is gone.
TEST_F(DirFetchTest, SwappedStagingDirectoryIsNeverFollowed) {
  fs::create_directories(dir_ / "outside");
  const BlobRef hi = holder_->put(Bytes{'h', 'i'});
  FetchDirHooks hooks;
  const std::string outside = dir_ / "outside";
  hooks.before_files = [outside](const std::string& staging) {
    fs::remove(staging + "/sub");
    fs::create_directory_symlink(outside, staging + "/sub");
  };
  auto r = fetch(put_manifest({file_item("sub/x", hi)}), dir_ / "out", 0, hooks);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), DirTransferError::Kind::Io) << r.error().message();
  EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
  EXPECT_FALSE(fs::exists(dir_ / "out"));
  EXPECT_TRUE(hidden_in(dir_.path()).empty());
}

// The move into place fails after the destination was set aside (staging
// taken away underneath): the old destination is put back, nothing hidden
// is left.
TEST_F(DirFetchTest, AFailedMoveIntoPlacePutsTheOldDestinationBack) {
  fs::create_directories(dir_ / "out/old");
  std::ofstream(dir_ / "out/old/f") << "old";
  const BlobRef hi = holder_->put(Bytes{'h', 'i'});
  FetchDirHooks hooks;
  bool set_aside = false;
  hooks.before_replace = [&](const std::string& staging) {
    set_aside = !fs::exists(dir_ / "out");
    fs::remove_all(staging);
  };
  auto r = fetch(put_manifest({file_item("new", hi)}), dir_ / "out", 0, hooks);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(set_aside);
  EXPECT_EQ(r.error().kind(), DirTransferError::Kind::Io) << r.error().message();
  EXPECT_NE(r.error().message().find("rename"), std::string::npos) << r.error().message();
  EXPECT_EQ(read_fetched(dir_ / "out/old/f"), "old");
  EXPECT_FALSE(fs::exists(dir_ / "out/new"));
  EXPECT_TRUE(hidden_in(dir_.path()).empty());
}

// A missing file content fails the fetch after staging exists: staging is
// removed and the existing destination is intact.
TEST_F(DirFetchTest, MissingContentLeavesTheDestination) {
  fs::create_directories(dir_ / "out");
  std::ofstream(dir_ / "out/f") << "old";
  const BlobRef hi = holder_->put(Bytes{'h', 'i'});
  const BlobRef gone = holder_->put(Bytes{'g'});
  holder_->chunks.erase(gone.get<SmallBlobRef>()->hash);
  std::vector<std::string> seen;
  FetchDirHooks hooks;
  hooks.staging = [&seen](const std::string& s) { seen.push_back(s); };
  auto r = fetch(put_manifest({file_item("a", hi), file_item("b", gone), file_item("c", hi)}), dir_ / "out", 1, hooks);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "dir transfer blob: blob not found: zori://" + hash_hex(gone.get<SmallBlobRef>()->hash));
  EXPECT_EQ(read_fetched(dir_ / "out/f"), "old");
  EXPECT_TRUE(hidden_in(dir_.path()).empty());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].find("/.out.fetch_"), std::string::npos) << seen[0];
  EXPECT_EQ(seen[1], "");
}

// A manifest that claims more than the destination's file system has free
// (bytes, or inodes) is refused before anything is written: no parent is
// created, no staging made, no file content asked for. One that fits goes.
TEST_F(DirFetchTest, AManifestNeedingMoreRoomThanIsFreeIsRefused) {
  std::vector<ChunkRef> chunks(3, ChunkRef{testing::filled_hash(9), static_cast<uint32_t>(kChunkSize)});
  const BlobRef twelve_mib = validate_blob_manifest_chunks("zori://x", {}, chunks).value();
  const BlobRef hi = holder_->put(Bytes{'h', 'i'});
  std::vector<ManifestEntry> many_dirs;
  for (int i = 0; i < 40; ++i) many_dirs.push_back(dir_item("d" + std::to_string(i)));
  struct Case {
    const char* name;
    std::vector<ManifestEntry> entries;
    FsSpace space;
    std::string error;  // empty: fetched
  } cases[] = {
      {"one big file", {file_item("big", twelve_mib)}, {4096, 8 << 20, 1000, 1000},
       "it needs 12599296 bytes and 4 inodes; the file system has 8388608 bytes and 1000 inodes free"},
      {"one chunk many times over", {file_item("a", twelve_mib), file_item("b", twelve_mib)},
       {4096, 20 << 20, 0, 0}, "it needs 25186304 bytes and 5 inodes; the file system has 20971520 bytes free"},
      {"more entries than inodes", many_dirs, {4096, 1 << 30, 30, 100000},
       "it needs 176128 bytes and 43 inodes; the file system has 1073741824 bytes and 30 inodes free"},
      {"fits", {file_item("x", hi)}, {4096, 1 << 20, 10, 100}, ""},
  };
  FaultyFileOps faulty(default_file_ops());
  ScopedFileOps installed(faulty);
  std::ofstream(dir_ / "sentinel") << "s";
  const auto before = tree_snapshot(dir_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    faulty.set_space(c.space);
    const int calls_before = holder_->calls.load();
    const std::string parent = dir_ / "p/q";
    auto r = fetch(put_manifest(c.entries), parent + "/out");
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(read_fetched(parent + "/out/x"), "hi");
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), DirTransferError::Kind::Io);
    // The nearest existing ancestor answers for a parent not made yet.
    EXPECT_EQ(r.error().message(),
              "dir transfer io: not enough room for the tree in " + dir_.path() + ": " + c.error);
    EXPECT_EQ(holder_->calls.load(), calls_before + 1) << "the manifest alone";
    EXPECT_EQ(tree_snapshot(dir_.path()), before);
  }
}

// What killed fetches of a destination left beside it goes at the next
// fetch there: staging whose lock no one holds, staging from before locks,
// a pending directory whose lock is free. A live fetch's staging (its lock
// held), another destination's, and names that only look alike stay.
TEST_F(DirFetchTest, StagingLeftByKilledFetchesIsRemoved) {
  const std::string d = dir_.path();
  auto make = [&](const std::string& name, bool with_lock) {
    fs::create_directories(d + "/" + name + "/tree/sub");
    std::ofstream(d + "/" + name + "/tree/sub/f") << "left";
    if (with_lock) std::ofstream(d + "/" + name + "/lock");
  };
  make(".out.fetch_00000000000000a1", true);   // killed
  make(".out.fetch_00000000000000a2", false);  // no lock at all
  make(".out.pending_00000000000000a3", true);
  make(".out.fetch_00000000000000b1", true);   // live
  make(".other.fetch_00000000000000b2", true);
  make(".out.fetch_notes", true);
  make(".out.fetch_00000000000000b3x", true);
  std::ofstream(d + "/.out.fetch_00000000000000b4") << "a file";
  auto held = FileLock::open(d + "/.out.fetch_00000000000000b1/lock", LockMode::Exclusive, LockWait::TryOnce);
  ASSERT_TRUE(held.ok());

  const BlobRef hi = holder_->put(Bytes{'h', 'i'});
  auto r = fetch(put_manifest({file_item("x", hi)}), d + "/out");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(read_fetched(d + "/out/x"), "hi");
  EXPECT_FALSE(fs::exists(d + "/out/lock")) << "the lock is no part of the tree";
  auto hidden = hidden_in(d);
  std::sort(hidden.begin(), hidden.end());
  EXPECT_EQ(hidden, (std::vector<std::string>{".other.fetch_00000000000000b2", ".out.fetch_00000000000000b1",
                                              ".out.fetch_00000000000000b3x", ".out.fetch_00000000000000b4",
                                              ".out.fetch_notes"}));

  // Once the live one ends, the next fetch takes it too.
  held->release();
  ASSERT_TRUE(fetch(put_manifest({file_item("y", hi)}), d + "/out").ok());
  EXPECT_FALSE(fs::exists(d + "/.out.fetch_00000000000000b1"));
}

// While a fetch runs its staging holds its lock: a second fetch of the
// same destination leaves it alone.
TEST_F(DirFetchTest, ARunningFetchsStagingIsNotTakenByAnother) {
  const BlobRef hi = holder_->put(Bytes{'h', 'i'});
  const BlobRef held = holder_->put(patterned_bytes(10, 53));
  auto log = std::make_shared<FetchLog>();
  auto gate = std::make_shared<AsyncSemaphore>(0);
  const ByteArray<32> held_hash = held.get<SmallBlobRef>()->hash;
  ChunkFetcher f = [h = holder_, log, gate, held_hash](const ByteArray<32>& hash) {
    return logged_fetch(h, log, hash == held_hash ? gate : nullptr, hash);
  };
  const BlobRef slow = put_manifest({file_item("a", hi), file_item("b", held)});
  const std::string out = dir_ / "out";
  auto running = spawn(*rt_, [f, slow, out]() -> asio::awaitable<Result<FetchDirReport, DirTransferError>> {
    auto fetching = fetch_dir(f, slow, out, 0);
    co_return co_await std::move(fetching);
  });
  ASSERT_TRUE(eventually([&] { return log->has('s', held_hash); }));
  const auto staging = hidden_in(dir_.path());
  ASSERT_EQ(staging.size(), 1u);
  ASSERT_TRUE(fetch(put_manifest({file_item("c", hi)}), out).ok());
  EXPECT_TRUE(fs::exists(dir_ / (staging[0] + "/tree/a")));
  gate->release(1);
  auto r = running.blocking_join();
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->ok()) << r->error().message();
  EXPECT_EQ(read_fetched(out + "/b").size(), 10u);
  EXPECT_TRUE(hidden_in(dir_.path()).empty());
}

}  // namespace
}  // namespace dir_fetch_test
}  // namespace zev
