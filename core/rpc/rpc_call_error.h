// How a call fails at its caller, with the texts a person reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/identity/entity.h"
#include "core/rpc/rpc_codec.h"
#include "wire/adapter_error.h"
#include "wire/shared_bytes.h"

namespace zev {

enum class CodecDirection : uint8_t { Encode, Decode };
std::string_view message(CodecDirection d);  // "Encode", "Decode"

struct RpcCallError {
  enum class Kind : uint8_t {
    NoRoute,
    Timeout,
    ServerStatus,
    Transport,
    Codec,
    CapabilityDenied,
    Cancelled,
    // The request went out, then its target went silent or its session
    // ended: no answer will come, and the request may have run.
    TargetLost,
    // The request was written to its target's session, and that session was
    // replaced by a newer one before the answer came: the answer cannot come
    // on the new one, and the request may have run.
    SessionReplaced,
  };
  Kind kind = Kind::NoRoute;
  NodeId target = 0;        // NoRoute, CapabilityDenied, TargetLost, SessionReplaced
  std::string text;         // NoRoute and TargetLost reason, ServerStatus and Codec message, service,
                            // what a Timeout was waiting for
  uint64_t elapsed_ms = 0;  // Timeout
  uint16_t status = 0;      // ServerStatus
  CodecDirection direction = CodecDirection::Encode;
  AdapterError transport = AdapterError::connection("");
  // ServerStatus: the refusal's own headers (a provider's failure record
  // travels in one), in the order they came.
  std::vector<RpcHeader> headers;

  static RpcCallError no_route(NodeId target, std::string reason);
  // `elapsed_ms` is counted from the start of the call; `waiting_for`, when
  // given, names the step the deadline cut short.
  static RpcCallError timeout(uint64_t elapsed_ms, std::string_view waiting_for = {});
  static RpcCallError server_status(uint16_t status, std::string message,
                                    std::vector<RpcHeader> headers = {});
  static RpcCallError transport_error(AdapterError e);
  static RpcCallError codec(CodecDirection d, std::string message);
  static RpcCallError capability_denied(NodeId target, std::string service);
  static RpcCallError cancelled();
  static RpcCallError target_lost(NodeId target, std::string reason);
  static RpcCallError session_replaced(NodeId target);

  // "no route to target 0x2a: x", "timeout after 12ms" (then " waiting for
  // the answer" when the step is named), "server returned
  // status 0x8001: nope", "transport: ...", "codec (Encode): ...",
  // "capability denied: target 0x2a does not authorize zrpc:svc",
  // "call cancelled by caller", "lost target 0x2a while waiting for its
  // answer: x", "the session to 0x2a was replaced while the call waited;
  // the tool may or may not have run"
  std::string message() const;
};

// What a timed-out call was waiting for, in "timeout after 12ms waiting for ...".
inline constexpr std::string_view kWaitingForSubscription = "the reply-channel subscription at the target";
inline constexpr std::string_view kWaitingForWindow = "room in the request stream's window";
inline constexpr std::string_view kWaitingForAnswer = "the answer";

// A refusal's body as text: itself when UTF-8, else "<{} bytes of non-utf8 body>".
std::string response_body_message(const SharedBytes& body);

}  // namespace zev
