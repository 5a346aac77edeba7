// A 1 GiB blob fetched from a holder in a process of its own, chunk by
// chunk; the holder killed part-way, and started again over its store.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/redaduduv/blob_fetch.h"
#include "core/redaduduv/blob_ref.h"
#include "core/redaduduv/blob_transfer_control.h"
#include "core/redaduduv/blob_transfer_engine.h"
#include "core/redaduduv/chunk_plan.h"
#include "core/redaduduv/transfer_frames.h"
#include "core/redaduduv/zori_blob_store.h"
#include "core/zori/transport.h"
#include "platform/blake3.h"
#include "platform/clock.h"
#include "platform/hex.h"
#include "platform/runtime.h"
#include "sdk/zori.h"
#include "cli/process_support.h"
#include "support/programs/blob_holder_lines.h"
#include "support/resident.h"
#include "support/runtime_support.h"
#include "support/temp_dir.h"
#include "support/build_paths.h"
#include "support/own_ports.h"

namespace zev {
namespace {

constexpr size_t kBlobChunks = 256;  // 1 GiB

// Chunk `i` of the blob: a pattern of its own, so no two chunks are equal.
Bytes chunk_content(size_t i) {
  Bytes b(kChunkSize);
  for (size_t k = 0; k < b.size(); ++k) b[k] = static_cast<uint8_t>(i * 131 + k * 31 + (k >> 12));
  return b;
}

SecretBytes<32> mesh_psk() {
  SecretBytes<32> s;
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(0xA0 + i);
  return s;
}

// One store directory holding the 1 GiB blob, stored once for the suite by
// a holder run with --put; every test starts its holders over it.
class BlobHolderProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stored_dir = new testing::TempDir();
    const std::string file = *stored_dir / "blob";
    {
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      for (size_t i = 0; i < kBlobChunks; ++i) {
        const Bytes c = chunk_content(i);
        ASSERT_EQ(::write(fd, c.data(), c.size()), static_cast<ssize_t>(c.size()));
      }
      ::close(fd);
    }
    test::ChildProcess holder(holder_argv({"--put", file}));
    auto line = holder.read_line();
    ASSERT_TRUE(line);
    auto encoded = testing::parse_holder_blob(*line);
    ASSERT_TRUE(encoded) << *line;
    auto ref = BlobRef::decode_frame(*encoded);
    ASSERT_TRUE(ref.ok() && ref->has_value());
    stored_ref = new BlobRef(std::move(**ref));
    ::unlink(file.c_str());  // the store holds it now
    ASSERT_TRUE(testing::parse_holder_ready(holder.read_line().value_or("")));
  }
  static void TearDownTestSuite() {
    delete stored_ref;
    delete stored_dir;
  }

