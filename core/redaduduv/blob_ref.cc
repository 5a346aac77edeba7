/*
 * Converts content references to and from a byte frame: four magic bytes, a kind byte, then a body
 * laid out by kind. Decoding picks the body's reader by the kind byte, reads the fields in order
 * and then checks their ranges, so a decoded reference has passed its kind's limits. The manifest
 * builder applies the same chunk rules as the decoder through one shared function. Encoding checks
 * nothing and writes the fields in the order the readers expect, so each writer and its reader
 * must change together.
 */
#include "core/redaduduv/blob_ref.h"

#include <algorithm>
#include <cstring>

#include "platform/compact_codec.h"
#include "platform/le_codec.h"
#include "platform/utf8.h"
#include "platform/utf8_failure.h"

namespace zev {
namespace {

// 4 + 1 + 32 + 8 = 45, which puts the hash at offset 5, the size at 37 and the URI at 45.
constexpr size_t kSmallFixed = 45;  // magic, version, hash, size
constexpr uint8_t kBodyVersion = 1;

std::string num(uint64_t v) { return std::to_string(v); }

// `k` and `m` are present only for ReedSolomon; read_encoding() makes the same choice from the
// kind it has just read, or every later field would be misplaced.
void write_encoding(CompactWriter& w, const BlobEncoding& e) {
  w.put_enum(e.kind);
  if (e.kind == BlobEncoding::Kind::ReedSolomon) {
    w.write_u8(e.k);
    w.write_u8(e.m);
  }
}

Status<CodecError> read_encoding(CompactReader& r, BlobEncoding& e) {
  ZEV_TRY(r.get_enum(e.kind, 2, "encoding"));
  if (e.kind == BlobEncoding::Kind::ReedSolomon) {
    ZEV_TRY_ASSIGN(e.k, r.read_u8("encoding.k"));
    ZEV_TRY_ASSIGN(e.m, r.read_u8("encoding.m"));
  }
  return {};
}

// The chunk rules shared by the decoder and the manifest builder: empty,
// count, then sizes in order. Returns the sum of the sizes.
Result<uint64_t, BlobError> check_chunk_list(const std::vector<ChunkRef>& chunks) {
  if (chunks.empty()) return err(BlobError::decode("manifest must carry at least one chunk"));
  // Checked before the loop, so the sum can never pass kMaxChunks times kChunkSize.
  if (chunks.size() > kMaxChunks) {
    return err(BlobError::decode("manifest chunk count " + num(chunks.size()) + " exceeds cap " + num(kMaxChunks)));
  }
  uint64_t sum = 0;
  const size_t last = chunks.size() - 1;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const uint32_t size = chunks[i].size;
    // Full chunks up to the last make a chunk's offset its index times kChunkSize. Sizes
    // {kChunkSize, 10} pass with the sum kChunkSize + 10, while {10, kChunkSize} fails at index 0.
    if (i != last && size != kChunkSize) {
      return err(BlobError::decode("manifest non-last chunk " + num(i) + " has size " + num(size) + " (expected " +
                                   num(kChunkSize) + ")"));
    }
    if (i == last && (size == 0 || size > kChunkSize)) {
      return err(BlobError::decode("manifest last chunk " + num(i) + " has size " + num(size) + " (expected 1..=" +
                                   num(kChunkSize) + ")"));
    }
    sum += size;
  }
  return sum;
}

Result<BlobRef, BlobError> decode_small(ByteSpan frame) {
  // Needs a frame of at least 5 bytes, or the subtraction wraps; decode_frame() ensures it for all
  // three decoders. A 44-byte frame is reported here as 39 bytes, one short of the 40 needed.
  const size_t n = frame.size() - 5;
  if (frame.size() < kSmallFixed) {
    return err(BlobError::decode("small frame too short: " + num(n) + " bytes after version, need at least 40"));
  }
  SmallBlobRef s;
  std::memcpy(s.hash.data(), frame.data() + 5, 32);
  s.size = le::load64(frame.data() + 37);
  if (s.size > kMaxBlobSize) {
    return err(BlobError::decode("blob size " + num(s.size) + " exceeds cap " + num(kMaxBlobSize)));
  }
  // The URI has no length of its own: it is whatever follows the fixed part, possibly nothing.
  std::string_view uri = as_chars(frame.subspan(kSmallFixed));
  if (auto bad = utf8_failure(uri)) return err(BlobError::decode("URI not UTF-8: " + *bad));
  s.uri = std::string(uri);
  return BlobRef{std::move(s)};
}

// Reads the Manifest body in field order; the chunk list grows as chunks
// are read, never by the declared count.
Status<CodecError> read_manifest_body(CompactReader& r, uint8_t& version, ManifestBlobRef& m) {
  ZEV_TRY_ASSIGN(version, r.read_u8("body_version"));
  ZEV_TRY_ASSIGN(m.uri, r.read_string("uri"));
  ZEV_TRY(read_encoding(r, m.encoding));
  ZEV_TRY_ASSIGN(size_t count, r.read_length("chunks"));
  // A chunk takes at least 33 bytes, 32 of hash and one or more of size. With 330 bytes left, room
  // for at most 10 chunks is reserved, however large the declared count.
  m.chunks.reserve(std::min(count, r.remaining() / 33));
  for (size_t i = 0; i < count; ++i) {
    ChunkRef c;
    ZEV_TRY(r.read_fixed(c.hash, "chunks.hash"));
    ZEV_TRY_ASSIGN(c.size, r.read_u32("chunks.size"));
    m.chunks.push_back(c);
  }
  ZEV_TRY_ASSIGN(m.total_size, r.read_u64("total_size"));
  return {};
}

Result<BlobRef, BlobError> decode_manifest(ByteSpan frame) {
  const size_t n = frame.size() - 5;
  // Refused by length alone, before any of the body is parsed.
  if (n > kManifestBodyMax) {
    return err(BlobError::decode("manifest body " + num(n) + " bytes exceeds legitimate upper bound " +
                                 num(kManifestBodyMax)));
  }
  CompactReader r(frame.subspan(5));
  uint8_t version = 0;
  ManifestBlobRef m;
  if (auto st = read_manifest_body(r, version, m); !st.ok()) {
    return err(BlobError::decode("manifest body decode failed: " + st.error().message()));
  }
  // Looked at only after the whole body has been read, so a body of another version that does not
  // parse in this layout is reported as a decode failure instead.
  if (version != kBodyVersion) return err(BlobError::version_not_supported(version));
  ZEV_TRY_ASSIGN(uint64_t sum, check_chunk_list(m.chunks));
  // The declared total is redundant with the chunk sizes and must agree with them exactly; it is
  // never used to correct them.
  if (sum != m.total_size) {
    return err(BlobError::decode("manifest total_size mismatch: declared " + num(m.total_size) + ", iterated " +
                                 num(sum)));
  }
  if (m.total_size > kMaxBlobSize) {
    return err(BlobError::decode("manifest total_size " + num(m.total_size) + " exceeds cap " + num(kMaxBlobSize)));
  }
  return BlobRef{std::move(m)};
}

Status<CodecError> read_tree_body(CompactReader& r, uint8_t& version, TreeBlobRef& t) {
  ZEV_TRY_ASSIGN(version, r.read_u8("body_version"));
  ZEV_TRY_ASSIGN(t.uri, r.read_string("uri"));
  ZEV_TRY(read_encoding(r, t.encoding));
  ZEV_TRY(r.read_fixed(t.root, "root"));
  ZEV_TRY_ASSIGN(t.total_size, r.read_u64("total_size"));
  ZEV_TRY_ASSIGN(t.depth, r.read_u8("depth"));
  return {};
}

Result<BlobRef, BlobError> decode_tree(ByteSpan frame) {
  const size_t n = frame.size() - 5;
  if (n > kTreeBodyMax) {
    return err(BlobError::decode("tree body " + num(n) + " bytes exceeds cap " + num(kTreeBodyMax)));
  }
  CompactReader r(frame.subspan(5));
  uint8_t version = 0;
  TreeBlobRef t;
  if (auto st = read_tree_body(r, version, t); !st.ok()) {
    return err(BlobError::decode("tree body decode failed: " + st.error().message()));
  }
  if (version != kBodyVersion) return err(BlobError::version_not_supported(version));
  if (t.total_size == 0) {
    return err(BlobError::decode("tree total_size must be > 0; empty payloads use BlobRef::Small"));
  }
  if (t.total_size > kMaxTreeSize) {
    return err(BlobError::decode("tree total_size " + num(t.total_size) + " exceeds cap " + num(kMaxTreeSize)));
  }
  // Must come before the shift below: depth 11 would already shift by 70, past the width of the
  // type.
  if (t.depth == 0 || t.depth > kMaxTreeDepth) {
    return err(BlobError::decode("tree depth " + num(t.depth) + " out of range 1..=" + num(kMaxTreeDepth)));
  }
  if (t.depth >= 2) {
    // The least content that calls for this depth at 128 children a node: 128 for depth 2, 16,384
    // for depth 3. Depth 1 needs no such check, as a zero total was refused above.
    const uint64_t min = uint64_t{1} << (7 * (t.depth - 1));
    if (t.total_size < min) {
      return err(BlobError::decode("tree depth " + num(t.depth) + " requires total_size >= " + num(min) +
                                   " (TREE_FANOUT^(depth-1)); got " + num(t.total_size)));
    }
  }
  return BlobRef{std::move(t)};
}

}  // namespace

