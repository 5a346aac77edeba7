// Whole contents and chunk sequences fetched from one holder, one chunk at a
// time (each verified by its transfer), and the file write the directory
// fetch uses for a fetched content.
#pragma once

#include <asio/awaitable.hpp>

#include <sys/types.h>

#include <cstdint>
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

// The hashes a reference is fetched by, in order: a Small's hash, each
// chunk's of a Manifest; a Tree is refused with `tree_text` (Backend).
Result<std::vector<ByteArray<32>>, BlobError> fetch_units(const BlobRef& ref, const std::string& tree_text);

// The whole content of a Small or Manifest from `holder`. The buffer starts
// with at most one chunk reserved and grows with what arrives, so a
// reference's declared size never reserves memory by itself. The first
// failure ends the fetch and is returned unchanged.
asio::awaitable<Result<Bytes, BlobError>> fetch_blob_bytes(std::shared_ptr<ZoriNode> node, NodeId holder,
                                                           BlobRef ref);

// The fetch units of a reference as a sequence driven one step at a time;
// building it fetches nothing.
class BlobChunkStream {
 public:
  BlobChunkStream(std::shared_ptr<ZoriNode> node, NodeId holder, const BlobRef& ref);
  // The next unit's bytes or failure; none after the last unit or the first
  // failure.
  asio::awaitable<std::optional<Result<Bytes, BlobError>>> next();
  // Hands a unit's bytes back once used: the next unit is gathered in the
  // same memory instead of a fresh buffer.
  void recycle(Bytes done) { spare_ = std::move(done); }

 private:
  std::shared_ptr<ZoriNode> node_;
  NodeId holder_;
  std::vector<ByteArray<32>> units_;
  std::optional<BlobError> refused_;
  size_t pos_ = 0;
  bool done_ = false;
  Bytes spare_;
};
BlobChunkStream blob_chunk_stream(std::shared_ptr<ZoriNode> node, NodeId holder, const BlobRef& ref);

// Creates `name` in the directory `dir_fd` (never an existing file, never
// through a link, never below: a name with '/' or "." / ".." is EINVAL),
// writes the content and sets the permission bits to mode & 0777 by
// descriptor; with those bits 0 the file is created 0666 less the umask.
SysStatus write_file_with_mode(FileOps& ops, int dir_fd, const std::string& name, ByteSpan content,
                               uint32_t mode);

}  // namespace zev
