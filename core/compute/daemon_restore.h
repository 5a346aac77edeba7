// A migrating daemon brought up on its target: the snapshot, origin and
// identity checked against each other, the daemon rebuilt by its factory,
// its chain head and bindings restored, the host registered and the
// target's record of the migration opened.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "core/compute/daemon_registry.h"
#include "core/compute/daemon_snapshot.h"
#include "core/compute/migration_error.h"
#include "core/compute/migration_message.h"
#include "core/identity/entity.h"
#include "platform/clock.h"
#include "platform/result.h"
#include "platform/sharded_map.h"

namespace zev {

// The target's record of one migration, from restore to activation. Fields
// are guarded by `lock`.
struct TargetRecord {
  std::mutex lock;
  Instant restored_at{};
  uint64_t daemon_origin = 0;
  NodeId source = 0;
  NodeId principal = 0;
  // The last sequence applied; starts at the snapshot's through_seq.
  uint64_t replayed_seq = 0;
  std::map<uint64_t, BufferedEvent> buffer;  // by sequence
  uint64_t buffered_bytes = 0;               // saturating
  MigrationPhase phase = MigrationPhase::Restore;
  Instant phase_entered{};
  uint64_t snapshot_bytes = 0;  // the encoded snapshot's size, once restored
  std::optional<Instant> first_chunk;  // when the snapshot's first chunk came
};

using TargetRecords = ShardedMap<uint64_t, std::shared_ptr<TargetRecord>>;

struct DaemonRestore {
  DaemonSnapshot snapshot;
  uint64_t daemon_origin = 0;
  NodeId source = 0;
  NodeId principal = 0;
  EntityKeypair identity;
  std::shared_ptr<DaemonFactory> factory;  // released on every failure
  // Kept by the host unchanged.
  std::optional<NodeId> orchestrator;
  EntityKeypairHandle fallback_identity;
};

// On success the host is in `registry` and a fresh record (phase Restore)
// in `targets`; on failure neither, and nothing registered before is
// touched.
Status<MigrationError> restore_daemon_host(DaemonRegistry& registry, TargetRecords& targets, Clock& clock,
                                          DaemonRestore restore);

}  // namespace zev
