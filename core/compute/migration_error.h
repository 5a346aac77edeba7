// How a migration step fails on the node that handles it: the handler's
// returned error, logged by the dispatcher and carried in debug form inside
// StateFailed replies.
#pragma once

#include <cstdint>
#include <string>

#include "core/compute/migration_message.h"

namespace zev {

struct MigrationError {
  enum class Kind : uint8_t {
    DaemonNotFound,
    TargetUnavailable,
    NoTargetAvailable,
    StateFailed,
    AlreadyMigrating,
    WrongPhase,
    SnapshotTooLarge,
    BufferFull,
    WrongPeer,
  };
  Kind kind = Kind::StateFailed;
  uint64_t daemon_origin = 0;  // DaemonNotFound, AlreadyMigrating, WrongPeer
  uint64_t node = 0;           // TargetUnavailable; WrongPeer: the sender
  uint64_t expected_node = 0;  // WrongPeer: the recorded principal
  std::string text;            // StateFailed
  MigrationPhase expected = MigrationPhase::Snapshot;  // WrongPhase
  MigrationPhase got = MigrationPhase::Snapshot;       // WrongPhase
  uint64_t first = 0;   // SnapshotTooLarge: size; BufferFull: events
  uint64_t second = 0;  // SnapshotTooLarge: max; BufferFull: bytes

  static MigrationError daemon_not_found(uint64_t origin);
  static MigrationError target_unavailable(uint64_t node);
  static MigrationError no_target_available();
  static MigrationError state_failed(std::string text);
  static MigrationError already_migrating(uint64_t origin);
  static MigrationError wrong_phase(MigrationPhase expected, MigrationPhase got);
  static MigrationError snapshot_too_large(uint64_t size, uint64_t max);
  static MigrationError buffer_full(uint64_t events, uint64_t bytes);
  static MigrationError wrong_peer(uint64_t origin, uint64_t from, uint64_t expected);

  // "daemon 0x2a not found", "state operation failed: x", ...
  std::string message() const;
  // `StateFailed("x")`, `AlreadyMigrating(42)`,
  // `WrongPhase { expected: Restore, got: Replay }`, ...
  std::string debug() const;
  friend bool operator==(const MigrationError&, const MigrationError&) = default;
};

}  // namespace zev
