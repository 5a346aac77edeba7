#include "core/redaduduv/blob_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "platform/blake3.h"
#include "platform/faulty_file_ops.h"
#include "platform/system_file_ops.h"
#include "support/runtime_support.h"
#include "support/temp_dir.h"
#include "blob_test_support.h"

namespace zev {
namespace blob_reader_test {
namespace {

class BlobReaderTest : public ::testing::Test {
 protected:
  std::unique_ptr<Runtime> rt_ = testing::make_runtime(2);
  testing::TempDir dir_;
  SystemFileOps ops_;

  Result<BlobRef, BlobError> read(const Bytes& content, std::shared_ptr<ZoriBlobStore> store = nullptr) {
    const std::string path = dir_ / "src";
    {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
      ::close(fd);
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto r = rt_->block_on(store_blob_reader(ops_, fd, store));
    ::close(fd);
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  }
};

// Sizes at the chunk boundary, the URI naming the whole content (hashes by
// b3sum), and the exact frame of the two-chunk reference.
TEST_F(BlobReaderTest, ReferencesAtTheChunkBoundary) {
  struct Case {
    size_t size;
    bool small;
    size_t chunks;
    std::string_view whole;
  } cases[] = {
      {0, true, 1, testing::kB3Empty},
      {1, true, 1, testing::kB3Zero1},
      {kChunkSize, true, 1, testing::kB3Zeros4MiB},
      {kChunkSize + 1, false, 2, testing::kB3Zeros4MiBPlus1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto r = read(Bytes(c.size, 0));
    ASSERT_TRUE(r.ok()) << r.error().message();
    if (c.small) {
      const auto* s = r->get<SmallBlobRef>();
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->size, c.size);
      EXPECT_EQ(hash_hex(s->hash), c.whole);
      EXPECT_EQ(s->uri, "zori://" + std::string(c.whole));
    } else {
      const auto* m = r->get<ManifestBlobRef>();
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->chunks.size(), c.chunks);
      EXPECT_EQ(m->total_size, c.size);
      EXPECT_EQ(m->uri, "zori://" + std::string(c.whole));
      EXPECT_EQ(hash_hex(m->chunks[0].hash), testing::kB3Zeros4MiB);
      EXPECT_EQ(hash_hex(m->chunks[1].hash), testing::kB3Zero1);
      EXPECT_EQ(r->encode().size(), 153u);
    }
  }
}

// Staged twice over one directory: one chunk file per distinct chunk, the
// same reference, and the chunks read back from a store opened afresh.
TEST_F(BlobReaderTest, StagedChunksSurviveReopening) {
  const Bytes content = testing::patterned_bytes(kChunkSize * 2 + 10, 9);
  BlobRef first;
  {
    auto opened = open_blob_store_dir(ops_, dir_ / "store/deep", "send-blob", *rt_);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    auto r = read(content, opened->store);
    ASSERT_TRUE(r.ok());
    first = *r;
    auto again = read(content, opened->store);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, first);
    ASSERT_TRUE(opened->flush_and_close().ok());
  }
  auto reopened = open_blob_store_dir(ops_, dir_ / "store/deep", "holder", *rt_);
  ASSERT_TRUE(reopened.ok());
  const auto* m = first.get<ManifestBlobRef>();
  ASSERT_NE(m, nullptr);
  size_t off = 0;
  for (const ChunkRef& c : m->chunks) {
    auto got = reopened->store->read_local(c.hash);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_TRUE(std::equal(got->span().begin(), got->span().end(), content.begin() + off));
    off += c.size;
  }
  (void)reopened->flush_and_close();
}

// Distinct chunks: each chunk's hash is over its own bytes and the URI over
// the whole content in order.
TEST_F(BlobReaderTest, EachChunkIsHashedFromItsOwnBytes) {
  for (const size_t size : {kChunkSize * 2 + 10, kChunkSize * 3}) {
    SCOPED_TRACE(size);
    const Bytes content = testing::patterned_bytes(size, 11);
    auto r = read(content);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const auto* m = r->get<ManifestBlobRef>();
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->chunks.size(), 3u);
    EXPECT_EQ(m->total_size, size);
    EXPECT_EQ(m->uri, "zori://" + hash_hex(blake3(content)));
    size_t off = 0;
    for (const ChunkRef& c : m->chunks) {
      EXPECT_EQ(c.hash, blake3(ByteSpan(content).subspan(off, c.size)));
      off += c.size;
    }
    EXPECT_EQ(off, size);
  }
}

// A read failing after the first chunk ends the run with the read's error,
// not a reference.
TEST_F(BlobReaderTest, AReadFailingAfterTheFirstChunkIsTheRunsError) {
  const Bytes content = testing::patterned_bytes(kChunkSize * 2, 12);
  const std::string path = dir_ / "src";
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
  }
  FaultyFileOps faulty(ops_);
  faulty.inject(Fault{FileOp::Read, "", 2, 1, EIO});
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  auto r = rt_->block_on(store_blob_reader(faulty, fd, nullptr));
  ::close(fd);
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error().message(), "blob backend error: read source: Input/output error");
}

