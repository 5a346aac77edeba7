// What the `wrap` command hands to the bridge it starts: the settings of one
// wrapped server, the optional gates every invoke passes, and the bridged
// tool record the catalogue and the invoke services share.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/mcp/bridged_tool.h"
#include "adapters/mcp/failure_schematic.h"
#include "adapters/mcp/wrap/stdio_child.h"
#include "core/identity/entity.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/result.h"

namespace zev {
// Checks a delegated invoke (core/identity/delegation_gate.h).
class DelegationGate;
}  // namespace zev

namespace zev::mcp {

inline constexpr std::string_view kWrapClientPrefix = "zez-wrap/";
inline constexpr std::string_view kWrapClientVersion = "0.43.0";
// How long a child has to answer initialize and its first tools/list: a
// server that never answers (or prints only what is not JSON-RPC) would
// otherwise hold the command at start for ever.
inline constexpr Duration kDefaultWrapStartTimeout = std::chrono::seconds(60);

enum class CredentialOverride : uint8_t { Classify = 0, Credentialed = 1, None = 2 };

struct InvokeHookCall {
  std::string tool_id;
  OriginHash caller_origin = 0;
  bool delegated = false;
};

// A last say over an admitted invoke; the refusal text goes to the caller.
class InvokeHook {
 public:
  virtual ~InvokeHook() = default;
  virtual asio::awaitable<Status<std::string>> check(InvokeHookCall call) = 0;
};

struct PaymentRefusal {
  std::string message;
  FailureSchematic failure;
};

// Verifies the quote a priced invoke carries.
class PaymentAdmission {
 public:
  virtual ~PaymentAdmission() = default;
  virtual asio::awaitable<Status<PaymentRefusal>> admit(std::string tool_id, std::string quote,
                                                        std::optional<Bytes> signature) = 0;
};

struct WrapConfig {
  std::string client_name;
  std::string client_version;
  std::set<OriginHash> allowed_origins;
  bool admit_all = false;
  std::shared_ptr<DelegationGate> delegation_gate;
  std::shared_ptr<InvokeHook> invoke_hook;
  std::map<std::string, std::string> pricing;  // wrapped name -> terms
  std::shared_ptr<PaymentAdmission> payment_admission;
  bool force = false;
  bool substitutable = false;
  CredentialOverride credential_override = CredentialOverride::Classify;
  // The child's start-up bound, on `clock` (the system clock when null);
  // none: the caller bounds the start itself.
  std::optional<Duration> start_timeout = kDefaultWrapStartTimeout;
  Clock* clock = nullptr;
  // What may wait to be written to the child.
  size_t max_child_queued_bytes = kDefaultChildQueuedBytes;

  // Owner-only: `origin` is the one admitted caller.
  static WrapConfig make(std::string client_name, std::string client_version, OriginHash origin);
};

// One published tool: its descriptor with the bridge metadata, and the name
// the child knows it by (calls and pricing keys use that name).
struct BridgedTool {
  ToolRecord record;
  std::string wrapped_name;
};

}  // namespace zev::mcp
