// `zev-edev gateway`: the read view of a node's subnet gateway. `stats` and
// `exports` read it through a temporary in-process supervisor (`--local` is
// required), whose handle carries no mesh node, so from the command line
// they show that no gateway is installed. `export` checks a new rule's
// arguments and then refuses: the command line cannot install it.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/cli_error.h"
#include "cli/grammar/arg_matches.h"
#include "cli/grammar/command_def.h"
#include "cli/grammar/read_back.h"
#include "cli/local_scope.h"
#include "cli/output/out_value.h"
#include "platform/result.h"

namespace zev {

struct CliContext;
class SubnetGateway;

struct StatsArgs {
  InspectableLocalScope local_scope;
  std::optional<std::string> identity;
  uint64_t node = 1;
  bool operator==(const StatsArgs&) const = default;
};

struct ExportsArgs {
  InspectableLocalScope local_scope;
  std::optional<std::string> identity;
  uint64_t node = 1;
  bool operator==(const ExportsArgs&) const = default;
};

struct ExportArgs {
  std::string channel;               // as typed; judged by the body
  std::vector<std::string> targets;  // at least one, in command-line order
  std::optional<std::string> identity;  // accepted, not used
  uint64_t node = 1;                    // accepted, not used
  bool operator==(const ExportArgs&) const = default;
};

using GatewayCommand = std::variant<StatsArgs, ExportsArgs, ExportArgs>;

grammar::Command gateway_definition();
Result<GatewayCommand, grammar::ReadError> gateway_command_from_matches(grammar::ArgMatches& m);
// "stats", "exports" or "export".
std::string_view gateway_subcommand_name(const GatewayCommand& c);

// What `stats` prints, in key order.
struct GatewayStats {
  bool gateway_installed = false;
  std::optional<std::string> local_subnet;  // text form; null without a gateway
  uint64_t forwarded = 0;
  uint64_t dropped = 0;
  uint64_t peer_subnet_count = 0;
  std::vector<std::string> peer_subnets;  // stored order
  uint64_t export_rules = 0;
  bool operator==(const GatewayStats&) const = default;
};

// One row of `exports`, in key order.
struct GatewayExportRow {
  std::string channel_hash;  // "0x" and 16 lowercase hex digits
  uint64_t target_count = 0;
  std::vector<std::string> targets;  // stored order
  bool operator==(const GatewayExportRow&) const = default;
};

// The not-installed record when `gateway` is null.
GatewayStats gateway_stats(const SubnetGateway* gateway);
// By ascending channel hash; empty when `gateway` is null.
std::vector<GatewayExportRow> gateway_export_rows(const SubnetGateway* gateway);
OutValue gateway_stats_record(const GatewayStats& s);
OutValue gateway_export_rows_record(const std::vector<GatewayExportRow>& rows);

// The gateway of the context's mesh node; null when the context carries no
// node (the command line's temporary supervisor) or its node has none.
std::shared_ptr<SubnetGateway> context_gateway(const CliContext& context);

// `export`: the channel, then each target in order; always an error (exit 2).
CliError check_gateway_export(const ExportArgs& a);

// The command body. Must be awaited on the runtime.
asio::awaitable<Status<CliError>> gateway_command(GatewayCommand cmd, SupervisorReadContext ctx);

}  // namespace zev
