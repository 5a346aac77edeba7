#include "sdk/provider_session.h"

#include <algorithm>

#include "core/nat/nat_traversal.h"
#include "core/zori/node.h"
#include "core/zori/session_tables.h"
#include "platform/duration.h"
#include "platform/hex_id.h"
#include "platform/race.h"

namespace zev {
namespace {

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

// A provider that scopes its tools to an identity reads the caller's from
// this proof: without it the first call would be judged on timing.
asio::awaitable<Status<std::string>> prove_to(std::shared_ptr<ZoriNode> node, NodeId provider) {
  if (node->keypair()->is_read_only()) co_return Status<std::string>();
  auto proving = node->prove_identity(provider);
  Status<AdapterError> proven = co_await std::move(proving);
  if (!proven.ok()) co_return err("identity proof to " + hex_u64(provider) + " failed: " + proven.error().message());
  co_return Status<std::string>();
}

// The path a handshake to `provider` takes: its session's, else the next hop
// of the route its forwarded announcement taught.
std::optional<PeerAddr> provider_path(const ZoriNode& node, NodeId provider) {
  const std::shared_ptr<SessionLayer>& layer = node.session_layer();
  if (std::optional<PeerAddr> own = layer->peer_addrs->get(provider)) return own;
  return layer->routes->next_hop(provider);
}

}  // namespace

asio::awaitable<Status<std::string>> open_provider_session(std::shared_ptr<ZoriNode> node, NodeId provider,
                                                           Duration budget) {
  if (node->peer_route_lookup(provider)) co_return Status<std::string>();
  const NatNode nat = nat_node_of(*node);
  const std::optional<ByteArray<32>> key = nat.announced_noise_key_of(provider);
  if (!key) {
    co_return err("no session with " + hex_u64(provider) + " and it announced no Noise key to open one with");
  }
  Clock& clock = node->clock();
  const Instant deadline = saturating_add(clock.now(), budget);
  if (const std::optional<SocketAddr> reflex = nat.announced_reflex_of(provider)) {
    const Instant direct_until = saturating_add(clock.now(), std::min<Duration>(budget / 2, std::chrono::seconds(3)));
    auto direct = handshake_until(node, PeerAddr::udp(*reflex), *key, provider, direct_until);
    auto r = co_await std::move(direct);
    if (r.ok() && r.value().ok()) {
      auto proving = prove_to(node, provider);
      co_return co_await std::move(proving);
    }
  }
  const std::optional<PeerAddr> path = provider_path(*node, provider);
  if (!path) co_return err("connect_routed: no route to peer " + hex_u64(provider));
  auto routed = handshake_until(node, *path, *key, provider, deadline);
  auto r = co_await std::move(routed);
  if (!r.ok()) co_return err("no session with " + hex_u64(provider) + " within " + format_duration(budget));
  if (!r.value().ok()) co_return err(r.value().error().message());
  auto proving = prove_to(node, provider);
  co_return co_await std::move(proving);
}

}  // namespace zev
