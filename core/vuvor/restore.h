// Restoring a store from a snapshot file without holding a state in memory:
// the parts are found from the file's heads, checked through one reused
// buffer, and copied into their checkpoints through it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/vuvor/db.h"

namespace zev {

// Where a part's state bytes lie in the file form, and its last_seq.
struct VuvOrPartPlace {
  uint64_t at = 0;
  uint64_t size = 0;
  std::optional<uint64_t> last_seq;
};

struct VuvOrSnapshotPlaces {
  std::optional<VuvOrPartPlace> tasks;
  std::optional<VuvOrPartPlace> memories;
};

// Finds the part that starts at `at` and moves `at` past it. With `state`,
// the part's state bytes are read into it in one read, between its head and
// its tail. Heads are decoded from a small window, so a short one gives the
// decoder's own end-of-buffer text.
Status<VuvOrError> locate_vuvor_part(uint64_t size, const VuvOrSnapshotSource& source, uint64_t& at,
                                     std::optional<VuvOrPartPlace>& part, Bytes* state);

// Reads the heads of a file form of `size` bytes with read_vuvor_snapshot's
// rules and texts, passing over the state bytes.
Result<VuvOrSnapshotPlaces, VuvOrError> locate_vuvor_snapshot(uint64_t size, const VuvOrSnapshotSource& source);

// VuvOrSnapshot::validate() over the located parts, with its texts, reading
// about `piece` bytes at a time.
Status<VuvOrError> check_vuvor_snapshot(const VuvOrSnapshotPlaces& places, const VuvOrSnapshotSource& source,
                                        size_t piece = kVuvOrWriteChunk);

// What VuvOrBuilder(manager, path).origin(origin).persistent(true).seed()
// leaves on disk for the located parts: each model's file is created and its
// part becomes the checkpoint, copied from the source and checked again as it
// passes (a check failing there leaves no checkpoint). A checkpoint already
// there is merged as seed() merges, from the part read whole. The files stay
// open in the manager.
Status<VuvOrError> seed_vuvor_store(const Hulvo& manager, const std::string& path, uint64_t origin,
                                    const VuvOrSnapshotPlaces& places, const VuvOrSnapshotSource& source,
                                    size_t piece = kVuvOrWriteChunk);

// A located part's state read whole.
Result<ModelSnapshot, VuvOrError> read_vuvor_part(const VuvOrPartPlace& place, const VuvOrSnapshotSource& source);

}  // namespace zev
