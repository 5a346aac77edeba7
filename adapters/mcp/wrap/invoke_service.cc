/*
 * Takes a mesh call for one bridged tool through a row of gates and then to the child process.
 * invoke_rpc_handler binds the caller's origin and hands over to handle_invoke, where each gate
 * can end the call, so the child is contacted only after all that apply have passed. The child's
 * reply is read by read_child_tool_result and written back as JSON by encode_tool_result. Payment
 * refusals travel as responses with a nonzero status, because they carry a schematic header; the
 * other refusals are handler errors.
 */
#include "adapters/mcp/wrap/invoke_service.h"

#include "adapters/mcp/json_text.h"
#include "core/identity/delegation_gate.h"
#include "platform/utf8.h"

namespace zev::mcp {
namespace {

RpcResponse success_response(const std::string& body) {
  RpcResponse r;
  r.status = 0;
  r.body = SharedBytes::copy_of(as_bytes(body));
  return r;
}

RpcHandlerError refusal(uint16_t code, std::string text) { return RpcHandlerError::status(code, std::move(text)); }

class ChildToolCaller final : public ToolCaller {
 public:
  explicit ChildToolCaller(std::shared_ptr<StdioChild> child) : child_(std::move(child)) {}
  asio::awaitable<Result<CallToolResult, StdioError>> call(std::string wrapped_name, JsonValue arguments,
                                                           std::shared_ptr<CallRecord> cancel) override {
    JsonValue params = json_object({{"arguments", std::move(arguments)}, {"name", json_string(std::move(wrapped_name))}});
    // until_cancelled dereferences its record, so a call without one must use the request form
    // that takes no cancellation.
    auto requesting = cancel ? child_->request("tools/call", std::move(params), until_cancelled(std::move(cancel)))
                             : child_->request("tools/call", std::move(params));
    auto reply = co_await std::move(requesting);
    if (!reply.ok()) co_return err(std::move(reply).error());
    // A reply that arrives but cannot be read is an error here too, so handle_invoke reports it
    // under the same status as a child that did not answer.
    co_return read_child_tool_result(reply.value());
  }

