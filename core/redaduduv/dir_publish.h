// Publishing a local directory tree: every file, directory and link below
// the source recorded in a manifest, every file's content put into a blob
// store a chunk at a time, the manifest stored as one more blob.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/redaduduv/blob_reader.h"
#include "core/redaduduv/blob_ref.h"
#include "core/redaduduv/dir_manifest.h"
#include "core/redaduduv/dir_safety.h"
#include "core/redaduduv/zori_blob_store.h"
#include "platform/file_ops.h"
#include "platform/result.h"

namespace zev {

struct WalkedEntry {
  std::string path;       // relative, "/"-joined, ill-formed UTF-8 replaced
  std::string full_path;  // as the file system spells it
  FileStat st;            // of the entry itself, links not followed
};

// Depth-first below `source` (not itself), links never followed, each
// directory listed in name order; the result sorted by `path`. Entries past
// the tree limits (count, path bytes, component bytes, depth) refuse the
// tree before any content is read. Blocking.
Result<std::vector<WalkedEntry>, DirTransferError> walk_source_tree(FileOps& ops, const std::string& source);

struct PublishedDir {
  BlobRef manifest_ref;
  uint64_t manifest_size = 0;
  uint64_t files = 0;
  uint64_t bytes = 0;
};

// Walks `source` (which the caller has found to be a directory), reads each
// regular file through store_blob_reader (stored when `store` is set),
// records directories and links, leaves everything else out, and builds and
// stores the manifest. Files are opened without following links and must
// still be regular files when opened. `on_chunk` is told the size of each
// chunk read.
asio::awaitable<Result<PublishedDir, DirTransferError>> publish_dir(FileOps& ops, std::string source,
                                                                    std::shared_ptr<ZoriBlobStore> store,
                                                                    ChunkProgress on_chunk = {});

}  // namespace zev
