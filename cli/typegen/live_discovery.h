// Live discovery: watch this node's capability fold for a short budget until
// the requested tools are visible, fold repeated advertisements of a tool
// into one descriptor, complete missing schemas from the advertising node's
// metadata service, and return the whole set in tool-id order, or fail with
// nothing (every failure ends "no output was written").
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "cli/cli_error.h"
#include "core/announce/tool_registry.h"
#include "core/identity/entity.h"
#include "platform/clock.h"
#include "platform/result.h"

namespace zev {

class CapabilityFold;
class ZoriNode;

inline constexpr Duration kLiveDiscoveryBudget = std::chrono::seconds(5);
inline constexpr Duration kLiveRescanInterval = std::chrono::milliseconds(200);
// The tag of a node serving "tool.metadata.fetch".
inline constexpr std::string_view kToolMetadataServiceTag = "zrpc:tool.metadata.fetch";

// One advertisement seen in one scan; its descriptor's node_count is 0.
struct LiveToolCandidate {
  ToolDescriptor descriptor;
  NodeId provider = 0;
  bool serves_metadata = false;
};

// One pass over the fold under its read lock, in the fold's order; each
// entry's tools in tool-index order.
std::vector<LiveToolCandidate> scan_live_tools(const CapabilityFold& fold);

// Groups the selected candidates by tool id (providers ascending) and
// refuses two different advertisements of one id (exit 2). Each group is
// returned as its representative with node_count set to its provider count.
Result<std::vector<LiveToolCandidate>, CliError> group_live_tools(std::vector<LiveToolCandidate> selected);

// The whole operation on `node`'s fold and clock. Metadata calls go one at
// a time, in tool-id order; the caller bounds it by dropping it.
asio::awaitable<Result<std::vector<ToolDescriptor>, CliError>> typegen_live_discover(
    std::vector<std::string> tags, std::vector<std::string> tools, std::shared_ptr<ZoriNode> node);

}  // namespace zev
