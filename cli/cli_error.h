// A failed command: the message printed after "zev-edev: " and the exit code.
#pragma once

#include <cstdint>
#include <string>

#include "core/node_state/node_state_error.h"

namespace zev {

inline constexpr uint8_t kExitOk = 0;
inline constexpr uint8_t kExitFailure = 1;       // runtime or I/O failure
inline constexpr uint8_t kExitUsage = 2;         // usage or validation error
inline constexpr uint8_t kExitInvalidData = 3;   // invalid input data, profile failures
inline constexpr uint8_t kExitConnectivity = 6;  // mesh build, handshake, attach
inline constexpr uint8_t kExitTimeout = 7;       // the --timeout deadline passed
inline constexpr uint8_t kExitBreaking = 14;     // breaking schema changes found

struct CliError {
  std::string message;
  uint8_t code = kExitFailure;

  bool operator==(const CliError&) const = default;
};

inline CliError cli_error(std::string message, uint8_t code) {
  return CliError{std::move(message), code};
}

// A node state directory that could not be found or opened, as the command
// prints it.
inline CliError from_state(const NodeStateError& e) { return cli_error(e.text, e.exit_code); }

}  // namespace zev
