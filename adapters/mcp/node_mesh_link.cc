#include "adapters/mcp/node_mesh_link.h"

#include <cstdio>

#include "core/capabilities/capability_fold.h"
#include "adapters/mcp/capability_query.h"
#include "core/nat/nat_traversal.h"
#include "core/rpc/call_rpc.h"
#include "core/rpc/rpc_node_state.h"
#include "core/zori/node.h"
#include "core/zori/session_tables.h"
#include "platform/duration.h"
#include "platform/race.h"

namespace zev::mcp {
namespace {

std::string hex_id(NodeId id) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(id));
  return buf;
}

struct SessionStepTimedOut {};

// One handshake along `path`, given up at `deadline`.
asio::awaitable<Result<Result<NodeId, AdapterError>, SessionStepTimedOut>> handshake_until(
    std::shared_ptr<ZoriNode> node, PeerAddr path, ByteArray<32> key, NodeId provider, Instant deadline) {
  auto attempt = node->connect_via(std::move(path), key, provider);
  auto timer = node->clock().sleep_until(deadline);
  auto raced = detail::race(std::move(attempt), std::move(timer), SessionStepTimedOut{});
  auto r = co_await std::move(raced);
  co_return r;
}

}  // namespace

Clock& NodeMeshLink::clock() { return node_->clock(); }

std::vector<NodeId> NodeMeshLink::nodes_with_tag(const std::string& tag) {
  CapabilityFilter filter;
  filter.require_tags = {tag};
  return query_capability_nodes(*node_->folds().capability, filter);
}

asio::awaitable<Status<std::string>> NodeMeshLink::open_session(NodeId provider, Duration budget) {
  if (node_->peer_route_lookup(provider)) co_return Status<std::string>();
  const NatNode nat = nat_node_of(*node_);
  const std::optional<ByteArray<32>> key = nat.announced_noise_key_of(provider);
  if (!key) {
    co_return err("no session with " + hex_id(provider) + " and it announced no Noise key to open one with");
  }
  Clock& clock = node_->clock();
  const Instant deadline = saturating_add(clock.now(), budget);
  if (const std::optional<SocketAddr> reflex = nat.announced_reflex_of(provider)) {
    const Instant direct_until = saturating_add(clock.now(), std::min<Duration>(budget / 2, std::chrono::seconds(3)));
    auto direct = handshake_until(node_, PeerAddr::udp(*reflex), *key, provider, direct_until);
    auto r = co_await std::move(direct);
    if (r.ok() && r.value().ok()) co_return Status<std::string>();
  }
  const std::optional<PeerAddr> path = node_->session_layer()->peer_addrs->get(provider);
  if (!path) co_return err("connect_routed: no route to peer " + hex_id(provider));
  auto routed = handshake_until(node_, *path, *key, provider, deadline);
  auto r = co_await std::move(routed);
  if (!r.ok()) co_return err("no session with " + hex_id(provider) + " within " + format_duration(budget));
  if (!r.value().ok()) co_return err(r.value().error().message());
  co_return Status<std::string>();
}

asio::awaitable<Result<RpcResponse, RpcCallError>> NodeMeshLink::call(NodeId provider, std::string service,
                                                                      SharedBytes body,
                                                                      std::vector<RpcHeader> headers,
                                                                      Instant deadline, uint64_t cancel_key) {
  RpcCallOptions options;
  options.headers = std::move(headers);
  options.deadline = deadline;
  options.cancel_key = cancel_key;
  auto call = call_rpc(node_, provider, std::move(service), std::move(body), std::move(options));
  auto r = co_await std::move(call);
  co_return r;
}

void NodeMeshLink::cancel(uint64_t key) { (void)node_->rpc().cancels.cancel(key); }

std::optional<AnnouncedSchema> NodeMeshLink::announced_schema(NodeId provider, const std::string& capability) {
  std::string key = "tool::";
  key += capability;
  key += "::schema_hash";
  std::optional<AnnouncedSchema> found;
  node_->folds().capability->visit_publisher(provider, [&](const CapabilityEntry& entry) {
    if (found) return;
    auto it = entry.attributes.metadata.find(key);
    if (it != entry.attributes.metadata.end()) found = AnnouncedSchema{entry.generation, it->second};
  });
  return found;
}

}  // namespace zev::mcp
