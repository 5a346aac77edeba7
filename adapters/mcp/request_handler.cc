/*
 * Turns one input line into a LineAction: a finished reply, nothing, or work for the caller with
 * the id to answer under. plan_line keeps no state; it sets the caller's `initialized` flag but
 * never checks it, so a request is planned alike before and after the handshake. The catalogue is
 * built separately: meta_tools makes the fixed entries, pinned_tool_entry makes one entry per pin,
 * and tools_list_result joins them.
 */
#include "adapters/mcp/request_handler.h"

#include "adapters/mcp/json_text.h"

namespace zev::mcp {

namespace {

JsonValue string_property(std::string_view type, std::string_view description) {
  return json_object({{"type", json_string(std::string(type))},
                      {"description", json_string(std::string(description))}});
}

JsonValue tool(std::string_view name, std::string_view description, JsonValue input_schema) {
  return json_object({{"name", json_string(std::string(name))},
                      {"description", json_string(std::string(description))},
                      {"inputSchema", std::move(input_schema)}});
}

// "type" must be the plain string "object". A schema without a type, or with a list such as
// ["object","null"], does not count.
bool is_object_schema(const JsonValue& schema) {
  if (schema.kind != JsonValue::Kind::Object) return false;
  const JsonValue* type = json_get(schema, "type");
  return type != nullptr && type->kind == JsonValue::Kind::String && type->text == "object";
}

// tools/call params: an object with `name` (string) and `arguments`, or the
// pair [name, arguments]; other members are ignored. The arguments are
// taken out of `params`.
Result<std::pair<std::string, JsonValue>, JsonReadError> call_params(JsonValue& params) {
  // Both point into `params`, so nothing may change it before the return. They also serve as the
  // "already seen" marks for duplicates.
  const JsonValue* name = nullptr;
  JsonValue* arguments = nullptr;
  if (params.kind == JsonValue::Kind::Array) {
    // [name] alone is enough. An empty array and one of three or more items get different errors.
    if (params.items.empty()) return err(json_invalid_length(0, "struct CallToolParams with 2 elements"));
    if (params.items.size() > 2) return err(JsonReadError{"trailing characters"});
    name = &params.items[0];
    if (params.items.size() > 1) arguments = &params.items[1];
  } else if (params.kind == JsonValue::Kind::Object) {
    for (auto& m : params.members) {
      if (m.key == "name") {
        if (name != nullptr) return err(json_duplicate_field(m.key));
        name = &m.value;
      } else if (m.key == "arguments") {
        if (arguments != nullptr) return err(json_duplicate_field(m.key));
        arguments = &m.value;
      }
    }
    if (name == nullptr) return err(json_missing_field("name"));
  } else {
    return err(json_invalid_type(params, "struct CallToolParams"));
  }
  if (name->kind != JsonValue::Kind::String) return err(json_invalid_type(*name, "a string"));
  // The name is copied and the arguments are moved, so `params` must not be read for them
  // afterwards. Absent arguments become a default JsonValue rather than an error, and their kind
  // is not checked here.
  return std::pair<std::string, JsonValue>{name->text, arguments ? std::move(*arguments) : JsonValue{}};
}

LineAction reply(std::string line) {
  LineAction a;
  a.kind = LineAction::Kind::Reply;
  a.reply = std::move(line);
  return a;
}

// The request a cancellation names; nothing without a usable requestId.
LineAction cancel_action(const std::optional<JsonValue>& params) {
  // A cancellation that cannot be used is dropped in silence, because JSON-RPC allows no reply to
  // a notification.
  if (!params || params->kind != JsonValue::Kind::Object) return LineAction{};
  const JsonValue* named = json_get(*params, "requestId");
  if (named == nullptr) return LineAction{};
  auto id = RequestId::from_json(*named);
  if (!id.ok()) return LineAction{};
  LineAction a;
  a.kind = LineAction::Kind::Cancel;
  // The serve loop dereferences `id` on a Cancel without a check, so a Cancel must not be returned
  // without one.
  a.id = std::move(id).value();
  return a;
}

}  // namespace

JsonValue initialize_result(const std::optional<JsonValue>& params) {
  // Starts from our version and changes it only on an exact match: asking for "2025-06-18" gets
  // that back, while "2024-01-01" gets "2026-07-28". Absent or malformed params take the same
  // fallback, so initialize is not refused over them.
  std::string version(kProtocolVersion);
  if (params && params->kind == JsonValue::Kind::Object) {
    const JsonValue* asked = json_get(*params, "protocolVersion");
    if (asked != nullptr && asked->kind == JsonValue::Kind::String) {
      for (std::string_view known : kKnownProtocolVersions) {
        if (asked->text == known) version = asked->text;
      }
    }
  }
  // `listChanged` tells the host to expect the notification that the serve loop writes when the
  // approved pin ids change.
  return json_object(
      {{"capabilities", json_object({{"tools", json_object({{"listChanged", json_bool(true)}})}})},
       {"instructions", json_string(std::string(kServerInstructions))},
       {"protocolVersion", json_string(std::move(version))},
       {"serverInfo", json_object({{"name", json_string(std::string(kServerName))},
                                   {"version", json_string(std::string(kServerVersion))}})}});
}

// The one property is also the required one, so a tool with an optional argument needs its schema
// written out.
JsonValue single_string_schema(std::string_view property, std::string_view description) {
  JsonValue properties = json_object();
  json_set(properties, property, string_property("string", description));
  return json_object({{"additionalProperties", json_bool(false)},
                      {"properties", std::move(properties)},
                      {"required", json_array({json_string(std::string(property))})},
                      {"type", json_string("object")}});
}

// Some texts spell out other tools' names, as the server instructions do, so renaming a tool
// constant means editing those strings too.
std::vector<JsonValue> meta_tools() {
  std::vector<JsonValue> out;
  out.push_back(tool(kSearchTool,
                     "Search the trusted mesh for capabilities (tools published by other machines via "
                     "`zev-edev wrap`). Returns matching capabilities with their provider, compat tier, and "
                     "whether they require local approval to invoke. Use this first \u2014 the mesh's tools "
                     "are not listed directly.",
                     single_string_schema("query",
                                          "Free-text query matched against capability id, name, and description.")));
  out.push_back(tool(kDescribeTool,
                     "Describe one capability: its full input schema, credential/risk status, provider, and "
                     "compat tier. Call this before invoking so you pass correctly-shaped arguments.",
                     single_string_schema("cap_id",
                                          "The capability id from a search result, e.g. `homelab/github.create_issue`.")));
  // Written out because `arguments` is optional here: only `cap_id` is required.
  out.push_back(tool(
      kInvokeTool,
      "Invoke a capability with arguments validated against its schema first. Capabilities that carry "
      "credentials or reach external APIs require local approval (allowlist or an approved pin) before they "
      "will run; search/describe still work without it.",
      json_object(
          {{"type", json_string("object")},
           {"properties",
            json_object({{"cap_id", string_property("string", "The capability id, e.g. `homelab/github.create_issue`.")},
                         {"arguments",
                          string_property("object",
                                          "Arguments for the capability, matching its input schema (see "
                                          "zez_describe_capability).")}})},
           {"required", json_array({json_string("cap_id")})},
           {"additionalProperties", json_bool(false)}})));
  out.push_back(tool(kListPinnedTool,
                     "List capabilities that have been pinned as first-class tools for this machine and user "
                     "profile.",
                     json_object({{"type", json_string("object")},
                                  {"properties", json_object()},
                                  {"additionalProperties", json_bool(false)}})));
  out.push_back(tool(kRequestPinTool,
                     "Request that a capability be pinned as a first-class tool. This only creates a pending "
                     "request \u2014 a human must approve it out-of-band (`zev-edev mcp pin approve <id>`); it "
                     "grants no access by itself.",
                     single_string_schema("cap_id", "The capability id to request a pin for.")));
  return out;
}

JsonValue pinned_tool_entry(const std::string& name, const CapabilityRef& cap,
                            const std::optional<std::string>& description, const JsonValue& input_schema,
                            const std::optional<JsonValue>& output_schema) {
  // Works on a copy, leaving the caller's schema as it was. The type is set last, so
  // {"properties":{}} keeps its member and gains "type":"object".
  JsonValue input = input_schema.kind == JsonValue::Kind::Object ? input_schema : json_object();
  json_set(input, "type", json_string("object"));
  // The default description stands in only for an absent one; an empty string is kept as it is.
  JsonValue entry = json_object(
      {{"name", json_string(name)},
       {"title", json_string(cap.to_string())},
       {"description", json_string(description ? *description : "Pinned capability " + cap.to_string())},
       {"inputSchema", std::move(input)}});
  // Unlike the input schema, this one is not completed: {"properties":{}} without a type is
  // dropped.
  if (output_schema && is_object_schema(*output_schema)) json_set(entry, "outputSchema", *output_schema);
  return entry;
}

// Entries are moved in as given and in the given order, so the schema guarantees hold only for
// those built by pinned_tool_entry.
JsonValue tools_list_result(std::vector<JsonValue> pinned) {
  std::vector<JsonValue> tools = meta_tools();
  for (auto& p : pinned) tools.push_back(std::move(p));
  return json_object({{"tools", json_array(std::move(tools))}});
}

LineAction plan_line(std::string_view line, bool& initialized) {
  auto parsed = IncomingMessage::parse(line);
  if (!parsed.ok()) {
    // A line that does not parse yields no id, so the error goes out without one.
    return reply(error_response_line(std::nullopt, kParseError, parse_error_message(parsed.error().message())));
  }
  IncomingMessage& m = *parsed;
  switch (m.kind()) {
    case MessageKind::Invalid:
      return reply(error_response_line(std::nullopt, kInvalidRequest, "invalid request: missing `method`"));
    // A reply from the host is dropped, since answering a reply is not part of JSON-RPC.
    case MessageKind::Reply: return LineAction{};
    case MessageKind::Notification:
      // The flag is only ever raised here, never cleared, and a repeated notification changes
      // nothing.
      if (*m.method == "notifications/initialized") initialized = true;
      if (*m.method == "notifications/cancelled") return cancel_action(m.params);
      return LineAction{};
    // Only requests get past the switch. The code below dereferences both the method and the id,
    // so it relies on this kind having both.
    case MessageKind::Request: break;
  }
  const std::string& method = *m.method;
  if (method == "initialize") return reply(success_response_line(*m.id, initialize_result(m.params)));
  // Hosts check liveness with ping; MCP answers it with an empty result.
  if (method == "ping") return reply(success_response_line(*m.id, json_object()));
  // The params are not looked at, so a paging cursor sent with the request has no effect here.
  if (method == "tools/list") {
    LineAction a;
    a.kind = LineAction::Kind::ListTools;
    a.id = m.id;
    return a;
  }
  if (method == "tools/call") {
    if (!m.params) return reply(error_response_line(m.id, kInvalidParams, "tools/call requires params"));
    // Takes the arguments out of `m.params`, so use `p` from here on. Errors still carry the
    // request's id, which lets the host match them to its call.
    auto p = call_params(*m.params);
    if (!p.ok()) {
      return reply(error_response_line(m.id, kInvalidParams, "invalid tools/call params: " + p.error().message()));
    }
    LineAction a;
    a.kind = LineAction::Kind::CallTool;
    a.id = m.id;
    // The tool name is not checked against the catalogue: an unknown one still becomes a CallTool,
    // and the caller has to deal with it.
    a.tool = std::move(p->first);
    a.arguments = std::move(p->second);
    return a;
  }
  // An unknown request must be answered, unlike an unknown notification, because the host is
  // waiting on its id.
  return reply(error_response_line(m.id, kMethodNotFound, "method not found: " + method));
}

// Measures nothing itself: `limit` only goes into the text. The overlong line is never parsed, so
// its id is unknown and the reply has the form of a parse error without one.
std::string line_too_long_reply(size_t limit) {
  return error_response_line(std::nullopt, kParseError,
                             parse_error_message("line exceeds " + std::to_string(limit) + " bytes"));
}

}  // namespace zev::mcp
