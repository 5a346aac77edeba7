// Turning a byte source into a content reference, a chunk at a time, and
// the on-disk store such references are staged into for a holder to serve.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/hulvo/manager.h"
#include "core/redaduduv/blob_error.h"
#include "core/redaduduv/blob_ref.h"
#include "core/redaduduv/zori_blob_store.h"
#include "platform/file_ops.h"
#include "platform/result.h"

namespace zev {

class Runtime;

// "zori://" and the 64 hex digits of the whole content's hash.
std::string content_uri(const ByteArray<32>& whole_hash);

// A store whose chunk files live under one directory, as a blob holder
// rooted there reads them.
struct BlobStoreDir {
  Hulvo hulvo;
  std::shared_ptr<ZoriBlobStore> store;

  // Every chunk file fully flushed to stable storage and closed: what
  // "staged" promises before a reference is printed.
  Status<BlobError> flush_and_close();
};

// Creates `dir` and its missing ancestors (durably) and opens the store
// named `name` there, its chunk files written through `ops` (which must
// outlive the store). Blocking.
Result<BlobStoreDir, SysError> open_blob_store_dir(FileOps& ops, const std::string& dir, const std::string& name,
                                                   Runtime& rt);

// Chunk stores running beside the reading and hashing, so one chunk's
// writes and flushes overlap the next chunk's work and each other. At most
// kStagingSlots slots are taken at once, a chunk taking one per MiB (at
// least one): the bytes waiting to be written stay bounded.
inline constexpr size_t kStagingSlots = 8;

class ChunkStager {
 public:
  explicit ChunkStager(std::shared_ptr<ZoriBlobStore> store);
  ChunkStager(const ChunkStager&) = delete;
  ChunkStager& operator=(const ChunkStager&) = delete;

  // Starts storing the chunk once slots are free; an earlier store's
  // failure instead, when one has failed (nothing more is started then).
  asio::awaitable<Status<BlobError>> stage(ByteArray<32> hash, HulvoBytes bytes);
  // Waits for every store started; the first failure, if any.
  asio::awaitable<Status<BlobError>> drain();

  struct State;

 private:
  std::shared_ptr<ZoriBlobStore> store_;
  std::shared_ptr<State> s_;
};

// Reads `fd` to its end, kChunkSize at a time, hashing each chunk and the
// whole content in the same pass: the chunk's hash and the next read run on
// the blocking pool while the whole content's hash runs here. With a store
// each chunk is handed to a stager, and every store has ended (and its
// failure, if any, is the run's) before the reference is returned. Empty
// input is one empty chunk. Read errors are Backend "read source: {}";
// more than kMaxChunks chunks are refused as soon as the next one starts.
// `on_chunk`, when given, is told each chunk's size once it is hashed.
using ChunkProgress = std::function<void(uint64_t bytes)>;
asio::awaitable<Result<BlobRef, BlobError>> store_blob_reader(FileOps& ops, int fd, std::shared_ptr<ZoriBlobStore> store,
                                                              ChunkProgress on_chunk = {});
// The same through a stager the caller drains: the stores of one file may
// still run while the next file is read.
asio::awaitable<Result<BlobRef, BlobError>> store_blob_reader(FileOps& ops, int fd, ChunkStager* stager,
                                                              ChunkProgress on_chunk = {});

// The declared content size of a Small or Manifest reference (Tree: its
// total).
uint64_t declared_size(const BlobRef& ref);

}  // namespace zev
