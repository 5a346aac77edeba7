/*
 * Exercises the blob store against in-memory and on-disk Hulvo stores: what it refuses, how it
 * deduplicates, how it recovers from bad chunks and how many chunk files it keeps open. The tests
 * derive a reference from a payload, store it through a coroutine run to completion on the
 * fixture's runtime, then read it back by hash. On-disk tests build further stores over the same
 * directory to act as a reopen, so a scope that ends before the next store is built matters.
 * Faults are injected through the file operations handed to Hulvo.
 */
#include "core/redaduduv/zori_blob_store.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/redaduduv/chunk_plan.h"
#include "platform/blake3.h"
#include "platform/faulty_file_ops.h"
#include "platform/file_ops.h"
#include "platform/runtime.h"
#include "support/runtime_support.h"
#include "support/temp_dir.h"
#include "blob_test_support.h"

namespace zev {
namespace {

namespace fs = std::filesystem;

using testing::patterned_bytes;

// The reference matches the payload by construction, so a test that wants a mismatch must alter it
// afterwards. A payload of up to kChunkSize gives a SmallBlobRef and a longer one a
// ManifestBlobRef; the tests rely on this when they call std::get. Planning or building errors are
// not handled here: value() is taken directly.
BlobRef stored_ref_for(ByteSpan payload) {
  auto plan = plan_payload_chunks(payload);
  return build_blob_ref(std::move(plan).value(), "zori://" + hash_hex(blake3(payload))).value();
}

class BlobStoreTest : public ::testing::Test {
 protected:
  // Two results are nested here: r says whether the coroutine ran to its end, and the value inside
  // it is the store's own status, which the caller checks. Capturing by reference works because
  // block_on does not return before the coroutine is done.
  Status<BlobError> store(ZoriBlobStore& s, const BlobRef& ref, ByteSpan payload) {
    auto r = rt_->block_on([&s, &ref, payload]() -> asio::awaitable<Status<BlobError>> {
      co_return co_await s.store(ref, payload);
    });
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  }
  // A store over a fresh Hulvo store on disk in the temp directory.
  ZoriBlobStore on_disk(FileOps& ops) {
    // The Hulvo is local, so the returned store has to go on working after h is gone. A test that
    // needs to look at all_files() builds its own Hulvo instead. Each call starts with an empty
    // table over the same directory, so a second call sees only what reached the disk.
    Hulvo h;
    h.with_persistent_dir(dir_.path()).with_file_ops(ops).with_runtime(*rt_);
    ZoriBlobStore s("test", h);
    s.with_persistent_chunks(true).with_clock(clock_);
    return s;
  }
  std::string channel_dir(const ByteArray<32>& hash) const { return dir_.path() + "/" + chunk_channel_name(hash); }

