/*
 * Replaces sessions that run through other nodes with direct ones. direct_upgrade_task() scans the
 * peers on each tick through begin_due_upgrades(), which marks the chosen ones in flight, and
 * spawns upgrade_handshake_retry() for them. An attempt checks that the upgrade still makes sense,
 * shakes hands with the peer's announced address, installs the session and proves identity. Its
 * result goes into the shared UpgradeStates as done, deferred or backed off, which steers later
 * scans.
 */
#include "core/nat/direct_upgrade.h"

#include "core/zori/connect.h"
#include "core/zori/dispatch_context.h"
#include "core/zori/inbound/stream_gate.h"
#include "core/zori/install.h"
#include "core/zori/node.h"
#include "core/zori/session_tables.h"
#include "platform/log.h"
#include "platform/log_targets.h"
#include "platform/runtime.h"
#include "platform/ticker.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {

namespace {

// Clears the in-flight mark on every way out of an attempt.
struct InFlight {
  UpgradeStates& states;
  NodeId peer;
  ~InFlight() { states.clear_in_flight(peer); }
};

}  // namespace

bool should_initiate_upgrade(const NatNode& node, NodeId peer) {
  const bool self_addressed = node.nat->state.reflex().has_value();
  const bool peer_addressed = node.announced_reflex_of(peer).has_value();
  return should_initiate(node.node_id, peer, self_addressed, peer_addressed,
                         node.nat->state.local_class(), node.peer_nat_class(peer));
}

// A UDP path is not enough, since it may be a relay's address. The address must also be recorded
// as owned by this very peer.
bool reached_directly(const NatNode& node, NodeId peer) {
  auto addr = node.sessions->peers->with(peer, [](const PeerEntry& e) { return e.path.addr(); });
  if (!addr || !addr->is_udp()) return false;
  auto owner = node.sessions->addr_owners->get(*addr);
  return owner && *owner == peer;
}

asio::awaitable<void> upgrade_handshake_retry(std::shared_ptr<UpgradeStates> states,
                                              std::shared_ptr<ZoriNode> node, NodeId peer,
                                              UpgradeConnect connect) {
  // Stands before the first exit because the scan has already set the mark. The states parameter
  // keeps the referenced object alive until this is destroyed.
  InFlight in_flight{*states, peer};
  if (!connect) connect = connect_via_attempt;
  const NatNode nn = nat_node_of(*node);
  auto entry = nn.sessions->get_by_node(peer);
  // With no session left there is nothing to upgrade, so no result is recorded and just the mark
  // is cleared.
  if (!entry) co_return;
  const PeerAddr path = entry->path.addr();
  const bool busy =
      session_is_busy(*entry->session, peer, node->dispatch_context().session_work.get());
  // Comes before the busy test, so a busy peer that is already direct is marked done, not
  // deferred.
  if (reached_directly(nn, peer)) {
    states->mark_done(peer, path);
    co_return;
  }
  if (busy) {
    states->defer(peer, std::chrono::seconds(1));
    co_return;
  }
  const UpgradeAction action = upgrade_action(nn.nat->state.local_class(), nn.peer_nat_class(peer));
  if (action != UpgradeAction::Attempt) {
    states->defer(peer, upgrade_defer_delay(action, nn.node_id, peer));
    co_return;
  }
  auto reflex = nn.announced_reflex_of(peer);
  if (!reflex) {
    states->back_off(peer);
    co_return;
  }
  // The session already uses the announced address, even though the ownership test above did not
  // confirm it, so another handshake would lead to the same place.
  if (path.is_udp() && same_reflex(path.socket_addr(), *reflex)) {
    states->mark_done(peer, path);
    co_return;
  }
  // A node that answered the peer's handshake never learned its static key
  // (NKpsk0 does not send it): it needs the key the peer announced.
  ByteArray<32> remote_static = entry->remote_static_pub;
  if (remote_static == ByteArray<32>{}) {
    auto announced = nn.announced_noise_key_of(peer);
    if (!announced) {
      states->back_off(peer);
      co_return;
    }
    remote_static = *announced;
  }
  const uint64_t attempts = node->config().upgrade_max_attempts;
  const PeerAddr target = PeerAddr::udp(*reflex);
  std::optional<HandshakeCompletion> done;
  // With 3 attempts, the first two failures are followed by pauses of 100 ms and 200 ms, and the
  // third backs off at once. A setting of 0 still makes one attempt, as the limit is tested after
  // the failure.
  for (uint64_t k = 1;; ++k) {
    auto attempt = connect(*node, target, remote_static, peer);
    auto r = co_await std::move(attempt);
    if (r.ok()) {
      done.emplace(std::move(r).value());
      break;
    }
    if (k >= attempts) {
      states->back_off(peer);
      co_return;
    }
    ZEV_LOG_DEBUG(kLogZoriDirectUpgrade, "upgrade handshake retry", log_field("attempt", k),
                  log_field("error", r.error().message()));
    auto pause = node->clock().sleep(std::chrono::milliseconds(100 * k));
    co_await std::move(pause);
  }
  // The peer holds the new session aside while its relayed one lives, until
  // the new one proves this node's entity.
  const InstallOutcome installed =
      install_session(*nn.sessions, peer,
                      PeerPath::forwarded(std::nullopt, target, done->reply_hop_count != 0),
                      done->keys, done->handshake_hash, std::nullopt);
  bool ok = installed.installed;
  // A read-only keypair skips the proof, and the installed session then counts as success.
  // Otherwise a failed proof backs off even though the session was installed.
  if (ok && !node->keypair()->is_read_only()) {
    auto proven = co_await node->prove_identity(peer);
    ok = proven.ok();
  }
  if (ok) {
    // Records the new target, not the old path, so that a later move away from it can be noticed
    // by the scan.
    states->mark_done(peer, target);
  } else {
    states->back_off(peer);
  }
}

