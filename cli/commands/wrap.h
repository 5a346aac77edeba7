// `zev-edev wrap NAME -- COMMAND...`: runs a local stdio MCP server as a
// child and publishes its tools as owner-only capabilities of the node the
// command runs (`--listen`), attaches (a remote peer) or is enrolled as
// (`--joined`); then serves until interrupted or until the child exits.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_error.h"
#include "cli/config.h"
#include "cli/deadline.h"
#include "cli/grammar/arg_matches.h"
#include "cli/grammar/command_def.h"
#include "cli/grammar/read_back.h"
#include "cli/output/output_format.h"
#include "cli/target.h"
#include "platform/result.h"
#include "sdk/zori.h"

namespace zev {

class OutputSink;

struct WrapArgs {
  std::string name;
  bool listen = false;
  bool credentialed = false;
  bool no_credentials = false;
  bool force = false;
  bool substitutable = false;
  std::vector<std::string> env;
  std::vector<std::string> allow;
  std::optional<std::string> owner_root;
  std::optional<std::string> revocation_store;
  std::optional<std::string> identity;
  std::optional<std::string> joined;
  RemoteAttachArgs attach;
  std::vector<std::string> command;
};

grammar::Command wrap_definition();
Result<WrapArgs, grammar::ReadError> wrap_args_from_matches(grammar::ArgMatches& m);

inline constexpr std::string_view kWrapNeedsPeer =
    "zev-edev wrap needs a mesh peer to join. Pass --node-addr/--node-pubkey/--node-id/--psk-from (or set them in "
    "your profile) pointing at a running mesh node, or use --listen with --psk-from.";
inline constexpr std::string_view kWrapNeedsIdentity =
    "zev-edev wrap needs an operator identity: pass --identity <PATH> or set `identity = \"...\"` in your profile. "
    "Owner-only scoping keys on it, so an ephemeral key would admit nobody.";
// How long an interrupted wrapper waits for its tools' withdrawal to be
// published before it goes anyway.
inline constexpr Duration kWithdrawOnInterruptBound = std::chrono::seconds(3);
inline constexpr std::string_view kWrapListenConflict =
    "--listen conflicts with remote peer settings; use a profile without node_addr/node_pubkey/node_id";

// Builds the command's own node attached to a remote peer.
using WrapRemoteAttach =
    std::function<asio::awaitable<Result<Zori, CliError>>(const Profile&, const ZoriIdentity&, RemoteAttachTarget)>;

struct WrapContext {
  std::string profile = "default";
  std::optional<std::string> config;
  std::optional<OutputFormat> format;
  OutputSink* out = nullptr;  // standard output when null
  // The remote attach; without one a remote peer is refused.
  WrapRemoteAttach remote_attach;
};

asio::awaitable<Status<CliError>> run_wrap_command(WrapArgs args, std::optional<Deadline> deadline, WrapContext ctx);

}  // namespace zev
