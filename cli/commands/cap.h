// `zev-edev cap`: authors signed capability announcements offline
// (`announce`) from an operator key file, tags and allow-lists; the bytes go
// to standard output or one file, and no node is involved.
#pragma once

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
#include "cli/output/output_format.h"
#include "platform/clock.h"
#include "platform/file_ops.h"
#include "platform/result.h"

namespace zev {

class OutputSink;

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
};

using CapCommand = std::variant<AnnounceArgs>;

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

Status<CliError> cap_command(const CapCommand& command, const CapContext& ctx);

}  // namespace zev