std::vector<NodeId> begin_due_upgrades(const NatNode& nn, UpgradeStates& states) {
  std::vector<std::pair<NodeId, PeerAddr>> peers;
  // Copies peers and paths out first, because the checks below look into the same table again.
  nn.sessions->peers->for_each(
      [&](const NodeId& peer, const PeerEntry& e) { peers.emplace_back(peer, e.path.addr()); });
  std::vector<NodeId> begun;
  for (const auto& [peer, path] : peers) {
    // A link that left the path it was direct on (back on the relay after
    // its direct path went quiet) is tried again, each time it falls back.
    states.rearm_if_moved(peer, path);
    // Cheapest test first: most peers are done or waiting.
    if (!states.is_due(peer)) continue;
    // Runs before try_begin(), so a peer that is ruled out here is not left marked without an
    // attempt to clear it.
    if (!should_initiate_upgrade(nn, peer) || reached_directly(nn, peer)) continue;
    if (states.try_begin(peer)) begun.push_back(peer);
  }
  return begun;
}

asio::awaitable<void> direct_upgrade_task(std::weak_ptr<ZoriNode> weak,
                                          std::shared_ptr<UpgradeStates> states,
                                          std::shared_ptr<ShutdownSignal> shutdown, Clock& clock,
                                          UpgradeConnect connect) {
  {
    // The block drops this strong reference before the ticking starts. The setting is read once,
    // so a later change does not stop a running task.
    auto node = weak.lock();
    if (!node || !node->config().direct_upgrade_enabled) co_return;
  }
  Ticker ticker(clock, std::chrono::seconds(1), shutdown);
  for (;;) {
    const bool ticked = co_await ticker.tick();
    if (!ticked) co_return;
    auto node = weak.lock();
    if (!node) co_return;
    const NatNode nn = nat_node_of(*node);
    for (NodeId peer : begin_due_upgrades(nn, *states)) {
      // Spawned, not awaited, so a slow handshake does not hold up the next scan. The attempt owns
      // its node and states and may outlast this loop.
      spawn(*nn.runtime, upgrade_handshake_retry(states, node, peer, connect));
    }
  }
}

}  // namespace zev
