// `zev-edev snapshot`: the state of a temporary in-process supervisor
// (`--local` is required), printed whole (`get`) or as counts (`status`).
// It never reads the node started by `up`.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli_error.h"
#include "cli/grammar/arg_matches.h"
#include "cli/grammar/command_def.h"
#include "cli/grammar/read_back.h"
#include "cli/output/output_format.h"
#include "platform/result.h"

namespace zev {

class OutputSink;

enum class SnapshotView : uint8_t { Get, Status };

// `get` and `status` take the same four options.
struct SnapshotCommand {
  SnapshotView view = SnapshotView::Get;
  bool inspect_target = false;
  std::optional<std::string> identity;
  uint64_t node = 1;
  bool local = false;

  bool operator==(const SnapshotCommand&) const = default;
};

grammar::Command snapshot_definition();
Result<SnapshotCommand, grammar::ReadError> snapshot_command_from_matches(grammar::ArgMatches& m);
// "get" or "status".
std::string_view snapshot_subcommand_name(const SnapshotCommand& c);

struct SnapshotContext {
  std::string profile = "default";
  std::optional<std::string> config;
  std::optional<OutputFormat> format;
  OutputSink* out = nullptr;      // standard output when null
  OutputSink* notices = nullptr;  // standard error when null
};

// The command body. Must be awaited on the runtime.
asio::awaitable<Status<CliError>> snapshot_command(SnapshotCommand cmd, SnapshotContext ctx);

}  // namespace zev