std::string BlobEncoding::debug() const {
  if (kind == Kind::Replicated) return "Replicated";
  return "ReedSolomon { k: " + num(k) + ", m: " + num(m) + " }";
}

Bytes BlobRef::encode() const {
  Bytes out(kBlobRefMagic.begin(), kBlobRefMagic.end());
  CompactWriter w(out);
  if (const auto* s = get<SmallBlobRef>()) {
    // The kind byte decode_frame() switches on. A Small carries no body version after it, unlike
    // the other two kinds.
    w.write_u8(1);
    w.write_fixed(s->hash);
    w.write_fixed(le::bytes64(s->size));
    // Written raw and last, because the decoder takes everything up to the frame's end as the URI.
    w.write_fixed(as_bytes(s->uri));
  } else if (const auto* m = get<ManifestBlobRef>()) {
    w.write_u8(2);
    w.write_u8(kBodyVersion);
    w.write_string(m->uri);
    write_encoding(w, m->encoding);
    w.write_length(m->chunks.size());
    for (const ChunkRef& c : m->chunks) {
      w.write_fixed(c.hash);
      w.write_u32(c.size);
    }
    w.write_u64(m->total_size);
  } else if (const auto* t = get<TreeBlobRef>()) {
    w.write_u8(3);
    w.write_u8(kBodyVersion);
    w.write_string(t->uri);
    write_encoding(w, t->encoding);
    w.write_fixed(t->root);
    w.write_u64(t->total_size);
    w.write_u8(t->depth);
  }
  return out;
}

