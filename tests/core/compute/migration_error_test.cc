/*
 * Runs one table of migration errors through message() and debug() and compares both texts with
 * fixed strings.
 */
#include "core/compute/migration_error.h"

#include <gtest/gtest.h>

namespace zev {
namespace migration_error_test {
namespace {

// The display text is logged; the debug form travels inside StateFailed
// replies, so both are fixed.
TEST(MigrationError, DisplayAndDebugForms) {
  struct Case {
    MigrationError e;
    std::string display;
    std::string debug;
  };
  // Ids are hex in the display text and decimal in the debug form: 42 gives 0x2a, then 42. Sizes
  // and counts stay decimal in both, like 70 and 64. Argument order matters: wrong_phase takes the
  // expected phase before the actual one, and wrong_peer takes the daemon, the sender, then the
  // recorded principal. Quotes in a state_failed reason stay plain for display and are
  // backslash-escaped for debug.
  const Case cases[] = {
      {MigrationError::daemon_not_found(42), "daemon 0x2a not found", "DaemonNotFound(42)"},
      {MigrationError::target_unavailable(255), "target node 0xff unavailable", "TargetUnavailable(255)"},
      {MigrationError::no_target_available(), "no candidate node satisfies the daemon's capability requirements",
       "NoTargetAvailable"},
      {MigrationError::state_failed("say \"no\""), "state operation failed: say \"no\"",
       "StateFailed(\"say \\\"no\\\"\")"},
      {MigrationError::already_migrating(16), "daemon 0x10 already migrating", "AlreadyMigrating(16)"},
      {MigrationError::wrong_phase(MigrationPhase::Restore, MigrationPhase::Cutover),
       "wrong migration phase: expected Restore, got Cutover", "WrongPhase { expected: Restore, got: Cutover }"},
      {MigrationError::snapshot_too_large(70, 64), "snapshot too large: 70 bytes exceeds max 64 bytes",
       "SnapshotTooLarge { size: 70, max: 64 }"},
      {MigrationError::buffer_full(3, 9), "migration buffer full: 3 events / 9 bytes",
       "BufferFull { events: 3, bytes: 9 }"},
      {MigrationError::wrong_peer(1, 2, 3), "migration 0x1: peer 0x2 not the recorded principal 0x3",
       "WrongPeer { daemon_origin: 1, from: 2, expected: 3 }"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.e.message(), c.display);
    EXPECT_EQ(c.e.debug(), c.debug);
  }
}

}  // namespace
}  // namespace migration_error_test
}  // namespace zev
