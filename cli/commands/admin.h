// `zev-edev admin`: one administrative action on one node. `--dry-run`
// prints the envelope and needs nothing else; `--local` commits it to a
// temporary in-process supervisor, which applies and audits it before the
// command exits; without either the command refuses.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/admin_args.h"
#include "cli/cli_error.h"
#include "cli/grammar/arg_matches.h"
#include "cli/grammar/command_def.h"
#include "cli/grammar/read_back.h"
#include "cli/output/output_format.h"
#include "core/redozu/admin_event.h"
#include "platform/duration.h"
#include "platform/result.h"

namespace zev {

class OutputSink;

// In the order of the `admin` help.
enum class AdminAction : uint8_t {
  Drain,
  EnterMaintenance,
  ExitMaintenance,
  Cordon,
  Uncordon,
  DropReplicas,
  InvalidatePlacement,
  RestartAllDaemons,
  ClearAvoidList,
};

// One parsed `admin` subcommand. `drain_for` is set for `drain` (required)
// and `enter-maintenance` (optional); `chains` only for `drop-replicas`, in
// command-line order with duplicates kept.
struct AdminCommand {
  AdminAction action = AdminAction::Cordon;
  uint64_t node = 0;
  std::optional<WideDuration> drain_for;
  std::vector<uint64_t> chains;
  CommonAdminArgs common;

  bool operator==(const AdminCommand&) const = default;
};

grammar::Command admin_definition();
Result<AdminCommand, grammar::ReadError> admin_command_from_matches(grammar::ArgMatches& m);
// "drain", "enter-maintenance", ...
std::string_view admin_subcommand_name(const AdminCommand& c);

// The event the command submits.
AdminEvent admin_event(const AdminCommand& c);

struct AdminContext {
  std::string profile = "default";
  std::optional<std::string> config;
  std::optional<OutputFormat> format;
  OutputSink* out = nullptr;      // standard output when null
  OutputSink* notices = nullptr;  // standard error when null
};

// The command body. Must be awaited on the runtime.
asio::awaitable<Status<CliError>> admin_command(AdminCommand cmd, AdminContext ctx);

}  // namespace zev
