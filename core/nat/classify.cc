/*
 * Works out the node's NAT class from the addresses its peers see it at, and keeps its
 * announcement fresh. On a tick nat_reclassify_task() asks sweep_due(), runs classify_nat_sweep()
 * if needed, then re-announces. A sweep probes the peers in parallel, classifies the answers and
 * stores reflex and class together under nat_state_lock. A changed class re-arms the direct-path
 * upgrades.
 */
#include "core/nat/classify.h"

#include "core/nat/reflex.h"
#include "core/zori/session_tables.h"
#include "platform/log.h"
#include "platform/log_targets.h"
#include "platform/runtime.h"
#include "platform/ticker.h"
#include "platform/timeout.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {

namespace {

using ProbeResult = Result<SocketAddr, std::string>;
using ProbeHandles = std::vector<JoinHandle<ProbeResult>>;

// Clears the sweep mark on every way out.
struct SweepMark {
  std::atomic<bool>& flag;
  ~SweepMark() { flag.store(false, std::memory_order_release); }
};

// Shares the handles with the sweep, which still needs them to abort the probes when the deadline
// cuts this wait short. A task that failed and a probe that reported an error both leave an empty
// slot.
asio::awaitable<std::vector<std::optional<SocketAddr>>> join_probes(
    std::shared_ptr<ProbeHandles> handles) {
  std::vector<std::optional<SocketAddr>> out;
  for (auto& h : *handles) {
    auto r = co_await h.join();
    if (r.ok() && r->ok()) {
      out.emplace_back(r->value());
    } else {
      out.emplace_back();
    }
  }
  co_return out;
}

// With an unspecified bound address there is no IP to compare, so the port alone decides and the
// family is ignored.
bool matches_bound(const SocketAddr& bound, const SocketAddr& seen) {
  if (bound.is_unspecified()) return seen.port == bound.port;
  return seen.family == bound.family && same_ip(seen, bound) && seen.port == bound.port;
}

}  // namespace

// With bound port 9000, reports of ports 40001 and 40001 give Cone, 40001 and 40002 give
// Symmetric, and a single report equal to the bound address gives Open whatever the others say.
// The empty case must return before front() is used.
NatClass classify_observations(const SocketAddr& bound, const std::vector<SocketAddr>& observed) {
  for (const SocketAddr& o : observed) {
    if (matches_bound(bound, o)) return NatClass::Open;
  }
  if (observed.empty()) return NatClass::Cone;
  for (const SocketAddr& o : observed) {
    if (o.port != observed.front().port) return NatClass::Symmetric;
  }
  return NatClass::Cone;
}

void set_local_nat_class(NatTraversal& nat, NatClass c) {
  // The exchange yields the old class in the same step, so storing an equal class neither logs nor
  // re-arms.
  const uint8_t prior = nat.state.local_nat_class.exchange(static_cast<uint8_t>(c));
  if (prior == static_cast<uint8_t>(c)) return;
  ZEV_LOG_DEBUG(kLogZoriNatTraversal, "nat-traversal: local class changed, re-arming direct-path upgrades",
                log_field("prior", std::string(nat_class_name(nat_class_from_byte(prior)))),
                log_field("current", std::string(nat_class_name(c))));
  nat.upgrade_states->rearm_all();
}

