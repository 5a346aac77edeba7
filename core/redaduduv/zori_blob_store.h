// The mesh blob store: blob content kept in Hulvo, one channel per distinct
// chunk ("redaduduv/blob/" + the chunk's hash in hex), the chunk's bytes
// being the channel's first retained entry. Channels are named by content,
// so a chunk stored twice costs a presence test the second time and blobs
// that share chunks share channels.
//
// A copy of a ZoriBlobStore is another handle to the same store.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/hulvo/config.h"
#include "core/hulvo/event.h"
#include "core/hulvo/file.h"
#include "core/hulvo/manager.h"
#include "core/redaduduv/blob_error.h"
#include "core/redaduduv/blob_index.h"
#include "core/redaduduv/blob_ref.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/file_ops.h"
#include "platform/result.h"

namespace zev {

// The chunk files kept open: at most this many, and at most this many bytes
// of their content (the most recently used one always stays). A persistent
// file leaves memory with its last handle once it leaves the cache: its
// content is on disk.
inline constexpr size_t kBlobFileCacheCapacity = 64;
inline constexpr uint64_t kBlobFileCacheBytes = uint64_t{16} << 20;
// Chunk stores of one Manifest running at once.
inline constexpr size_t kManifestStoresInFlight = 16;
// Payloads from this size on are hashed on the blocking pool.
inline constexpr size_t kBlobHashOffloadBytes = 131'072;

// "redaduduv/blob/" and the 64 hex digits of the hash.
std::string chunk_channel_name(const ByteArray<32>& hash);

// A verified chunk as a holder sends it, read a piece at a time: the bytes
// of a chunk file the store has open, or the chunk's range of a chunk file
// on disk, kept open by descriptor (that file is only ever appended to, and
// a repair writes a new one, so the range stays what was verified).
class LocalChunk {
 public:
  explicit LocalChunk(HulvoBytes held);
  LocalChunk(FileOps& ops, std::shared_ptr<UniqueFd> file, uint64_t offset, uint64_t size);

  uint64_t size() const { return size_; }
  // The bytes from `offset` on into `out`, which must lie within. Blocking.
  Status<BlobError> read(uint64_t offset, MutableByteSpan out) const;

 private:
  HulvoBytes held_;
  FileOps* ops_ = nullptr;
  std::shared_ptr<UniqueFd> file_;
  uint64_t offset_ = 0;
  uint64_t size_ = 0;
};

// Bytes of the buffer a chunk on disk is hashed through.
inline constexpr size_t kLocalChunkHashBuffer = 262'144;

class ZoriBlobStore {
 public:
  ZoriBlobStore(std::string name, Hulvo hulvo);

  // Chunk-file settings, copied into every chunk channel's configuration;
  // given before the first store.
  ZoriBlobStore& with_replication(ReplicationConfig config);
  // Bytes each memory-only chunk file reserves up front (none by default).
  ZoriBlobStore& with_memory_reservation(uint64_t bytes);
  // Chunk files on disk under the Hulvo store's directory (off by default).
  ZoriBlobStore& with_persistent_chunks(bool on);
  // The wall clock of the index times; must outlive the store.
  ZoriBlobStore& with_clock(Clock& clock);

  // Checks that `payload` is what `ref` describes, then stores its chunks.
  // Small and Manifest only (Replicated); a failure leaves the chunks
  // already stored in place.
  asio::awaitable<Status<BlobError>> store(const BlobRef& ref, ByteSpan payload);
  // Stores one chunk whose hash the caller has computed. Present when the
  // channel's first retained entry hashes to `hash`; any other first entry
  // is dropped and replaced.
  asio::awaitable<Status<BlobError>> store_chunk(ByteArray<32> hash, HulvoBytes bytes);

  // The chunk's channel, opened or created.
  Result<HulvoFile, BlobError> open_chunk_file(const ByteArray<32>& hash);
  // The chunk's bytes, verified against the hash. A hash the store holds no
  // channel for is NotFound and creates none; a first entry that does not
  // hash to it is HashMismatch. Blocking (disk and hashing).
  Result<HulvoBytes, BlobError> read_local(const ByteArray<32>& hash);
  // read_local's answers without bringing a chunk file on disk into memory:
  // its first entry is hashed through a buffer of kLocalChunkHashBuffer
  // bytes and read again a piece at a time as it is sent, whether or not the
  // file is open here. A chunk file not on disk, or one whose first entry
  // there is not a plain entry matching the hash, is answered by
  // read_local. Blocking (disk and hashing).
  Result<LocalChunk, BlobError> open_local(const ByteArray<32>& hash);

  const std::string& name() const;
  const BlobIndex& index() const;
  uint64_t blobs_stored() const;
  uint64_t bytes_stored() const;
  // Whether the chunk's file is among the cached ones.
  bool is_cached(const ByteArray<32>& hash) const;
  // Persistent chunk files left the cache but still in use, to be let go
  // of once their users are done.
  size_t lingering_files() const;
  // The most chunk stores one Manifest store has had running at once.
  size_t manifest_stores_peak() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace zev
