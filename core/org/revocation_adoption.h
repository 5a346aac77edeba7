// What an adoption asks of the floor store beyond opening it: to start from
// the floors it read itself just before, and, under the sidecar lock, to
// write and publish the merge of its last read. Part of the store (defined
// in revocation_store.cc); kept out of revocation_store.h, which much of the
// node includes.
#pragma once

#include <string>
#include <vector>

#include "core/org/floor_map.h"
#include "core/org/revocation_store.h"
#include "core/org/revocation_store_error.h"
#include "platform/file_ops.h"
#include "platform/result.h"

namespace zev {

// As RevocationStore::open_for_adoption, starting from `read_before` (the
// file as the caller read it, unlocked) instead of reading the file again.
// Only for a caller that reads it again under the sidecar lock before it
// relies on it. A poisoned path is still read here, under the lock.
Result<RevocationStore::Handle, RevocationStoreError> open_store_for_adoption_from(
    const std::string& path, StateExpectation expect, FloorMap read_before,
    FileOps& ops = default_file_ops());

struct PersistedFloors {
  std::vector<RaisedFloor> raised;  // for notify_floor_rise, after the locks
  bool recovered = false;           // a poisoned path was flushed and cleared
};

// Under the sidecar lock and write_mutex() the caller holds: `merged` is the
// file as just read there, raised to the live view and the bundle, and
// `changed` says that raised something. Writes it when changed, then
// publishes it. DurabilityUncertain: written and published, but the
// directory flush failed (the path is then poisoned).
Result<PersistedFloors, RevocationStoreError> persist_merged_floors(RevocationStore& store, FloorMap merged,
                                                                    bool changed,
                                                                    FileOps& ops = default_file_ops());

}  // namespace zev
