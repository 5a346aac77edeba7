#include "core/redaduduv/blob_fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "blob_test_support.h"
#include "platform/async_semaphore.h"
#include "platform/faulty_file_ops.h"
#include "platform/runtime.h"
#include "platform/system_file_ops.h"
#include "support/runtime_support.h"
#include "support/temp_dir.h"

namespace zev {
namespace {

using testing::eventually;

struct WriteFileTest : ::testing::Test {
  testing::TempDir dir;
  SystemFileOps sys;
  int dir_fd = -1;
  void SetUp() override { dir_fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }
  void TearDown() override { ::close(dir_fd); }
  uint32_t perms(const std::string& name) const {
    struct stat st {};
    ::lstat((dir / name).c_str(), &st);
    return st.st_mode & 07777;
  }
  std::string contents(const std::string& name) const {
    std::ifstream in(dir / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// Only the low nine bits of a mode count, less the umask given: a
// sender's 0777 never makes a file group or world writable that the
// receiving user's umask keeps closed. Mode 0 leaves the creation default
// less the process umask.
TEST_F(WriteFileTest, ModeBitsLessTheUmaskAndZeroKeepsTheDefault) {
  const mode_t old = ::umask(022);
  const Bytes content = {'h', 'i'};
  struct Case {
    const char* name;
    uint32_t mode;
    mode_t umask_bits;
    uint32_t want;
  } cases[] = {
      {"a", 0100644, 022, 0644}, {"b", 0777, 022, 0755}, {"c", 0, 022, 0644},
      {"d", 04755, 022, 0755},  // setuid is not among the nine bits
      {"e", 0100666, 002, 0664}, {"f", 0777, 077, 0700}, {"g", 0777, 0, 0777},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_file_with_mode(sys, dir_fd, c.name, c.name[0] == 'd' ? ByteSpan{} : ByteSpan(content), c.mode,
                                     c.umask_bits)
                    .ok());
    EXPECT_EQ(perms(c.name), c.want);
  }
  ::umask(old);
  EXPECT_EQ(contents("a"), "hi");
  EXPECT_EQ(contents("d"), "");
}

// A hostile name never writes outside the directory, through a link or
// over an existing file.
TEST_F(WriteFileTest, NamesThatLeaveTheDirectoryOrExistAreRefused) {
  std::filesystem::create_directory(dir / "sub");
  std::ofstream(dir / "target") << "keep";
  std::filesystem::create_symlink(dir / "target", dir / "link");
  struct Case {
    const char* name;
    int error;
  };
  const Case cases[] = {
      {"", EINVAL}, {".", EINVAL}, {"..", EINVAL}, {"sub/x", EINVAL}, {"../escape", EINVAL},
      {"link", EEXIST}, {"target", EEXIST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = write_file_with_mode(sys, dir_fd, c.name, Bytes{'x'}, 0600, 022);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code, c.error);
  }
  EXPECT_EQ(contents("target"), "keep");
  EXPECT_FALSE(std::filesystem::exists(dir / "sub/x"));
}

// Each failing step is reported with the file's name; the descriptor is
// closed either way.
TEST_F(WriteFileTest, EveryFailingStepIsReported) {
  const FileOp steps[] = {FileOp::Open, FileOp::Write, FileOp::Fchmod, FileOp::Close};
  int n = 0;
  for (FileOp op : steps) {
    SCOPED_TRACE(std::string(file_op_name(op)));
    FaultyFileOps faulty(sys);
    faulty.fail_nth(op, 1, EIO);
    const std::string name = "f" + std::to_string(n++);
    auto st = write_file_with_mode(faulty, dir_fd, name, Bytes{'x'}, 0600, 022);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code, EIO);
    EXPECT_EQ(st.error().path, name);
  }
}

TEST(FetchUnits, SmallManifestAndTree) {
  ByteArray<32> a{}, b{};
  a[0] = 1;
  b[0] = 2;
  EXPECT_EQ(fetch_units(BlobRef{SmallBlobRef{a, 9, "u"}}, "t").value(), std::vector<ByteArray<32>>{a});
  BlobRef manifest{ManifestBlobRef{"u", BlobEncoding::replicated(), {{a, 4}, {b, 5}}, 9}};
  EXPECT_EQ(fetch_units(manifest, "t").value(), (std::vector<ByteArray<32>>{a, b}));
  auto tree = fetch_units(BlobRef{TreeBlobRef{"u", BlobEncoding::replicated(), a, 9, 1}}, "no trees");
  ASSERT_FALSE(tree.ok());
  EXPECT_EQ(tree.error().message(), "blob backend error: no trees");
}


// A holder in memory whose answers the test releases one hash at a time:
// what each answer is, which fetches started, and which were cancelled
// (their task ended before the answer).
struct GatedUnits {
  struct Unit {
    Result<Bytes, BlobError> answer = Bytes{};
    std::shared_ptr<AsyncSemaphore> gate = std::make_shared<AsyncSemaphore>(0);
  };
  std::mutex mu;
  std::map<ByteArray<32>, Unit> units;
  std::vector<ByteArray<32>> started;
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::atomic<int> cancelled{0};

