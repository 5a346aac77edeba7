// `zev-edev channel`: reads the channel registry of a temporary context
// (`visibility`, `ls`, with `--local`), signs channel grants offline
// (`issue-grant`), and gates
// channels, reports channel state and publishes on the running node of a
// state directory over the loopback control channel (`serve`, `status`,
// `publish`, `join`, `leave`, which works on the state directory itself when
// no node runs), and mints standalone channel links on an enrolling node
// (`invite`).
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/cli_error.h"
#include "cli/control_request.h"
#include "cli/grammar/arg_matches.h"
#include "cli/grammar/command_def.h"
#include "cli/grammar/read_back.h"
#include "cli/local_scope.h"
#include "cli/output/out_value.h"
#include "cli/output/output_format.h"
#include "platform/duration.h"
#include "platform/file_ops.h"
#include "platform/result.h"

namespace zev {

class ChannelConfigRegistry;
class OutputSink;

struct ChannelVisibilityArgs {
  InspectableLocalScope local_scope;
  std::string channel;
  std::optional<std::string> identity;
  uint64_t node = 1;
  bool operator==(const ChannelVisibilityArgs&) const = default;
};

struct ChannelLsArgs {
  InspectableLocalScope local_scope;
  std::optional<std::string> identity;
  uint64_t node = 1;
  bool operator==(const ChannelLsArgs&) const = default;
};

struct IssueGrantArgs {
  std::string root_identity;
  std::string issuer;
  std::string channel;
  std::string rights = "publish,subscribe";
  WideDuration ttl = WideDuration::from_secs(30 * 86400);
  std::string out;
  bool force = false;
};

struct ChannelServeArgs {
  std::string channel;
  std::vector<std::string> token_roots;
  std::optional<std::string> state_dir;
};

// The refusal of `join` without `--yes` (no prompt is offered).
inline constexpr std::string_view kChannelJoinConfirm =
    "channel join redeems the link for this device; confirm with --yes                      (inspect it first with "
    "`invite inspect`)";

// `channel status`.
struct NodeDirArgs {
  std::optional<std::string> state_dir;
};

struct ChannelLeaveArgs {
  std::optional<std::string> channel;
  std::optional<std::string> state_dir;
};

struct ChannelInviteArgs {
  std::string channel;
  std::string rights;
  std::optional<std::string> state_dir;
  std::optional<WideDuration> ttl;
  bool require_approval = false;
  std::optional<std::string> for_subject;
  std::optional<std::string> out;
};

struct ChannelJoinArgs {
  std::string token;  // "-": standard input
  std::optional<std::string> state_dir;
  bool yes = false;
};

struct PublishArgs {
  std::string channel;
  std::string data;
  std::optional<std::string> state_dir;
};

using ChannelCommand = std::variant<ChannelVisibilityArgs, ChannelLsArgs, IssueGrantArgs, ChannelServeArgs,
                                    NodeDirArgs, ChannelLeaveArgs, ChannelInviteArgs, ChannelJoinArgs, PublishArgs>;

grammar::Command channel_definition();
Result<ChannelCommand, grammar::ReadError> channel_command_from_matches(grammar::ArgMatches& m);
std::string_view channel_subcommand_name(const ChannelCommand& c);

// The most `publish` accepts in `--data`, checked before anything else runs.
inline constexpr size_t kPublishDataMax = 16384;

struct ChannelContext {
  std::string profile;
  std::optional<OutputFormat> format;
  OutputSink* out = nullptr;
  FileOps* ops = nullptr;  // the process-wide one when null
  // Reads standard input to its end (`join -`); absent: the real one.
  std::function<Result<std::string, std::string>()> read_stdin;
};

// The --token-root values as 64 lowercase hex digits, in the order given,
// duplicates kept; the first bad one fails (exit 2).
Result<std::vector<std::string>, CliError> parse_token_roots(const std::vector<std::string>& values);

// The grant file: {"channel", "grant_hex", "kind"} with two-space
// indentation and no newline after the closing brace.
std::string channel_grant_file_text(const std::string& channel, const std::string& grant_hex);

// Sends one request to the node of the state directory and prints its reply,
// waiting `limits` for it (the 5-second control limit unless the operation
// may take longer on the node). Unreachable node: exit 6, "...; is
// `zev-edev up` running?"; a node that took the request and did not answer
// in time: exit 7; a reply {"error": "..."}: exit 1 with that text.
Status<CliError> run_channel_control_op(const std::optional<std::string>& state_dir,
                                        const std::string& request_json, const ChannelContext& ctx,
                                        ControlLimits limits = ControlLimits{kControlRequestLimit, {}});

// Every subcommand but `visibility` and `ls`, which run on the runtime.
Status<CliError> channel_command(const ChannelCommand& command, const ChannelContext& ctx);

// `visibility` and `ls`: they start a temporary supervisor.
bool channel_runs_on_runtime(const ChannelCommand& c);

// {channel, visibility, wire_hash, canonical_hash}: nulls where the registry
// (absent when the supervisor carries no node) has no entry for the name.
OutValue channel_visibility_record(const std::string& channel, const ChannelConfigRegistry* registry);
// [{channel, visibility}] of the exact registrations, ascending by name.
OutValue channel_ls_record(const ChannelConfigRegistry* registry);

// The body of `visibility` and `ls`. Must be awaited on the runtime.
asio::awaitable<Status<CliError>> channel_registry_command(ChannelCommand command, SupervisorReadContext ctx);

}  // namespace zev
