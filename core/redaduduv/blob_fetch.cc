#include "core/redaduduv/blob_fetch.h"

#include <fcntl.h>

#include <algorithm>

#include "core/redaduduv/blob_transfer_control.h"

namespace zev {

namespace {

constexpr std::string_view kDirTreeText = "dir transfer: BlobRef::Tree not supported by the directory wrapper";
constexpr std::string_view kStreamTreeText = "BlobRef::Tree not supported by the transport wrapper";

}  // namespace

Result<std::vector<ByteArray<32>>, BlobError> fetch_units(const BlobRef& ref, const std::string& tree_text) {
  if (const auto* small = ref.get<SmallBlobRef>()) return std::vector<ByteArray<32>>{small->hash};
  if (const auto* manifest = ref.get<ManifestBlobRef>()) {
    std::vector<ByteArray<32>> out;
    out.reserve(manifest->chunks.size());
    for (const ChunkRef& c : manifest->chunks) out.push_back(c.hash);
    return out;
  }
  return err(BlobError::backend(tree_text));
}

asio::awaitable<Result<Bytes, BlobError>> fetch_blob_bytes(std::shared_ptr<ZoriNode> node, NodeId holder,
                                                           BlobRef ref) {
  auto units = fetch_units(ref, std::string(kDirTreeText));
  if (!units.ok()) co_return err(units.error());
  if (ref.get<SmallBlobRef>()) {
    // Named first: g++ 12 mishandles owning temporaries inside co_await.
    auto fetching = blob_transfer_control(node, holder, units->front());
    co_return co_await std::move(fetching);
  }
  Bytes out;
  const auto* manifest = ref.get<ManifestBlobRef>();
  out.reserve(static_cast<size_t>(std::min<uint64_t>(manifest->total_size, kChunkSize)));
  // One chunk buffer for all the chunks.
  Bytes spare;
  for (const ByteArray<32>& hash : *units) {
    auto fetching = blob_transfer_control(node, holder, hash, std::move(spare));
    auto chunk = co_await std::move(fetching);
    if (!chunk.ok()) co_return err(chunk.error());
    out.insert(out.end(), chunk->begin(), chunk->end());
    spare = std::move(*chunk);
  }
  co_return out;
}

BlobChunkStream::BlobChunkStream(std::shared_ptr<ZoriNode> node, NodeId holder, const BlobRef& ref)
    : node_(std::move(node)), holder_(holder) {
  auto units = fetch_units(ref, std::string(kStreamTreeText));
  if (units.ok()) {
    units_ = std::move(*units);
  } else {
    refused_ = units.error();
  }
}

asio::awaitable<std::optional<Result<Bytes, BlobError>>> BlobChunkStream::next() {
  using Step = std::optional<Result<Bytes, BlobError>>;
  if (done_) co_return Step();
  if (refused_) {
    done_ = true;
    co_return Step(err(*refused_));
  }
  if (pos_ >= units_.size()) {
    done_ = true;
    co_return Step();
  }
  auto fetching = blob_transfer_control(node_, holder_, units_[pos_++], std::move(spare_));
  auto got = co_await std::move(fetching);
  if (!got.ok()) done_ = true;
  co_return Step(std::move(got));
}

BlobChunkStream blob_chunk_stream(std::shared_ptr<ZoriNode> node, NodeId holder, const BlobRef& ref) {
  return BlobChunkStream(std::move(node), holder, ref);
}

SysStatus write_file_with_mode(FileOps& ops, int dir_fd, const std::string& name, ByteSpan content,
                               uint32_t mode) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return err(SysError{"openat", name, EINVAL});
  }
  const mode_t m = static_cast<mode_t>(mode & 0777);
  auto fd = ops.openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, m == 0 ? 0666 : m);
  if (!fd.ok()) return err(fd.error().at(name));
  UniqueFd file(*fd, ops);
  if (auto w = write_all(ops, file.get(), content); !w.ok()) return err(w.error().at(name));
  if (m != 0) {
    if (auto c = ops.fchmod(file.get(), m); !c.ok()) return err(c.error().at(name));
  }
  if (auto c = file.close(); !c.ok()) return err(c.error().at(name));
  return {};
}

}  // namespace zev
