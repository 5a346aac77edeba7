// `zev-edev cap`: reads the capability sets of a temporary supervisor's
// snapshot (`show`, `query`, `nodes`, with `--local`), and authors signed
// capability announcements offline (`announce`) from an operator key file,
// tags and allow-lists; the bytes go to standard output or one file, and no
// node is involved.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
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
#include "cli/output/output_format.h"
#include "platform/clock.h"
#include "platform/file_ops.h"
#include "platform/result.h"

namespace zev {

class OutputSink;
struct RedoZuSnapshot;

struct CapShowArgs {
  InspectableLocalScope local_scope;
  std::optional<uint64_t> peer;
  std::optional<std::string> identity;
  uint64_t node = 1;
  bool operator==(const CapShowArgs&) const = default;
};

struct CapQueryArgs {
  InspectableLocalScope local_scope;
  std::vector<std::string> tags;
  std::optional<std::string> identity;
  uint64_t node = 1;
  bool operator==(const CapQueryArgs&) const = default;
};

struct CapNodesArgs {
  InspectableLocalScope local_scope;
  std::optional<std::string> identity;
  uint64_t node = 1;
  bool operator==(const CapNodesArgs&) const = default;
};

struct AnnounceArgs {
  bool inspect_target = false;
  std::vector<std::string> tags;
  std::vector<std::string> allow_nodes;
  std::vector<std::string> allow_subnets;
  std::vector<std::string> allow_groups;
  std::string key;
  uint64_t version = 1;
  uint32_t ttl_secs = 300;
  std::optional<std::string> node_id;
  std::optional<std::string> out;
  bool operator==(const AnnounceArgs&) const = default;
};

using CapCommand = std::variant<CapShowArgs, CapQueryArgs, CapNodesArgs, AnnounceArgs>;

grammar::Command cap_definition();
Result<CapCommand, grammar::ReadError> cap_command_from_matches(grammar::ArgMatches& m);
std::string_view cap_subcommand_name(const CapCommand& c);

// Written to standard error whenever a subnet or group allow-list is given.
inline constexpr std::string_view kAdvisoryAxesWarning =
    "warning: --allow-subnet / --allow-group do NOT admit anyone; they only narrow\n"
    "         routing. Membership is self-declared and this announcement publishes\n"
    "         the admitted values mesh-wide. A capability restricted by these axes\n"
    "         alone denies every caller. Use --allow-node (or org admission) for\n"
    "         access control.\n";

struct CapContext {
  std::string profile;
  std::optional<std::string> config;
  std::optional<OutputFormat> format;
  OutputSink* out = nullptr;
  OutputSink* err = nullptr;   // the warning; standard error when null
  FileOps* ops = nullptr;      // the process-wide one when null
  const Clock* clock = nullptr;  // the system clock when null
};

// `announce`; the reads run on the runtime.
Status<CliError> cap_command(const CapCommand& command, const CapContext& ctx);

// `show`, `query` and `nodes`: they start a temporary supervisor.
bool cap_runs_on_runtime(const CapCommand& c);

// The record a read prints from a snapshot's peers: show {node,
// capabilities}; query {required, matched_nodes}; nodes [{node,
// capabilities}], ascending by node.
OutValue cap_read_record(const CapCommand& command, const RedoZuSnapshot& snapshot);

// The body of the reads. Must be awaited on the runtime.
asio::awaitable<Status<CliError>> cap_read_command(CapCommand command, SupervisorReadContext ctx);

}  // namespace zev