 private:
  std::shared_ptr<StdioChild> child_;
};

void append_bool(std::string& out, bool b) { out += b ? "true" : "false"; }

// Relies on the last character to place commas: right after an opening brace none is written,
// after a finished value one is. Starting from "{", the keys object and code give {"object":...
// and then ,"code":... in turn. The text must not be empty, since back() is undefined then.
void append_member(std::string& out, std::string_view key) {
  if (out.back() != '{') out += ',';
  append_json_string(out, key);
  out += ':';
}

}  // namespace

Result<CallToolResult, StdioError> read_child_tool_result(const JsonValue& result) {
  // Stays null when the reply has no isError, which is allowed: {} goes on to from_json, while
  // {"isError":null} is refused below. In the array form the member is found by position, as the
  // second item.
  const JsonValue* is_error = nullptr;
  if (result.kind == JsonValue::Kind::Object) {
    is_error = json_get(result, "isError");
  } else if (result.kind == JsonValue::Kind::Array && result.items.size() > 1) {
    is_error = &result.items[1];
  }
  if (is_error != nullptr && is_error->kind == JsonValue::Kind::Null) {
    return err(StdioError{StdioError::Kind::Decode, json_invalid_type(*is_error, "a boolean").message(), 0});
  }
  auto read = CallToolResult::from_json(result);
  if (!read.ok()) return err(StdioError{StdioError::Kind::Decode, read.error().message(), 0});
  return std::move(read).value();
}

asio::awaitable<void> until_cancelled(std::shared_ptr<CallRecord> record) {
  for (;;) {
    // The epoch is read before the flag is tested, so a cancellation that lands between the test
    // and the wait still counts as news since that epoch. Read after the test, it could be missed
    // and the wait might not end. The loop tests again because a wake-up alone does not prove
    // cancellation.
    const uint64_t epoch = record->waiters().epoch();
    if (record->cancelled()) co_return;
    co_await record->waiters().wait_since(epoch);
  }
}

std::shared_ptr<ToolCaller> child_tool_caller(std::shared_ptr<StdioChild> child) {
  return std::make_shared<ChildToolCaller>(std::move(child));
}

// Names are compared exactly, letter case included, and the first match wins. The pointer refers
// into `headers` and is good only while that vector stays unchanged.
const RpcHeader* find_header(const std::vector<RpcHeader>& headers, std::string_view name) {
  for (const RpcHeader& h : headers) {
    if (h.name == name) return &h;
  }
  return nullptr;
}

Result<std::string, std::string> encode_tool_result(const CallToolResult& result) {
  auto text = to_json_text(result.to_json());
  if (!text.ok()) {
    std::string m = "encode tool result: ";
    m += text.error().message();
    return err(std::move(m));
  }
  return std::move(text).value();
}

// Parts that are not objects, not of type "text", or without a string text are skipped silently:
// "a", an image and "b" give "ab". handle_invoke falls back on this when a tool's error result
// cannot be encoded.
std::string join_text_parts(const std::vector<JsonValue>& content) {
  std::string out;
  for (const JsonValue& part : content) {
    if (part.kind != JsonValue::Kind::Object) continue;
    const JsonValue* type = json_get(part, "type");
    const JsonValue* text = json_get(part, "text");
    if (type == nullptr || type->kind != JsonValue::Kind::String || type->text != "text") continue;
    if (text == nullptr || text->kind != JsonValue::Kind::String) continue;
    out += text->text;
  }
  return out;
}

// Written by hand so that the members keep a fixed order. Unset optional members are left out, not
// written as null.
Result<std::string, std::string> failure_schematic_json(const FailureSchematic& f) {
  std::string out = "{";
  auto str = [&](std::string_view key, const std::string& value) {
    append_member(out, key);
    append_json_string(out, value);
  };
  str("object", f.object);
  str("code", f.code);
  str("stage", f.stage);
  str("reason", f.reason);
  str("message", f.message);
  append_member(out, "retryable");
  append_bool(out, f.retryable);
  append_member(out, "recovery");
  // Opening the nested object with a bare brace makes append_member drop the comma before "class";
  // after the closing brace the outer members go on with commas as before.
  out += '{';
  str("class", f.recovery.class_name);
  str("actor", f.recovery.actor);
  append_member(out, "safe_to_retry");
  append_bool(out, f.recovery.safe_to_retry);
  append_member(out, "safe_to_requote");
  append_bool(out, f.recovery.safe_to_requote);
  if (f.recovery.next_action) str("next_action", *f.recovery.next_action);
  out += '}';
  append_member(out, "handler_executed");
  append_bool(out, f.handler_executed);
  str("funds_moved", f.funds_moved);
  str("prior_payment", f.prior_payment);
  if (f.quote_id) str("quote_id", *f.quote_id);
  if (f.tool_id) str("tool_id", *f.tool_id);
  for (const auto& [key, value] : f.extra) {
    append_member(out, key);
    auto written = append_json(out, value);
    if (!written.ok()) return err(written.error().message());
  }
  out += '}';
  // Checked once over the finished text, which covers the fixed members and the extra ones alike.
  if (!is_utf8(out)) return err(std::string("failure schematic is not UTF-8"));
  return out;
}

std::optional<RpcHeader> failure_schematic_header(const FailureSchematic& failure) {
  auto json = failure_schematic_json(failure);
  // Exactly 4096 bytes still fit; at 4097 the header is dropped whole, since a cut-off schematic
  // would not be readable JSON.
  if (!json.ok() || json->size() > kMaxFailureHeaderBytes) return std::nullopt;
  return RpcHeader{std::string(kFailureSchematicHeader), Bytes(json->begin(), json->end())};
}

RpcResponse payment_failure_response(const std::string& message, const FailureSchematic& failure) {
  RpcResponse r;
  r.status = kStatusPaymentRefused;
  // The header is a bonus: when it cannot be built, the status and the message in the body still
  // tell the caller of the refusal.
  if (auto h = failure_schematic_header(failure)) r.headers.push_back(std::move(*h));
  r.body = SharedBytes::copy_of(as_bytes(message));
  return r;
}

namespace {

// The part shared by refusals made before admission is even asked: the tool has not run and no
// funds have moved. The callers must still fill in reason, message and recovery.
FailureSchematic admission_failure(const std::string& tool_id) {
  FailureSchematic f;
  f.object = std::string(kPaymentFailureObject);
  f.code = "payment";
  f.stage = "admission";
  f.retryable = false;
  f.handler_executed = false;
  f.funds_moved = "no";
  f.prior_payment = "none";
  f.tool_id = tool_id;
  return f;
}

}  // namespace

FailureSchematic gate_missing_failure(const std::string& tool_id) {
  FailureSchematic f = admission_failure(tool_id);
  f.reason = "gate_missing";
  f.message = "tool is priced but the provider has no payment gate configured (fail-closed)";
  // Nothing the caller does can cure this, so the recovery names the provider's operator as the
  // actor.
  f.recovery = Recovery{"provider_configuration_error", "provider_operator", false, false, "configure_payment_gate"};
  return f;
}

FailureSchematic quote_missing_failure(const std::string& tool_id) {
  FailureSchematic f = admission_failure(tool_id);
  f.reason = "missing_quote";
  f.message = "paid tool invoked without a payment quote header";
  // Here the caller can help itself by asking for a quote, unlike in gate_missing_failure.
  f.recovery = Recovery{"new_quote_required", "caller_agent", false, true, "request_new_quote"};
  return f;
}

// `handler` is held by reference across every suspension, so it must outlive the returned
// awaitable. `request` is taken by value, which keeps the bytes behind `body` and the found
// headers alive in the coroutine.
asio::awaitable<RpcHandlerResult> handle_invoke(const InvokeHandler& handler, RpcRequest request,
                                                std::optional<OriginHash> verified, OriginHash claimed,
                                                std::shared_ptr<CallRecord> record) {
  const ByteSpan body = request.body.span();
  bool delegated = false;
  const RpcHeader* chain = find_header(request.headers, kDelegationHeader);
  // Without a gate a delegation chain is ignored and the owner scope decides. With a gate, a chain
  // that fails ends the call, even for a caller the scope would have admitted.
  if (chain != nullptr && handler.delegation_gate) {
    const RpcHeader* sig = find_header(request.headers, kDelegationSigHeader);
    if (sig == nullptr) {
      co_return err(refusal(kStatusDelegationRefused, "delegation chain present but signature header missing"));
    }
    auto verdict = handler.delegation_gate->verify(handler.tool_id, body, chain->value, sig->value);
    if (!verdict.ok()) co_return err(refusal(kStatusDelegationRefused, verdict.error().message()));
    delegated = true;
  }
  // A verified chain stands in for the owner scope. Otherwise the scope is tested against the
  // bound origin, not the claimed one.
  if (!delegated && !owner_scope_admits(handler.scope, verified)) {
    co_return err(refusal(kStatusOwnerScope, std::string(kOwnerScopeRefusal)));
  }

  // An empty body means a call without arguments and is forwarded as {}; a body of null or [] is
  // refused below.
  JsonValue arguments = json_object();
  if (!body.empty()) {
    auto parsed = read_strict_json(as_chars(body));
    if (!parsed.ok()) {
      std::string text = "invalid JSON tool arguments: ";
      text += parsed.error().message();
      co_return err(refusal(kStatusBadRequest, std::move(text)));
    }
    if (parsed->kind != JsonValue::Kind::Object) {
      co_return err(refusal(kStatusBadRequest, "tool arguments must be a JSON object"));
    }
    arguments = std::move(parsed).value();
  }

  // Payment comes after the arguments are read, so a malformed call is turned away before
  // admission is asked.
  if (handler.priced) {
    // A priced tool without an admission object is refused, not served for free.
    if (!handler.payment_admission) {
      const FailureSchematic f = gate_missing_failure(handler.tool_id);
      co_return payment_failure_response(f.message, f);
    }
    const RpcHeader* quote = find_header(request.headers, kPaymentQuoteHeader);
    const std::string_view quote_text = quote == nullptr ? std::string_view() : as_chars(quote->value);
    // A quote that is not UTF-8 is treated as if no quote had been sent.
    if (quote == nullptr || !is_utf8(quote_text)) {
      const FailureSchematic f = quote_missing_failure(handler.tool_id);
      co_return payment_failure_response(f.message, f);
    }
    // A missing signature is no refusal here; admit receives none and decides.
    std::optional<Bytes> signature;
    if (const RpcHeader* sig = find_header(request.headers, kPaymentQuoteSigHeader)) signature = sig->value;
    std::string quote_copy(quote_text);
    std::string tool_id = handler.tool_id;
    auto admitting = handler.payment_admission->admit(std::move(tool_id), std::move(quote_copy), std::move(signature));
    auto admitted = co_await std::move(admitting);
    if (!admitted.ok()) co_return payment_failure_response(admitted.error().message, admitted.error().failure);
  }

  if (handler.invoke_hook) {
    // The hook gets the origin as claimed, which may have failed binding, for example when
    // admit_all let the call through. It must not take it as proven.
    InvokeHookCall call{handler.tool_id, claimed, delegated};
    auto checking = handler.invoke_hook->check(std::move(call));
    auto hooked = co_await std::move(checking);
    if (!hooked.ok()) co_return err(refusal(kStatusHookRefused, hooked.error()));
  }

  std::string name = handler.wrapped_name;
  auto calling = handler.caller->call(std::move(name), std::move(arguments), std::move(record));
  auto result = co_await std::move(calling);
  // Covers whatever the caller object reports as an error, including a cancelled call and an
  // undecodable reply.
  if (!result.ok()) co_return err(refusal(kStatusChildUnreachable, result.error().message()));
  auto encoded = encode_tool_result(*result);
  if (!result->is_error) {
    if (!encoded.ok()) co_return err(RpcHandlerError::internal(encoded.error()));
    co_return success_response(*encoded);
  }
  // A tool's own failure keeps its status even when the result cannot be encoded; only a
  // successful result turns into an internal error then.
  co_return err(refusal(kStatusToolError, encoded.ok() ? *encoded : join_text_parts(result->content)));
}

std::shared_ptr<RpcHandler> invoke_rpc_handler(std::shared_ptr<const InvokeHandler> handler, CallerOrigin caller) {
  // The coroutine reads its captures through the closure, so the function object has to stay alive
  // until the call has finished.
  auto fn = [handler = std::move(handler), caller = std::move(caller)](
                RpcRequest request, RpcCallContext context) -> asio::awaitable<RpcHandlerResult> {
    const std::optional<OriginHash> verified = caller(context);
    const OriginHash claimed = context.caller_origin;
    auto handling = handle_invoke(*handler, std::move(request), verified, claimed, context.record);
    co_return co_await std::move(handling);
  };
  return std::make_shared<FunctionRpcHandler>(std::move(fn));
}

}  // namespace zev::mcp
