// The MCP requests a host sends, read one line at a time: what each line
// asks for, and the replies that need nothing from the mesh (initialize,
// errors, the meta-tool catalogue). Listing pinned tools and calling tools
// are done by the caller, which then builds the reply with the helpers here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/mcp/jsonrpc.h"
#include "core/capabilities/strict_json.h"
#include "sdk/pins/cap_id.h"

namespace zev::mcp {

inline constexpr std::string_view kProtocolVersion = "2026-07-28";
// Versions a host may ask for and get back; any other is answered with ours.
inline constexpr std::string_view kKnownProtocolVersions[] = {
    "2026-07-28", "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
inline constexpr std::string_view kServerName = "zez";
inline constexpr std::string_view kServerVersion = "0.43.0";
inline constexpr std::string_view kServerInstructions =
    "Zez mesh capability bridge. Use zez_search_capabilities to find tools on the mesh, "
    "zez_describe_capability for a tool's schema, then zez_invoke_capability to run it. "
    "Approved-pinned capabilities also appear as first-class tools by their own name.";

inline constexpr std::string_view kSearchTool = "zez_search_capabilities";
inline constexpr std::string_view kDescribeTool = "zez_describe_capability";
inline constexpr std::string_view kInvokeTool = "zez_invoke_capability";
inline constexpr std::string_view kListPinnedTool = "zez_list_pinned_capabilities";
inline constexpr std::string_view kRequestPinTool = "zez_request_pin";

// The initialize result; the host's protocolVersion when it is one we know.
JsonValue initialize_result(const std::optional<JsonValue>& params);

// {additionalProperties:false, properties:{name:{description,type:"string"}},
//  required:[name], type:"object"}
JsonValue single_string_schema(std::string_view property, std::string_view description);

// The five meta-tools, in listing order.
std::vector<JsonValue> meta_tools();

// One approved pin as a tool. The input schema always has "type":"object"
// (a schema that is not an object becomes {"type":"object"}), and an output
// schema that is not an object schema is left out: hosts refuse a whole
// list over one such entry.
JsonValue pinned_tool_entry(const std::string& name, const CapabilityRef& cap,
                            const std::optional<std::string>& description, const JsonValue& input_schema,
                            const std::optional<JsonValue>& output_schema);

// {"tools":[meta-tools..., pinned...]}
JsonValue tools_list_result(std::vector<JsonValue> pinned);

// What one non-blank line asks for.
struct LineAction {
  enum class Kind {
    Reply,      // write `reply`
    None,       // write nothing
    ListTools,  // answer `id` with the tool list
    CallTool,   // call `tool` with `arguments`, answer `id`
    Cancel,     // the host gave up on request `id`: it gets no answer
  };
  Kind kind = Kind::None;
  std::string reply;
  std::optional<RequestId> id;
  std::string tool;
  JsonValue arguments;
};

// Reads and classifies the line; sets `initialized` on
// "notifications/initialized". A "notifications/cancelled" naming a
// request id is a Cancel; other notifications are None. Never fails: bad
// input becomes an error reply.
LineAction plan_line(std::string_view line, bool& initialized);

// The reply to a line longer than the reader keeps.
std::string line_too_long_reply(size_t limit);

}  // namespace zev::mcp
