/*
 * Turns one host line into at most one reply line: plan() reads it, then answer() hands back a
 * ready reply, lists the pinned tools or runs a tool call. call_tool tries the meta-tool names
 * first and the approved pins after them; the invoke meta-tool and a pinned name both end in
 * gated_invoke, the one place here that calls the gateway's invoke. Pins are looked at through
 * load_pins, and each answer holds its own shared snapshot, so overlapping answers do not disturb
 * one another. Only the distrust note is changed here, under its own lock.
 */
#include "adapters/mcp/shim.h"

#include "adapters/mcp/argument_check.h"
#include "adapters/mcp/bounded_gather.h"
#include "adapters/mcp/invoke_gates.h"
#include "adapters/mcp/json_text.h"
#include "adapters/mcp/pin_tools.h"
#include "adapters/mcp/pinned_tool_name.h"
#include "adapters/mcp/request_handler.h"
#include "platform/join_error.h"
#include "platform/runtime.h"

namespace zev::mcp {
namespace {

// The pin request blocks on the store's lock: it runs on the blocking pool.
struct RequestPinJob {
  // The job owns its path and arguments because it runs on another thread than the coroutine that
  // made it; ops is only borrowed and must outlive the run.
  std::string path;
  JsonValue arguments;
  FileOps* ops;
  CallToolResult operator()() const { return request_pin_result(path, arguments, *ops); }
};

// Plain callables: g++ 12 mangles the captures of lambdas made inside a
// coroutine.
struct DescribePin {
  ZoriGateway* gateway;
  // Points at the list in the frame of pinned_tools, which stays alive while that coroutine awaits
  // the gather.
  const std::vector<CapabilityRef>* caps;
  asio::awaitable<Result<DescribedCapability, GatewayError>> operator()(size_t i) const {
    return gateway->describe((*caps)[i]);
  }
};

// The structured answer and the text both sort a miss through this one set of reasons, so they
// cannot disagree about a provider.
enum class MissReason : uint8_t { Refused, Unreachable, Gone, Failed };

MissReason miss_reason(const GatewayError& e) {
  // A describe is refused only by the provider's owner scope.
  if (e.kind == GatewayError::Kind::Denied) return MissReason::Refused;
  // The cause counts only for a transport error; any other kind that is not Denied ends as Failed,
  // whatever its cause.
  if (e.kind == GatewayError::Kind::Transport) {
    return e.cause == GatewayError::Cause::Gone ? MissReason::Gone : MissReason::Unreachable;
  }
  return MissReason::Failed;
}

// These words go out in the structured answer, so changing one changes what hosts have to match.
std::string_view miss_reason_name(MissReason r) {
  switch (r) {
    case MissReason::Refused:
      return "refused_by_owner_scope";
    case MissReason::Unreachable:
      return "unreachable";
    case MissReason::Gone:
      return "gone";
    case MissReason::Failed:
      return "failed";
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
  // when a new reason lacks its case.
  return "failed";
}

// A JavaScript host reads a JSON number as a double, so ids above 2^53 come
// back rounded; each id also goes out as its decimal text.
JsonValue id_text(uint64_t id) { return json_string(std::to_string(id)); }

JsonValue misses_json(const std::vector<SearchMiss>& missed, std::optional<OriginHash> caller_origin) {
  std::vector<JsonValue> providers;
  for (const SearchMiss& m : missed) {
    // The id goes out twice: 9007199254740993 (2^53 + 1) becomes 9007199254740992 in a double,
    // while the text keeps its last digit.
    providers.push_back(json_object({{"provider", json_uint(m.provider)},
                                     {"provider_id", id_text(m.provider)},
                                     {"reason", json_string(std::string(miss_reason_name(miss_reason(m.error))))},
                                     {"message", json_string(m.error.message())}}));
  }
  JsonValue out = json_object({{"count", json_uint(missed.size())}});
  // An unknown origin leaves both members out instead of writing null.
  if (caller_origin) {
    json_set(out, "caller_origin", json_uint(*caller_origin));
    json_set(out, "caller_origin_id", id_text(*caller_origin));
  }
  json_set(out, "providers", json_array(std::move(providers)));
  return out;
}

}  // namespace

std::string no_capabilities_text() {
  return "No remote capabilities found. Run 'zev-edev wrap ...' on another machine.";
}

// The list is built from the constants call_tool compares with, so a renamed tool shows up here by
// itself; the closing sentence spells the search tool's name by hand and has to be kept in step.
std::string unknown_tool_text(std::string_view name) {
  std::string out = "unknown tool `";
  out += name;
  out += "`. This server exposes the zez_* meta-tools (";
  out += kSearchTool;
  out += ", ";
  out += kDescribeTool;
  out += ", ";
  out += kInvokeTool;
  out += ", ";
  out += kListPinnedTool;
  out += ", ";
  out += kRequestPinTool;
  out += ") plus any approved-pinned capabilities by name. Use zez_search_capabilities to find mesh tools.";
  return out;
}

std::string search_misses_text(const std::vector<SearchMiss>& missed, std::optional<OriginHash> caller_origin) {
  std::string out = std::to_string(missed.size());
  // Only a count of 1 takes the singular: "1 bridge provider did not", but "2 bridge providers did
  // not".
  out += missed.size() == 1 ? " bridge provider did not answer the search: " : " bridge providers did not answer the search: ";
  bool first = true;
  for (const SearchMiss& m : missed) {
    if (!first) out += "; ";
    first = false;
    out += "node " + std::to_string(m.provider);
    switch (miss_reason(m.error)) {
      case MissReason::Refused:
        out += " refused this caller by owner scope";
        // The hint needs the caller's own number, so it appears only when the origin is known; for
        // origin 42 it ends in `zev-edev wrap --allow 42`.
        if (caller_origin) {
          const std::string o = std::to_string(*caller_origin);
          out += " (this caller's origin_hash is " + o + "; its operator admits it with `zev-edev wrap --allow " + o +
                 "`)";
        }
        break;
      case MissReason::Unreachable:
        out += " is unreachable: " + m.error.text;
        break;
      case MissReason::Gone:
        out += " is gone: " + m.error.text;
        break;
      case MissReason::Failed:
        out += " failed: " + m.error.message();
        break;
    }
  }
  return out;
}

// Gives one of three shapes: plain text when nothing matched and nobody failed to answer, text
// plus structure when nothing matched but some providers are missing, and the structured rows
// otherwise. The pins serve only the approval flag of a row, so a caller without rows may pass
// none.
CallToolResult search_result(const std::vector<CapabilitySummary>& rows, const std::set<CapabilityRef>& allow,
                             const std::optional<PinStore>& pins, const std::vector<SearchMiss>& missed,
                             std::optional<OriginHash> caller_origin) {
  if (rows.empty()) {
    if (missed.empty()) return plain_text_result(no_capabilities_text());
    // The providers that did not answer, ids included, for a host that
    // reads the structured answer rather than the text.
    CallToolResult r = plain_text_result(no_capabilities_text() + "\n" + search_misses_text(missed, caller_origin));
    // The empty array keeps the shape of an answer with rows, so a reader finds the same two
    // members in both.
    r.structured_content = json_object({{"capabilities", json_array({})},
                                        {"unanswered_providers", misses_json(missed, caller_origin)}});
    return r;
  }
  std::vector<JsonValue> items;
  items.reserve(rows.size());
  for (const CapabilitySummary& r : rows) {
    // The two lists run in parallel: entry k of each is the same node, once as a number and once
    // as text.
    std::vector<JsonValue> providers;
    std::vector<JsonValue> provider_ids;
    for (NodeId p : r.providers) {
      providers.push_back(json_uint(p));
      provider_ids.push_back(id_text(p));
    }
    // The flag comes from the same test gated_invoke applies, but with the pins as read for this
    // search. An approval made later changes the outcome of a call, not this row.
    items.push_back(json_object({{"cap_id", json_string(r.cap_id.to_string())},
                                 {"name", json_string(r.name)},
                                 {"description", r.description ? json_string(*r.description) : json_null()},
                                 {"compat_tier", json_string(r.compat_tier)},
                                 {"credential_status", json_string(r.credential_status)},
                                 {"providers", json_array(std::move(providers))},
                                 {"provider_ids", json_array(std::move(provider_ids))},
                                 {"requires_approval", json_bool(requires_approval(allow, pins, r.cap_id))}}));
  }
  JsonValue answer = json_object({{"capabilities", json_array(std::move(items))}});
  // The rows stand even if some providers are missing; this member tells the host the list may be
  // incomplete. It must be set before structured_result, which makes the text from the same value.
  if (!missed.empty()) json_set(answer, "unanswered_providers", misses_json(missed, caller_origin));
  return structured_result(std::move(answer));
}

CallToolResult gateway_failure_result(const GatewayError& e) {
  CallToolResult r = text_error_result(e.message());
  // Only a denial that carries a record gets structured content; every other failure is error text
  // alone.
  if (e.kind == GatewayError::Kind::Denied && e.schematic) r.structured_content = e.schematic->to_json();
  return r;
}

// pins_ is built from the member pin_path_, since the parameter has been moved from by then.
// Members are initialised in the order of their declaration, so pin_path_ must stay above pins_ in
// the class. ops is kept by address and must outlive the shim.
Shim::Shim(std::shared_ptr<ZoriGateway> gateway, std::set<CapabilityRef> allow, std::optional<std::string> pin_path,
           FileOps& ops)
    : gateway_(std::move(gateway)),
      allow_(std::move(allow)),
      pin_path_(std::move(pin_path)),
      ops_(&ops),
      pins_(pin_path_, ops) {}

std::shared_ptr<const ServingPinRead> Shim::load_pins() {
  std::shared_ptr<const ServingPinRead> read = pins_.current();
  if (read->distrust) {
    std::lock_guard lock(note_mu_);
    // The first reason is kept until it is taken and a later one does not replace it. Once one has
    // been taken nothing is stored again, even if the file is repaired and then distrusted anew.
    if (!distrust_noted_ && !distrust_note_) distrust_note_ = read->distrust;
  }
  return read;
}

std::optional<std::string> Shim::take_distrust_note() {
  std::lock_guard lock(note_mu_);
  if (distrust_noted_ || !distrust_note_) return std::nullopt;
  // Set under the same lock that moves the note out, so of two overlapping callers only one gets
  // it. A call that finds no note returns earlier and does not use up the one chance.
  distrust_noted_ = true;
  return std::exchange(distrust_note_, std::nullopt);
}

std::vector<std::string> Shim::approved_pin_ids() {
  // The set sorts by the text of the id, whatever order the store gives, and drops repeats; two
  // results are therefore equal exactly when the same ids are approved.
  std::set<std::string> ids;
  const std::shared_ptr<const ServingPinRead> read = load_pins();
  if (read->pins) {
    for (const CapabilityRef& cap : read->pins->approved_capabilities()) ids.insert(cap.to_string());
  }
  return std::vector<std::string>(ids.begin(), ids.end());
}

// Each gate ends the call with an error result, and invoke is reached only when all have passed.
// The describe has to come first, because the schema, the pricing terms and the credential status
// used below come from it.
asio::awaitable<CallToolResult> Shim::gated_invoke(CapabilityRef cap, JsonValue arguments, uint64_t cancel_key) {
  // Holds the snapshot that pins refers into. Another answer may replace the current one while
  // this coroutine waits, and without this pointer the reference would dangle.
  const std::shared_ptr<const ServingPinRead> read = load_pins();
  const std::optional<PinStore>& pins = read->pins;
  auto resolve = gateway_->describe(cap);
  Result<DescribedCapability, GatewayError> described = co_await std::move(resolve);
  if (!described.ok()) co_return gateway_failure_result(described.error());
  const DescribedCapability& tool = described.value();
  // Checked while the arguments are still here: the invoke below moves them away.
  if (std::optional<ValidationError> bad = validate_arguments(tool.input_schema, arguments)) {
    co_return text_error_result(validation_refusal_text(*bad));
  }
  if (requires_approval(allow_, pins, cap)) co_return text_error_result(approval_refusal_text(cap));
  // Approval does not cover payment: a tool that states pricing terms is refused even when it is
  // allowed or pinned.
  if (tool.pricing_terms) co_return text_error_result(paid_refusal_text(cap));
  // Every status but the exact word "none" counts as credentialed, so one this code does not know
  // falls on that side too.
  const bool credentialed = tool.credential_status != "none";
  auto call = gateway_->invoke(cap, std::move(arguments), std::nullopt, std::nullopt, credentialed, cancel_key);
  Result<CallToolResult, GatewayError> result = co_await std::move(call);
  if (!result.ok()) co_return gateway_failure_result(result.error());
  co_return std::move(result).value();
}

// The line is taken by value because an asio awaitable starts only when awaited, by which time the
// caller's buffer may be gone. No cancel key is given, so cancel() cannot end an answer started
// this way.
asio::awaitable<std::optional<std::string>> Shim::handle_message(std::string line) {
  LineAction action = plan(line);
  auto answering = answer(std::move(action));
  co_return co_await std::move(answering);
}

// CallTool counts as a whole, although some calls, such as listing the pins, never reach the
// gateway. Answers of the other kinds finish without waiting on anything.
bool Shim::needs_mesh(const LineAction& action) {
  return action.kind == LineAction::Kind::ListTools || action.kind == LineAction::Kind::CallTool;
}

void Shim::cancel(uint64_t cancel_key) { gateway_->cancel(cancel_key); }

asio::awaitable<std::optional<std::string>> Shim::answer(LineAction action, uint64_t cancel_key) {
  switch (action.kind) {
    case LineAction::Kind::None:
    // A Cancel is not acted on here; whoever planned the line has to call cancel() with the key of
    // the answer to end.
    case LineAction::Kind::Cancel:
      co_return std::nullopt;
    case LineAction::Kind::Reply:
      co_return std::move(action.reply);
    case LineAction::Kind::ListTools: {
      auto list = pinned_tools();
      std::vector<JsonValue> pinned = co_await std::move(list);
      // The id is read without a check, here and for CallTool, so an action of either kind must
      // carry one.
      co_return success_response_line(*action.id, tools_list_result(std::move(pinned)));
    }
    case LineAction::Kind::CallTool: {
      auto call = call_tool(std::move(action.tool), std::move(action.arguments), cancel_key);
      CallToolResult result = co_await std::move(call);
      // A refused or failed call also goes out as a success response, with isError set inside the
      // result.
      co_return success_response_line(*action.id, result.to_json());
    }
  }
  co_return std::nullopt;
}

// The meta-tool names are compared before any pin, so a pin can never take the place of one.
asio::awaitable<CallToolResult> Shim::call_tool(std::string name, JsonValue arguments, uint64_t cancel_key) {
  if (name == kSearchTool) {
    Result<std::string, std::string> query = string_argument(arguments, "query");
    if (!query.ok()) co_return text_error_result(query.error());
    auto search = gateway_->search(query.value());
    SearchOutcome found = co_await std::move(search);
    const std::optional<OriginHash> origin = gateway_->options().caller_origin;
    // Without rows there is no approval flag to work out, so the pin file is not looked at.
    if (found.rows.empty()) co_return search_result(found.rows, allow_, std::nullopt, found.missed, origin);
    // Looked at after the search has come back, so an approval made while it ran already shows in
    // the flags.
    const std::shared_ptr<const ServingPinRead> read = load_pins();
    co_return search_result(found.rows, allow_, read->pins, found.missed, origin);
  }
  if (name == kDescribeTool) {
    Result<CapabilityRef, std::string> cap = cap_id_argument(arguments);
    if (!cap.ok()) co_return text_error_result(cap.error());
    auto describe = gateway_->describe(cap.value());
    Result<DescribedCapability, GatewayError> described = co_await std::move(describe);
    if (!described.ok()) co_return gateway_failure_result(described.error());
    const std::shared_ptr<const ServingPinRead> read = load_pins();
    co_return describe_result(described.value(), requires_approval(allow_, read->pins, cap.value()));
  }
  if (name == kInvokeTool) {
    Result<CapabilityRef, std::string> cap = cap_id_argument(arguments);
    if (!cap.ok()) co_return text_error_result(cap.error());
    // The last "arguments" member, taken out rather than copied.
    JsonValue* given = nullptr;
    if (arguments.kind == JsonValue::Kind::Object) {
      for (JsonMember& m : arguments.members) {
        if (m.key == "arguments") given = &m.value;
      }
    }
    // Arguments left out become an empty object, which still has to pass the tool's schema; an
    // explicit null is handed on as null.
    JsonValue call_arguments = given ? std::move(*given) : json_object();
    auto invoke = gated_invoke(cap.value(), std::move(call_arguments), cancel_key);
    CallToolResult r = co_await std::move(invoke);
    co_return r;
  }
  if (name == kListPinnedTool) {
    const std::shared_ptr<const ServingPinRead> read = load_pins();
    co_return list_pinned_result(read->pins);
  }
  if (name == kRequestPinTool) {
    // The job below dereferences the path, so this check has to stay ahead of it.
    if (!pin_path_) co_return text_error_result("could not record the pin request: no pin store path");
    RequestPinJob job{*pin_path_, std::move(arguments), ops_};
    auto run = spawn_blocking(std::move(job));
    Result<CallToolResult, JoinError> done = co_await std::move(run);
    // A JoinError means the blocking job gave no result at all; whatever request_pin_result
    // answered, a refusal included, is passed on as it is.
    if (!done.ok()) co_return text_error_result("could not record the pin request: " + done.error().message);
    co_return std::move(done).value();
  }
  const std::shared_ptr<const ServingPinRead> read = load_pins();
  if (read->pins) {
    // The name is not taken apart: it is compared with the one built for each approved capability.
    // A pin that is no longer approved therefore ends as an unknown tool.
    for (const CapabilityRef& cap : read->pins->approved_capabilities()) {
      if (pinned_tool_name(cap) != name) continue;
      // A pinned tool gets no shortcut: it passes the same gates as the invoke meta-tool, and the
      // pins are looked at again there. The arguments may be moved inside the loop because this
      // branch always returns.
      auto invoke = gated_invoke(cap, std::move(arguments), cancel_key);
      CallToolResult r = co_await std::move(invoke);
      co_return r;
    }
  }
  co_return text_error_result(unknown_tool_text(name));
}

asio::awaitable<std::vector<JsonValue>> Shim::pinned_tools() {
  std::vector<JsonValue> entries;
  const std::shared_ptr<const ServingPinRead> read = load_pins();
  if (!read->pins) co_return entries;
  const std::vector<CapabilityRef> caps = read->pins->approved_capabilities();
  // The names are made from the whole list in one go; names, caps and described share one index,
  // so none of them may be filtered or sorted alone.
  const std::vector<std::string> names = pinned_tool_names(caps);
  // Holds pointers into this frame and the gateway, so the gather must be awaited before this
  // coroutine returns.
  DescribePin describe_one{gateway_.get(), &caps};
  auto gather = gather_bounded<Result<DescribedCapability, GatewayError>, kMetaToolConcurrency>(
      caps.size(), std::move(describe_one));
  std::vector<Result<DescribedCapability, GatewayError>> described = co_await std::move(gather);
  for (size_t i = 0; i < caps.size(); ++i) {
    // A pin that cannot be described now is left out of this list without failing the rest. It
    // stays approved, and a call by its name reports the gateway's error.
    if (!described[i].ok()) continue;
    const DescribedCapability& d = described[i].value();
    entries.push_back(pinned_tool_entry(names[i], caps[i], d.description, d.input_schema, d.output_schema));
  }
  co_return entries;
}

}  // namespace zev::mcp
