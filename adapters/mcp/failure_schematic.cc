#include "adapters/mcp/failure_schematic.h"

#include <array>

#include "adapters/mcp/json_text.h"
#include "adapters/mcp/record_fields.h"

namespace zev::mcp {
namespace {

constexpr std::array<std::string_view, 5> kRecoveryFields = {"class", "actor", "safe_to_retry",
                                                             "safe_to_requote", "next_action"};
constexpr std::array<std::string_view, 12> kSchematicFields = {
    "object", "code",         "stage",        "reason",        "message",  "retryable",
    "recovery", "handler_executed", "funds_moved", "prior_payment", "quote_id", "tool_id"};

Result<Recovery, JsonReadError> read_recovery(const JsonValue& v) {
  ZEV_TRY_ASSIGN(auto f, record_fields(v, kRecoveryFields, "struct Recovery"));
  Recovery r;
  ZEV_TRY_ASSIGN(r.class_name, required_string(f[0], kRecoveryFields[0]));
  ZEV_TRY_ASSIGN(r.actor, required_string(f[1], kRecoveryFields[1]));
  ZEV_TRY_ASSIGN(r.safe_to_retry, required_bool(f[2], kRecoveryFields[2]));
  ZEV_TRY_ASSIGN(r.safe_to_requote, required_bool(f[3], kRecoveryFields[3]));
  ZEV_TRY_ASSIGN(r.next_action, optional_string(f[4]));
  return r;
}

}  // namespace

Result<FailureSchematic, JsonReadError> FailureSchematic::from_json(const JsonValue& v) {
  ZEV_TRY_ASSIGN(auto f, record_fields(v, kSchematicFields, "struct FailureSchematic"));
  FailureSchematic s;
  ZEV_TRY_ASSIGN(s.object, required_string(f[0], kSchematicFields[0]));
  ZEV_TRY_ASSIGN(s.code, required_string(f[1], kSchematicFields[1]));
  ZEV_TRY_ASSIGN(s.stage, required_string(f[2], kSchematicFields[2]));
  ZEV_TRY_ASSIGN(s.reason, required_string(f[3], kSchematicFields[3]));
  ZEV_TRY_ASSIGN(s.message, required_string(f[4], kSchematicFields[4]));
  ZEV_TRY_ASSIGN(s.retryable, required_bool(f[5], kSchematicFields[5]));
  ZEV_TRY_ASSIGN(const JsonValue* recovery, required_value(f[6], kSchematicFields[6]));
  ZEV_TRY_ASSIGN(s.recovery, read_recovery(*recovery));
  ZEV_TRY_ASSIGN(s.handler_executed, required_bool(f[7], kSchematicFields[7]));
  ZEV_TRY_ASSIGN(s.funds_moved, required_string(f[8], kSchematicFields[8]));
  ZEV_TRY_ASSIGN(s.prior_payment, required_string(f[9], kSchematicFields[9]));
  ZEV_TRY_ASSIGN(s.quote_id, optional_string(f[10]));
  ZEV_TRY_ASSIGN(s.tool_id, optional_string(f[11]));
  if (v.kind == JsonValue::Kind::Object) {
    for (const JsonMember& m : v.members) {
      bool known = false;
      for (std::string_view k : kSchematicFields) known = known || m.key == k;
      if (!known) s.extra.insert_or_assign(m.key, m.value);
    }
  }
  return s;
}

JsonValue FailureSchematic::to_json() const {
  JsonValue rec = json_object({{"class", json_string(recovery.class_name)},
                               {"actor", json_string(recovery.actor)},
                               {"safe_to_retry", json_bool(recovery.safe_to_retry)},
                               {"safe_to_requote", json_bool(recovery.safe_to_requote)}});
  if (recovery.next_action) json_set(rec, "next_action", json_string(*recovery.next_action));
  // Extra fields first: a known member always wins over an extra of its name.
  JsonValue out = json_object();
  for (const auto& [k, v] : extra) json_set(out, k, v);
  json_set(out, "object", json_string(object));
  json_set(out, "code", json_string(code));
  json_set(out, "stage", json_string(stage));
  json_set(out, "reason", json_string(reason));
  json_set(out, "message", json_string(message));
  json_set(out, "retryable", json_bool(retryable));
  json_set(out, "recovery", std::move(rec));
  json_set(out, "handler_executed", json_bool(handler_executed));
  json_set(out, "funds_moved", json_string(funds_moved));
  json_set(out, "prior_payment", json_string(prior_payment));
  if (quote_id) json_set(out, "quote_id", json_string(*quote_id));
  if (tool_id) json_set(out, "tool_id", json_string(*tool_id));
  return out;
}

std::optional<FailureSchematic> payment_failure_of(std::string_view header_value) {
  auto tree = read_strict_json(header_value);
  if (!tree.ok()) return std::nullopt;
  auto s = FailureSchematic::from_json(tree.value());
  if (!s.ok() || s.value().object != kPaymentFailureObject) return std::nullopt;
  return std::move(s).value();
}

}  // namespace zev::mcp
