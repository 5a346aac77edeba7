/*
 * Writes and reads the JSON bodies of a tool metadata call and runs the call itself. The caller's
 * side encodes the name, sends it through call_rpc and decodes the reply; the provider's side uses
 * the opposite pair of functions. Decoding goes through the strict JSON reader and then picks
 * members by the field tables below, so text and shape errors both come back as a JsonReadError.
 */
#include "sdk/tool_metadata.h"

#include <array>

#include "core/announce/tool_descriptor_json.h"
#include "core/capabilities/json_record.h"
#include "core/capabilities/strict_json.h"
#include "sdk/zori.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {

namespace {

constexpr std::array<std::string_view, 1> kTagField = {"type"};
constexpr std::array<std::string_view, 1> kFoundFields = {"descriptor"};
constexpr std::array<std::string_view, 1> kNotFoundFields = {"name"};
// Shared by the three records that have one required member each; a record that gains a field
// needs a flag array of its own, matching its name table by index.
constexpr std::array<bool, 1> kMetadataRequiredOne = {true};
constexpr std::array<std::string_view, 1> kRequestFields = {"name"};

// The view borrows the body's bytes without copying, so it must not outlive the body.
std::string_view metadata_body_text(const SharedBytes& body) {
  return std::string_view(reinterpret_cast<const char*>(body.data()), body.size());
}

}  // namespace

std::string ToolMetadataResponse::encode() const {
  std::string out;
  if (const auto* found = std::get_if<Found>(&answer)) {
    out = "{\"type\":\"found\",\"descriptor\":";
    append_tool_descriptor_json(out, found->descriptor);
  } else {
    out = "{\"type\":\"not_found\",\"name\":";
    // The string writer adds the quotes and escapes, which is why the prefix stops at the colon:
    // the name grep gives {"type":"not_found","name":"grep"}.
    append_json_string(out, std::get<NotFound>(answer).name);
  }
  out.push_back('}');
  return out;
}

// Reads the object twice: first for its tag alone, then for the fields of the variant the tag
// names. This is what lets "type" stand after the other members.
Result<ToolMetadataResponse, JsonReadError> ToolMetadataResponse::decode(std::string_view body) {
  ZEV_TRY_ASSIGN(auto v, read_strict_json(body));
  ZEV_TRY_ASSIGN(auto m, json_record_members(v, kTagField,
                                             "internally tagged enum ToolMetadataResponse"));
  // A missing member comes back as a null pointer, so this test must precede the reads of m[0];
  // the variants below leave the same test to json_require_members.
  if (m[0] == nullptr) return err(json_missing_field("type"));
  if (m[0]->kind != JsonValue::Kind::String) {
    return err(json_invalid_type(*m[0], "variant identifier"));
  }
  const std::string& tag = m[0]->text;
  if (tag == "found") {
    ZEV_TRY_ASSIGN(auto f, json_record_members(v, kFoundFields,
                                               "struct variant ToolMetadataResponse::Found"));
    ZEV_TRY(json_require_members(f, kFoundFields, kMetadataRequiredOne));
    ZEV_TRY_ASSIGN(auto d, tool_descriptor_from_json(*f[0]));
    return ToolMetadataResponse{Found{std::move(d)}};
  }
  if (tag == "not_found") {
    ZEV_TRY_ASSIGN(auto f, json_record_members(v, kNotFoundFields,
                                               "struct variant ToolMetadataResponse::NotFound"));
    ZEV_TRY(json_require_members(f, kNotFoundFields, kMetadataRequiredOne));
    ZEV_TRY_ASSIGN(auto name, json_string_field(*f[0]));
    return ToolMetadataResponse{NotFound{std::move(name)}};
  }
  std::string bad = "unknown variant `" + tag + "`, expected `found` or `not_found`";
  return err(JsonReadError{std::move(bad)});
}

std::string encode_tool_metadata_request(std::string_view name, bool pretty) {
  std::string out;
  // The writer and append_json_string write to the same buffer, so the value must be appended
  // directly after its key.
  JsonRecordWriter w(out, JsonLayout{pretty, 0});
  w.open('{');
  w.key("name");
  append_json_string(out, name);
  w.close('}');
  return out;
}

Result<std::string, JsonReadError> decode_tool_metadata_request(std::string_view body) {
  ZEV_TRY_ASSIGN(auto v, read_strict_json(body));
  ZEV_TRY_ASSIGN(auto m, json_record_members(v, kRequestFields, "struct ToolMetadataRequest"));
  ZEV_TRY(json_require_members(m, kRequestFields, kMetadataRequiredOne));
  return json_string_field(*m[0]);
}

Result<ToolMetadataResponse, RpcCallError> read_tool_metadata_reply(const SharedBytes& body) {
  auto r = ToolMetadataResponse::decode(metadata_body_text(body));
  if (!r.ok()) {
    // Built only for its message, which puts "invalid configuration: " before the text; the caller
    // receives an RpcCallError.
    const SdkError inner =
        SdkError::of(SdkErrorKind::InvalidConfig, "rpc codec decode: " + r.error().message());
    return err(RpcCallError::codec(CodecDirection::Decode, "client decode: " + inner.message()));
  }
  return std::move(r).value();
}

// The parameters are taken by value so that the coroutine frame owns them while the call is
// suspended.
asio::awaitable<Result<ToolMetadataResponse, RpcCallError>> fetch_tool_metadata(
    ToolMetadataCallOptions options, std::shared_ptr<ZoriNode> node, std::string service,
    std::string name, NodeId target) {
  // Writing a string member cannot fail here, so the Encode failure of the
  // typed call never arises.
  const std::string request = encode_tool_metadata_request(name, options.pretty_request);
  auto reply = co_await call_rpc(std::move(node), target, std::move(service),
                                 SharedBytes::copy_of(as_bytes(request)), std::move(options.rpc));
  if (!reply.ok()) co_return err(std::move(reply).error());
  co_return read_tool_metadata_reply(reply->body);
}

}  // namespace zev
