// `revocation-state.json`: the persisted floors of an authority directory.
//
//   {
//     "version": 1,
//     "floors": [
//       {
//         "org": "<64 hex>",
//         "member": "<64 hex>",
//         "floor": 5
//       }
//     ]
//   }
//
// Written pretty (two spaces, no trailing newline) in FloorMap order. The
// reader is strict: unknown, missing or repeated keys, duplicate pairs and
// trailing text are refusals; each object is also read in positional form
// (an array of its values in key order); floor 0 entries are dropped.
#pragma once

#include <optional>
#include <string>

#include "core/identity/state_files.h"
#include "core/org/floor_map.h"
#include "core/org/revocation_store_error.h"
#include "platform/bytes.h"
#include "platform/file_ops.h"
#include "platform/result.h"

namespace zev {

inline constexpr size_t kLargeFloorSet = 4096;

Bytes serialize_persisted_state(const FloorMap& floors);

// The whole file through the no-follow regular-file open.
Result<Bytes, StateOpenError> read_persisted_state_file(const std::string& path,
                                                        FileOps& ops = default_file_ops());

// `path` only names the file in errors and in the log.
Result<FloorMap, RevocationStoreError> parse_persisted_state(ByteSpan bytes,
                                                             const std::string& path);

// No map when the file does not exist (distinct from an empty map).
Result<std::optional<FloorMap>, RevocationStoreError> load_persisted_revocation_state(
    const std::string& path, FileOps& ops = default_file_ops());

}  // namespace zev
