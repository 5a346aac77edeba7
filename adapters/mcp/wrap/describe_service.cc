/*
 * Answers the describe and tool-metadata services from a catalogue of bridged tools grouped by
 * registration. DescribeCatalog::build makes that catalogue, CatalogCell::store publishes it, and
 * both services share catalog_handler, which loads a snapshot and binds the caller's origin before
 * calling handle_describe or handle_tool_metadata. Both of those filter entries by owner scope
 * first, and a caller that no entry admits gets the scope refusal even when its body is malformed.
 */
#include "adapters/mcp/wrap/describe_service.h"

#include <array>

#include "adapters/mcp/json_text.h"
#include "adapters/mcp/record_fields.h"
#include "core/rpc/caller_identity.h"
#include "sdk/tool_metadata.h"

namespace zev::mcp {
namespace {

RpcResponse body_response(std::string body) {
  RpcResponse r;
  r.status = 0;
  r.body = SharedBytes::copy_of(as_bytes(body));
  return r;
}

// An empty body does not get here: handle_describe takes it as no filter. A body that is not
// strict JSON, or not the one-field record, comes back as the read error.
Result<std::optional<std::string>, JsonReadError> read_describe_filter(std::string_view body) {
  static constexpr std::array<std::string_view, 1> kFields = {"tool_id"};
  ZEV_TRY_ASSIGN(JsonValue tree, read_strict_json(body));
  ZEV_TRY_ASSIGN(auto f, record_fields(tree, kFields, "struct DescribeRequest"));
  return optional_string(f[0]);
}

using CatalogAnswer = RpcHandlerResult (*)(const DescribeCatalog&, std::string_view, std::optional<OriginHash>);

// A service answered from the catalogue as it is when the call comes, for
// the caller's bound origin.
std::shared_ptr<RpcHandler> catalog_handler(std::shared_ptr<const CatalogCell> cell, CallerOrigin caller,
                                            CatalogAnswer answer) {
  auto fn = [cell = std::move(cell), caller = std::move(caller), answer](
                RpcRequest request, RpcCallContext context) -> asio::awaitable<RpcHandlerResult> {
    // Holding the snapshot for the whole call keeps the tools that the answer points into alive,
    // even if store swaps in a new catalogue meanwhile.
    std::shared_ptr<const DescribeCatalog> snapshot = cell->load();
    const std::optional<OriginHash> origin = caller(context);
    co_return answer(*snapshot, as_chars(request.body.span()), origin);
  };
  return std::make_shared<FunctionRpcHandler>(std::move(fn));
}

}  // namespace

std::optional<OriginHash> bound_caller_origin(const PinnedEntityTable& pins, const RpcCallContext& context) {
  // The reason a claim fails is dropped here; the caller of this function learns only that no
  // origin is bound, which owner_scope_admits refuses unless the scope admits all.
  if (!caller_origin_hash(pins, context.from_node, context.caller_origin).ok()) return std::nullopt;
  return context.caller_origin;
}

bool owner_scope_admits(const OwnerScope& scope, std::optional<OriginHash> caller) {
  if (scope.admit_all) return true;
  // With admit_all false, an empty allowed_origins admits nobody.
  return caller.has_value() && scope.allowed_origins.contains(*caller);
}

Result<DescribeCatalog, SchemaError> DescribeCatalog::build(const std::vector<CatalogSource>& sources) {
  DescribeCatalog catalog;
  catalog.entries.reserve(sources.size());
  for (const CatalogSource& s : sources) {
    CatalogEntry entry;
    entry.scope = s.scope;
    // A source without a tool list still gets an entry, because its scope counts: a caller it
    // admits sees an empty list instead of the scope refusal.
    if (s.tools != nullptr) {
      for (const BridgedTool& t : *s.tools) {
        ZEV_TRY_ASSIGN(BridgedToolInfo info, bridged_tool_info(t.record));
        entry.tools.push_back(std::move(info));
      }
    }
    catalog.entries.push_back(std::move(entry));
  }
  return catalog;
}

std::shared_ptr<const DescribeCatalog> CatalogCell::load() const {
  std::shared_lock lock(mu_);
  return catalog_;
}

// The pointer must not be null, since catalog_handler dereferences whatever load returns. A
// replaced catalogue lives on until the last call holding it finishes.
void CatalogCell::store(std::shared_ptr<const DescribeCatalog> catalog) {
  std::unique_lock lock(mu_);
  catalog_ = std::move(catalog);
}

RpcHandlerResult handle_describe(const DescribeCatalog& catalog, std::string_view body,
                                 std::optional<OriginHash> caller) {
  std::vector<const BridgedToolInfo*> seen;
  bool admitted = false;
  for (const CatalogEntry& e : catalog.entries) {
    if (!owner_scope_admits(e.scope, caller)) continue;
    admitted = true;
    // Tools are not deduplicated: one tool_id under two admitting entries is listed twice.
    for (const BridgedToolInfo& t : e.tools) seen.push_back(&t);
  }
  if (!admitted) return err(RpcHandlerError::status(kStatusOwnerScope, std::string(kOwnerScopeRefusal)));

  std::optional<std::string> filter;
  if (!body.empty()) {
    auto id = read_describe_filter(body);
    if (!id.ok()) {
      std::string text = "invalid describe request: ";
      text += id.error().message();
      return err(RpcHandlerError::status(kStatusBadRequest, std::move(text)));
    }
    filter = std::move(id).value();
  }

  std::string out = R"({"tools":[)";
  bool first = true;
  for (const BridgedToolInfo* t : seen) {
    // A filter that matches nothing leaves {"tools":[]} with status 0, not an error.
    if (filter && t->tool_id != *filter) continue;
    auto json = t->to_json();
    if (!json.ok()) {
      std::string text = "encode describe response: ";
      text += json.error();
      return err(RpcHandlerError::internal(std::move(text)));
    }
    if (!first) out += ',';
    first = false;
    out += *json;
  }
  out += "]}";
  return body_response(std::move(out));
}

RpcHandlerResult handle_tool_metadata(const DescribeCatalog& catalog, std::string_view body,
                                      std::optional<OriginHash> caller) {
  bool admitted = false;
  const BridgedToolInfo* found = nullptr;
  // The search below needs the name, so the body is decoded first, but a decode error is reported
  // only after the scope check.
  auto name = decode_tool_metadata_request(body);
  for (const CatalogEntry& e : catalog.entries) {
    if (!owner_scope_admits(e.scope, caller)) continue;
    admitted = true;
    if (!name.ok()) continue;
    for (const BridgedToolInfo& t : e.tools) {
      // The first match in catalogue order wins when several admitting entries carry the same
      // tool_id.
      if (found == nullptr && t.tool_id == *name) found = &t;
    }
  }
  if (!admitted) return err(RpcHandlerError::status(kStatusOwnerScope, std::string(kOwnerScopeRefusal)));
  if (!name.ok()) {
    return err(RpcHandlerError::status(kStatusBadRequest, "invalid tool metadata request: " + name.error().message()));
  }
  ToolMetadataResponse answer;
  // A tool that exists only in entries closed to this caller is answered NotFound, the same as one
  // that does not exist, and the reply still has status 0.
  if (found == nullptr) {
    answer.answer = ToolMetadataResponse::NotFound{*name};
  } else {
    ToolDescriptor d;
    d.tool_id = found->tool_id;
    d.name = found->name;
    d.description = found->description;
    d.version = found->version;
    auto input = to_json_text(found->input_schema);
    if (!input.ok()) return err(RpcHandlerError::internal("encode input schema: " + input.error().message()));
    d.input_schema = std::move(input).value();
    if (found->output_schema) {
      auto output = to_json_text(*found->output_schema);
      if (!output.ok()) return err(RpcHandlerError::internal("encode output schema: " + output.error().message()));
      d.output_schema = std::move(output).value();
    }
    d.estimated_time_ms = 0;
    d.streaming = false;
    d.node_count = 0;
    d.stateless = false;
    d.pricing_terms = found->pricing_terms;
    answer.answer = ToolMetadataResponse::Found{std::move(d)};
  }
  return body_response(answer.encode());
}

std::shared_ptr<RpcHandler> tool_metadata_handler(std::shared_ptr<const CatalogCell> cell, CallerOrigin caller) {
  return catalog_handler(std::move(cell), std::move(caller), handle_tool_metadata);
}

std::shared_ptr<RpcHandler> describe_handler(std::shared_ptr<const CatalogCell> cell, CallerOrigin caller) {
  return catalog_handler(std::move(cell), std::move(caller), handle_describe);
}

}  // namespace zev::mcp
