// Turning a wrapped server's tool listing into published tools: how its
// tools use credentials, a mesh-safe channel id per tool, and the bridge
// metadata every descriptor carries.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/mcp/wrap/stdio_child.h"
#include "adapters/mcp/wrap/wrap_config.h"
#include "adapters/mcp/wrap/wrap_error.h"
#include "platform/child_process.h"

namespace zev::mcp {

inline constexpr size_t kMaxChannelIdBytes = 200;

enum class CredentialStatus : uint8_t { Credentialed, ExternalApi, Unknown, None };
std::string_view credential_status_text(CredentialStatus s);

// Names from well-known servers that talk to a remote API on the user's
// account, matched without regard to ASCII letter case.
bool is_known_external_server(std::string_view text);

// Run before anything starts: the pricing gate check, then an override, or
// a guess from the names of the child's extra environment (never values)
// and its command line.
Result<CredentialStatus, WrapError> classify_credentials(const WrapConfig& config, const ChildCommand& command);

// The name itself when it is already a safe channel name, else the name
// folded to [a-z0-9-_] (cut to fit), "_" and six hex digits of its hash.
std::string channel_id_of(std::string_view name);

// What every tool of one server is made with; kept for refreshes.
struct BridgeSettings {
  std::string server_version;  // the child's serverInfo.version
  std::map<std::string, std::string> pricing;
  bool substitutable = false;
  CredentialStatus credential = CredentialStatus::Unknown;
};

std::vector<BridgedTool> make_bridged_tools(const std::vector<ListedTool>& tools, const BridgeSettings& settings);

// Every pricing key must be the wrapped name of a tool.
Status<WrapError> check_pricing_keys(const std::map<std::string, std::string>& pricing,
                                     const std::vector<BridgedTool>& tools);

}  // namespace zev::mcp
