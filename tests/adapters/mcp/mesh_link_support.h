// A scripted mesh for the gateway and shim tests.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/mcp/zori_gateway.h"
#include "platform/notify.h"

namespace zev::mcp {

using Outcome = Result<RpcResponse, RpcCallError>;

RpcResponse reply(uint16_t status, std::string_view body, std::vector<RpcHeader> headers = {});
RpcHeader header(std::string name, std::string_view value);

// A describe reply's tool record: required members, provider_equivalent,
// no credentials, input schema {"type":"object"}; `extra` is appended
// inside the object (",\"description\":\"d\"").
std::string tool_json(std::string_view id, std::string_view extra = "");

// Call outcomes scripted per (provider, service), taken in order; an
// unscripted call finds no route. Pauses move the manual clock at once.
class ScriptedLink final : public MeshLink {
 public:
  struct Call {
    NodeId provider;
    std::string service;
    std::string body;
    std::vector<RpcHeader> headers;
    Instant at;
    Instant deadline;
    uint64_t cancel_key = 0;
  };
  ManualClock clock_;
  std::map<std::string, std::vector<NodeId>> tags;
  std::map<std::pair<NodeId, std::string>, std::deque<Outcome>> script;
  std::vector<Call> calls;
  std::vector<Duration> session_budgets;
  std::vector<Duration> pauses;
  // What each (provider, capability) announcement pins; absent: nothing.
  std::map<std::pair<NodeId, std::string>, AnnouncedSchema> announced;
  // Calls to these services wait until release_held(), their deadline, or
  // the cancellation of their key.
  std::set<std::string> held;
  // Providers taken for gone, and why; and those of them no way leads to.
  std::map<NodeId, std::string> gone_nodes;
  std::map<NodeId, std::string> unreachable_nodes;
  // Providers no session step reaches; the versions of announcements.
  std::set<NodeId> unopened;
  // Providers that never answer: their calls end at their deadline (or
  // their cancellation), whatever release_held() does.
  std::set<NodeId> silent;
  // Runs at each pause, after the clock moved (the mesh changing meanwhile).
  std::function<void()> on_pause;
  std::map<NodeId, uint64_t> versions;

  Clock& clock() override { return clock_; }
  asio::awaitable<void> pause(Duration d) override;
  std::vector<NodeId> nodes_with_tag(const std::string& tag) override;
  asio::awaitable<Status<std::string>> open_session(NodeId provider, Duration budget) override;
  asio::awaitable<Outcome> call(NodeId provider, std::string service, SharedBytes body,
                                std::vector<RpcHeader> headers, Instant deadline, uint64_t cancel_key) override;
  // A held call with the key ends Cancelled; a later one with it at once.
  void cancel(uint64_t key) override;

  std::optional<AnnouncedSchema> announced_schema(NodeId provider, const std::string& capability) override;
  std::optional<uint64_t> announcement_version(NodeId provider) override {
    auto it = versions.find(provider);
    if (it == versions.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> gone(NodeId provider) override {
    auto it = gone_nodes.find(provider);
    if (it == gone_nodes.end()) return unreachable(provider);
    return it->second;
  }
  std::optional<std::string> unreachable(NodeId provider) override {
    auto it = unreachable_nodes.find(provider);
    if (it == unreachable_nodes.end()) return std::nullopt;
    return it->second;
  }

  void push(NodeId provider, const std::string& service, Outcome o);
  void release_held();
  // Calls that were held so far.
  size_t waiting() const;
  // One status-0 describe reply holding `tools_json` (comma-separated records).
  void describe_answers(NodeId provider, const std::string& tools_json);
  size_t calls_to(std::string_view service) const;
  size_t calls_to(NodeId provider, std::string_view service) const;
  std::vector<uint64_t> cancelled_keys() const;

 private:
  // Under mu_.
  bool key_cancelled(uint64_t key) const;

  // Calls may overlap: the records and the script are shared.
  mutable std::mutex mu_;
  Notify released_;
  bool release_ = false;
  size_t waiting_ = 0;
  std::vector<uint64_t> cancelled_;
};

}  // namespace zev::mcp
