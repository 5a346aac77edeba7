// The phase a daemon's move is in: what the migration handler records and
// what the supervisor's status shows of a move under way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zev {

enum class MigrationPhase : uint8_t { Snapshot, Transfer, Restore, Replay, Cutover, Complete };

// "Snapshot", "Transfer", "Restore", "Replay", "Cutover", "Complete".
constexpr std::string_view phase_name(MigrationPhase p) {
  constexpr std::string_view kNames[] = {"Snapshot", "Transfer", "Restore", "Replay", "Cutover", "Complete"};
  return kNames[static_cast<size_t>(p)];
}

}  // namespace zev
