/*
 * Pins the byte format of blob references and the rules a decoder applies to them. Small helpers
 * build references and raw frames, including ones that break a rule, because encode() writes what
 * it is given without checking it. The tests then compare frames byte for byte, run boundary cases
 * through decode_frame, and hold validate_blob_manifest_chunks to the same limits, feeding what it
 * accepts back through the decoder. Error texts are compared whole, so rewording a message or
 * reordering two checks shows up here.
 */
#include "core/redaduduv/blob_ref.h"

#include <gtest/gtest.h>

#include "platform/hex.h"
#include "blob_test_support.h"

namespace zev {
namespace {

using testing::digest_of_hex;
using testing::filled_hash;

Bytes unhex_bytes(std::string_view s) { return hex_decode(s).value(); }
// The spans may view temporaries, as in the frame tables below: those live until the full
// expression ends, and the bytes are copied out before that.
Bytes concat(std::initializer_list<ByteSpan> parts) {
  Bytes out;
  for (ByteSpan p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The total is taken as given, not summed from the chunks, so a test can declare a wrong one. The
// one-byte default URI matters too: DecoderChecksInOrder patches body bytes at offsets that count
// on it.
BlobRef manifest_ref(std::vector<ChunkRef> chunks, uint64_t total, std::string uri = "u") {
  return BlobRef{ManifestBlobRef{std::move(uri), BlobEncoding::replicated(), std::move(chunks), total}};
}
// Makes n chunks, full except for the last: full_chunks(3, 0) has sizes 4194304, 4194304 and 0.
// They share one hash, so the cases that pass also show that repeated hashes are accepted. With n
// of 0 there is no last chunk to set, and back() on an empty vector would be undefined.
std::vector<ChunkRef> full_chunks(size_t n, uint32_t last = kChunkSize) {
  std::vector<ChunkRef> c(n, ChunkRef{filled_hash(7), static_cast<uint32_t>(kChunkSize)});
  if (n > 0) c.back().size = last;
  return c;
}
// Neither size nor depth is checked here, which lets the decoder tests frame values outside the
// allowed range.
BlobRef tree_ref(uint64_t total, uint8_t depth) {
  return BlobRef{TreeBlobRef{"", BlobEncoding::replicated(), filled_hash(9), total, depth}};
}
// The URI of a Small frame has no length prefix and simply runs to the end, so raw bytes can be
// appended to a frame encoded with an empty one. That allows URIs that are not valid UTF-8. With
// nothing appended the frame has 45 bytes: 5 of magic and version, 32 of hash and 8 of size.
Bytes small_frame(uint64_t size, std::string_view uri_bytes) {
  Bytes f = BlobRef{SmallBlobRef{filled_hash(1), size, ""}}.encode();
  f.insert(f.end(), uri_bytes.begin(), uri_bytes.end());
  return f;
}

// Each frame is written out by hand and checked both ways: encoding must give exactly these bytes,
// and decoding them must give back an equal reference. A change made to encoder and decoder alike
// would pass a plain round trip but fails here.
TEST(BlobRef, WorkedFramesByteForByte) {
  const std::string uri_small = "zori://" + std::string(testing::kB3Abc);
  const std::string uri_manifest = "zori://" + std::string(testing::kB3Zeros4MiBPlus1);
  struct Case {
    const char* name;
    BlobRef ref;
    Bytes frame;
  };
  // Small sizes are eight bytes, little-endian. Manifest and tree numbers are varints, seven bits
  // a byte with the lowest first: 80 80 80 02 is 2 << 21 = 4194304, and c0 84 3d is 64 + 4 * 128 +
  // 61 * 16384 = 1000000. In the manifest, 47 is the URI's length of 71 bytes and the 02 after the
  // encoding byte is the chunk count.
  const Case cases[] = {
      {"small", BlobRef{SmallBlobRef{digest_of_hex(testing::kB3Abc), 3, uri_small}},
       concat({unhex_bytes("b0b1b2b301"), digest_of_hex(testing::kB3Abc), unhex_bytes("0300000000000000"), as_bytes(uri_small)})},
      {"manifest",
       manifest_ref({{digest_of_hex(testing::kB3Zeros4MiB), 4194304}, {digest_of_hex(testing::kB3Zero1), 1}}, 4194305, uri_manifest),
       concat({unhex_bytes("b0b1b2b302" "01" "47"), as_bytes(uri_manifest), unhex_bytes("00" "02"), digest_of_hex(testing::kB3Zeros4MiB),
            unhex_bytes("80808002"), digest_of_hex(testing::kB3Zero1), unhex_bytes("01" "81808002")})},
      {"tree", BlobRef{TreeBlobRef{"", BlobEncoding::reed_solomon(4, 2), filled_hash(0xEE), 1000000, 2}},
       concat({unhex_bytes("b0b1b2b303" "01" "00" "010402"), filled_hash(0xEE), unhex_bytes("c0843d" "02")})},
  };
  // The manifest's 153 bytes are 5 of magic and version, 1 of body version, 1 + 71 of URI, 1 of
  // encoding, 1 of chunk count, 32 + 4 and 32 + 1 for the two chunks, and 4 of total.
  const size_t lengths[] = {116, 153, 46};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(hex_encode(cases[i].ref.encode()), hex_encode(cases[i].frame));
    EXPECT_EQ(cases[i].frame.size(), lengths[i]);
    auto back = BlobRef::decode_frame(cases[i].frame);
    ASSERT_TRUE(back.ok()) << back.error().message();
    ASSERT_TRUE(back->has_value());
    EXPECT_EQ(**back, cases[i].ref);
  }
}

// Every check of the decoder, in its order: the text of the first failure,
// or "" for a reference, or "none" for input that is no frame at all.
TEST(BlobRef, DecoderChecksInOrder) {
  Bytes magic = unhex_bytes("b0b1b2b3");
  // The padded body parses because the fields at its front are complete. One byte more is refused
  // for its length alone, though the same fields are there.
  Bytes body_max = manifest_ref(full_chunks(1, 5), 5).encode();
  body_max.resize(5 + kManifestBodyMax, 0xAB);  // trailing bytes are ignored
  Bytes body_over = body_max;
  body_over.push_back(0);
  Bytes variant2 = manifest_ref(full_chunks(1, 5), 5).encode();
  variant2[5 + 3] = 2;  // body version, uri length, "u", then the encoding
  // Index 5 is the first body byte, right after the magic and the frame version. The body carries
  // a version of its own, refused with the same text as an unknown frame version.
  Bytes body_v2 = manifest_ref(full_chunks(1, 5), 5).encode();
  body_v2[5] = 2;
  // The last byte is the whole total_size here, since 5 fits in a one-byte varint.
  Bytes truncated = manifest_ref(full_chunks(1, 5), 5).encode();
  truncated.pop_back();
  Bytes tree_over = tree_ref(1, 1).encode();
  tree_over.resize(5 + kTreeBodyMax + 1);
  Bytes tree_no_depth = tree_ref(1, 1).encode();
  Bytes small_44 = small_frame(1, "");
  small_44.pop_back();
  tree_no_depth.pop_back();

  struct Case {
    const char* name;
    Bytes frame;
    const char* outcome;
  };
  // Limits come in pairs, the last value accepted and the first refused. The 8193 chunks are
  // empty, yet the error names the count, so the count is checked before the sizes. 4097 full
  // chunks stay under the count cap but add up to 17184063488, over the size cap. Depth 3 needs at
  // least 16384 bytes, which is 128 squared.
  const Case cases[] = {
      {"3 bytes", unhex_bytes("b0b1b2"), "none"},
      {"4 bytes not magic", unhex_bytes("b0b1b2b4"), "none"},
      {"magic only", magic, "blob ref decode failed: frame too short for version byte: 4 bytes"},
      {"version 0", unhex_bytes("b0b1b2b300"), "blob ref version 0 not supported"},
      {"version 4", unhex_bytes("b0b1b2b304"), "blob ref version 4 not supported"},
      {"small 44 bytes", small_44,
       "blob ref decode failed: small frame too short: 39 bytes after version, need at least 40"},
      {"small 45 bytes", small_frame(1, ""), ""},
      {"small at the size cap", small_frame(kMaxBlobSize, "zori://x"), ""},
      {"small over the size cap", small_frame(kMaxBlobSize + 1, ""),
       "blob ref decode failed: blob size 17179869185 exceeds cap 17179869184"},
      {"small uri bad byte", small_frame(1, "ab\xff"),
       "blob ref decode failed: URI not UTF-8: invalid utf-8 sequence of 1 bytes from index 2"},
      {"small uri cut short", small_frame(1, "a\xe2\x82"),
       "blob ref decode failed: URI not UTF-8: incomplete utf-8 byte sequence from index 1"},
      {"manifest body at its limit", body_max, ""},
      {"manifest body one over", body_over,
       "blob ref decode failed: manifest body 417825 bytes exceeds legitimate upper bound 417824"},
      {"manifest truncated", truncated,
       "blob ref decode failed: manifest body decode failed: Hit the end of buffer, expected more data"},
      {"manifest encoding 2", variant2,
       "blob ref decode failed: manifest body decode failed: Serde Deserialization Error"},
      {"manifest body version 2", body_v2, "blob ref version 2 not supported"},
      {"manifest no chunks", manifest_ref({}, 0).encode(),
       "blob ref decode failed: manifest must carry at least one chunk"},
      {"manifest 8193 chunks", manifest_ref(std::vector<ChunkRef>(8193, ChunkRef{filled_hash(1), 0}), 0).encode(),
       "blob ref decode failed: manifest chunk count 8193 exceeds cap 8192"},
      {"manifest short non-last", manifest_ref({{filled_hash(1), 100}, {filled_hash(2), 1}}, 101).encode(),
       "blob ref decode failed: manifest non-last chunk 0 has size 100 (expected 4194304)"},
      {"manifest empty last", manifest_ref(full_chunks(3, 0), 2 * kChunkSize).encode(),
       "blob ref decode failed: manifest last chunk 2 has size 0 (expected 1..=4194304)"},
      {"manifest oversized last", manifest_ref(full_chunks(1, kChunkSize + 1), kChunkSize + 1).encode(),
       "blob ref decode failed: manifest last chunk 0 has size 4194305 (expected 1..=4194304)"},
      {"manifest sum mismatch", manifest_ref(full_chunks(2, 1), kChunkSize).encode(),
       "blob ref decode failed: manifest total_size mismatch: declared 4194304, iterated 4194305"},
      {"manifest 4096 full chunks", manifest_ref(full_chunks(4096), kMaxBlobSize).encode(), ""},
      {"manifest 4097 full chunks", manifest_ref(full_chunks(4097), kMaxBlobSize + kChunkSize).encode(),
       "blob ref decode failed: manifest total_size 17184063488 exceeds cap 17179869184"},
      {"manifest one full chunk", manifest_ref(full_chunks(1), kChunkSize).encode(), ""},
      {"tree body one over", tree_over, "blob ref decode failed: tree body 1025 bytes exceeds cap 1024"},
      {"tree without depth", tree_no_depth,
       "blob ref decode failed: tree body decode failed: Hit the end of buffer, expected more data"},
      {"tree size 0", tree_ref(0, 1).encode(),
       "blob ref decode failed: tree total_size must be > 0; empty payloads use BlobRef::Small"},
      {"tree over its cap", tree_ref(kMaxTreeSize + 1, 4).encode(),
       "blob ref decode failed: tree total_size 144115188075855873 exceeds cap 144115188075855872"},
      {"tree depth 1 size 1", tree_ref(1, 1).encode(), ""},
      {"tree depth 0", tree_ref(1, 0).encode(), "blob ref decode failed: tree depth 0 out of range 1..=4"},
      {"tree depth 5", tree_ref(kMaxTreeSize, 5).encode(), "blob ref decode failed: tree depth 5 out of range 1..=4"},
      {"tree depth 3 at 16383", tree_ref(16383, 3).encode(),
       "blob ref decode failed: tree depth 3 requires total_size >= 16384 (TREE_FANOUT^(depth-1)); got 16383"},
      {"tree depth 3 at 16384", tree_ref(16384, 3).encode(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = BlobRef::decode_frame(c.frame);
    // Three results are told apart: an error, success without a reference for input that lacks the
    // magic, and a reference. Each branch compares against the outcome, so a case landing in the
    // wrong one fails.
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), c.outcome);
      continue;
    }
    if (!r->has_value()) {
      EXPECT_STREQ(c.outcome, "none");
      continue;
    }
    EXPECT_STREQ(c.outcome, "");
  }
}

TEST(BlobRef, DecodedFieldsSurviveAndTrailingBytesAreDropped) {
  const BlobRef m = manifest_ref({{filled_hash(3), 4194304}, {filled_hash(4), 9}}, 4194313, "zori://m");
  Bytes frame = m.encode();
  const size_t exact = frame.size();
  // The bytes go after a complete manifest body, whose fields say where it ends. Encoding the
  // decoded reference again must give the length without them.
  frame.insert(frame.end(), {1, 2, 3});
  auto r = BlobRef::decode_frame(frame);
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ(**r, m);
  EXPECT_EQ((*r)->encode().size(), exact);

  // A Small frame's URI runs to its end, so nothing there is trailing.
  const BlobRef s{SmallBlobRef{filled_hash(5), 0, "zori://\xc3\xa9"}};
  auto rs = BlobRef::decode_frame(s.encode());
  ASSERT_TRUE(rs.ok() && rs->has_value());
  EXPECT_EQ(**rs, s);
}

// The builder takes no total and sums the chunk sizes itself, so a mismatch cannot arise here.
// 8192 chunks pass the count check and fail only on their sum of 34359738368 bytes.
TEST(BlobRef, ManifestChunkListRules) {
  struct Case {
    const char* name;
    std::vector<ChunkRef> chunks;
    const char* error;  // "" when accepted
  };
  std::vector<ChunkRef> first_short = full_chunks(2, 10);
  first_short[0].size = 4194303;
  const Case cases[] = {
      {"empty", {}, "blob ref decode failed: manifest must carry at least one chunk"},
      {"8193 chunks, sizes not looked at", std::vector<ChunkRef>(8193, ChunkRef{filled_hash(1), 0}),
       "blob ref decode failed: manifest chunk count 8193 exceeds cap 8192"},
      {"8192 full chunks", full_chunks(8192),
       "blob ref decode failed: manifest total_size 34359738368 exceeds cap 17179869184"},
      {"4096 full chunks", full_chunks(4096), ""},
      {"one full chunk", full_chunks(1), ""},
      {"one empty chunk", full_chunks(1, 0),
       "blob ref decode failed: manifest last chunk 0 has size 0 (expected 1..=4194304)"},
      {"first chunk one short", first_short,
       "blob ref decode failed: manifest non-last chunk 0 has size 4194303 (expected 4194304)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validate_blob_manifest_chunks("zori://x", BlobEncoding::replicated(), c.chunks);
    if (*c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), BlobError::Kind::Decode);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    const auto* m = r->get<ManifestBlobRef>();
    ASSERT_NE(m, nullptr);
    uint64_t sum = 0;
    for (const auto& ch : c.chunks) sum += ch.size;
    EXPECT_EQ(m->total_size, sum);
    EXPECT_EQ(m->chunks, c.chunks);
    // What the builder accepts, the decoder accepts too.
    auto back = BlobRef::decode_frame(r->encode());
    ASSERT_TRUE(back.ok() && back->has_value());
    EXPECT_EQ(**back, *r);
  }
}

// k and m differ, so swapping them would show.
TEST(BlobRef, EncodingDebugForms) {
  EXPECT_EQ(BlobEncoding::replicated().debug(), "Replicated");
  EXPECT_EQ(BlobEncoding::reed_solomon(4, 2).debug(), "ReedSolomon { k: 4, m: 2 }");
}

}  // namespace
}  // namespace zev
