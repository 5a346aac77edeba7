// Rebuilding a published directory tree from one holder: the manifest is
// fetched and every entry checked before anything is written, and so is the
// room the tree needs on the destination's file system; the tree is built
// in a hidden staging directory beside the destination
// (".<dest>.fetch_<hex>", holding the fetch's lock and the tree), through
// descriptors only (no path below staging is ever followed), and moved into
// the destination's place only when complete, the old content set aside
// until then. A fetch first removes the staging of killed fetches of the
// same destination: those of this user whose lock no one holds.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/identity/entity.h"
#include "core/redaduduv/blob_fetch.h"
#include "core/redaduduv/blob_ref.h"
#include "core/redaduduv/dir_manifest.h"
#include "core/redaduduv/dir_safety.h"
#include "platform/bytes.h"
#include "platform/result.h"

namespace zev {

class ZoriNode;

inline constexpr uint64_t kDefaultFetchConcurrency = 16;
// Chunk bytes the file tasks of one fetch hold at once. A file reserves
// min(size, one chunk) before it starts, waiting its turn: that covers its
// first chunk in flight, so every file can always go on, one chunk at a
// time, with what it reserved. Each further chunk it keeps in flight (up to
// kChunksInFlight) is charged a whole chunk, taken only when free at once,
// never waited for; so no file waits on bytes while it holds extra ones,
// and the fetch never holds more than the budget. Four chunks' worth: a
// file alone keeps four in flight, as recv-blob does.
inline constexpr uint64_t kFetchByteBudget = kChunksInFlight * kChunkSize;
// Small contents from this size on are written on the blocking pool.
inline constexpr uint64_t kInlineWriteMax = 262'144;

struct FetchDirReport {
  uint64_t files = 0;
  uint64_t dirs = 0;
  uint64_t symlinks = 0;
  uint64_t bytes = 0;
  friend bool operator==(const FetchDirReport&, const FetchDirReport&) = default;
};

// What is written where, once every check has passed.
struct DirFetchPlan {
  using Components = std::vector<std::string>;
  struct File {
    Components parent;
    std::string name;
    BlobRef ref;
    uint32_t mode = 0;
    uint64_t permits = 1;
  };
  struct Link {
    Components parent;
    std::string name;
    std::string target;
  };
  std::vector<Components> dirs;  // the directory set, ascending
  std::vector<File> files;       // manifest order
  std::vector<Link> links;       // manifest order
};

// Every check a manifest passes before staging exists: each path through
// safe_components; no entry below a link and no link sharing its folded
// path with another entry; no two entries with one path; every link through
// check_symlink; every file reference decodes to Small or Manifest.
Result<DirFetchPlan, DirTransferError> plan_dir_fetch(const DirManifest& manifest);

ChunkFetcher holder_chunk_fetcher(std::shared_ptr<ZoriNode> node, NodeId holder);

struct FetchDirHooks {
  // Called with the staging directory's path as soon as it exists, and
  // with "" once it is gone or has become the destination.
  std::function<void(const std::string&)> staging;
  // Called after the directories are made, before any file is written.
  std::function<void(const std::string&)> before_files;
  // Called with the staging directory's path once an existing destination
  // has been set aside, before staging moves into its place.
  std::function<void(const std::string&)> before_replace;
};

// The whole fetch. `concurrency` 0 means kDefaultFetchConcurrency; at most
// kTransfersPerHolder transfers are in flight, all files together. A
// manifest reference declaring more than kMaxDirManifestBytes is refused
// before anything is fetched; a manifest whose files' declared bytes (plus
// a block per entry) or entries exceed what the file system has free is
// refused before anything is written. Files get the manifest's permission
// bits less the umask. Any failure leaves the destination as it was and
// removes the staging directory.
asio::awaitable<Result<FetchDirReport, DirTransferError>> fetch_dir(ChunkFetcher fetch, BlobRef manifest_ref,
                                                                    std::string destination, uint64_t concurrency,
                                                                    FetchDirHooks hooks = {});

// Removes `name` in the directory `dir_fd` and, for a directory, everything
// below it, by descriptors: links are removed, never followed. Errors are
// ignored.
void remove_tree_at(int dir_fd, const std::string& name);

}  // namespace zev