// Three outcomes: bytes without the magic are no reference and give an empty optional, not an
// error; the magic followed by anything malformed is an error; otherwise the reference is
// returned.
Result<std::optional<BlobRef>, BlobError> BlobRef::decode_frame(ByteSpan frame) {
  if (frame.size() < 4 || !std::equal(kBlobRefMagic.begin(), kBlobRefMagic.end(), frame.begin())) {
    return std::optional<BlobRef>();
  }
  if (frame.size() == 4) {
    return err(BlobError::decode("frame too short for version byte: " + num(frame.size()) + " bytes"));
  }
  // Stands as the result when no case matches, so a kind byte of 4 is reported as an unsupported
  // version 4.
  Result<BlobRef, BlobError> r = err(BlobError::version_not_supported(frame[4]));
  switch (frame[4]) {
    case 1: r = decode_small(frame); break;
    case 2: r = decode_manifest(frame); break;
    case 3: r = decode_tree(frame); break;
    default: break;
  }
  if (!r.ok()) return err(std::move(r).error());
  return std::optional<BlobRef>(std::move(r).value());
}

// The total is computed from the chunks, not taken from the caller, so it always meets the
// decoder's equality check. `uri` and `encoding` are stored as given.
Result<BlobRef, BlobError> validate_blob_manifest_chunks(std::string uri, BlobEncoding encoding,
                                                         std::vector<ChunkRef> chunks) {
  ZEV_TRY_ASSIGN(uint64_t sum, check_chunk_list(chunks));
  if (sum > kMaxBlobSize) {
    return err(BlobError::decode("manifest total_size " + num(sum) + " exceeds cap " + num(kMaxBlobSize)));
  }
  return BlobRef{ManifestBlobRef{std::move(uri), encoding, std::move(chunks), sum}};
}

}  // namespace zev