// Six distinct chunks, more than the stager runs at once: the reference
// comes back only once every chunk store has ended, and closing the store
// makes each of them durable. What was not flushed is lost with the power.
TEST_F(BlobReaderTest, EveryStagedChunkIsDurableOnceTheStoreIsClosed) {
  const Bytes content = testing::patterned_bytes(kChunkSize * 5 + 77, 21);
  testing::TempDir stash;
  FaultyFileOps faulty(ops_);
  faulty.track_power_loss(stash.path());
  BlobRef ref;
  {
    auto opened = open_blob_store_dir(faulty, dir_ / "store", "send-blob", *rt_);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    auto r = read(content, opened->store);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ref = *r;
    auto closed = opened->flush_and_close();
    ASSERT_TRUE(closed.ok()) << closed.error().message();
  }
  faulty.lose_power();
  auto reopened = open_blob_store_dir(ops_, dir_ / "store", "holder", *rt_);
  ASSERT_TRUE(reopened.ok());
  const auto* m = ref.get<ManifestBlobRef>();
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->chunks.size(), 6u);
  size_t off = 0;
  for (const ChunkRef& c : m->chunks) {
    SCOPED_TRACE(off / kChunkSize);
    auto got = reopened->store->read_local(c.hash);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_TRUE(std::equal(got->span().begin(), got->span().end(), content.begin() + off));
    off += c.size;
  }
  (void)reopened->flush_and_close();
}

// A chunk store failing while later chunks are read and stored, first,
// in the middle or last: the run ends with that store's error, the failed
// chunk has no file, and the store closes cleanly after (no store of the
// run is still running by then).
TEST_F(BlobReaderTest, AFailedChunkStoreIsTheRunsError) {
  const Bytes content = testing::patterned_bytes(kChunkSize * 5 + 77, 22);
  for (const size_t failing : {size_t{0}, size_t{3}, size_t{5}}) {
    SCOPED_TRACE(failing);
    const std::string store_dir = dir_ / ("store" + std::to_string(failing));
    const size_t len = std::min(kChunkSize, content.size() - failing * kChunkSize);
    const ByteArray<32> hash = blake3(ByteSpan(content).subspan(failing * kChunkSize, len));
    const std::string chunk_dir = store_dir + "/redaduduv/blob/" + hash_hex(hash);
    FaultyFileOps faulty(ops_);
    faulty.fail_path(FileOp::Mkdir, chunk_dir, EIO);
    auto opened = open_blob_store_dir(faulty, store_dir, "send-blob", *rt_);
    ASSERT_TRUE(opened.ok());
    auto r = read(content, opened->store);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("Input/output error"), std::string::npos) << r.error().message();
    EXPECT_FALSE(ops_.stat(chunk_dir).ok());
    auto closed = opened->flush_and_close();
    EXPECT_TRUE(closed.ok()) << closed.error().message();
  }
}

TEST_F(BlobReaderTest, ReadErrorsAreBackendErrors) {
  const int fd = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto r = rt_->block_on(store_blob_reader(ops_, fd, nullptr));
  ::close(fd);
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error().message(), "blob backend error: read source: Is a directory");
}

}  // namespace
}  // namespace blob_reader_test
}  // namespace zev
