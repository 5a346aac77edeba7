// What describing one capability yields, and how the describe meta-tool
// shows it to a host.
#pragma once

#include <optional>
#include <string>

#include "adapters/mcp/bridged_tool.h"
#include "adapters/mcp/tool_result.h"
#include "core/capabilities/strict_json.h"
#include "sdk/pins/cap_id.h"

namespace zev::mcp {

struct DescribedCapability {
  std::string provider;
  std::string capability;
  std::string name;
  std::string version;
  std::string compat_tier;
  std::string credential_status;
  std::string substitutability;
  std::optional<std::string> description;
  std::optional<std::string> pricing_terms;
  JsonValue input_schema;
  std::optional<JsonValue> output_schema;

  // The provider's record without its id, visibility, scope and hash.
  static DescribedCapability from_bridged(std::string provider, std::string capability, BridgedToolInfo info);
};

// The structured result of zez_describe_capability: cap_id, name,
// description (null when absent), input_schema, output_schema (null when
// absent), compat_tier, credential_status, substitutability, version,
// requires_approval.
CallToolResult describe_result(const DescribedCapability& d, bool requires_approval);

// A refusal of the remote wrapper, for the host: trailing full stops and
// white space trimmed, in "Denied by remote wrapper: {}.".
std::string owner_scope_denial_text(std::string_view message);

}  // namespace zev::mcp
