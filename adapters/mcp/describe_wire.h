// The bodies of the "mcp.bridge.describe" service: the request names at
// most one tool, the reply lists the provider's tools.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "adapters/mcp/bridged_tool.h"
#include "core/capabilities/strict_json.h"
#include "platform/result.h"

namespace zev::mcp {

inline constexpr std::string_view kDescribeService = "mcp.bridge.describe";
// The tag of a node that publishes bridged tools.
inline constexpr std::string_view kBridgeTag = "mcp-bridge";

// {"tool_id":"..."} with a filter, else exactly {}.
Result<std::string, std::string> describe_request_body(const std::optional<std::string>& tool_id);

struct DescribeResponse {
  std::vector<BridgedToolInfo> tools;
};

// A tool record of a describe reply: tool_id, name, input_schema, version,
// compat_tier, credential_status, substitutability, visibility and
// invocation_scope are required; description, output_schema and
// pricing_terms may be absent or null; schema_hash defaults to empty.
// Refusals name "struct BridgedToolInfo".
Result<BridgedToolInfo, JsonReadError> bridged_tool_from_json(const JsonValue& v);
// The whole reply body text; trailing text is refused.
Result<DescribeResponse, JsonReadError> decode_describe_response(std::string_view body);

}  // namespace zev::mcp
