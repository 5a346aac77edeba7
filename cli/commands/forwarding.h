// `zev-edev forwarding`: the caller-side header forwarding policy. Turns the
// global switch on and off, adds, replaces and removes secret grants, and
// lists them. Never handles a secret value.
#pragma once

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
#include "platform/result.h"

namespace zev::mcp {
struct ForwardingConfig;
}  // namespace zev::mcp

namespace zev {

class OutputSink;

// Which store a subcommand works on.
struct StoreArgs {
  std::optional<std::string> store;
  bool inspect_target = false;
};

void add_store_args(grammar::Command& c);
StoreArgs store_args_from_matches(grammar::ArgMatches& m);

struct ForwardingEnable {
  StoreArgs store;
};
struct ForwardingDisable {
  StoreArgs store;
};
struct ForwardingAllow {
  std::string ref_name;
  std::string header;
  std::vector<std::string> providers;
  bool any_provider = false;
  std::vector<std::string> capabilities;
  std::optional<std::string> purpose;
  bool force = false;
  StoreArgs store;
};
struct ForwardingRm {
  std::string ref_name;
  StoreArgs store;
};
struct ForwardingAuditArgs {
  StoreArgs store;
};
struct ForwardingSetValue {
  std::string ref_name;
};

using ForwardingCommand = std::variant<ForwardingEnable, ForwardingDisable, ForwardingAllow, ForwardingRm,
                                       ForwardingAuditArgs, ForwardingSetValue>;

grammar::Command forwarding_definition();
Result<ForwardingCommand, grammar::ReadError> forwarding_command_from_matches(grammar::ArgMatches& m);
std::string_view forwarding_subcommand_name(const ForwardingCommand& c);

inline constexpr std::string_view kNoSecretValueStore =
    "this `zev-edev` build has no secret value store; secret values cannot be entered";

struct ForwardingContext {
  std::string profile = "default";
  std::optional<std::string> config;
  std::optional<OutputFormat> format;
  OutputSink* out = nullptr;  // standard output when null
  bool terminal = false;      // standard output is a terminal
};

// The status text of `audit` on a terminal.
std::string render_forwarding_status(const mcp::ForwardingConfig& config);

Status<CliError> run_forwarding_command(const ForwardingCommand& command, const ForwardingContext& ctx);

}  // namespace zev
