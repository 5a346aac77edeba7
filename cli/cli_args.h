// The parsed command line: the eight global options and the chosen command,
// read back from the parse result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/commands/admin.h"
#include "cli/commands/aggregator.h"
#include "cli/commands/cap.h"
#include "cli/commands/channel.h"
#include "cli/commands/completion.h"
#include "cli/commands/down.h"
#include "cli/commands/enrollment.h"
#include "cli/commands/forwarding.h"
#include "cli/commands/gateway.h"
#include "cli/commands/ice.h"
#include "cli/commands/identity.h"
#include "cli/commands/invite.h"
#include "cli/commands/join.h"
#include "cli/commands/mcp.h"
#include "cli/commands/node_status.h"
#include "cli/commands/anchor.h"
#include "cli/commands/org.h"
#include "cli/commands/subnet.h"
#include "cli/commands/relay_serve.h"
#include "cli/commands/snapshot.h"
#include "cli/commands/supervisor_reads.h"
#include "cli/commands/leave.h"
#include "cli/commands/transfer.h"
#include "cli/commands/typegen.h"
#include "cli/commands/up.h"
#include "cli/commands/vuvor.h"
#include "cli/commands/wrap.h"
#include "cli/grammar/arg_matches.h"
#include "cli/grammar/read_back.h"
#include "cli/output/output_format.h"
#include "cli/parsers.h"
#include "platform/result.h"

namespace zev {

// Empty, as the command has no arguments; the type alone tells the variant which command was
// chosen.
struct VersionCmd {};
struct ManCmd {};

// The top-level commands in the tree, in table order.
using Command = std::variant<VersionCmd, IdentityCommand, UpArgs, DownArgs, EnrollmentCommand,
                             InviteCommand, JoinArgs, LeaveArgs, RelayCommand, AdminCommand, IceCommand, SnapshotCommand, AuditCommand, LogCommand, FailuresCommand, CapCommand,
                             PeerCommand, DaemonCommand, VuvorCommand, OrgCommand, NodeCommand,
                             AnchorCommand, SubnetCommand, GatewayCommand,
                             ChannelCommand, AggregatorCommand, TransferCommand, WrapArgs, McpCommand, ForwardingCommand, TypegenCommand, CompletionArgs, ManCmd>;

// The word typed for the command, such as "up" for UpArgs; subcommands below it are not included.
std::string_view command_name(const Command& c);

// Options held as std::optional keep "not given" apart from any given value, so defaults can be
// applied later; the plain flags cannot tell an absent flag from false.
struct Cli {
  std::optional<std::string> config;  // a path, bytes as typed
  std::optional<std::string> profile;
  bool insecure_config_permissions = false;
  std::optional<OutputFormat> output;
  bool quiet = false;
  // Number of times the option was given, 0 when absent.
  uint8_t verbose = 0;
  bool no_color = false;
  std::optional<WideDuration> timeout;
  // Default-constructed as VersionCmd, the first alternative, so a Cli not filled by
  // cli_from_matches looks like a `version` call.
  Command command;
};

// Expects the top-level matches, from which it takes the chosen subcommand; the parameter is not
// const, so do not count on `m` being unchanged afterwards.
Result<Command, grammar::ReadError> command_from_matches(grammar::ArgMatches& m);
// Calls command_from_matches on the same matches, so callers need only this one for a full command
// line.
Result<Cli, grammar::ReadError> cli_from_matches(grammar::ArgMatches& m);

}  // namespace zev
