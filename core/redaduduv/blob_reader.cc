#include "core/redaduduv/blob_reader.h"

#include <fmt/format.h>

#include "core/hulvo/file.h"
#include "platform/blake3.h"
#include "platform/runtime.h"

// g++ 12 pairs asio's aligned coroutine-frame new with the sized delete
// wrongly once inlining reaches this frame.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {

std::string content_uri(const ByteArray<32>& whole_hash) { return "zori://" + hash_hex(whole_hash); }

Status<BlobError> BlobStoreDir::flush_and_close() {
  for (HulvoFile& f : hulvo.all_files()) {
    // A closed file too: a failed flush when it left memory is latched in it.
    auto flushed = f.full_flush();
    if (!flushed.ok()) return err(BlobError::backend("zori blob: flush chunk file: " + flushed.error().message()));
    if (f.is_closed()) continue;
    auto closed = f.close();
    if (!closed.ok()) return err(BlobError::backend("zori blob: close chunk file: " + closed.error().message()));
  }
  return {};
}

Result<BlobStoreDir, SysError> open_blob_store_dir(FileOps& ops, const std::string& dir, const std::string& name,
                                                   Runtime& rt) {
  ZEV_TRY(create_directories_durably(ops, dir, 0777));
  BlobStoreDir out;
  out.hulvo.with_persistent_dir(dir).with_runtime(rt);
  out.store = std::make_shared<ZoriBlobStore>(name, out.hulvo);
  out.store->with_persistent_chunks(true);
  return out;
}

uint64_t declared_size(const BlobRef& ref) {
  if (const auto* s = ref.get<SmallBlobRef>()) return s->size;
  if (const auto* m = ref.get<ManifestBlobRef>()) return m->total_size;
  return ref.get<TreeBlobRef>()->total_size;
}

asio::awaitable<Result<BlobRef, BlobError>> store_blob_reader(FileOps& ops, int fd,
                                                              std::shared_ptr<ZoriBlobStore> store) {
  auto buffer = std::make_unique<uint8_t[]>(kChunkSize);
  Blake3 whole;
  std::vector<ChunkRef> chunks;
  uint64_t total = 0;
  for (;;) {
    auto filled = read_into(ops, fd, MutableByteSpan(buffer.get(), kChunkSize));
    if (!filled.ok()) co_return err(BlobError::backend("read source: " + errno_text(filled.error().code)));
    const size_t n = *filled;
    if (n == 0 && !chunks.empty()) break;
    if (chunks.size() == kMaxChunks) {
      co_return err(BlobError::decode(fmt::format("manifest total_size {} exceeds cap {}", total + n, kMaxBlobSize)));
    }
    const ByteSpan chunk(buffer.get(), n);
    const ByteArray<32> hash = blake3(chunk);
    whole.update(chunk);
    if (store) {
      HulvoBytes owned(Bytes(chunk.begin(), chunk.end()));
      auto storing = store->store_chunk(hash, std::move(owned));
      Status<BlobError> st = co_await std::move(storing);
      if (!st.ok()) co_return err(std::move(st).error());
    }
    chunks.push_back(ChunkRef{hash, static_cast<uint32_t>(n)});
    total += n;
    if (n < kChunkSize) break;
  }
  const std::string uri = content_uri(whole.finalize32());
  if (chunks.size() == 1) co_return BlobRef{SmallBlobRef{chunks.front().hash, total, uri}};
  co_return validate_blob_manifest_chunks(uri, BlobEncoding::replicated(), std::move(chunks));
}

}  // namespace zev
