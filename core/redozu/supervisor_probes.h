// The objects other components plug into the supervisor loop, called once
// per tick on the loop's task: probes that sample peers, recovery handlers,
// and at most one replica scorer. Each call is isolated: an object that
// throws loses its answer for that tick (a recovery handler loses its place),
// never the loop. The registries are locked only to copy or swap their
// lists, never while an object runs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/redozu/supervisor_state.h"
#include "platform/clock.h"

namespace zev {

struct PeerInventory {
  std::optional<uint64_t> mem_used_bytes;
  std::optional<uint64_t> mem_total_bytes;
  std::optional<uint64_t> disk_used_bytes;
  std::optional<uint64_t> disk_total_bytes;
  std::optional<float> cpu_load_1m;
  std::optional<float> saturation_trend;
  std::set<std::string> capability_set;
  std::optional<std::string> software_version;
  std::optional<uint64_t> forked_from;
  bool operator==(const PeerInventory&) const = default;
};
using PeerInventoryTable = std::map<uint64_t, PeerInventory>;

class LocalityProbe {
 public:
  virtual ~LocalityProbe() = default;
  virtual std::vector<std::pair<uint64_t, Duration>> sample() = 0;
};
class HealthProbe {
 public:
  virtual ~HealthProbe() = default;
  virtual std::vector<std::pair<uint64_t, PeerHealth>> sample() = 0;
};
class InventoryProbe {
 public:
  virtual ~InventoryProbe() = default;
  virtual std::vector<std::pair<uint64_t, PeerInventory>> sample() = 0;
};

class ProbeRegistry {
 public:
  struct Lists {
    std::vector<std::shared_ptr<LocalityProbe>> locality;
    std::vector<std::shared_ptr<HealthProbe>> health;
    std::vector<std::shared_ptr<InventoryProbe>> inventory;
  };
  void add(std::shared_ptr<LocalityProbe> p);
  void add(std::shared_ptr<HealthProbe> p);
  void add(std::shared_ptr<InventoryProbe> p);
  Lists lists() const;

 private:
  mutable std::shared_mutex mu_;
  Lists lists_;
};

class RecoveryHandler {
 public:
  virtual ~RecoveryHandler() = default;
  // The slots placed this tick.
  virtual std::vector<uint8_t> place_unhealthy() = 0;
};

class RecoveryRegistry {
 public:
  void add(std::unique_ptr<RecoveryHandler> h);
  size_t size() const;
  // Empties the registry for a tick's run.
  std::vector<std::unique_ptr<RecoveryHandler>> take();
  // Puts the survivors back ahead of whatever was added during the run.
  void restore(std::vector<std::unique_ptr<RecoveryHandler>> kept);

 private:
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<RecoveryHandler>> handlers_;
};

struct MigrationCost {
  Duration first{};
  Duration second{};
  float weight = 1.0f;
};

class ReplicaScorer {
 public:
  virtual ~ReplicaScorer() = default;
  // A NaN counts as no score.
  virtual std::optional<float> score(uint64_t chain, uint64_t node) = 0;
  virtual std::optional<std::pair<uint64_t, float>> best_alternative(uint64_t chain,
                                                                     const std::set<uint64_t>& holders) = 0;
  // Changes whenever the node's scores may have changed.
  virtual std::optional<uint64_t> node_version(uint64_t node) = 0;
  virtual std::optional<MigrationCost> migration_cost(uint64_t chain, uint64_t node) = 0;
};

class ScorerSlot {
 public:
  void install(std::shared_ptr<ReplicaScorer> s);
  std::shared_ptr<ReplicaScorer> get() const;

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<ReplicaScorer> scorer_;
};

// Per chain this node leads: the holders' last scores, the holder
// fingerprint they were taken for, and when.
struct ChainScores {
  std::map<uint64_t, float> scores;
  std::optional<uint64_t> fingerprint;
  Instant sampled_at{};
};
using ScoreCache = std::map<uint64_t, ChainScores>;

// Probe samples into `state` (round trips, health) and `inventory`. The
// inventory keeps only the nodes seen this tick, unless no probe answered or
// one threw.
void sample_probes(const ProbeRegistry& registry, SupervisorState& state, PeerInventoryTable& inventory);
// Runs every handler once; one that throws is dropped for good.
void run_recovery_handlers(RecoveryRegistry& registry);
// FNV-1a style mix of the holders and their versions; nothing when a
// holder's version is unknown.
std::optional<uint64_t> holder_fingerprint(ReplicaScorer& scorer, const std::set<uint64_t>& holders);
// Samples again the chains this node leads whose holders changed or whose
// scores are older than `refresh`; forgets the chains not visited.
void sample_scores(ReplicaScorer& scorer, const SupervisorState& state, uint64_t this_node, Instant now,
                   Duration refresh, ScoreCache& cache);

// The scorer's answers with a throw taken as no answer (logged).
std::optional<float> guarded_score(ReplicaScorer& scorer, uint64_t chain, uint64_t node);
std::optional<std::pair<uint64_t, float>> guarded_best_alternative(ReplicaScorer& scorer, uint64_t chain,
                                                                   const std::set<uint64_t>& holders);
std::optional<MigrationCost> guarded_migration_cost(ReplicaScorer& scorer, uint64_t chain, uint64_t node);

}  // namespace zev
