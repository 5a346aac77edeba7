// Which commands accept the global --timeout, and how they are bounded.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zev {

enum class DeadlineMode : uint8_t {
  WholeCommand,     // the frame bounds the whole dispatch
  PassedToCommand,  // the command bounds its own start-up and network steps
};

// What the acceptance check reads of a parsed command.
struct TimeoutProbe {
  std::string_view command;
  std::string_view subcommand;  // empty for commands without subcommands
  bool local = false;           // `aggregator ls --local`
  bool inspect_target = false;
  bool from_snapshot = false;   // `typegen generate --from-snapshot`
};

inline constexpr std::string_view kTimeoutUnsupported =
    "--timeout is not supported for this command/mode; supported for remote aggregator "
    "ls/query/spawn/scale, transfer ls/status/cancel/recv-blob, live typegen acquisition and mcp "
    "serve/wrap startup. Remove --timeout to use the command's existing limits";

inline constexpr std::string_view kTimeoutTooLarge = "--timeout is too large for this platform";

// nullopt: the command refuses --timeout.
std::optional<DeadlineMode> timeout_mode(const TimeoutProbe& p);

}  // namespace zev