  void open(const ByteArray<32>& h) {
    std::shared_ptr<AsyncSemaphore> gate;
    {
      std::lock_guard lock(mu);
      gate = units.at(h).gate;
    }
    gate->release(1'000);
  }
  size_t started_count() {
    std::lock_guard lock(mu);
    return started.size();
  }
};

asio::awaitable<Result<Bytes, BlobError>> gated_fetch(std::shared_ptr<GatedUnits> g, ByteArray<32> hash) {
  struct Running {
    GatedUnits& g;
    bool answered = false;
    ~Running() {
      --g.running;
      if (!answered) ++g.cancelled;
    }
  } running{*g};
  std::shared_ptr<AsyncSemaphore> gate;
  Result<Bytes, BlobError> answer = Bytes{};
  {
    std::lock_guard lock(g->mu);
    g->started.push_back(hash);
    const GatedUnits::Unit& u = g->units.at(hash);
    gate = u.gate;
    answer = u.answer;
  }
  const int now = ++g->running;
  for (int seen = g->peak.load(); now > seen && !g->peak.compare_exchange_weak(seen, now);) {
  }
  auto passing = gate->acquire(1);
  SemaphorePermit pass = co_await std::move(passing);
  pass.forget();
  running.answered = true;
  co_return answer;
}

ChunkFetcher gated_fetcher(std::shared_ptr<GatedUnits> g) {
  return [g](const ByteArray<32>& hash) { return gated_fetch(g, hash); };
}

// Everything a pipeline hands on, until it ends.
asio::awaitable<std::vector<Result<Bytes, BlobError>>> drain_pipeline(std::shared_ptr<ChunkPipeline> chunks,
                                                                     std::shared_ptr<std::atomic<int>> handed) {
  std::vector<Result<Bytes, BlobError>> out;
  for (;;) {
    auto stepping = chunks->next();
    auto step = co_await std::move(stepping);
    if (!step) break;
    out.push_back(std::move(*step));
    ++*handed;
  }
  co_return out;
}

struct ChunkPipelineTest : ::testing::Test {
  std::unique_ptr<Runtime> rt = testing::make_runtime(4);
  std::shared_ptr<GatedUnits> g = std::make_shared<GatedUnits>();
  std::shared_ptr<std::atomic<int>> handed = std::make_shared<std::atomic<int>>(0);

