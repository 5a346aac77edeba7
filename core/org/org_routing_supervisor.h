// The long-running task that keeps the node's private discovery source in
// step with scoped discovery. It runs the source in numbered incarnations;
// each one reconciles in bounded quanta from the scoped store's change log,
// reacts to invalidations, publishes the routing status (warm, cold,
// fenced), restarts after a fault with an exponential backoff inside a
// crash-loop budget, and fences routing for good when its input can no
// longer be trusted.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/org/private_discovery.h"
#include "platform/atomic_cell.h"
#include "platform/clock.h"
#include "platform/watch_cell.h"

namespace zev {

class ShutdownSignal;

// What org routing reads may rely on. Warm and Cold name the incarnation
// that published them.
struct OrgRoutingStatus {
  enum class Kind : uint8_t { Warm = 0, Cold = 1, Fenced = 2 };
  Kind kind = Kind::Fenced;
  uint64_t incarnation = 0;  // 0 for Fenced

  static OrgRoutingStatus warm(uint64_t i) { return {Kind::Warm, i}; }
  static OrgRoutingStatus cold(uint64_t i) { return {Kind::Cold, i}; }
  static OrgRoutingStatus fenced() { return {Kind::Fenced, 0}; }
  // "Warm(3)", "Cold(3)", "Fenced".
  std::string debug() const;
  friend bool operator==(const OrgRoutingStatus&, const OrgRoutingStatus&) = default;
};

using OrgRoutingStatusCell = AtomicCell<OrgRoutingStatus>;

struct OrgRoutingStats {
  std::atomic<uint64_t> incarnation{0};     // the last incarnation issued
  std::atomic<uint64_t> source_closed{0};   // incarnations ended by a closed change channel
  std::atomic<uint64_t> streak{0};          // consecutive Moved quanta now
  std::atomic<uint64_t> max_streak{0};
  std::atomic<uint64_t> cold_episodes{0};   // times reconciliation stopped converging
};

// The scoped store's global change log as its one consumer sees it.
class DiscoveryChangeFeed {
 public:
  virtual ~DiscoveryChangeFeed() = default;
  // Under the store's lock: pending changes are dropped and the log asks
  // for a full rebuild.
  virtual void force_resync() = 0;
  // Under the store's lock: the pending drain (leaving it empty) and the
  // change generation it was taken at.
  virtual std::pair<PrivateDiscoveryDrain, uint64_t> take() = 0;
};

// The scoped store's change log A (offers of every audience) as the
// supervisor's feed.
class ScopedDiscoveryChangeFeed final : public DiscoveryChangeFeed {
 public:
  explicit ScopedDiscoveryChangeFeed(std::shared_ptr<ScopedDiscoveryStore> store)
      : store_(std::move(store)) {}
  void force_resync() override;
  std::pair<PrivateDiscoveryDrain, uint64_t> take() override;

 private:
  std::shared_ptr<ScopedDiscoveryStore> store_;
};

struct OrgRoutingInputs {
  std::shared_ptr<DiscoveryChangeFeed> feed;
  // Whoever holds it is the only consumer of the feed.
  std::shared_ptr<std::atomic<bool>> drain_claim;
  // The private-discovery change channel: its version moves with every
  // publication; closed once its publishers are gone.
  std::shared_ptr<const WatchCell<uint64_t>> changes;
  std::shared_ptr<DiscoverySource> source;
  std::shared_ptr<InvalidationSignal> invalidation;
  std::shared_ptr<ShutdownSignal> shutdown;
  std::shared_ptr<OrgRoutingStatusCell> status;
  std::shared_ptr<OrgRoutingStats> stats;
  // Backoffs, pacing and artifact deadlines; must outlive the task.
  Clock* clock = nullptr;
};

// Runs until shutdown or until it fences routing; the status is Fenced
// when it ends.
asio::awaitable<void> org_routing_supervisor(OrgRoutingInputs in);

// The pause after a Moved quantum at `streak` (none up to 3): 2 ms doubling
// from streak 4, at most 250 ms.
Duration org_routing_pacing(uint32_t streak);

}  // namespace zev
