/*
 * Checks how a payload is split into hashed chunks and how the resulting plan becomes a blob
 * reference. Payloads on both sides of the chunk size go through plan_payload_chunks, then
 * build_blob_ref, then an encode and decode of the reference. Two further tests cover refusals: a
 * payload one byte over the cap, and plans built by hand that break the manifest rules.
 */
#include "core/redaduduv/chunk_plan.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/hex.h"
#include "blob_test_support.h"
#include "support/temp_dir.h"

namespace zev {
namespace {

// A read-only mapping of a sparse file of `size` zero bytes.
class SparseMapping {
 public:
  SparseMapping(const std::string& path, uint64_t size) : size_(size) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    // The mapping outlives the descriptor, which can be closed at once. The size must be above
    // zero, as mmap refuses an empty length.
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    EXPECT_NE(p, MAP_FAILED);
    // A failed mapping is kept as null, which makes span() empty and the destructor skip munmap.
    data_ = p == MAP_FAILED ? nullptr : static_cast<const uint8_t*>(p);
  }
  ~SparseMapping() {
    if (data_) ::munmap(const_cast<uint8_t*>(data_), size_);
  }
  ByteSpan span() const { return ByteSpan(data_, data_ ? size_ : 0); }

 private:
  uint64_t size_;
  const uint8_t* data_ = nullptr;
};

TEST(ChunkPlan, PiecesAtTheThresholds) {
  struct Case {
    uint64_t size;
    std::vector<std::pair<std::string_view, uint32_t>> pieces;  // empty: Single
    std::string_view single_hash;
  };
  // Exactly 4194304 bytes still make a single chunk; one byte more gives two pieces, 4194304 and
  // 1. An empty payload is a single chunk too.
  const Case cases[] = {
      {0, {}, testing::kB3Empty},
      {kChunkSize, {}, testing::kB3Zeros4MiB},
      {kChunkSize + 1, {{testing::kB3Zeros4MiB, 4194304}, {testing::kB3Zero1, 1}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const Bytes payload(c.size, 0);
    auto plan = plan_payload_chunks(payload);
    ASSERT_TRUE(plan.ok()) << plan.error().message();
    // Not the hash of any payload here: build_blob_ref takes the URI as given.
    const std::string uri = "zori://" + std::string(64, 'f');
    if (c.pieces.empty()) {
      const auto* single = std::get_if<SingleChunkPlan>(&*plan);
      ASSERT_NE(single, nullptr);
      EXPECT_EQ(single->bytes.data(), payload.data());  // a view, not a copy
      EXPECT_EQ(hex_encode(single->hash), c.single_hash);
    } else {
      const auto* chunked = std::get_if<ChunkedPlan>(&*plan);
      ASSERT_NE(chunked, nullptr);
      ASSERT_EQ(chunked->pieces.size(), c.pieces.size());
      EXPECT_EQ(chunked->total_size, c.size);
      for (size_t i = 0; i < c.pieces.size(); ++i) {
        EXPECT_EQ(hex_encode(chunked->pieces[i].hash), c.pieces[i].first);
        EXPECT_EQ(chunked->pieces[i].size, c.pieces[i].second);
        EXPECT_EQ(chunked->pieces[i].bytes.data(), payload.data() + i * kChunkSize);
      }
    }
    // The plan is moved from here, so every check on its pieces has to come before.
    auto ref = build_blob_ref(std::move(*plan), uri);
    ASSERT_TRUE(ref.ok()) << ref.error().message();
    if (c.pieces.empty()) {
      const auto* small = ref->get<SmallBlobRef>();
      ASSERT_NE(small, nullptr);
      EXPECT_EQ(small->size, c.size);
      EXPECT_EQ(hex_encode(small->hash), c.single_hash);
    } else {
      const auto* m = ref->get<ManifestBlobRef>();
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->total_size, c.size);
      EXPECT_EQ(m->chunks.size(), c.pieces.size());
      EXPECT_EQ(m->encoding, BlobEncoding::replicated());
    }
    auto back = BlobRef::decode_frame(ref->encode());
    // The result wraps an optional, so success and presence are both needed before the double
    // dereference below.
    ASSERT_TRUE(back.ok() && back->has_value());
    EXPECT_EQ(**back, *ref);
  }
}

TEST(ChunkPlan, PayloadOverTheCapIsRefusedBeforeHashing) {
  testing::TempDir dir;
  // Sparse, so 16 GiB and one byte need neither that much disk nor heap. Declared after dir, it is
  // unmapped before dir is destroyed.
  SparseMapping big(dir / "sparse", kMaxBlobSize + 1);
  // Stops here if the mapping failed, since an empty span would not reach the cap.
  ASSERT_EQ(big.span().size(), kMaxBlobSize + 1);
  auto plan = plan_payload_chunks(big.span());
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error().kind(), BlobError::Kind::Decode);
  EXPECT_EQ(plan.error().message(), "blob ref decode failed: payload size 17179869185 exceeds cap 17179869184");
}

TEST(ChunkPlan, HandMadePlansFollowTheManifestRules) {
  const Bytes payload(200, 1);
  struct Case {
    const char* name;
    ChunkedPlan plan;
    const char* error;
  };
  // In the second case the sizes do add up to the total of 200, so the only rule broken is that
  // each chunk but the last is full; the error names chunk 0.
  const Case cases[] = {
      {"no pieces", ChunkedPlan{{}, 0}, "blob ref decode failed: manifest must carry at least one chunk"},
      {"short first piece",
       ChunkedPlan{{PlannedChunk{{}, 100, ByteSpan(payload).first(100)},
                    PlannedChunk{{}, 100, ByteSpan(payload).last(100)}},
                   200},
       "blob ref decode failed: manifest non-last chunk 0 has size 100 (expected 4194304)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = build_blob_ref(c.plan, "zori://x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
}  // namespace zev
