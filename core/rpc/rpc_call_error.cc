/*
 * Builds the error a failed call returns and turns it into text. There is one factory per kind,
 * and each sets `kind` and the fields that kind uses, leaving the rest at their defaults.
 * message() switches on `kind` and reads those same fields, so a factory and its case must change
 * together. `text` is shared by several kinds and means something different in each.
 */
#include "core/rpc/rpc_call_error.h"

#include <cstdio>

#include "platform/debug_quote.h"
#include "platform/hex_id.h"
#include "platform/utf8.h"

namespace zev {

std::string_view message(CodecDirection d) {
  return d == CodecDirection::Encode ? "Encode" : "Decode";
}

RpcCallError RpcCallError::no_route(NodeId target, std::string reason) {
  RpcCallError e;
  e.kind = Kind::NoRoute;
  e.target = target;
  e.text = std::move(reason);
  return e;
}

// An empty `waiting_for` leaves `text` empty, and message() then drops the "waiting for" part.
RpcCallError RpcCallError::timeout(uint64_t elapsed_ms, std::string_view waiting_for) {
  RpcCallError e;
  e.kind = Kind::Timeout;
  e.elapsed_ms = elapsed_ms;
  e.text = std::string(waiting_for);
  return e;
}

// The headers are kept for the caller to inspect; message() does not print them.
RpcCallError RpcCallError::server_status(uint16_t status, std::string message,
                                         std::vector<RpcHeader> headers) {
  RpcCallError e;
  e.kind = Kind::ServerStatus;
  e.status = status;
  e.text = std::move(message);
  e.headers = std::move(headers);
  return e;
}

RpcCallError RpcCallError::transport_error(AdapterError a) {
  RpcCallError e;
  e.kind = Kind::Transport;
  e.transport = std::move(a);
  return e;
}

RpcCallError RpcCallError::codec(CodecDirection d, std::string message) {
  RpcCallError e;
  e.kind = Kind::Codec;
  e.direction = d;
  e.text = std::move(message);
  return e;
}

// The service name is held in `text`, which message() puts right after "zrpc:".
RpcCallError RpcCallError::capability_denied(NodeId target, std::string service) {
  RpcCallError e;
  e.kind = Kind::CapabilityDenied;
  e.target = target;
  e.text = std::move(service);
  return e;
}

RpcCallError RpcCallError::target_lost(NodeId target, std::string reason) {
  RpcCallError e;
  e.kind = Kind::TargetLost;
  e.target = target;
  e.text = std::move(reason);
  return e;
}

RpcCallError RpcCallError::session_replaced(NodeId target) {
  RpcCallError e;
  e.kind = Kind::SessionReplaced;
  e.target = target;
  return e;
}

RpcCallError RpcCallError::cancelled() {
  RpcCallError e;
  e.kind = Kind::Cancelled;
  return e;
}

std::string RpcCallError::message() const {
  switch (kind) {
    case Kind::NoRoute:
      return "no route to target " + hex_u64(target) + ": " + text;
    case Kind::Timeout:
      return "timeout after " + std::to_string(elapsed_ms) + "ms" + (text.empty() ? "" : " waiting for " + text);
    case Kind::ServerStatus: {
      // Padded to four hex digits, so status 6 reads 0x0006. A 16-bit value needs at most 7 bytes
      // with the terminator.
      char buf[16];
      std::snprintf(buf, sizeof buf, "0x%04x", static_cast<unsigned>(status));
      // The provider's own words: escaped before they reach a terminal.
      return "server returned status " + std::string(buf) + ": " + debug_escape(text);
    }
    case Kind::Transport:
      return "transport: " + transport.message();
    case Kind::Codec:
      // Qualified because the member message() hides the namespace's function of the same name.
      return "codec (" + std::string(zev::message(direction)) + "): " + text;
    case Kind::CapabilityDenied:
      return "capability denied: target " + hex_u64(target) + " does not authorize zrpc:" + text;
    case Kind::Cancelled:
      return "call cancelled by caller";
    case Kind::TargetLost:
      return "lost target " + hex_u64(target) + " while waiting for its answer: " + text;
    case Kind::SessionReplaced:
      return "the session to " + hex_u64(target) +
             " was replaced while the call waited; the tool may or may not have run";
  }
  // Reached only when `kind` holds a value outside the enumerators. With no default case,
  // compilers can warn about a new kind that lacks its text.
  return {};
}

// UTF-8 text comes back unescaped; message() does the escaping for a ServerStatus. Three bytes
// that are not UTF-8 give "<3 bytes of non-utf8 body>", so the raw bytes stay out of the text.
std::string response_body_message(const SharedBytes& body) {
  std::string_view v(reinterpret_cast<const char*>(body.data()), body.size());
  if (is_utf8(v)) return std::string(v);
  return "<" + std::to_string(body.size()) + " bytes of non-utf8 body>";
}

}  // namespace zev
