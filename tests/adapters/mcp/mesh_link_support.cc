/*
 * Plays the mesh from scripted data: call() records what it was given, waits if its service or
 * provider is held, and hands out the next outcome queued for that pair. Calls may overlap, so mu_
 * guards the records, the script, the cancelled keys and the release flag, and it is let go before
 * a call waits. cancel() and release_held() change that state under the lock and notify
 * afterwards, which makes held calls look at it again.
 */
#include "mesh_link_support.h"

#include <algorithm>

namespace zev::mcp {

RpcResponse reply(uint16_t status, std::string_view body, std::vector<RpcHeader> headers) {
  RpcResponse r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = SharedBytes::copy_of(as_bytes(body));
  return r;
}

RpcHeader header(std::string name, std::string_view value) {
  return RpcHeader{std::move(name), Bytes(value.begin(), value.end())};
}

// Both arguments go in as raw text: `id` is not escaped, and a non-empty `extra` has to bring its
// own leading comma.
std::string tool_json(std::string_view id, std::string_view extra) {
  std::string out = R"({"tool_id":")";
  out += id;
  out += R"(","name":"N","input_schema":{"type":"object"},"version":"1","compat_tier":"stable",)"
         R"("credential_status":"none","substitutability":"provider_equivalent","visibility":"public",)"
         R"("invocation_scope":"any")";
  out += extra;
  out += "}";
  return out;
}

asio::awaitable<void> ScriptedLink::pause(Duration d) {
  pauses.push_back(d);
  clock_.advance(d);
  if (on_pause) on_pause();
  co_return;
}

std::vector<NodeId> ScriptedLink::nodes_with_tag(const std::string& tag) {
  auto it = tags.find(tag);
  return it == tags.end() ? std::vector<NodeId>{} : it->second;
}

asio::awaitable<Status<std::string>> ScriptedLink::open_session(NodeId provider, Duration budget) {
  // Recorded before the refusal below, so attempts at unopened providers show up here too.
  session_budgets.push_back(budget);
  if (unopened.contains(provider)) co_return err("no session with " + std::to_string(provider) + " within the budget");
  co_return Status<std::string>();
}

asio::awaitable<Outcome> ScriptedLink::call(NodeId provider, std::string service, SharedBytes body,
                                            std::vector<RpcHeader> headers, Instant deadline, uint64_t cancel_key) {
  Call record;
  record.provider = provider;
  record.service = service;
  record.body = std::string(as_chars(body.span()));
  record.headers = std::move(headers);
  record.at = clock_.now();
  record.deadline = deadline;
  record.cancel_key = cancel_key;
  bool hold = false;
  bool silenced = false;
  {
    std::lock_guard lock(mu_);
    calls.push_back(std::move(record));
    // The call is already in `calls` at this point, so one made with a cancelled key is still
    // counted, though it takes nothing from the script.
    if (key_cancelled(cancel_key)) co_return err(RpcCallError::cancelled());
    silenced = silent.contains(provider);
    // Releasing is lasting: once release_ is set, later calls to a held service don't wait either.
    // A silent provider's calls wait regardless.
    hold = silenced || (held.contains(service) && !release_);
    if (hold) ++waiting_;
  }
  // A wake-up may be meant for another call, so each turn checks the call's own key, then the
  // release, and otherwise waits again. With calls 7 and 8 held, cancel(7) ends the first as
  // cancelled and sends the second round the loop.
  while (hold) {
    uint64_t epoch = 0;
    {
      std::lock_guard lock(mu_);
      if (key_cancelled(cancel_key)) co_return err(RpcCallError::cancelled());
      if (release_ && !silenced) break;
      // Read under the same lock as the checks above. A cancel or release that comes after the
      // lock is dropped notifies past this epoch, so the wait below sees it and the wake-up isn't
      // lost.
      epoch = released_.epoch();
    }
    // As a real call: it ends itself at its deadline.
    auto released = released_.wait_since_until(epoch, clock_, deadline);
    const bool in_time = co_await std::move(released);
    if (!in_time) co_return err(RpcCallError::timeout(0));
  }
  // Cancelled and timed-out calls have returned by now without touching the queue, so their
  // scripted outcome is left for the next call to the same pair.
  std::lock_guard lock(mu_);
  auto& queue = script[{provider, service}];
  if (queue.empty()) co_return err(RpcCallError::no_route(provider, "no session"));
  Outcome next = std::move(queue.front());
  queue.pop_front();
  co_return next;
}

bool ScriptedLink::key_cancelled(uint64_t key) const {
  // Key 0 means no key: even after cancel(0), calls carrying it run on.
  return key != 0 && std::find(cancelled_.begin(), cancelled_.end(), key) != cancelled_.end();
}

void ScriptedLink::cancel(uint64_t key) {
  {
    std::lock_guard lock(mu_);
    cancelled_.push_back(key);
  }
  released_.notify_waiters();
}

std::vector<uint64_t> ScriptedLink::cancelled_keys() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

std::optional<AnnouncedSchema> ScriptedLink::announced_schema(NodeId provider, const std::string& capability) {
  std::lock_guard lock(mu_);
  auto it = announced.find({provider, capability});
  if (it == announced.end()) return std::nullopt;
  return it->second;
}

void ScriptedLink::push(NodeId provider, const std::string& service, Outcome o) {
  std::lock_guard lock(mu_);
  script[{provider, service}].push_back(std::move(o));
}

void ScriptedLink::release_held() {
  {
    std::lock_guard lock(mu_);
    release_ = true;
  }
  released_.notify_waiters();
}

size_t ScriptedLink::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

void ScriptedLink::describe_answers(NodeId provider, const std::string& tools_json) {
  push(provider, std::string(kDescribeService), reply(0, R"({"tools":[)" + tools_json + "]}"));
}

size_t ScriptedLink::calls_to(NodeId provider, std::string_view service) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const Call& c : calls) n += c.provider == provider && c.service == service;
  return n;
}

size_t ScriptedLink::calls_to(std::string_view service) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const Call& c : calls) n += c.service == service;
  return n;
}

}  // namespace zev::mcp
