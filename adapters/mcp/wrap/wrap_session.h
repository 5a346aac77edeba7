// The bridge state of one mesh node: every wrapped server published through
// it is a registration; a change of the registrations and the announcement
// that follows it are one step under the publication lock, so an
// announcement never mixes two half-done changes.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapters/mcp/wrap/describe_service.h"
#include "adapters/mcp/wrap/invoke_service.h"
#include "adapters/mcp/wrap/tool_bridging.h"
#include "core/announce/tool_registry.h"
#include "core/capabilities/capability_set.h"
#include "core/rpc/serve_rpc.h"
#include "platform/async_mutex.h"
#include "platform/broadcast.h"

namespace zev {
class Zori;
class Runtime;
}  // namespace zev

namespace zev::mcp {

// What a wrap session needs of its node.
class WrapMesh {
 public:
  // A served service; dropping the last reference withdraws it.
  using Lease = std::shared_ptr<void>;
  virtual ~WrapMesh() = default;
  virtual asio::awaitable<Status<std::string>> announce(CapabilitySet set) = 0;
  // The same, sent now even right after another announcement: the node
  // goes next, and its peers must hear the set before.
  virtual asio::awaitable<Status<std::string>> announce_now(CapabilitySet set) { return announce(std::move(set)); }
  virtual asio::awaitable<Result<Lease, ServeError>> serve(std::string service, std::shared_ptr<RpcHandler> handler) = 0;
  // Makes `tools` the bridged tools in the node's registry.
  virtual void set_tools(const std::vector<ToolDescriptor>& tools) = 0;
  // Binds a call's claimed origin to its delivering peer; holds no strong
  // reference to the node.
  virtual CallerOrigin caller_origin() const = 0;
};

// The node behind an SDK handle.
std::shared_ptr<WrapMesh> zori_wrap_mesh(const Zori& zori);

ToolDescriptor tool_descriptor_of(const ToolRecord& record);

class WrapSession;

// One wrapped server while it is published. Dropping it releases it: its
// registration goes (without a publication), the describe service when it
// was the last, its invoke services and the child.
class WrappedServer {
 public:
  ~WrappedServer();
  WrappedServer(const WrappedServer&) = delete;
  WrappedServer& operator=(const WrappedServer&) = delete;

  uint64_t key() const { return key_; }
  const std::shared_ptr<StdioChild>& child() const { return child_; }
  const std::vector<BridgedTool>& tools() const { return tools_; }
  const std::vector<std::string>& skipped() const { return skipped_; }
  // Tool ids served, ascending.
  const std::vector<std::string>& served() const { return served_; }
  // The child's tool-list change signals since before its first listing:
  // a change it signals while the server is being set up, or before the
  // caller starts waiting, is kept for the caller, not lost.
  BroadcastReceiver<bool>& tools_changed() { return tools_changed_; }
  void release();

 private:
  friend class WrapSession;
  WrappedServer() = default;

  std::shared_ptr<WrapSession> session_;
  uint64_t key_ = 0;
  std::shared_ptr<StdioChild> child_;
  std::shared_ptr<ToolCaller> caller_;
  BridgeSettings settings_;
  OwnerScope scope_;
  std::shared_ptr<DelegationGate> delegation_gate_;
  std::shared_ptr<InvokeHook> invoke_hook_;
  std::shared_ptr<PaymentAdmission> payment_admission_;
  std::vector<BridgedTool> tools_;
  std::vector<std::string> skipped_;
  std::map<std::string, WrapMesh::Lease> services_;
  std::vector<std::string> served_;
  BroadcastReceiver<bool> tools_changed_;
  bool released_ = false;
};

struct ToolsChange {
  std::vector<std::string> added;    // ascending
  std::vector<std::string> removed;  // ascending
};

class WrapSession : public std::enable_shared_from_this<WrapSession> {
 public:
  explicit WrapSession(std::shared_ptr<WrapMesh> mesh);

  // The session of the node behind `zori`, made on first use; every wrapped
  // server on one node shares it.
  static std::shared_ptr<WrapSession> of(const Zori& zori);

  // Spawn, initialize, list, classify, register, publish, serve.
  static asio::awaitable<Result<std::unique_ptr<WrappedServer>, WrapError>> run_wrapped_server(
      WrapConfig config, std::shared_ptr<WrapSession> session, ChildCommand command);

  // Registers listed tools of a started child and publishes them (the part
  // of run_wrapped_server after the listing).
  asio::awaitable<Result<std::unique_ptr<WrappedServer>, WrapError>> add_server(
      const WrapConfig& config, std::shared_ptr<StdioChild> child, std::shared_ptr<ToolCaller> caller,
      BridgeSettings settings, ToolListing listing);

  // Re-lists the child's tools and applies the change as a whole.
  asio::awaitable<Result<ToolsChange, WrapError>> refresh(WrappedServer& server);
  // Same, for a listing already read.
  asio::awaitable<Result<ToolsChange, WrapError>> apply_listing(WrappedServer& server, ToolListing listing);
  // The child has gone, or the wrapper stops: its tools leave the
  // announcement at once.
  asio::awaitable<Status<WrapError>> withdraw(WrappedServer& server);

  // Announces every registration and swaps the catalogue; the caller holds
  // the publication lock.
  // `at_once`: the announcement is not coalesced with a recent one.
  asio::awaitable<Status<WrapError>> publish(bool at_once = false);
  void release_describe_if_idle();

  size_t registration_count() const;
  bool describe_served() const;
  std::shared_ptr<const CatalogCell> catalog() const { return catalog_; }

 private:
  struct Registration {
    std::vector<BridgedTool> tools;
    OwnerScope scope;
  };
  friend class WrappedServer;

  void remove_registration(uint64_t key);
  // Rolls back with a publication; `first` is returned unless that fails.
  asio::awaitable<WrapError> republish_after(WrapError first);
  asio::awaitable<Result<WrapMesh::Lease, WrapError>> serve_invoke(const WrappedServer& server, const BridgedTool& tool);

  std::shared_ptr<WrapMesh> mesh_;
  mutable std::mutex mu_;
  std::map<uint64_t, Registration> registrations_;
  std::atomic<uint64_t> next_key_{1};
  AsyncMutex publication_;
  mutable std::mutex describe_mu_;
  WrapMesh::Lease describe_;
  std::shared_ptr<CatalogCell> catalog_ = std::make_shared<CatalogCell>();
  std::vector<std::string> registered_tool_ids_;  // in the node's registry
};

}  // namespace zev::mcp
