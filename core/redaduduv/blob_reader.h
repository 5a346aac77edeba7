// Turning a byte source into a content reference, a chunk at a time, and
// the on-disk store such references are staged into for a holder to serve.
#pragma once

#include <asio/awaitable.hpp>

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
// named `name` there. Blocking.
Result<BlobStoreDir, SysError> open_blob_store_dir(FileOps& ops, const std::string& dir, const std::string& name,
                                                   Runtime& rt);

// Reads `fd` to its end, kChunkSize at a time into one buffer allocated per
// run, hashing each chunk and the whole content in the same pass; with a
// store each chunk is stored (and dropped) before the next is read. Empty
// input is one empty chunk. Read errors are Backend "read source: {}";
// more than kMaxChunks chunks are refused as soon as the next one starts.
asio::awaitable<Result<BlobRef, BlobError>> store_blob_reader(FileOps& ops, int fd, std::shared_ptr<ZoriBlobStore> store);

// The declared content size of a Small or Manifest reference (Tree: its
// total).
uint64_t declared_size(const BlobRef& ref);

}  // namespace zev
