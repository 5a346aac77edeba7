#include "cli/timeout_rules.h"

namespace zev {

std::optional<DeadlineMode> timeout_mode(const TimeoutProbe& p) {
  const std::string_view c = p.command;
  const std::string_view s = p.subcommand;
  if (c == "aggregator") {
    // Its remote call takes the budget that is left as its own deadline, so
    // a call cut short says what it was waiting for.
    if (s == "ls" && !p.local && !p.inspect_target) return DeadlineMode::PassedToCommand;
    if ((s == "query" || s == "spawn" || s == "scale") && !p.inspect_target) {
      return DeadlineMode::PassedToCommand;
    }
    return std::nullopt;
  }
  if (c == "transfer") {
    if (s == "recv-blob" && !p.inspect_target) return DeadlineMode::PassedToCommand;
    if ((s == "ls" || s == "status" || s == "cancel") && !p.inspect_target) {
      return DeadlineMode::WholeCommand;
    }
    return std::nullopt;
  }
  if (c == "wrap") {
    if (!p.inspect_target) return DeadlineMode::PassedToCommand;
    return std::nullopt;
  }
  if (c == "mcp") {
    if (s == "serve" && !p.inspect_target) return DeadlineMode::PassedToCommand;
    return std::nullopt;
  }
  if (c == "typegen") {
    if (s == "generate" && !p.from_snapshot && !p.inspect_target) return DeadlineMode::PassedToCommand;
    if (s == "snapshot" && !p.inspect_target) return DeadlineMode::PassedToCommand;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace zev
