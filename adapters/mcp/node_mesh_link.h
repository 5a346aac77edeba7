// The gateway's mesh as one running node reaches it: the node's capability
// fold for who announces what, its sessions and mesh RPC for calls.
#pragma once

#include <memory>

#include "adapters/mcp/zori_gateway.h"

namespace zev {
class ZoriNode;
}

namespace zev::mcp {

class NodeMeshLink final : public MeshLink {
 public:
  explicit NodeMeshLink(std::shared_ptr<ZoriNode> node) : node_(std::move(node)) {}

  Clock& clock() override;
  std::vector<NodeId> nodes_with_tag(const std::string& tag) override;
  // open_provider_session: the caller's identity is proven on a new one.
  asio::awaitable<Status<std::string>> open_session(NodeId provider, Duration budget) override;
  asio::awaitable<Result<RpcResponse, RpcCallError>> call(NodeId provider, std::string service, SharedBytes body,
                                                          std::vector<RpcHeader> headers, Instant deadline,
                                                          uint64_t cancel_key) override;
  // Through the node's call cancel registry.
  void cancel(uint64_t key) override;
  // From the provider's entry in the node's capability fold.
  std::optional<AnnouncedSchema> announced_schema(NodeId provider, const std::string& capability) override;
  // The generation of the provider's entry in the capability fold.
  std::optional<uint64_t> announcement_version(NodeId provider) override;
  // Given up by this node's failure detector, its session silent past the
  // link bound with no announcement of it since, or a withdrawal left no
  // route to it with no announcement, route or answer of it since.
  std::optional<std::string> gone(NodeId provider) override;
  // A withdrawal left no route to it, with no announcement, route or
  // answer of it since.
  std::optional<std::string> unreachable(NodeId provider) override;

 private:
  std::shared_ptr<ZoriNode> node_;
};

}  // namespace zev::mcp
