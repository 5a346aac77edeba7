/*
 * Builds and prints the single error value that migration steps return. A factory starts from a
 * value with only its kind set and fills the fields that kind uses. The two text methods read
 * those fields back by kind, one for people and one in a debug form that can be nested in replies.
 */
#include "core/compute/migration_error.h"

#include "core/identity/entity.h"
#include "platform/debug_quote.h"

namespace zev {

namespace {
// Fields the kind does not use must keep their defaults: operator== compares every field, used or
// not.
MigrationError of(MigrationError::Kind k) {
  MigrationError e;
  e.kind = k;
  return e;
}
}  // namespace

MigrationError MigrationError::daemon_not_found(uint64_t origin) {
  MigrationError e = of(Kind::DaemonNotFound);
  e.daemon_origin = origin;
  return e;
}
MigrationError MigrationError::target_unavailable(uint64_t node) {
  MigrationError e = of(Kind::TargetUnavailable);
  e.node = node;
  return e;
}
MigrationError MigrationError::no_target_available() { return of(Kind::NoTargetAvailable); }
MigrationError MigrationError::state_failed(std::string text) {
  MigrationError e = of(Kind::StateFailed);
  e.text = std::move(text);
  return e;
}
MigrationError MigrationError::already_migrating(uint64_t origin) {
  MigrationError e = of(Kind::AlreadyMigrating);
  e.daemon_origin = origin;
  return e;
}
MigrationError MigrationError::wrong_phase(MigrationPhase expected, MigrationPhase got) {
  MigrationError e = of(Kind::WrongPhase);
  e.expected = expected;
  e.got = got;
  return e;
}
// Shares first and second with buffer_full, so the two numbers mean nothing without the kind.
MigrationError MigrationError::snapshot_too_large(uint64_t size, uint64_t max) {
  MigrationError e = of(Kind::SnapshotTooLarge);
  e.first = size;
  e.second = max;
  return e;
}
// The handler passes what the buffer held when it refused, not the limits; the refused event is
// not counted.
MigrationError MigrationError::buffer_full(uint64_t events, uint64_t bytes) {
  MigrationError e = of(Kind::BufferFull);
  e.first = events;
  e.second = bytes;
  return e;
}
MigrationError MigrationError::wrong_peer(uint64_t origin, uint64_t from, uint64_t expected) {
  MigrationError e = of(Kind::WrongPeer);
  e.daemon_origin = origin;
  e.node = from;
  e.expected_node = expected;
  return e;
}

std::string MigrationError::message() const {
  switch (kind) {
    case Kind::DaemonNotFound:
      return "daemon " + node_id_text(daemon_origin) + " not found";
    case Kind::TargetUnavailable:
      return "target node " + node_id_text(node) + " unavailable";
    case Kind::NoTargetAvailable:
      return "no candidate node satisfies the daemon's capability requirements";
    case Kind::StateFailed:
      return "state operation failed: " + text;
    case Kind::AlreadyMigrating:
      return "daemon " + node_id_text(daemon_origin) + " already migrating";
    case Kind::WrongPhase:
      return "wrong migration phase: expected " + std::string(phase_name(expected)) + ", got " +
             std::string(phase_name(got));
    case Kind::SnapshotTooLarge:
      return "snapshot too large: " + std::to_string(first) + " bytes exceeds max " + std::to_string(second) +
             " bytes";
    case Kind::BufferFull:
      return "migration buffer full: " + std::to_string(first) + " events / " + std::to_string(second) + " bytes";
    case Kind::WrongPeer:
      // Leaves the switch for the return below, so the function ends in a return whatever value
      // kind holds.
      break;
  }
  return "migration " + node_id_text(daemon_origin) + ": peer " + node_id_text(node) + " not the recorded principal " +
         node_id_text(expected_node);
}

// Daemon and node ids are decimal here, while message() prints them through node_id_text: origin
// 42 gives "DaemonNotFound(42)" here and "daemon 0x2a not found" there.
std::string MigrationError::debug() const {
  switch (kind) {
    case Kind::DaemonNotFound:
      return "DaemonNotFound(" + std::to_string(daemon_origin) + ")";
    case Kind::TargetUnavailable:
      return "TargetUnavailable(" + std::to_string(node) + ")";
    case Kind::NoTargetAvailable:
      return "NoTargetAvailable";
    case Kind::StateFailed:
      // Quoted so that a text which itself holds parentheses or another debug form stays apart
      // from the wrapper around it.
      return "StateFailed(" + debug_quote(text) + ")";
    case Kind::AlreadyMigrating:
      return "AlreadyMigrating(" + std::to_string(daemon_origin) + ")";
    case Kind::WrongPhase:
      return "WrongPhase { expected: " + std::string(phase_name(expected)) + ", got: " + std::string(phase_name(got)) +
             " }";
    case Kind::SnapshotTooLarge:
      return "SnapshotTooLarge { size: " + std::to_string(first) + ", max: " + std::to_string(second) + " }";
    case Kind::BufferFull:
      return "BufferFull { events: " + std::to_string(first) + ", bytes: " + std::to_string(second) + " }";
    case Kind::WrongPeer:
      break;
  }
  return "WrongPeer { daemon_origin: " + std::to_string(daemon_origin) + ", from: " + std::to_string(node) +
         ", expected: " + std::to_string(expected_node) + " }";
}

}  // namespace zev
