// Asking a provider for the full descriptor of one of its tools: the request
// {"name": ...} goes to the service "tool.metadata.fetch" (or another name the
// caller gives) over call_rpc, and the answer is a ToolMetadataResponse.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <string>
#include <variant>

#include "core/announce/tool_registry.h"
#include "core/capabilities/strict_json.h"
#include "core/identity/entity.h"
#include "core/rpc/call_rpc.h"
#include "core/rpc/rpc_call_error.h"
#include "platform/result.h"
#include "wire/shared_bytes.h"

namespace zev {

class ZoriNode;

inline constexpr std::string_view kToolMetadataService = "tool.metadata.fetch";

// The answer body, an object tagged by its member "type" (anywhere among the
// members):
//   {"type": "found", "descriptor": {ToolDescriptor}}
//   {"type": "not_found", "name": "<the name asked for>"}
struct ToolMetadataResponse {
  struct Found {
    ToolDescriptor descriptor;
    bool operator==(const Found&) const = default;
  };
  struct NotFound {
    std::string name;
    bool operator==(const NotFound&) const = default;
  };
  std::variant<Found, NotFound> answer;

  bool operator==(const ToolMetadataResponse&) const = default;

  // Compact JSON, as a provider answers.
  std::string encode() const;
  // One JSON value; only white space may follow it.
  static Result<ToolMetadataResponse, JsonReadError> decode(std::string_view body);
};

// The request body {"name": ...}: compact, or indented by two spaces.
std::string encode_tool_metadata_request(std::string_view name, bool pretty = false);
// Reads a request body as a provider does; returns the name.
Result<std::string, JsonReadError> decode_tool_metadata_request(std::string_view body);

struct ToolMetadataCallOptions {
  RpcCallOptions rpc;
  bool pretty_request = false;
};

// A reply body read as the call's answer: a refusal is the codec failure
// (Decode) "client decode: invalid configuration: rpc codec decode: {}".
Result<ToolMetadataResponse, RpcCallError> read_tool_metadata_reply(const SharedBytes& body);

// Call failures (no route, time-out, a non-zero reply status, ...) are
// returned unchanged; NotFound is an answer, not a failure.
asio::awaitable<Result<ToolMetadataResponse, RpcCallError>> fetch_tool_metadata(
    ToolMetadataCallOptions options, std::shared_ptr<ZoriNode> node, std::string service,
    std::string name, NodeId target);

}  // namespace zev
