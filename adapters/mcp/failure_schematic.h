// The structured record a provider sends with a call it refused for a
// payment reason, passed on to the host so an agent can see what happened
// to the money and whether a retry is safe. The bridge reports it and never
// acts on it.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/capabilities/strict_json.h"
#include "platform/result.h"

namespace zev::mcp {

inline constexpr std::string_view kPaymentFailureObject = "zez.payment.failure@1";
// The response header that carries a refused call's schematic.
inline constexpr std::string_view kFailureSchematicHeader = "zez-failure-schematic";

struct Recovery {
  std::string class_name;  // "class"
  std::string actor;
  bool safe_to_retry = false;
  bool safe_to_requote = false;
  std::optional<std::string> next_action;
};

// A JSON object: object, code, stage, reason, message, retryable, recovery,
// handler_executed, funds_moved, prior_payment (all required), quote_id and
// tool_id (optional); other members are kept as extra fields.
struct FailureSchematic {
  std::string object;
  std::string code;
  std::string stage;
  std::string reason;
  std::string message;
  bool retryable = false;
  Recovery recovery;
  bool handler_executed = false;
  std::string funds_moved;
  std::string prior_payment;
  std::optional<std::string> quote_id;
  std::optional<std::string> tool_id;
  std::map<std::string, JsonValue> extra;  // the last of a repeated key

  // Refusals name "struct FailureSchematic" / "struct Recovery".
  static Result<FailureSchematic, JsonReadError> from_json(const JsonValue& v);
  // The record as structuredContent: optional members only when present,
  // extra fields under their own keys.
  JsonValue to_json() const;
};

// The schematic a header value holds, when it decodes and its object is
// kPaymentFailureObject.
std::optional<FailureSchematic> payment_failure_of(std::string_view header_value);

}  // namespace zev::mcp
