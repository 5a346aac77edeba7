// Whole contents and chunk sequences fetched from one holder (each chunk
// verified by its transfer), and the file write the directory fetch uses
// for a fetched content.
//
// A fetch keeps up to kChunksInFlight chunks in flight and hands them on
// strictly in order, so a long round trip is covered by the chunks behind
// the one arriving. After a failure the transfers still out are cancelled
// (each resets its stream, so the holder stops at once) and the failure
// handed on is the first in order.
#pragma once

#include <asio/awaitable.hpp>

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/identity/entity.h"
#include "core/redaduduv/blob_error.h"
#include "core/redaduduv/blob_ref.h"
#include "platform/bytes.h"
#include "platform/file_ops.h"
#include "platform/result.h"

namespace zev {

class ZoriNode;
class AsyncSemaphore;

// The content of one hash from the holder, verified.
using ChunkFetcher = std::function<asio::awaitable<Result<Bytes, BlobError>>(const ByteArray<32>&)>;
// The same, gathering the content in `buffer` (its room reused).
using BufferedChunkFetcher =
    std::function<asio::awaitable<Result<Bytes, BlobError>>(const ByteArray<32>&, Bytes buffer)>;
BufferedChunkFetcher holder_buffered_fetcher(std::shared_ptr<ZoriNode> node, NodeId holder);

// Chunks one fetch keeps in flight, counting the one its consumer holds: at
// most 16 MiB buffered.
inline constexpr size_t kChunksInFlight = 4;
// Transfers a requester keeps in flight to one holder, all its fetches
// together: what the holder serves one requester at once.
inline constexpr size_t kTransfersPerHolder = 16;

// Limits a fetch shares with the other fetches from the same holder.
struct FetchShares {
  // One permit per transfer in flight. A fetch with nothing in flight waits
  // for its first; further ones are taken only when free at once, so no
  // fetch waits while holding any.
  std::shared_ptr<AsyncSemaphore> transfers;
  // Bytes of chunks past the one the fetch's owner reserved for it; taken
  // only when free at once. None: not charged.
  std::shared_ptr<AsyncSemaphore> bytes;
  size_t window = kChunksInFlight;
};
// Shares for a fetch alone: kTransfersPerHolder transfers, bytes uncharged.
FetchShares fetch_shares_alone(size_t window = kChunksInFlight);

// The chunks of a list of hashes, fetched ahead up to the window and handed
// on in order.
class ChunkPipeline {
 public:
  ChunkPipeline(BufferedChunkFetcher fetch, std::vector<ByteArray<32>> units, FetchShares shares);
  ChunkPipeline(ChunkFetcher fetch, std::vector<ByteArray<32>> units, FetchShares shares);
  ~ChunkPipeline();  // cancels what is still in flight
  ChunkPipeline(const ChunkPipeline&) = delete;
  ChunkPipeline& operator=(const ChunkPipeline&) = delete;
  ChunkPipeline(ChunkPipeline&&) noexcept;
  ChunkPipeline& operator=(ChunkPipeline&&) noexcept;

  // The next chunk in order, or the failure that ends the pipeline (every
  // transfer still out cancelled and ended first); none after the last
  // chunk or a failure. Calling it again means the last chunk is done with.
  asio::awaitable<std::optional<Result<Bytes, BlobError>>> next();
  // Hands a chunk's bytes back once used: a later chunk is gathered there.
  void recycle(Bytes done);

 private:
  struct State;
  std::unique_ptr<State> st_;
};

// The hashes a reference is fetched by, in order: a Small's hash, each
// chunk's of a Manifest; a Tree is refused with `tree_text` (Backend).
Result<std::vector<ByteArray<32>>, BlobError> fetch_units(const BlobRef& ref, const std::string& tree_text);

// The whole content of a Small or Manifest from `holder`. The buffer starts
// with at most one chunk reserved and grows with what arrives, so a
// reference's declared size never reserves memory by itself. The first
// failure in order ends the fetch and is returned unchanged.
asio::awaitable<Result<Bytes, BlobError>> fetch_blob_bytes(std::shared_ptr<ZoriNode> node, NodeId holder,
                                                           BlobRef ref);
// The same through any fetcher, within `shares`.
asio::awaitable<Result<Bytes, BlobError>> fetch_content(ChunkFetcher fetch, BlobRef ref, FetchShares shares,
                                                        std::string tree_text);

// The fetch units of a reference as a sequence driven one step at a time;
// building it fetches nothing. `window` is the chunks kept in flight.
class BlobChunkStream {
 public:
  BlobChunkStream(std::shared_ptr<ZoriNode> node, NodeId holder, const BlobRef& ref,
                  size_t window = kChunksInFlight);
  // The next unit's bytes or failure; none after the last unit or the first
  // failure.
  asio::awaitable<std::optional<Result<Bytes, BlobError>>> next();
  // Hands a unit's bytes back once used: a later unit is gathered in the
  // same memory instead of a fresh buffer.
  void recycle(Bytes done) { chunks_.recycle(std::move(done)); }

 private:
  std::optional<BlobError> refused_;  // set before chunks_ is built
  ChunkPipeline chunks_;
  bool done_ = false;
};
BlobChunkStream blob_chunk_stream(std::shared_ptr<ZoriNode> node, NodeId holder, const BlobRef& ref);

// Creates `name` in the directory `dir_fd` (never an existing file, never
// through a link, never below: a name with '/' or "." / ".." is EINVAL),
// writes the content and sets the permission bits to mode & 0777 less
// `umask_bits` by descriptor: a sender's mode never grants more than the
// receiving user's umask allows. With those bits 0 the file is created 0666
// less the umask.
SysStatus write_file_with_mode(FileOps& ops, int dir_fd, const std::string& name, ByteSpan content,
                               uint32_t mode, mode_t umask_bits);

}  // namespace zev
