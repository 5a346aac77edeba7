// One bridged tool served on the mesh: each call is admitted (a delegation
// chain, or the owner scope), its arguments read, payment and the hook
// consulted, and then forwarded to the child as one tools/call.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapters/mcp/tool_result.h"
#include "adapters/mcp/wrap/describe_service.h"
#include "adapters/mcp/wrap/stdio_child.h"
#include "adapters/mcp/wrap/wrap_config.h"

namespace zev::mcp {

inline constexpr std::string_view kDelegationHeader = "zez-delegation";
inline constexpr std::string_view kDelegationSigHeader = "zez-delegation-sig";
inline constexpr std::string_view kPaymentQuoteHeader = "zez-payment-quote";
inline constexpr std::string_view kPaymentQuoteSigHeader = "zez-payment-quote-sig";
// The RPC layer's limit on one header value.
inline constexpr size_t kMaxFailureHeaderBytes = 4096;

// Sends one call to the child; the seam between the handler and the child.
// When `cancel` (the mesh call's record; may be null) is cancelled first,
// the child is told so and the call ends Cancelled.
class ToolCaller {
 public:
  virtual ~ToolCaller() = default;
  virtual asio::awaitable<Result<CallToolResult, StdioError>> call(std::string wrapped_name, JsonValue arguments,
                                                                   std::shared_ptr<CallRecord> cancel) = 0;
};

// Completes once `record` is cancelled (at once when it already is).
asio::awaitable<void> until_cancelled(std::shared_ptr<CallRecord> record);

// The child's reply read strictly: a null isError, or a result that is no
// object or array, is a decode error.
Result<CallToolResult, StdioError> read_child_tool_result(const JsonValue& result);
// A tools/call through the child; the child stays alive while the caller does.
std::shared_ptr<ToolCaller> child_tool_caller(std::shared_ptr<StdioChild> child);

struct InvokeHandler {
  std::string wrapped_name;
  std::string tool_id;
  OwnerScope scope;
  std::shared_ptr<ToolCaller> caller;
  std::shared_ptr<DelegationGate> delegation_gate;
  std::shared_ptr<InvokeHook> invoke_hook;
  std::shared_ptr<PaymentAdmission> payment_admission;
  bool priced = false;
};

// `verified` is the caller's origin bound to its delivering peer (none when
// the claim does not hold); `claimed` is what the hook is told; `record` is
// the call's, whose cancellation reaches the child.
asio::awaitable<RpcHandlerResult> handle_invoke(const InvokeHandler& handler, RpcRequest request,
                                                std::optional<OriginHash> verified, OriginHash claimed,
                                                std::shared_ptr<CallRecord> record = nullptr);

std::shared_ptr<RpcHandler> invoke_rpc_handler(std::shared_ptr<const InvokeHandler> handler, CallerOrigin caller);

// {"content":[...],"isError":b[,"structuredContent":v]} compactly.
Result<std::string, std::string> encode_tool_result(const CallToolResult& result);
// The texts of the content's text parts, joined with nothing between.
std::string join_text_parts(const std::vector<JsonValue>& content);
// The schematic's members in their wire order; extra members after tool_id.
Result<std::string, std::string> failure_schematic_json(const FailureSchematic& failure);
// The header, when the schematic is writable and fits a header value.
std::optional<RpcHeader> failure_schematic_header(const FailureSchematic& failure);
RpcResponse payment_failure_response(const std::string& message, const FailureSchematic& failure);
// The failures the handler itself builds for a priced tool.
FailureSchematic gate_missing_failure(const std::string& tool_id);
FailureSchematic quote_missing_failure(const std::string& tool_id);
const RpcHeader* find_header(const std::vector<RpcHeader>& headers, std::string_view name);

}  // namespace zev::mcp
