// What `mcp serve` does with a tool call and a tool list: the meta-tools,
// approved pins as first-class tools, and every real call through the
// gates (arguments, approval, payment) before the gateway reaches the mesh.
// Every refusal is an ordinary error result, never a JSON-RPC error.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "adapters/mcp/request_handler.h"
#include "adapters/mcp/serving_pins.h"
#include "adapters/mcp/tool_result.h"
#include "adapters/mcp/zori_gateway.h"
#include "platform/file_ops.h"
#include "sdk/pins/cap_id.h"
#include "sdk/pins/pin_store.h"

namespace zev::mcp {

inline constexpr size_t kMetaToolConcurrency = 8;

// "No remote capabilities found. Run 'zev-edev wrap ...' on another machine."
std::string no_capabilities_text();
// "unknown tool `{name}`. This server exposes the zez_* meta-tools (...) plus
// any approved-pinned capabilities by name. Use zez_search_capabilities to
// find mesh tools."
std::string unknown_tool_text(std::string_view name);

// {"capabilities":[{cap_id, compat_tier, credential_status, description,
// name, providers, requires_approval}...]}, or the plain no-match text.
// When providers were left out, the object also holds
// "unanswered_providers": {"count", "caller_origin" (when known), "providers":
// [{"provider", "reason" ("refused_by_owner_scope", "unreachable" or
// "failed"), "message"}...]}, and the no-match text a line saying the same.
CallToolResult search_result(const std::vector<CapabilitySummary>& rows, const std::set<CapabilityRef>& allow,
                             const std::optional<PinStore>& pins, const std::vector<SearchMiss>& missed = {},
                             std::optional<OriginHash> caller_origin = std::nullopt);
// The line after the no-match text: "{n} bridge provider(s) did not answer
// the search: node {id} refused this caller by owner scope (this caller's
// origin_hash is {o}; its operator admits it with `zev-edev wrap --allow
// {o}`); node {id} is unreachable: {text}; ..."
std::string search_misses_text(const std::vector<SearchMiss>& missed, std::optional<OriginHash> caller_origin);

// The refusal of a call the gateway could not make or the provider refused:
// a payment failure record, when one came, as structured content.
CallToolResult gateway_failure_result(const GatewayError& e);

class Shim {
 public:
  // `pin_path` empty: no pin file (nothing is pinned or approved by pin).
  Shim(std::shared_ptr<ZoriGateway> gateway, std::set<CapabilityRef> allow, std::optional<std::string> pin_path,
       FileOps& ops = default_file_ops());

  // Looked at on every use, so an approval made meanwhile counts. A file
  // that is not to be trusted gives nothing and leaves a note (once).
  std::shared_ptr<const ServingPinRead> load_pins();
  // The note about an untrusted pin file, the first time only.
  std::optional<std::string> take_distrust_note();

  // The reply line to one host line (not blank), or nothing for a
  // notification or a stray reply. Bad input gets a JSON-RPC error.
  asio::awaitable<std::optional<std::string>> handle_message(std::string line);
  // handle_message in two steps: reading the line (in arrival order: it
  // may change the session), then answering it. Only ListTools and
  // CallTool wait on the mesh; different lines' answers may overlap. A
  // call made with a non-zero `cancel_key` is ended by cancel(cancel_key).
  LineAction plan(std::string_view line) { return plan_line(line, initialized_); }
  static bool needs_mesh(const LineAction& action);
  asio::awaitable<std::optional<std::string>> answer(LineAction action, uint64_t cancel_key = 0);
  bool initialized() const { return initialized_; }
  // Ends the mesh call of the answer given `cancel_key` (not 0): the
  // provider is told, and the answer ends without waiting for it.
  void cancel(uint64_t cancel_key);

  asio::awaitable<CallToolResult> call_tool(std::string name, JsonValue arguments, uint64_t cancel_key = 0);
  asio::awaitable<CallToolResult> gated_invoke(CapabilityRef cap, JsonValue arguments, uint64_t cancel_key = 0);
  // One tool entry per approved pin the gateway can describe, in key order.
  asio::awaitable<std::vector<JsonValue>> pinned_tools();
  // The approved ids, in byte order; empty without loadable pins.
  std::vector<std::string> approved_pin_ids();

  ZoriGateway& gateway() { return *gateway_; }

 private:
  std::shared_ptr<ZoriGateway> gateway_;
  std::set<CapabilityRef> allow_;
  std::optional<std::string> pin_path_;
  FileOps* ops_;
  ServingPins pins_;
  std::mutex note_mu_;  // answers overlap
  std::optional<std::string> distrust_note_;
  bool distrust_noted_ = false;
  bool initialized_ = false;
};

}  // namespace zev::mcp