  std::vector<ByteArray<32>> plan(size_t n) {
    std::vector<ByteArray<32>> out;
    std::lock_guard lock(g->mu);
    for (size_t i = 0; i < n; ++i) {
      out.push_back(testing::filled_hash(static_cast<uint8_t>(i + 1)));
      g->units[out.back()].answer = Bytes(3, static_cast<uint8_t>(i));
    }
    return out;
  }
  JoinHandle<std::vector<Result<Bytes, BlobError>>> run(const std::vector<ByteArray<32>>& units,
                                                        FetchShares shares = fetch_shares_alone()) {
    auto chunks = std::make_shared<ChunkPipeline>(gated_fetcher(g), units, std::move(shares));
    return spawn(*rt, drain_pipeline(chunks, handed));
  }
};

// Four fetches go out at once, never more; whatever order they end in,
// the chunks are handed on in plan order, and the next one starts as the
// consumer comes back for more.
TEST_F(ChunkPipelineTest, FourInFlightHandedOnInPlanOrder) {
  const auto units = plan(10);
  auto consumer = run(units);
  ASSERT_TRUE(eventually([&] { return g->running.load() == 4; }));
  EXPECT_EQ(g->started_count(), 4u);
  for (int i = 3; i >= 1; --i) g->open(units[static_cast<size_t>(i)]);
  ASSERT_TRUE(eventually([&] { return g->running.load() == 1; }));
  EXPECT_EQ(handed->load(), 0);  // the first is still out
  EXPECT_EQ(g->started_count(), 4u);
  g->open(units[0]);
  ASSERT_TRUE(eventually([&] { return handed->load() == 4 && g->running.load() == 4; }));
  EXPECT_EQ(g->started_count(), 8u);
  for (const auto& u : units) g->open(u);
  auto got = consumer.blocking_join();
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), units.size());
  for (size_t i = 0; i < got->size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE((*got)[i].ok());
    EXPECT_EQ((*got)[i].value(), Bytes(3, static_cast<uint8_t>(i)));
  }
  EXPECT_EQ(g->peak.load(), 4);
  EXPECT_EQ(g->cancelled.load(), 0);
  std::lock_guard lock(g->mu);
  EXPECT_EQ(g->started, units);
}

// The failing chunk first, in the middle and last: the chunks before it
// are handed on, then its failure, then nothing. The one after it fails
// sooner with another error, which is never reported; those still out are
// cancelled, and have ended by the time the failure is handed on; nothing
// past the window was asked for.
TEST_F(ChunkPipelineTest, TheFirstFailureInPlanOrderEndsItAndCancelsTheRest) {
  struct Row {
    const char* what;
    size_t failing;
  };
  const Row rows[] = {{"first", 0}, {"middle", 2}, {"last", 5}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    g = std::make_shared<GatedUnits>();
    const auto units = plan(6);
    const size_t k = r.failing;
    g->units[units[k]].answer = err(BlobError::not_found("transfer: holder NotFound"));
    if (k + 1 < units.size()) {
      g->units[units[k + 1]].answer = err(BlobError::backend("a later failure"));
      g->open(units[k + 1]);
    }
    for (size_t i = 0; i < k; ++i) g->open(units[i]);
    auto consumer = run(units);
    // Everything before it handed on, the later failure in: only the
    // failing one and those hanging behind it are still out.
    const size_t started = std::min(k + kChunksInFlight, units.size());
    const size_t hanging = started > k + 2 ? started - (k + 2) : 0;
    ASSERT_TRUE(eventually([&] {
      return handed->load() == static_cast<int>(k) && g->started_count() == started &&
             g->running.load() == static_cast<int>(1 + hanging);
    }));
    g->open(units[k]);
    auto got = consumer.blocking_join();
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->size(), k + 1);
    for (size_t i = 0; i < k; ++i) EXPECT_TRUE((*got)[i].ok()) << i;
    ASSERT_FALSE(got->back().ok());
    EXPECT_EQ(got->back().error().message(), "blob not found: transfer: holder NotFound");
    EXPECT_EQ(g->cancelled.load(), static_cast<int>(hanging));
    EXPECT_EQ(g->running.load(), 0);
    EXPECT_EQ(g->started_count(), started);
    handed->store(0);
  }
}

// Fetches sharing a bound on transfers keep within it together; one with
// nothing in flight waits for its first, so each gets its turn.
TEST_F(ChunkPipelineTest, SharedTransfersAreBoundedAcrossPipelines) {
  const auto units = plan(12);
  auto transfers = std::make_shared<AsyncSemaphore>(5);
  const std::vector<ByteArray<32>> a(units.begin(), units.begin() + 6), b(units.begin() + 6, units.end());
  auto first = run(a, FetchShares{transfers, nullptr});
  ASSERT_TRUE(eventually([&] { return g->running.load() == 4; }));
  auto second = run(b, FetchShares{transfers, nullptr});
  ASSERT_TRUE(eventually([&] { return g->running.load() == 5; }));
  EXPECT_EQ(g->started_count(), 5u);
  for (const auto& u : units) g->open(u);
  auto got_a = first.blocking_join();
  auto got_b = second.blocking_join();
  ASSERT_TRUE(got_a.ok() && got_b.ok());
  EXPECT_EQ(got_a->size(), 6u);
  EXPECT_EQ(got_b->size(), 6u);
  EXPECT_EQ(g->peak.load(), 5);
  EXPECT_EQ(transfers->available(), 5u);
}

}  // namespace
}  // namespace zev
