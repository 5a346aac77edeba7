/*
 * Implements the tools around pinned capabilities: listing approved ones and recording a request
 * for a new one. The two argument readers turn bad input into text that can be shown to the
 * caller. Requests go through a locked load, check and save of the store file and leave approval
 * to a person, while load_serving_pins reads the store for deciding what is granted.
 */
#include "adapters/mcp/pin_tools.h"

#include <algorithm>
#include <set>

#include "adapters/mcp/json_text.h"
#include "platform/debug_quote.h"
#include "platform/utf8.h"

namespace zev::mcp {

Result<std::string, std::string> string_argument(const JsonValue& arguments, std::string_view key) {
  // Arguments that are not an object are treated like a missing key, so both give the same
  // message.
  const JsonValue* v = arguments.kind == JsonValue::Kind::Object ? json_get(arguments, key) : nullptr;
  if (v == nullptr || v->kind != JsonValue::Kind::String) {
    return err("missing or non-string argument `" + std::string(key) + "`");
  }
  return v->text;
}

Result<CapabilityRef, std::string> cap_id_argument(const JsonValue& arguments) {
  ZEV_TRY_ASSIGN(std::string text, string_argument(arguments, "cap_id"));
  auto cap = parse_cap_id(text);
  if (!cap.ok()) return err(cap.error().message());
  return std::move(*cap);
}

CallToolResult plain_text_result(std::string text) {
  CallToolResult r;
  r.content.push_back(json_object({{"type", json_string("text")}, {"text", json_string(std::move(text))}}));
  return r;
}

// Gives no store when there is no path, when loading fails and when the store is distrusted. Only
// the last case fills `distrust`; in the others it is left as the caller set it, so it should
// start out empty. `read` is passed on to the loader and may be null, as may `distrust`.
std::optional<PinStore> load_serving_pins(const std::optional<std::string>& path, FileOps& ops,
                                          std::optional<std::string>* distrust, std::optional<PinFileRead>* read) {
  if (!path) return std::nullopt;
  auto store = PinStore::load(*path, ops, read);
  if (!store.ok()) return std::nullopt;
  if (store->distrust) {
    if (distrust) *distrust = "pin store " + *path + " grants nothing: " + *store->distrust;
    return std::nullopt;
  }
  return std::move(*store);
}

CallToolResult list_pinned_result(const std::optional<PinStore>& pins) {
  // The set sorts the ids and removes repeats, so the list does not depend on the store's order.
  // Without pins the result is an empty array, not an error.
  std::set<std::string> ids;
  if (pins) {
    for (const auto& cap : pins->approved_capabilities()) ids.insert(cap.to_string());
  }
  std::vector<JsonValue> items;
  for (const auto& id : ids) items.push_back(json_string(id));
  return structured_result(json_object({{"pinned", json_array(std::move(items))}}));
}

CallToolResult request_pin_result(const std::string& store_path, const JsonValue& arguments, FileOps& ops) {
  auto cap = cap_id_argument(arguments);
  if (!cap.ok()) return text_error_result(cap.error());
  const std::string id = cap->to_string();
  // Measured on the id's own text form, which is what gets stored and shown, not on the argument
  // as it was sent. Both checks on the id come before the lock, so a bad id never touches the
  // store.
  if (id.size() > kMaxPinIdBytes) {
    return text_error_result("a capability id is at most " + std::to_string(kMaxPinIdBytes) + " bytes; this one has " +
                             std::to_string(id.size()));
  }
  for (size_t i = 0; i < id.size();) {
    const char32_t c = utf8_next(id, &i);
    // Bidirectional and zero-width characters would let one id pass for
    // another on the screen of the person who approves it.
    if (hides_in_display(c)) {
      return text_error_result("a capability id may not hold control characters");
    }
  }
  auto failed = [](const PinStoreError& e) {
    return text_error_result("could not record the pin request: " + e.message());
  };
  // Taken before the load and held until after the save. Loading first would let another holder of
  // the lock write in between, and this save would then overwrite its change.
  auto lock = lock_pin_store(store_path, ops);
  if (!lock.ok()) return failed(lock.error());
  auto store = PinStore::load(store_path, ops);
  if (!store.ok()) return failed(store.error());
  // A distrusted store is refused here instead of being saved again, which leaves its file as it
  // was.
  if (store->distrust) return text_error_result(untrusted_pin_store_text(store_path, *store->distrust));
  // The limit applies only to ids the store does not know yet, so asking again for a known one
  // works even when the queue is full. Approved pins do not count towards it.
  if (!store->pins.contains(id)) {
    const auto waiting = std::count_if(store->pins.begin(), store->pins.end(),
                                       [](const auto& p) { return p.second == PinState::Pending; });
    if (static_cast<size_t>(waiting) >= kMaxPendingPins) {
      return text_error_result(std::to_string(waiting) +
                               " pin requests already wait for a person's approval; no more are recorded until some "
                               "are approved or rejected (`zev-edev mcp pin list`)");
    }
  }
  store->request_pin(*cap);
  // Success is reported only after the save, so the caller is never told of a request that was not
  // written.
  if (auto saved = store->save(ops); !saved.ok()) return failed(saved.error());
  lock->release();
  return plain_text_result("Pin requested for `" + id +
                           "`. A human must approve it out of band before it becomes usable: run `zev-edev "
                           "mcp pin approve " +
                           id + "`. Requesting a pin grants no access by itself.");
}

}  // namespace zev::mcp