  std::unique_ptr<Runtime> rt_ = testing::make_runtime(4);
  testing::TempDir dir_;
  ManualClock clock_{Instant{}, WallTime{} + std::chrono::milliseconds(1'000)};
};

TEST_F(BlobStoreTest, RefusalsComeBeforeAnyChunkIsWritten) {
  const Bytes three = patterned_bytes(3, 1);
  const Bytes big = patterned_bytes(kChunkSize + 10, 2);
  const Bytes exact = patterned_bytes(kChunkSize, 3);
  BlobRef small = stored_ref_for(three);
  // The variants below start from a valid reference and change one thing, so the error names the
  // check that caught it.
  BlobRef wrong_size = small;
  std::get<SmallBlobRef>(wrong_size.v).size = 4;
  BlobRef wrong_hash = small;
  std::get<SmallBlobRef>(wrong_hash.v).hash[0] ^= 1;
  const BlobRef manifest = stored_ref_for(big);
  BlobRef rs = manifest;
  std::get<ManifestBlobRef>(rs.v).encoding = BlobEncoding::reed_solomon(4, 2);
  // The payload is exactly kChunkSize, the largest that must still be a SmallBlobRef. Size and
  // hash are right, so only the choice of a manifest is wrong.
  BlobRef one_chunk{ManifestBlobRef{"u", BlobEncoding::replicated(), {{blake3(exact), uint32_t(kChunkSize)}}, kChunkSize}};
  BlobRef count = manifest;
  std::get<ManifestBlobRef>(count.v).chunks.pop_back();
  BlobRef hash1 = manifest;
  // Chunk 0 stays correct here and in size1. The empty store at the end therefore shows that the
  // whole manifest is checked before its first chunk is written.
  std::get<ManifestBlobRef>(hash1.v).chunks[1].hash[5] ^= 1;
  BlobRef size1 = manifest;
  std::get<ManifestBlobRef>(size1.v).chunks[1].size = 11;
  const BlobRef tree{TreeBlobRef{"", BlobEncoding::replicated(), {}, 1, 1}};

  struct Case {
    const char* name;
    const BlobRef& ref;
    ByteSpan payload;
    std::string error;
  };
  // kChunkSize is 4,194,304, so the declared total of the manifest is 4,194,304 + 10 = 4,194,314.
  // The rows hold references and spans into the locals above, which must outlive the table.
  const Case cases[] = {
      {"small size", wrong_size, three, "blob backend error: zori blob: Small size mismatch: declared 4, actual 3"},
      {"small hash", wrong_hash, three,
       "blob hash mismatch (expected " + hash_hex(std::get<SmallBlobRef>(wrong_hash.v).hash) + ", got " +
           hash_hex(blake3(three)) + ")"},
      {"reed-solomon", rs, big,
       "blob backend error: zori blob: encoding ReedSolomon { k: 4, m: 2 } is reserved for v0.3 and not supported "
       "by the v0.2 store path"},
      {"total size", manifest, three, "blob backend error: zori blob: Manifest total_size mismatch: declared 4194314, actual 3"},
      {"one chunk of payload", one_chunk, exact,
       "blob backend error: zori blob: Manifest with payload \xE2\x89\xA4 chunk threshold; caller should have "
       "produced BlobRef::Small"},
      {"chunk count", count, big, "blob backend error: zori blob: Manifest chunk count mismatch: declared 1, actual 2"},
      {"chunk hash", hash1, big, "blob backend error: zori blob: chunk 1 hash mismatch"},
      {"chunk size", size1, big, "blob backend error: zori blob: chunk 1 size mismatch"},
      {"tree", tree, three,
       "blob backend error: zori blob: store(BlobRef::Tree, &[u8]) is not supported; use store_stream for Tree blobs"},
  };
  Hulvo h;
  // One store serves the whole table, so the two checks after the loop cover every refusal
  // together.
  ZoriBlobStore s("mem", h);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = store(s, c.ref, c.payload);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.error);
  }
  EXPECT_TRUE(h.all_files().empty());
  EXPECT_EQ(s.blobs_stored(), 0u);
}

TEST_F(BlobStoreTest, StoringTwiceAppendsOnceEvenConcurrently) {
  // Zero is included because an empty payload must still leave an entry that can be found and
  // read.
  for (size_t size : {size_t{0}, size_t{100}, size_t{300'000}}) {
    SCOPED_TRACE(size);
    // The previous round left the clock at 1,500 ms; without the reset first_seen_ms would be
    // wrong from the second size on.
    clock_.set_wall(WallTime{} + std::chrono::milliseconds(1'000));
    Hulvo h;
    ZoriBlobStore s("mem", h);
    s.with_clock(clock_);
    const Bytes payload = patterned_bytes(size, 7);
    const BlobRef ref = stored_ref_for(payload);
    const auto hash = std::get<SmallBlobRef>(ref.v).hash;
    ASSERT_TRUE(store(s, ref, payload).ok());
    clock_.set_wall(clock_.wall_now() + std::chrono::milliseconds(500));
    ASSERT_TRUE(store(s, ref, payload).ok());
    // Eight more at once: each waits for the hash's lock and finds the chunk.
    auto all = rt_->block_on([&]() -> asio::awaitable<bool> {
      std::vector<JoinHandle<Status<BlobError>>> tasks;
      for (int i = 0; i < 8; ++i) {
        auto task = [&s, &ref, &payload]() -> asio::awaitable<Status<BlobError>> {
          co_return co_await s.store(ref, payload);
        };
        tasks.push_back(spawn(std::move(task)));
      }
      bool ok = true;
      for (auto& t : tasks) {
        auto joining = t.join();
        // The join is awaited before ok is looked at, so the remaining tasks are still joined
        // after a failure. They use s, ref and payload by reference and must end before this round
        // does. r.ok() is the task's outcome, r->ok() the store's.
        auto r = co_await std::move(joining);
        ok = ok && r.ok() && r->ok();
      }
      co_return ok;
    });
    ASSERT_TRUE(all.ok() && *all);
    auto file = h.find(chunk_channel_name(hash));
    ASSERT_TRUE(file.has_value());
    // Ten stores have run by now, yet the chunk's file holds one entry.
    EXPECT_EQ(file->len(), 1u);
    auto entry = s.index().get(hash);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->size, size);
    // The first store ran at 1,000 ms; the repeat and the eight concurrent ones ran at 1,500 ms
    // and moved only last_seen_ms.
    EXPECT_EQ(entry->first_seen_ms, 1'000u);
    EXPECT_EQ(entry->last_seen_ms, 1'500u);
    // The counters count successful calls, not new data: 1 + 1 + 8 = 10 stores, so a payload of
    // 100 bytes adds up to 1,000.
    EXPECT_EQ(s.blobs_stored(), 10u);
    EXPECT_EQ(s.bytes_stored(), 10 * size);
    auto read = s.read_local(hash);
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_TRUE(std::equal(read->span().begin(), read->span().end(), payload.begin(), payload.end()));
  }
}

TEST_F(BlobStoreTest, ManifestChunksRunSixteenAtMostAndAFailureLetsTheRestFinish) {
  FaultyFileOps ops(default_file_ops());
  ZoriBlobStore s = on_disk(ops);
  // Nineteen full chunks and one of a single byte make 20, more than may run at once. Some chunks
  // can therefore start only after an earlier one has ended.
  const Bytes payload = patterned_bytes(19 * kChunkSize + 1, 9);
  const BlobRef ref = stored_ref_for(payload);
  const auto& chunks = std::get<ManifestBlobRef>(ref.v).chunks;
  ASSERT_EQ(chunks.size(), 20u);
  // The fault hits the directory of chunk 3 alone, so the other 19 chunks have no reason of their
  // own to fail.
  ops.inject(Fault{FileOp::Mkdir, channel_dir(chunks[3].hash), 1, 0, EIO});

  auto st = store(s, ref, payload);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), BlobError::Kind::Backend);
  EXPECT_NE(st.error().message().find("zori blob: open chunk file: "), std::string::npos) << st.error().message();
  // Only the upper bound is fixed. How many stores really overlap depends on scheduling, so the
  // lower bound asks for no more than one.
  EXPECT_LE(s.manifest_stores_peak(), kManifestStoresInFlight);
  EXPECT_GE(s.manifest_stores_peak(), 1u);
  // The counter is for whole blobs: 19 chunks are on disk, but the failed manifest adds nothing.
  EXPECT_EQ(s.blobs_stored(), 0u);
  for (size_t i = 0; i < chunks.size(); ++i) {
    SCOPED_TRACE(i);
    auto read = s.read_local(chunks[i].hash);
    // Chunks after the third are expected too, so the failure must not cancel stores that are
    // running or still waiting for a slot.
    EXPECT_EQ(read.ok(), i != 3) << (read.ok() ? "" : read.error().message());
  }

  // Storing again is cheap for the chunks present and completes the rest.
  ops.clear_faults();
  ASSERT_TRUE(store(s, ref, payload).ok());
  EXPECT_EQ(s.blobs_stored(), 1u);
  for (const auto& c : chunks) {
    auto read = s.read_local(c.hash);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->size(), c.size);
  }
}

TEST_F(BlobStoreTest, ACorruptChunkOnDiskIsNotServedAndTheNextStoreRepairsIt) {
  const Bytes payload = patterned_bytes(200'000, 4);
  const BlobRef ref = stored_ref_for(payload);
  const auto hash = std::get<SmallBlobRef>(ref.v).hash;
  FaultyFileOps ops(default_file_ops());
  {
    // The scope destroys this store before the file is edited, so the next one has to take the
    // bytes from disk and not from an open file.
    ZoriBlobStore s = on_disk(ops);
    ASSERT_TRUE(store(s, ref, payload).ok());
  }
  // Flip one byte in the middle of the largest file of the channel: the data.
  std::string largest;
  // The payload of 200,000 bytes outweighs any bookkeeping files in the directory, so the largest
  // file is the one with the data. The assertion on most confirms that it is long enough to hold
  // the payload.
  uintmax_t most = 0;
  for (const auto& e : fs::recursive_directory_iterator(channel_dir(hash))) {
    if (e.is_regular_file() && e.file_size() > most) {
      most = e.file_size();
      largest = e.path();
    }
  }
  ASSERT_GE(most, payload.size());
  {
    std::fstream f(largest, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(most / 2));
    char c = 0;
    f.read(&c, 1);
    // Reading moved the position one byte on, and a file stream needs a seek between reading and
    // writing. Without this the change would not land on the byte just read.
    f.seekp(static_cast<std::streamoff>(most / 2));
    // XOR with a nonzero value changes the byte whatever it was.
    c = static_cast<char>(c ^ 0x40);
    f.write(&c, 1);
  }
  {
    ZoriBlobStore s = on_disk(ops);
    auto read = s.read_local(hash);
    ASSERT_FALSE(read.ok());
    // Either kind will do. The damage may show as a missing entry or as bytes with another hash;
    // what matters is that the read fails.
    EXPECT_TRUE(read.error().is(BlobError::Kind::NotFound) || read.error().is(BlobError::Kind::HashMismatch))
        << read.error().message();
    ASSERT_TRUE(store(s, ref, payload).ok());
    auto repaired = s.read_local(hash);
    ASSERT_TRUE(repaired.ok()) << repaired.error().message();
  }
  // A third store reads the chunk, because the second could answer from what it has open. This
  // shows that the repair reached the disk.
  ZoriBlobStore reopened = on_disk(ops);
  auto read = reopened.read_local(hash);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_TRUE(std::equal(read->span().begin(), read->span().end(), payload.begin(), payload.end()));
}

TEST_F(BlobStoreTest, AFirstEntryOfOtherBytesIsReplacedWhateverItsLength) {
  const Bytes payload = patterned_bytes(5'000, 6);
  const BlobRef ref = stored_ref_for(payload);
  const auto hash = std::get<SmallBlobRef>(ref.v).hash;
  Bytes same_length = payload;
  // Only the last byte differs, so a comparison of lengths alone would take this entry for the
  // right one. The 10-byte variant covers the opposite case.
  same_length[4'999] ^= 1;
  const Bytes shorter(payload.begin(), payload.begin() + 10);
  const Bytes* wrongs[] = {&same_length, &shorter};
  for (const Bytes* wrong : wrongs) {
    SCOPED_TRACE(wrong->size());
    FaultyFileOps ops(default_file_ops());
    // Both rounds use the same hash. In a shared directory the second round would find the chunk
    // repaired by the first. The directory is declared before the Hulvo and the store so that it
    // outlives them.
    testing::TempDir dir;
    Hulvo h;
    h.with_persistent_dir(dir.path()).with_file_ops(ops).with_runtime(*rt_);
    ZoriBlobStore s("test", h);
    s.with_persistent_chunks(true);
    auto file = s.open_chunk_file(hash);
    ASSERT_TRUE(file.ok());
    // Appending straight to the chunk file goes around the hash check in store, which would refuse
    // these bytes.
    ASSERT_TRUE(file->append(*wrong).ok());
    auto read = s.read_local(hash);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message(),
              "blob hash mismatch (expected " + hash_hex(hash) + ", got " + hash_hex(blake3(*wrong)) + ")");
    ASSERT_TRUE(store(s, ref, payload).ok());
    auto repaired = s.read_local(hash);
    ASSERT_TRUE(repaired.ok()) << repaired.error().message();
    EXPECT_TRUE(std::equal(repaired->span().begin(), repaired->span().end(), payload.begin(), payload.end()));
    // One entry means the wrong one was replaced: appending the right bytes behind it would give
    // 2. The handle opened before the repair sees the new state.
    EXPECT_EQ(file->len(), 1u);
  }
}

TEST_F(BlobStoreTest, AnUnknownHashCreatesNothing) {
  ByteArray<32> unknown{};
  unknown.fill(0x5A);
  FaultyFileOps ops(default_file_ops());
  ZoriBlobStore disk = on_disk(ops);
  Hulvo h;
  ZoriBlobStore mem("mem", h);
  // The two kinds of store are checked differently below: the in-memory one through its Hulvo
  // table, the on-disk one through the directory listing and the count of Mkdir calls.
  for (ZoriBlobStore* s : {&disk, &mem}) {
    auto read = s->read_local(unknown);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message(), "blob not found: zori://" + hash_hex(unknown));
    EXPECT_FALSE(s->is_cached(unknown));
  }
  EXPECT_TRUE(h.all_files().empty());
  EXPECT_TRUE(testing::list_names(dir_.path()).empty());
  EXPECT_EQ(ops.calls(FileOp::Mkdir), 0u);
}

// open_local gives read_local's answers; a chunk file on disk that nothing
// has open is read in pieces from the file, never loaded into the store.
TEST_F(BlobStoreTest, OpenLocalAnswersAsReadLocalAndLeavesChunkFilesOnDisk) {
  // Two full hash buffers and a remainder of 999 bytes, so hashing the file in pieces has to
  // handle a partial last piece.
  const Bytes payload = patterned_bytes(kLocalChunkHashBuffer * 2 + 999, 8);
  const BlobRef ref = stored_ref_for(payload);
  const auto hash = std::get<SmallBlobRef>(ref.v).hash;
  FaultyFileOps ops(default_file_ops());
  auto read_all_of = [](const LocalChunk& chunk) {
    // Pieces that cross the hash buffer's bounds, then the rest.
    Bytes out(chunk.size());
    // Five cuts make four pieces. The third runs from 3 bytes before the buffer's end to 5 after
    // it, so its 8 bytes span the boundary.
    const size_t cuts[] = {0, 1, kLocalChunkHashBuffer - 3, kLocalChunkHashBuffer + 5, out.size()};
    for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
      EXPECT_TRUE(chunk.read(cuts[i], MutableByteSpan(out.data() + cuts[i], cuts[i + 1] - cuts[i])).ok());
    }
    return out;
  };
  {
    ZoriBlobStore s = on_disk(ops);
    ASSERT_TRUE(store(s, ref, payload).ok());
    // Open here: the same bytes.
    auto held = s.open_local(hash);
    ASSERT_TRUE(held.ok()) << held.error().message();
    EXPECT_TRUE(read_all_of(*held) == payload);
  }
  // Built by hand instead of with on_disk, because the test must see this Hulvo's table. The store
  // that wrote the chunk is gone, so nothing has its file open.
  Hulvo h;
  h.with_persistent_dir(dir_.path()).with_file_ops(ops).with_runtime(*rt_);
  ZoriBlobStore fresh("test", h);
  fresh.with_persistent_chunks(true);
  auto chunk = fresh.open_local(hash);
  ASSERT_TRUE(chunk.ok()) << chunk.error().message();
  EXPECT_EQ(chunk->size(), payload.size());
  EXPECT_TRUE(read_all_of(*chunk) == payload);
  Bytes one(2);
  // Two bytes from the last position would end one past the chunk. Such a read fails; it is not
  // cut short.
  EXPECT_FALSE(chunk->read(payload.size() - 1, one).ok());
  EXPECT_TRUE(h.all_files().empty());
  EXPECT_FALSE(fresh.is_cached(hash));

  // An unknown hash and a first entry of other bytes: the same failure as
  // read_local, and nothing created for the unknown one.
  ByteArray<32> unknown{};
  unknown.fill(0x33);
  auto missing = fresh.open_local(unknown);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "blob not found: zori://" + hash_hex(unknown));
  EXPECT_FALSE(fs::exists(channel_dir(unknown)));

  const Bytes other = patterned_bytes(70'000, 9);
  // The bytes come from seed 9 and the hash from seed 10, so the entry has the right length and
  // the wrong content.
  const ByteArray<32> other_hash = blake3(patterned_bytes(70'000, 10));
  {
    ZoriBlobStore s = on_disk(ops);
    auto file = s.open_chunk_file(other_hash);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(file->append(other).ok());
    // The file is closed and its store destroyed so that the entry is on disk when fresh looks for
    // it.
    ASSERT_TRUE(file->close().ok());
  }
  // open_local goes first, while fresh has nothing open for this hash; after read_local it might
  // no longer take the path through the file on disk.
  auto wrong = fresh.open_local(other_hash);
  ASSERT_FALSE(wrong.ok());
  auto wrong_read = fresh.read_local(other_hash);
  ASSERT_FALSE(wrong_read.ok());
  EXPECT_EQ(wrong.error().message(), wrong_read.error().message());
}

TEST_F(BlobStoreTest, TheSixtyFifthChunkFileEvictsTheLeastRecentlyUsed) {
  Hulvo h;
  ZoriBlobStore s("mem", h);
  std::vector<ByteArray<32>> hashes;
  for (uint8_t i = 0; i < 65; ++i) {
    // Payloads of 16 bytes keep the total tiny, so it is the number of files that forces the
    // eviction. The seed i makes the hashes distinct.
    const Bytes payload = patterned_bytes(16, i);
    const BlobRef ref = stored_ref_for(payload);
    hashes.push_back(std::get<SmallBlobRef>(ref.v).hash);
    ASSERT_TRUE(store(s, ref, payload).ok());
    // 64 files are cached at this point and the 65th store is the next step, so this read decides
    // which file is evicted.
    if (i == 63) {
      // The first file becomes the most recently used: the second goes next.
      ASSERT_TRUE(s.read_local(hashes[0]).ok());
    }
  }
  EXPECT_TRUE(s.is_cached(hashes[0]));
  // The cache is inspected before hashes[1] is read again, since that read could bring the file
  // back and push out another.
  EXPECT_FALSE(s.is_cached(hashes[1]));
  for (size_t i = 2; i < 65; ++i) EXPECT_TRUE(s.is_cached(hashes[i])) << i;
  // An evicted file is still found through the Hulvo store.
  EXPECT_TRUE(s.read_local(hashes[1]).ok());
}

// A persistent store keeps at most its cache's bytes of chunk files open:
// the others are flushed, closed and dropped from the Hulvo table (their
// content is on disk) and read back from there. A memory-only store keeps
// every file: its content is nowhere else.
TEST_F(BlobStoreTest, PersistentChunkFilesBeyondTheCacheLeaveMemory) {
  // 40 files stay below the 64 that may be cached, so only their bytes, 40 MiB in all, can cause
  // evictions. The disk case needs kBlobFileCacheBytes to be smaller than that.
  constexpr size_t kChunks = 40;
  constexpr size_t kSize = size_t{1} << 20;
  std::vector<Bytes> payloads;
  std::vector<BlobRef> refs;
  for (size_t i = 0; i < kChunks; ++i) {
    payloads.push_back(patterned_bytes(kSize, static_cast<uint8_t>(i)));
    refs.push_back(stored_ref_for(payloads.back()));
  }
  Hulvo disk_hulvo;
  disk_hulvo.with_persistent_dir(dir_.path()).with_runtime(*rt_);
  ZoriBlobStore disk("disk", disk_hulvo);
  disk.with_persistent_chunks(true);
  Hulvo memory_hulvo;
  ZoriBlobStore memory("memory", memory_hulvo);
  struct Case {
    ZoriBlobStore* store;
    Hulvo* hulvo;
    size_t files;
  };
  // For the disk store the expected count is the cache's size divided by 1 MiB; for the memory
  // store it is the full 40.
  for (const Case& c : {Case{&disk, &disk_hulvo, kBlobFileCacheBytes / kSize}, Case{&memory, &memory_hulvo, kChunks}}) {
    SCOPED_TRACE(c.store->name());
    for (size_t i = 0; i < kChunks; ++i) ASSERT_TRUE(store(*c.store, refs[i], payloads[i]).ok()) << i;
    EXPECT_EQ(c.hulvo->all_files().size(), c.files);
    for (size_t i = 0; i < kChunks; ++i) {
      auto read = c.store->read_local(std::get<SmallBlobRef>(refs[i].v).hash);
      ASSERT_TRUE(read.ok()) << i << ": " << read.error().message();
      EXPECT_TRUE(std::equal(read->span().begin(), read->span().end(), payloads[i].begin(), payloads[i].end())) << i;
    }
    // Reading all 40 chunks brought evicted files back in, and the count must be the same as after
    // storing: reads have to evict as well.
    EXPECT_EQ(c.hulvo->all_files().size(), c.files);
    EXPECT_EQ(c.store->lingering_files(), 0u);
  }
}

}  // namespace
}  // namespace zev
