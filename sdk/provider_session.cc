#include "sdk/provider_session.h"

#include <algorithm>
#include <vector>

#include "core/announce/announcement_tables.h"
#include "core/capabilities/capability_fold.h"
#include "core/nat/nat_traversal.h"
#include "core/zori/egress/egress_node.h"
#include "core/zori/node.h"
#include "core/zori/session_tables.h"
#include "platform/duration.h"
#include "platform/hex_id.h"
#include "platform/race.h"
#include "sdk/shared_handshake.h"

namespace zev {
namespace {

struct SessionStepTimedOut {};

// How many of the nodes this one reaches directly a replacement handshake
// tries, each with its share of the budget.
constexpr size_t kReplacementPaths = 4;

// One handshake along `path`, given up at `deadline`.
asio::awaitable<Result<Result<NodeId, AdapterError>, SessionStepTimedOut>> handshake_until(
    std::shared_ptr<ZoriNode> node, PeerAddr path, ByteArray<32> key, NodeId provider, Instant deadline) {
  // Calls that reach for the provider together share one handshake.
  auto attempt = connect_shared(*node, std::move(path), key, provider);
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

}  // namespace

bool announced_since_heard(const ZoriNode& node, NodeId provider) {
  const std::optional<uint64_t> heard = node.session_layer()->peers->with(
      provider, [](const PeerEntry& e) { return e.session->last_rx_ns.load(std::memory_order_relaxed); });
  if (!heard) return false;
  std::optional<CapabilityEntry> entry = node.folds().capability->find_entry(FoldKey{0, provider});
  if (!entry) return false;
  const auto folded = entry->inserted_at.time_since_epoch().count();
  return folded > 0 && static_cast<uint64_t>(folded) > *heard;
}

std::optional<std::string> unreachable_since_withdrawn(const ZoriNode& node, NodeId provider) {
  const std::optional<UnreachableOrigins::Mark> mark = node.unreachable_origins().find(provider);
  if (!mark) return std::nullopt;
  const std::shared_ptr<SessionLayer>& layer = node.session_layer();
  // A repair through another neighbour, or a path learnt since.
  if (layer->routes->next_hop(provider)) return std::nullopt;
  const auto marked = mark->at.time_since_epoch().count();
  const uint64_t marked_ns = marked > 0 ? static_cast<uint64_t>(marked) : 0;
  const bool heard_since =
      layer->peers
          ->with(provider,
                 [&](const PeerEntry& e) {
                   return e.session && e.session->last_rx_ns.load(std::memory_order_relaxed) > marked_ns;
                 })
          .value_or(false);
  if (heard_since) return std::nullopt;
  const Instant now = node.clock().now();
  const auto ago = std::chrono::duration_cast<std::chrono::milliseconds>(now > mark->at ? now - mark->at : Duration{});
  return "no route left to it: node " + hex_u64(mark->withdrawn_by) + " withdrew the last one " +
         std::to_string(ago.count()) + "ms ago";
}

namespace {

// A session a provider's restart left behind looks live from here until
// the failure detector gives it up; the next call would be lost on it.
enum class ProviderSessionState : uint8_t { None, Usable, Confirm, Replace };

// What to make of the session this node holds with `provider`, given the
// Noise key it announces now.
ProviderSessionState judge_held_session(const ZoriNode& node, NodeId provider,
                               const std::optional<ByteArray<32>>& announced) {
  struct Seen {
    ByteArray<32> remote_static;
    uint64_t last_rx_ns;
  };
  const std::optional<Seen> seen = node.session_layer()->peers->with(provider, [](const PeerEntry& e) {
    return Seen{e.remote_static_pub, e.session->last_rx_ns.load(std::memory_order_relaxed)};
  });
  if (!seen) return ProviderSessionState::None;
  // Made by this node with a key the provider no longer announces: a new
  // process answers under that node id now. (An all-zero key: the provider
  // made the session, its key is not recorded.)
  const bool key_known = seen->remote_static != ByteArray<32>{};
  if (key_known && announced && *announced != seen->remote_static) return ProviderSessionState::Replace;
  const std::optional<PeerLiveness> liveness = node.egress()->detector->judge(provider);
  if (liveness && *liveness != PeerLiveness::Alive) return ProviderSessionState::Replace;
  // Quiet for a while, or announced again since it was last heard on the
  // session: possibly a restart under the same keys, which nothing tells
  // this node of. The session must answer before it is used.
  const auto now = node.clock().now().time_since_epoch().count();
  const uint64_t now_ns = now > 0 ? static_cast<uint64_t>(now) : 0;
  const auto quiet_bound = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(kHeldSessionQuietBound).count());
  if (now_ns > seen->last_rx_ns && now_ns - seen->last_rx_ns > quiet_bound) return ProviderSessionState::Confirm;
  if (announced_since_heard(node, provider)) return ProviderSessionState::Confirm;
  return ProviderSessionState::Usable;
}

// The provider answers a proof on the held session within `bound`.
asio::awaitable<bool> held_session_answers(std::shared_ptr<ZoriNode> node, NodeId provider, Duration bound) {
  auto proving = node->prove_identity(provider);
  auto timer = node->clock().sleep(bound);
  auto raced = detail::race(std::move(proving), std::move(timer), SessionStepTimedOut{});
  auto r = co_await std::move(raced);
  co_return r.ok() && r.value().ok();
}

// The path a handshake to `provider` takes: its session's, else the next hop
// of the route its forwarded announcement taught.
std::optional<PeerAddr> provider_path(const ZoriNode& node, NodeId provider) {
  const std::shared_ptr<SessionLayer>& layer = node.session_layer();
  if (std::optional<PeerAddr> own = layer->peer_addrs->get(provider)) return own;
  return layer->routes->next_hop(provider);
}

// Whether the peer's session reaches it straight at its own address.
bool reached_directly(const PeerPath& path) {
  const auto* f = path.forwarded_part();
  return f != nullptr && !f->routing_header && !f->next_hop;
}

// Where a routed handshake to `provider` goes. A session being replaced
// that reached the provider straight at its old address leaves only that
// address behind; the provider's new process is found through the nodes
// this one reaches directly, which forward a handshake by node id.
std::vector<PeerAddr> handshake_paths(const ZoriNode& node, NodeId provider, bool replacing) {
  const std::shared_ptr<SessionLayer>& layer = node.session_layer();
  const bool stale_direct =
      replacing && layer->peers->with(provider, [](const PeerEntry& e) { return reached_directly(e.path); })
                       .value_or(false);
  if (!stale_direct) {
    if (std::optional<PeerAddr> path = provider_path(node, provider)) return {*path};
    return {};
  }
  std::vector<PeerAddr> out;
  layer->peers->for_each([&](const NodeId& id, const PeerEntry& e) {
    if (id != provider && out.size() < kReplacementPaths && reached_directly(e.path)) out.push_back(e.path.addr());
  });
  return out;
}

}  // namespace

asio::awaitable<Status<std::string>> open_provider_session(std::shared_ptr<ZoriNode> node, NodeId provider,
                                                           Duration budget) {
  const NatNode nat = nat_node_of(*node);
  const std::optional<ByteArray<32>> key = nat.announced_noise_key_of(provider);
  bool replacing = false;
  switch (judge_held_session(*node, provider, key)) {
    case ProviderSessionState::None:
      break;
    case ProviderSessionState::Replace:
      replacing = true;
      break;
    case ProviderSessionState::Usable:
      co_return Status<std::string>();
    case ProviderSessionState::Confirm: {
      // A node without a signing key cannot ask; a new session it could not
      // prove would be held aside there, so it keeps the one it has.
      if (node->keypair()->is_read_only()) co_return Status<std::string>();
      auto asking = held_session_answers(node, provider, std::min<Duration>(budget / 4, kHeldSessionConfirmBound));
      if (co_await std::move(asking)) co_return Status<std::string>();
      replacing = true;
      break;
    }
  }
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
  const std::vector<PeerAddr> paths = handshake_paths(*node, provider, replacing);
  if (paths.empty()) co_return err("connect_routed: no route to peer " + hex_u64(provider));
  std::string failed = "no session with " + hex_u64(provider) + " within " + format_duration(budget);
  for (size_t i = 0; i < paths.size(); ++i) {
    // Each path its share of what is left.
    const Instant now = clock.now();
    const Duration left = deadline > now ? deadline - now : Duration::zero();
    const Instant until = i + 1 == paths.size() ? deadline : saturating_add(now, left / static_cast<int64_t>(paths.size() - i));
    auto routed = handshake_until(node, paths[i], *key, provider, until);
    auto r = co_await std::move(routed);
    if (!r.ok()) continue;
    if (!r.value().ok()) {
      failed = r.value().error().message();
      continue;
    }
    auto proving = prove_to(node, provider);
    co_return co_await std::move(proving);
  }
  co_return err(std::move(failed));
}

}  // namespace zev
