/*
 * Turns the answers of plugged-in objects into supervisor data, with each call wrapped so that a
 * throw becomes an empty optional. Probe samples are merged into the state and the inventory
 * table. Scores are cached per chain, using the holders and leaders that event folding keeps in
 * the same state. Recovery handlers are moved out of their registry, run without its lock, and
 * moved back if they returned normally.
 */
#include "core/redozu/supervisor_probes.h"

#include <cmath>

#include "platform/log.h"

namespace zev {
namespace {

constexpr const char* kLogRedozuProbes = "redozu";

// Calls `fn`; a throw is logged at `level` with `what` and yields nothing.
template <class F>
auto isolated(F&& fn, LogLevel level, const char* what) -> std::optional<decltype(fn())> {
  try {
    // When `fn` itself returns an optional, the result has two levels: an empty outer one means
    // the call threw, an empty inner one means it ran and had no answer.
    return fn();
  } catch (...) {
    if (level == LogLevel::Error) {
      ZEV_LOG_ERROR(kLogRedozuProbes, what);
    } else {
      ZEV_LOG_WARN(kLogRedozuProbes, what);
    }
    return std::nullopt;
  }
}

constexpr const char* kScorerThrew = "replica scorer panicked — answer skipped this tick";

}  // namespace

void ProbeRegistry::add(std::shared_ptr<LocalityProbe> p) {
  std::unique_lock lock(mu_);
  lists_.locality.push_back(std::move(p));
}
void ProbeRegistry::add(std::shared_ptr<HealthProbe> p) {
  std::unique_lock lock(mu_);
  lists_.health.push_back(std::move(p));
}
void ProbeRegistry::add(std::shared_ptr<InventoryProbe> p) {
  std::unique_lock lock(mu_);
  lists_.inventory.push_back(std::move(p));
}
// The copy shares ownership of the probes, so they stay alive while the caller runs them unlocked.
// A probe that calls add() from sample() does not deadlock; its addition shows up in the next
// copy.
ProbeRegistry::Lists ProbeRegistry::lists() const {
  std::shared_lock lock(mu_);
  return lists_;
}

void RecoveryRegistry::add(std::unique_ptr<RecoveryHandler> h) {
  std::lock_guard lock(mu_);
  handlers_.push_back(std::move(h));
}
// Between take() and restore() this counts only the handlers added since the take.
size_t RecoveryRegistry::size() const {
  std::lock_guard lock(mu_);
  return handlers_.size();
}
std::vector<std::unique_ptr<RecoveryHandler>> RecoveryRegistry::take() {
  std::lock_guard lock(mu_);
  return std::exchange(handlers_, {});
}
void RecoveryRegistry::restore(std::vector<std::unique_ptr<RecoveryHandler>> kept) {
  std::lock_guard lock(mu_);
  // Appending the newcomers to `kept` before the assignment keeps a handler registered during the
  // run from being overwritten.
  for (auto& h : handlers_) kept.push_back(std::move(h));
  handlers_ = std::move(kept);
}

void ScorerSlot::install(std::shared_ptr<ReplicaScorer> s) {
  std::unique_lock lock(mu_);
  scorer_ = std::move(s);
}
// The returned pointer keeps the scorer alive for the caller even if install() replaces it
// meanwhile.
std::shared_ptr<ReplicaScorer> ScorerSlot::get() const {
  std::shared_lock lock(mu_);
  return scorer_;
}

void sample_probes(const ProbeRegistry& registry, SupervisorState& state, PeerInventoryTable& inventory) {
  const ProbeRegistry::Lists lists = registry.lists();
  for (const auto& probe : lists.locality) {
    auto samples = isolated([&] { return probe->sample(); }, LogLevel::Error,
                            "locality probe panicked — sample skipped this tick");
    if (!samples) continue;
    // The last sample for a node wins, in registration order of the probes. Nodes without a sample
    // keep their previous round trip.
    for (const auto& [node, rtt] : *samples) state.peer_rtt[node] = rtt;
  }
  for (const auto& probe : lists.health) {
    auto samples = isolated([&] { return probe->sample(); }, LogLevel::Error,
                            "health probe panicked — sample skipped this tick");
    if (!samples) continue;
    for (const auto& [node, health] : *samples) state.peer_health[node] = health;
  }
  std::set<uint64_t> seen;
  bool any_threw = false;
  bool any_answered = false;
  for (const auto& probe : lists.inventory) {
    auto samples = isolated([&] { return probe->sample(); }, LogLevel::Error,
                            "inventory probe panicked — sample skipped this tick");
    if (!samples) {
      any_threw = true;
      continue;
    }
    // An empty list does not count as an answer, so a tick where every probe returns nothing
    // leaves the table as it was. With nodes 1, 2 and 3 in the table and probes answering {1} and
    // {2}, node 3 is erased; if the second probe throws instead, 1 is updated and both 2 and 3
    // stay.
    any_answered = any_answered || !samples->empty();
    for (auto& [node, record] : *samples) {
      inventory[node] = std::move(record);
      seen.insert(node);
    }
  }
  // A probe that threw may have known the nodes the others left out.
  if (!any_threw && any_answered) std::erase_if(inventory, [&](const auto& e) { return !seen.contains(e.first); });
}

void run_recovery_handlers(RecoveryRegistry& registry) {
  std::vector<std::unique_ptr<RecoveryHandler>> handlers = registry.take();
  std::vector<std::unique_ptr<RecoveryHandler>> kept;
  std::vector<uint8_t> slots;
  for (auto& h : handlers) {
    auto placed = isolated([&] { return h->place_unhealthy(); }, LogLevel::Warn,
                           "RecoveryRegistry: handler panicked; evicting");
    // A handler that threw is not moved to `kept`, so it is destroyed with `handlers` when this
    // function returns.
    if (!placed) continue;
    slots.insert(slots.end(), placed->begin(), placed->end());
    kept.push_back(std::move(h));
  }
  // Must come before the early return below, or a tick that placed no slots would lose all the
  // handlers.
  registry.restore(std::move(kept));
  if (slots.empty()) return;
  std::string listed = "[";
  for (size_t i = 0; i < slots.size(); ++i) {
    if (i) listed += ", ";
    listed += std::to_string(slots[i]);
  }
  listed += "]";
  ZEV_LOG_DEBUG(kLogRedozuProbes, "X-13: recovery registry placed unhealthy slots", log_field("slots", listed));
}

std::optional<float> guarded_score(ReplicaScorer& scorer, uint64_t chain, uint64_t node) {
  auto s = isolated([&] { return scorer.score(chain, node); }, LogLevel::Error, kScorerThrew);
  // The three tests peel the layers in order: the call threw, the scorer had no score, the score
  // is NaN. Dereferencing is valid only in this order.
  if (!s || !*s || std::isnan(**s)) return std::nullopt;
  return **s;
}

std::optional<std::pair<uint64_t, float>> guarded_best_alternative(ReplicaScorer& scorer, uint64_t chain,
                                                                   const std::set<uint64_t>& holders) {
  auto a = isolated([&] { return scorer.best_alternative(chain, holders); }, LogLevel::Error, kScorerThrew);
  if (!a) return std::nullopt;
  return *a;
}

std::optional<MigrationCost> guarded_migration_cost(ReplicaScorer& scorer, uint64_t chain, uint64_t node) {
  auto c = isolated([&] { return scorer.migration_cost(chain, node); }, LogLevel::Error, kScorerThrew);
  if (!c) return std::nullopt;
  return *c;
}

std::optional<uint64_t> holder_fingerprint(ReplicaScorer& scorer, const std::set<uint64_t>& holders) {
  constexpr uint64_t kFnvPrime = 0x100000001b3ULL;
  uint64_t fp = 0xcbf29ce484222325ULL;
  // The set iterates in ascending order, so equal holder sets with equal versions give equal
  // fingerprints. The multiplication binds tighter than the xor: each round mixes in the holder,
  // multiplies, mixes in its version and multiplies again, wrapping modulo 2^64.
  for (uint64_t holder : holders) {
    auto version = isolated([&] { return scorer.node_version(holder); }, LogLevel::Error, kScorerThrew);
    if (!version || !*version) return std::nullopt;
    fp = ((fp ^ holder) * kFnvPrime ^ **version) * kFnvPrime;
  }
  return fp;
}

void sample_scores(ReplicaScorer& scorer, const SupervisorState& state, uint64_t this_node, Instant now,
                   Duration refresh, ScoreCache& cache) {
  std::set<uint64_t> visited;
  for (const auto& [chain, holders] : state.holders) {
    auto leader = state.leaders.find(chain);
    if (leader == state.leaders.end() || leader->second != this_node || holders.empty()) continue;
    // Marked before the cache check, so that an entry reused below also survives the final erase.
    visited.insert(chain);
    const std::optional<uint64_t> fp = holder_fingerprint(scorer, holders);
    auto cached = cache.find(chain);
    // An unknown fingerprint never matches, so such a chain is scored again on each call. With a
    // refresh of 10 s and scores taken at 100 s, a call at 109 s reuses them and one at 110 s
    // samples again.
    if (fp && cached != cache.end() && cached->second.fingerprint == fp && now - cached->second.sampled_at < refresh) {
      continue;
    }
    // Built from nothing and swapped in whole, so departed holders and holders without a score
    // leave no stale number behind.
    ChainScores fresh;
    for (uint64_t holder : holders) {
      if (auto s = guarded_score(scorer, chain, holder)) fresh.scores[holder] = *s;
    }
    fresh.fingerprint = fp;
    fresh.sampled_at = now;
    cache[chain] = std::move(fresh);
  }
  // Drops chains that this node no longer leads or that have no holders left.
  std::erase_if(cache, [&](const auto& e) { return !visited.contains(e.first); });
}

}  // namespace zev