  static std::vector<std::string> holder_argv(std::vector<std::string> extra) {
    std::vector<std::string> argv = {ZEV_BLOB_HOLDER, "--store", *stored_dir / "store", "--psk",
                                     hex_encode(mesh_psk().span())};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  void SetUp() override { ASSERT_TRUE(stored_ref && stored_ref->get<ManifestBlobRef>()); }
  void TearDown() override {
    if (requester_) (void)rt_->block_on(Zori::shutdown(std::move(*requester_)));
    rt_->stop();
  }

  // The requester: an SDK node with an engine, on `clock` when given.
  std::shared_ptr<ZoriNode> start_requester(Clock* clock = nullptr) {
    auto b = Zori::builder("127.0.0.1:0", mesh_psk());
    EXPECT_TRUE(b.ok());
    NodeEnvironment env;
    env.clock = clock;
    auto built = rt_->block_on(Zori::build(std::move(b).value(), std::move(env)));
    EXPECT_TRUE(built.ok() && built->ok());
    requester_.emplace(std::move(*built).value());
    std::shared_ptr<ZoriNode> node = requester_->node();
    auto started = rt_->block_on([node]() -> asio::awaitable<Status<AdapterError>> {
      co_return ZoriNode::start_task(node);
    });
    EXPECT_TRUE(started.ok() && started->ok());
    requester_->install_blob_store(std::make_shared<ZoriBlobStore>("requester", Hulvo{}));
    return node;
  }
  // Starts a holder over the store and opens a session to it.
  std::pair<std::unique_ptr<test::ChildProcess>, NodeId> start_holder(const std::shared_ptr<ZoriNode>& node) {
    auto holder = std::make_unique<test::ChildProcess>(holder_argv({}));
    auto ready = testing::parse_holder_ready(holder->read_line().value_or(""));
    EXPECT_TRUE(ready);
    if (!ready) return {std::move(holder), 0};
    const testing::HolderReady r = *ready;
    auto connected = rt_->block_on([node, r]() -> asio::awaitable<Result<NodeId, AdapterError>> {
      co_return co_await node->connect_via(PeerAddr::udp(r.addr), r.noise_key, r.node_id);
    });
    EXPECT_TRUE(connected.ok() && connected->ok());
    return {std::move(holder), ready->node_id};
  }
  ManualClock clock_;  // outlives the requester built on it
  std::unique_ptr<Runtime> rt_ = testing::make_runtime(4);
  std::optional<Zori> requester_;

  static testing::TempDir* stored_dir;
  static BlobRef* stored_ref;
};

testing::TempDir* BlobHolderProcess::stored_dir = nullptr;
BlobRef* BlobHolderProcess::stored_ref = nullptr;

// Every chunk of the 1 GiB blob arrives in order, verified against its hash
// and equal to what was stored; nothing stays awaited.
TEST_F(BlobHolderProcess, AGibibyteArrivesChunkByChunk) {
  std::shared_ptr<ZoriNode> node = start_requester();
  auto [holder, holder_id] = start_holder(node);
  ASSERT_NE(holder_id, 0u);
  const BlobRef ref = *stored_ref;
  auto checked = rt_->block_on([node, holder_id, ref]() -> asio::awaitable<std::pair<size_t, std::string>> {
    BlobChunkStream chunks = blob_chunk_stream(node, holder_id, ref);
    size_t n = 0;
    for (;;) {
      auto stepping = chunks.next();
      auto step = co_await std::move(stepping);
      if (!step) break;
      if (!step->ok()) co_return std::pair{n, step->error().message()};
      if (step->value() != chunk_content(n)) co_return std::pair{n, std::string("content differs")};
      ++n;
    }
    co_return std::pair{n, std::string()};
  });
  ASSERT_TRUE(checked.ok());
  EXPECT_EQ(checked->second, "");
  EXPECT_EQ(checked->first, kBlobChunks);
  EXPECT_EQ(installed_blob_engine(*node)->awaited().size(), 0u);
}

// Sixteen chunk fetches at once on one session to a holder process: each
// arrives whole (a full receive buffer used to
// lose the same packets on every retransmission until streams were reset
// with "retransmit exhausted"), and the requester's socket drops few.
TEST_F(BlobHolderProcess, SixteenFetchesAtOnceAllArrive) {
  std::shared_ptr<ZoriNode> node = start_requester();
  auto [holder, holder_id] = start_holder(node);
  ASSERT_NE(holder_id, 0u);
  const int fd = node->transport()->native_handle();
  const uint64_t drops_before = testing::udp_socket_drops(fd);
  // A quarter of the blob: sixteen windows at once fill the buffer just the
  // same, at a cost a loaded CI machine carries.
  constexpr size_t kFetched = kBlobChunks / 4;
  std::vector<ByteArray<32>> hashes;
  for (const ChunkRef& c : stored_ref->get<ManifestBlobRef>()->chunks) {
    if (hashes.size() == kFetched) break;
    hashes.push_back(c.hash);
  }
  auto next = std::make_shared<std::atomic<size_t>>(0);
  auto failures = std::make_shared<std::vector<std::string>>(hashes.size());
  std::vector<JoinHandle<void>> workers;
  for (int w = 0; w < 16; ++w) {
    workers.push_back(spawn(*rt_, [node, holder_id, hashes, next, failures]() -> asio::awaitable<void> {
      for (size_t i = next->fetch_add(1); i < hashes.size(); i = next->fetch_add(1)) {
        auto fetching = blob_transfer_control(node, holder_id, hashes[i]);
        auto got = co_await std::move(fetching);
        if (!got.ok()) {
          (*failures)[i] = got.error().message();
        } else if (*got != chunk_content(i)) {
          (*failures)[i] = "content differs";
        }
      }
    }));
  }
  for (auto& w : workers) ASSERT_TRUE(w.blocking_join().ok());
  for (size_t i = 0; i < hashes.size(); ++i) EXPECT_EQ((*failures)[i], "") << "chunk " << i;
  const uint64_t drops = testing::udp_socket_drops(fd) - drops_before;
  // Retransmissions mend a few hundred drops per GiB (the windows still
  // fill the buffer at times); 25,000 to 30,000 per GiB were the fault.
  EXPECT_LT(drops, kFetched * kChunkSize / kTransferSliceSize / 16)
      << drops << " datagrams dropped by the requester's socket";
  EXPECT_EQ(installed_blob_engine(*node)->awaited().size(), 0u);
}

// The holder is killed while a chunk is on its way: the fetch ends at its
// deadline on the requester's clock with nothing left awaited, and a holder
// started again over the same store serves the blob's chunks.
TEST_F(BlobHolderProcess, AKilledHolderEndsTheFetchAtTheDeadlineAndARestartServes) {
  ManualClock& clock = clock_;
  std::shared_ptr<ZoriNode> node = start_requester(&clock);
  auto [holder, holder_id] = start_holder(node);
  ASSERT_NE(holder_id, 0u);
  const BlobRef ref = *stored_ref;
  auto engine = installed_blob_engine(*node);
  auto fetch = spawn(*rt_, [node, holder_id, ref]() -> asio::awaitable<Result<Bytes, BlobError>> {
    auto fetching = fetch_blob_bytes(node, holder_id, ref);
    co_return co_await std::move(fetching);
  });
  // Part-way: a later chunk has begun arriving.
  ASSERT_TRUE(testing::eventually([&] {
    auto listed = engine->awaited().list();
    return !listed.empty() && listed.front().expected_hash != stored_ref->get<ManifestBlobRef>()->chunks[0].hash &&
           listed.front().bytes_received > 0;
  }));
  holder->send_signal(SIGKILL);
  EXPECT_EQ(holder->wait_exit(std::chrono::seconds(10)), 128 + SIGKILL);

  const size_t sleepers = testing::settled_sleepers(clock);
  ASSERT_GE(sleepers, 1u);
  clock.advance(kTransferDeadline);
  auto ended = fetch.blocking_join();
  ASSERT_TRUE(ended.ok() && !ended->ok());
  EXPECT_EQ(ended->error().text().rfind("blob transfer: timed out fetching mesh://", 0), 0u)
      << ended->error().message();
  EXPECT_EQ(engine->awaited().size(), 0u);

  auto [again, again_id] = start_holder(node);
  ASSERT_NE(again_id, 0u);
  const auto& chunks = stored_ref->get<ManifestBlobRef>()->chunks;
  for (size_t i : {size_t{0}, kBlobChunks - 1}) {
    SCOPED_TRACE(i);
    const ByteArray<32> hash = chunks[i].hash;
    auto got = rt_->block_on([node, again_id, hash]() -> asio::awaitable<Result<Bytes, BlobError>> {
      auto fetching = blob_transfer_control(node, again_id, hash);
      co_return co_await std::move(fetching);
    });
    ASSERT_TRUE(got.ok() && got->ok()) << got->error().message();
    EXPECT_TRUE(got->value() == chunk_content(i));
  }
}

// One-shot requesters, each on a key of its own, fetch a chunk and shut
// down, as `transfer recv-blob` does: once they have gone the holder keeps
// no entry for any and holds no more than it did before them.
TEST_F(BlobHolderProcess, OneShotRequestersLeaveTheHolderAsItWas) {
  constexpr int kWarmups = 5;
  constexpr int kFetches = 100;
  // About 1.4 MiB per requester stayed in the holder (140 MiB here) while
  // departed sessions were kept; what is left, about 150 KiB each, lies
  // outside the session tables.
  constexpr long kGrowthBoundMib = 32;
  std::map<std::string, std::optional<std::string>> env;
  test::bound_sanitizer_quarantine(env);
  test::ChildProcess holder(holder_argv({}), env);
  auto ready = testing::parse_holder_ready(holder.read_line().value_or(""));
  ASSERT_TRUE(ready);
  const testing::HolderReady r = *ready;
  const ByteArray<32> hash = stored_ref->get<ManifestBlobRef>()->chunks[0].hash;
  const Bytes expected = chunk_content(0);
  auto one_shot = [&] {
    auto b = Zori::builder("127.0.0.1:0", mesh_psk());
    ASSERT_TRUE(b.ok());
    auto built = rt_->block_on(Zori::build(std::move(b).value()));
    ASSERT_TRUE(built.ok() && built->ok());
    Zori zori = std::move(*built).value();
    std::shared_ptr<ZoriNode> node = zori.node();
    zori.install_blob_store(std::make_shared<ZoriBlobStore>("requester", Hulvo{}));
    auto got = rt_->block_on([node, r, hash]() -> asio::awaitable<Result<Bytes, std::string>> {
      if (auto started = ZoriNode::start_task(node); !started.ok()) co_return err(started.error().message());
      auto connected = co_await node->connect_via(PeerAddr::udp(r.addr), r.noise_key, r.node_id);
      if (!connected.ok()) co_return err(connected.error().message());
      auto fetching = blob_transfer_control(node, r.node_id, hash);
      auto fetched = co_await std::move(fetching);
      if (!fetched.ok()) co_return err(fetched.error().message());
      co_return std::move(fetched).value();
    });
    node.reset();
    (void)rt_->block_on(Zori::shutdown(std::move(zori)));
    ASSERT_TRUE(got.ok());
    ASSERT_TRUE(got->ok()) << got->error();
    EXPECT_TRUE(got->value() == expected);
  };
  auto holder_peers = [&] {
    holder.write_input("peers\n");
    return testing::parse_holder_peers(holder.read_line().value_or("")).value_or(SIZE_MAX);
  };

  for (int i = 0; i < kWarmups; ++i) ASSERT_NO_FATAL_FAILURE(one_shot());
  ASSERT_TRUE(testing::eventually([&] { return holder_peers() == 0; }, std::chrono::seconds(60)));
  const std::optional<long> before = testing::resident_kib(holder.pid());
  ASSERT_TRUE(before);
  for (int i = 0; i < kFetches; ++i) ASSERT_NO_FATAL_FAILURE(one_shot());
  ASSERT_TRUE(testing::eventually([&] { return holder_peers() == 0; }, std::chrono::seconds(60)))
      << holder_peers() << " departed requesters still have an entry";
  const std::optional<long> after = testing::resident_kib(holder.pid());
  ASSERT_TRUE(after);
  if (testing::resident_size_counted()) {
    EXPECT_LE(*after - *before, kGrowthBoundMib * 1024)
        << "the holder grew from " << *before << " KiB to " << *after << " KiB over " << kFetches
        << " one-shot requesters";
  }
}

}  // namespace
}  // namespace zev
