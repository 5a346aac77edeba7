// `zev-edev mcp`: `serve` exposes the mesh to a local MCP host over stdio;
// `pin approve|reject|list` is the human side of pin consent, changing or
// showing the per-user pin store out of band (the one step an AI host
// cannot take for itself). The pin verbs touch only that file.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/cli_error.h"
#include "cli/deadline.h"
#include "cli/grammar/arg_matches.h"
#include "cli/grammar/command_def.h"
#include "cli/grammar/read_back.h"
#include "cli/output/output_format.h"
#include "cli/target.h"
#include "platform/file_ops.h"
#include "platform/result.h"
#include "platform/user_dirs.h"

namespace zev {

class OutputSink;

struct McpServeArgs {
  std::optional<std::string> identity;
  std::vector<std::string> allow_capability;
  std::optional<std::string> pin_store;
  bool trust_equivalent_providers = false;
  std::optional<std::string> joined;
  RemoteAttachArgs attach;
};

struct PinIdArgs {
  bool inspect_target = false;
  std::string cap_id;
  std::optional<std::string> pin_store;
};

struct PinListArgs {
  bool inspect_target = false;
  std::optional<std::string> pin_store;
};

struct PinApprove {
  PinIdArgs args;
};
struct PinReject {
  PinIdArgs args;
};

using McpCommand = std::variant<McpServeArgs, PinApprove, PinReject, PinListArgs>;

grammar::Command mcp_definition();
Result<McpCommand, grammar::ReadError> mcp_command_from_matches(grammar::ArgMatches& m);
// "serve", "pin approve", "pin reject", "pin list"
std::string_view mcp_subcommand_name(const McpCommand& c);

// <data dir>/zev-edev/mcp-pins.json; nothing without a data directory.
std::optional<std::string> default_pin_store_path(const UserDirSources& dirs = UserDirSources::system());

inline constexpr std::string_view kNoPinStoreDir =
    "could not determine a per-user data directory for the pin store; pass --pin-store <PATH>";
inline constexpr std::string_view kNoDaemonText = "No Zez daemon is running. Start one with: zev-edev up";
inline constexpr std::string_view kServeNeedsIdentity =
    "zev-edev mcp serve needs an operator identity: pass --identity <PATH> or set `identity = \"...\"` in your "
    "profile. Wrapped tools admit callers by origin, so use the same identity as your `zev-edev wrap` side (or "
    "have it `--allow` this shim's origin).";

struct McpContext {
  std::string profile;
  std::optional<std::string> config;
  std::optional<OutputFormat> format;
  OutputSink* out = nullptr;
  FileOps* ops = nullptr;  // the process-wide one when null
  UserDirSources dirs = UserDirSources::system();
};

// The pin commands, on the calling thread.
Status<CliError> mcp_command(const McpCommand& command, const McpContext& ctx);

// `mcp serve`, on the runtime: the deadline bounds the start-up, not the
// serving that follows.
asio::awaitable<Status<CliError>> mcp_serve_command(McpServeArgs a, McpContext ctx, std::optional<Deadline> deadline);

}  // namespace zev
