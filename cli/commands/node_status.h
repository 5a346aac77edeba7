// `zev-edev node status`: in what state the node of one state directory is,
// judged by its lifetime lock and, when a process holds it, by what the node
// answers over the authenticated control channel.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/cli_error.h"
#include "cli/commands/node_adopt.h"
#include "cli/grammar/arg_matches.h"
#include "cli/grammar/command_def.h"
#include "cli/grammar/read_back.h"
#include "cli/output/out_value.h"
#include "cli/output/output_format.h"
#include "core/control/control_client.h"
#include "core/control/node_report.h"
#include "platform/result.h"

namespace zev {

class OutputSink;

struct StatusArgs {
  std::optional<std::string> state_dir;
};

// The `node` subcommands this program offers.
using NodeCommand = std::variant<AdoptArgs, StatusArgs>;

grammar::Command node_definition();
Result<NodeCommand, grammar::ReadError> node_command_from_matches(grammar::ArgMatches& m);

inline constexpr std::chrono::seconds kStatusRequestLimit{5};

// The result of `node status`; absent fields are left out when printed.
struct StatusReport {
  std::string state;
  std::string state_dir;
  std::optional<NodeReport> node;
  std::optional<std::string> detail;
  std::optional<uint64_t> subnet_expires_at;
  std::optional<JsonText> link;
  std::optional<std::string> org;
  std::optional<uint64_t> org_pending;

  bool operator==(const StatusReport&) const = default;
  OutValue record() const;
};

// The report for a held lock whose node answered `reply` (JSON text).
StatusReport status_from_reply(const std::string& state_dir, std::string_view reply);
// The report for a held lock whose control request failed.
StatusReport status_from_failure(const std::string& state_dir, ControlError::Kind kind);

// Probes the lock and asks the node at most once. Fails only when the lock
// cannot be examined.
Result<StatusReport, CliError> status_command(const std::string& state_dir);

// Resolves the state directory (refusals exit 2) and prints the report.
Status<CliError> run_node_status(const StatusArgs& args, const std::string& profile,
                                 std::optional<OutputFormat> format, OutputSink& out);

// The declared-order record of a node report, as `node status` and the
// event lines of `up` print it.
OutValue node_report_record(const NodeReport& report);

}  // namespace zev