asio::awaitable<void> classify_nat_sweep(NatNode node, ReflexProbe probe) {
  NatTraversal& nat = *node.nat;
  if (nat.state.sweep_in_progress.exchange(true, std::memory_order_acq_rel)) co_return;
  // Made after the exchange has won the mark; a sweep turned away above must not clear the mark of
  // the one still running.
  SweepMark mark{nat.state.sweep_in_progress};
  if (nat.state.reflex_override.load(std::memory_order_acquire)) co_return;
  std::vector<NodeId> peers;
  // Ids are copied out first, so probes are spawned after the table walk has ended.
  node.sessions->peers->for_each([&](const NodeId& id, const PeerEntry&) { peers.push_back(id); });
  if (peers.size() < 2) co_return;
  if (!probe) probe = probe_peer_reflex;

  const SocketAddr bound = node.bound;
  const Instant deadline = saturating_add(node.clock->now(),
                                          nat.settings.classify_deadline.to_runtime());
  auto handles = std::make_shared<ProbeHandles>();
  for (NodeId peer : peers) handles->push_back(spawn(*node.runtime, probe(node, peer)));
  // One deadline covers the whole join. If it passes, answers already received are dropped too and
  // the earlier class and reflex stay.
  auto joined = co_await with_deadline(*node.clock, deadline, join_probes(handles));
  if (!joined.ok()) {
    for (auto& h : *handles) h.abort();
    ZEV_LOG_DEBUG(kLogZoriNatTraversal, "nat-traversal: classify_deadline elapsed, keeping prior state");
    co_return;
  }
  std::vector<SocketAddr> observed;
  for (const auto& o : *joined) {
    if (o) observed.push_back(*o);
  }

  // The lock covers the second override test and both stores, so they form one step for other
  // holders. Nothing below suspends, so it is not held across an await.
  std::lock_guard lock(nat.state.nat_state_lock);
  if (nat.state.reflex_override.load(std::memory_order_acquire)) {
    ZEV_LOG_DEBUG(kLogZoriNatTraversal, "nat-traversal: reflex override installed mid-sweep, skipping commit");
    co_return;
  }
  // Two peers were probed at least, but failed probes can leave fewer answers than a comparison
  // needs.
  if (observed.size() < 2) {
    ZEV_LOG_DEBUG(kLogZoriNatTraversal,
                  "nat-traversal: fewer than 2 probe observations this sweep, keeping prior pair",
                  log_field("observation_count", observed.size()));
    co_return;
  }
  const NatClass c = classify_observations(bound, observed);
  // The reflex first: a reader that sees the new class without the lock
  // then finds its reflex too, as after a port mapping.
  nat.state.local_reflex.store(std::optional<SocketAddr>(observed.back()));
  set_local_nat_class(nat, c);
  ZEV_LOG_DEBUG(kLogZoriNatTraversal, "nat-traversal: reclassified",
                log_field("nat_class", std::string(nat_class_name(c))),
                log_field("reflex", observed.back().to_string()));
}

bool sweep_due(const NatTraversal& nat) {
  if (nat.state.reflex_override.load(std::memory_order_acquire)) return false;
  auto reflex = nat.state.reflex();
  if (!reflex) return true;
  if (!nat.published_reflex) return true;
  auto published = nat.published_reflex();
  if (!published || !*published) return true;
  // Sweeps stop once the published reflex matches the local one, and resume when they differ.
  return !same_reflex(**published, *reflex);
}

WideDuration reannounce_ttl(WideDuration reannounce_interval, WideDuration announce_spacing) {
  // An interval of 10 s with a spacing of 30 s gives 60 s; two zeros give 1 s.
  const WideDuration larger = std::max(reannounce_interval, announce_spacing);
  const WideDuration doubled = larger.saturating_mul(2);
  return std::max(doubled, WideDuration::from_secs(1));
}

asio::awaitable<void> nat_reclassify_task(std::optional<std::weak_ptr<ZoriNode>> self,
                                          std::shared_ptr<ShutdownSignal> shutdown, Clock& clock,
                                          WideDuration reannounce_interval,
                                          WideDuration announce_spacing) {
  // Waits for shutdown instead of returning, so the task lives equally long when re-announcing is
  // off.
  if (reannounce_interval.is_max()) {
    co_await shutdown->wait();
    co_return;
  }
  const WideDuration ttl = reannounce_ttl(reannounce_interval, announce_spacing);
  const WideDuration period =
      reannounce_interval.is_zero() ? WideDuration::from_secs(1) : reannounce_interval;
  Ticker ticker(clock, period.to_runtime(), shutdown);
  for (;;) {
    const bool ticked = co_await ticker.tick();
    if (!ticked) co_return;
    // A handle that was not given skips the tick, whereas one whose node is gone ends the task
    // below.
    if (!self) continue;
    // The strong reference lasts for this pass and is dropped before the next wait, so the ticker
    // does not keep the node alive.
    std::shared_ptr<ZoriNode> node = self->lock();
    if (!node) co_return;
    NatNode nat_node = nat_node_of(*node);
    if (sweep_due(*nat_node.nat)) co_await classify_nat_sweep(nat_node);
    if (nat_node.nat->reannounce) {
      auto announce = nat_node.nat->reannounce(ttl);
      auto announced = co_await std::move(announce);
      if (!announced.ok()) {
        ZEV_LOG_DEBUG(kLogZoriNatTraversal, "capability re-announce failed", log_field("error", announced.error()));
      }
    }
  }
}

}  // namespace zev
