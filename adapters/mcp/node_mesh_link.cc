/*
 * Answers the gateway's questions about the mesh from one running node. Lookups read the node's
 * capability fold, calls go through its RPC layer, and gone and unreachable combine the failure
 * detector, link state and withdrawn routes. A call that succeeds feeds back into the fold by
 * marking the provider as used.
 */
#include "adapters/mcp/node_mesh_link.h"

#include "core/capabilities/capability_fold.h"
#include "adapters/mcp/capability_query.h"
#include "core/rpc/call_rpc.h"
#include "core/rpc/rpc_node_state.h"
#include "core/zori/egress/egress_node.h"
#include "core/zori/node.h"
#include "sdk/link_upkeep.h"
#include "sdk/provider_session.h"

namespace zev::mcp {

Clock& NodeMeshLink::clock() { return node_->clock(); }

std::vector<NodeId> NodeMeshLink::nodes_with_tag(const std::string& tag) {
  CapabilityFilter filter;
  // The filter names just this one tag and leaves its other conditions at their defaults.
  filter.require_tags = {tag};
  return query_capability_nodes(*node_->folds().capability, filter);
}

asio::awaitable<Status<std::string>> NodeMeshLink::open_session(NodeId provider, Duration budget) {
  return open_provider_session(node_, provider, budget);
}

asio::awaitable<Result<RpcResponse, RpcCallError>> NodeMeshLink::call(NodeId provider, std::string service,
                                                                      SharedBytes body,
                                                                      std::vector<RpcHeader> headers,
                                                                      Instant deadline, uint64_t cancel_key) {
  // The deadline bounds the whole call, while the silence bound can end it earlier. `cancel_key`
  // is the same key that cancel() takes, so a caller must keep it to stop the call.
  RpcCallOptions options;
  options.headers = std::move(headers);
  options.deadline = deadline;
  options.cancel_key = cancel_key;
  // A provider that died under the call is not waited for to the deadline.
  options.give_up_after_silence = link_silence_bound(*node_);
  auto call = call_rpc(node_, provider, std::move(service), std::move(body), std::move(options));
  auto r = co_await std::move(call);
  // It answered: a flood of other announcements does not push it out.
  if (r.ok()) node_->folds().capability->note_used(provider);
  co_return r;
}

// The registry's result is dropped, so the caller does not learn whether a call was found under
// the key.
void NodeMeshLink::cancel(uint64_t key) { (void)node_->rpc().cancels.cancel(key); }

std::optional<AnnouncedSchema> NodeMeshLink::announced_schema(NodeId provider, const std::string& capability) {
  // For a capability named "echo" the key is "tool::echo::schema_hash".
  std::string key = "tool::";
  key += capability;
  key += "::schema_hash";
  std::optional<AnnouncedSchema> found;
  node_->folds().capability->visit_publisher(provider, [&](const CapabilityEntry& entry) {
    // The visitor has no way to stop the walk, so later entries are passed over and the first one
    // with the key wins. Its generation is stored beside the hash, tying the hash to the
    // announcement it came from.
    if (found) return;
    auto it = entry.attributes.metadata.find(key);
    if (it != entry.attributes.metadata.end()) found = AnnouncedSchema{entry.generation, it->second};
  });
  return found;
}

std::optional<uint64_t> NodeMeshLink::announcement_version(NodeId provider) {
  return node_->folds().capability->entry_generation(provider);
}

// Checks run in order and the first that applies supplies the reason text: the detector's verdict,
// then a silent link, then a withdrawn route. An empty result means none of them applies, not that
// the provider has been reached.
std::optional<std::string> NodeMeshLink::gone(NodeId provider) {
  const std::optional<PeerLiveness> liveness = node_->egress()->detector->judge(provider);
  if (liveness && *liveness == PeerLiveness::Dead) return std::string("given up by the failure detector");
  const LinkSight sight = look_at_link(*node_, provider);
  // A stale link alone is not enough: an announcement that came in since the link was last heard
  // from shows the provider may still be alive.
  if (sight.state == LinkState::Stale && !announced_since_heard(*node_, provider)) {
    const auto quiet =
        std::chrono::duration_cast<std::chrono::milliseconds>(sight.heard_ago.value_or(Duration::zero()));
    return "nothing heard from it for " + std::to_string(quiet.count()) + "ms";
  }
  return unreachable(provider);
}

std::optional<std::string> NodeMeshLink::unreachable(NodeId provider) {
  // Known only from an announcement a peer passed on, and that peer has
  // since withdrawn the way to it.
  return unreachable_since_withdrawn(*node_, provider);
}

}  // namespace zev::mcp
