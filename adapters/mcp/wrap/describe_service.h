// The "mcp.bridge.describe" service of a wrapping node: the catalogue of
// every registration's tools, and the owner scope that decides which
// callers see (and may call) a registration's tools.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "adapters/mcp/bridged_tool.h"
#include "adapters/mcp/describe_wire.h"
#include "adapters/mcp/wrap/wrap_config.h"
#include "core/rpc/rpc_handler.h"
#include "core/zori/org_routing.h"

namespace zev::mcp {

inline constexpr uint16_t kStatusOwnerScope = 0x8001;
inline constexpr uint16_t kStatusBadRequest = 0x8002;
inline constexpr uint16_t kStatusChildUnreachable = 0x8003;
inline constexpr uint16_t kStatusToolError = 0x8004;
inline constexpr uint16_t kStatusDelegationRefused = 0x8005;
inline constexpr uint16_t kStatusPaymentRefused = 0x8006;
inline constexpr uint16_t kStatusHookRefused = 0x8007;
inline constexpr std::string_view kOwnerScopeRefusal = "caller root identity does not match owner scope";

struct OwnerScope {
  std::set<OriginHash> allowed_origins;
  bool admit_all = false;
};

// `caller` is the origin bound to the delivering peer's pinned identity;
// none when the claimed origin is not that peer's, which only admit_all
// lets through.
bool owner_scope_admits(const OwnerScope& scope, std::optional<OriginHash> caller);

// One registration of a wrap session, as the catalogue is built from it.
struct CatalogSource {
  uint64_t key = 0;
  const std::vector<BridgedTool>* tools = nullptr;
  OwnerScope scope;
};

struct CatalogEntry {
  std::vector<BridgedToolInfo> tools;
  OwnerScope scope;
};

struct DescribeCatalog {
  std::vector<CatalogEntry> entries;  // by registration key

  // Sources in ascending key order; the first malformed schema fails it.
  static Result<DescribeCatalog, SchemaError> build(const std::vector<CatalogSource>& sources);
};

// The current catalogue, swapped whole; readers keep their snapshot.
class CatalogCell {
 public:
  std::shared_ptr<const DescribeCatalog> load() const;
  void store(std::shared_ptr<const DescribeCatalog> catalog);

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const DescribeCatalog> catalog_ = std::make_shared<DescribeCatalog>();
};

// The answer to one describe call: {"tools":[...]} of every admitting
// entry, filtered by the request's tool_id.
RpcHandlerResult handle_describe(const DescribeCatalog& catalog, std::string_view body,
                                 std::optional<OriginHash> caller);

// Binds a call's claimed origin to the delivering peer's pinned identity.
using CallerOrigin = std::function<std::optional<OriginHash>(const RpcCallContext&)>;

// The call's origin when it is the origin of the identity pinned for the
// peer that delivered it; none otherwise.
std::optional<OriginHash> bound_caller_origin(const PinnedEntityTable& pins, const RpcCallContext& context);

std::shared_ptr<RpcHandler> describe_handler(std::shared_ptr<const CatalogCell> cell, CallerOrigin caller);

// The answer to one "tool.metadata.fetch" call, behind the same owner scope
// as describe: the tool's descriptor with its schemas as text. A wrapped
// tool has no requirements, tags or time estimate: "requires" and "tags"
// are empty, "estimated_time_ms" and "node_count" 0, "stateless" and
// "streaming" false, as its announcement says.
RpcHandlerResult handle_tool_metadata(const DescribeCatalog& catalog, std::string_view body,
                                      std::optional<OriginHash> caller);
std::shared_ptr<RpcHandler> tool_metadata_handler(std::shared_ptr<const CatalogCell> cell, CallerOrigin caller);

}  // namespace zev::mcp
