// The node's private discovery source: per audience selector the artifacts
// org routing reads (the providers the selector can see, in the primary
// cell, and the routes to them, in the secondary cell), the selectors
// waiting to be rebuilt, and the bounded reconciliation that rebuilds them
// through the resolver and commits under its guard. Authority changes
// withdraw or fence what it holds. Cells are swapped without blocking
// readers: a reader keeps the value it loaded until it drops it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/org/audience_selector.h"
#include "core/org/private_discovery_resolver.h"
#include "core/org/scoped_discovery_store.h"
#include "platform/atomic_cell.h"
#include "platform/bytes.h"
#include "platform/notify.h"

namespace zev {

// What a primary cell holds: what one selector resolved to, admitted under
// the guard's epoch by one incarnation for one entry generation.
struct DiscoveryArtifact {
  std::optional<DiscoveryResolution> resolution;  // none: did not resolve
  AdmissionEpoch admission_epoch;
  ProviderViews providers;  // sorted by provider, one view each; never null
  uint64_t incarnation = 0;
  uint64_t entry_generation = 0;
  // The least of the grant's expiry in the valid grant index (granted
  // selectors) and every view's expiry; 2^64 - 1 when there is neither.
  uint64_t deadline = UINT64_MAX;
};

// offset size field
//      0   24 the lookup table's value for the provider (zero when absent)
//     24   80 the provider view (ScopedProviderView)
struct DiscoveryRoute {
  static constexpr size_t kSize = 104;
  std::optional<ByteArray<24>> lookup;
  ScopedProviderView view;

  ByteArray<kSize> encode() const;
  friend bool operator==(const DiscoveryRoute&, const DiscoveryRoute&) = default;
};

// What a secondary cell holds: the routes read for the primary artifact.
struct RouteArtifact {
  std::optional<DiscoveryResolution> resolution;
  AdmissionEpoch admission_epoch;
  std::shared_ptr<const DiscoveryArtifact> discovery;
  std::shared_ptr<const std::vector<DiscoveryRoute>> routes;  // in view order
  uint64_t lookup_version = 0;
  uint64_t deadline = UINT64_MAX;
  AudienceSelector selector;
};

struct DiscoveryEntry {
  AtomicCell<DiscoveryArtifact> primary{AtomicCell<DiscoveryArtifact>::Handle{}};
  AtomicCell<RouteArtifact> secondary{AtomicCell<RouteArtifact>::Handle{}};
  uint64_t generation = 0;  // set by whoever registers the entry; under the source's mutex
};

// The source's counters.
struct PrivateDiscoveryStats {
  std::atomic<uint64_t> artifacts_published{0};
  std::atomic<uint64_t> artifacts_discarded{0};
  std::atomic<uint64_t> entries_retired{0};
  std::atomic<uint64_t> incarnation_mismatches{0};
  std::atomic<uint64_t> stale_sweeps{0};
  std::atomic<uint64_t> lapsed_guards{0};
  std::atomic<uint64_t> routes_published{0};
  std::atomic<uint64_t> routes_dropped{0};
  std::atomic<uint64_t> route_snapshot_stale{0};
};

// Writers of the source raise `dirty` and wake the org routing supervisor.
struct InvalidationSignal {
  std::atomic<bool> dirty{false};
  Notify wake;

  void raise() {
    dirty.store(true, std::memory_order_release);
    wake.notify_waiters();
  }
};

// The outcome of one reconciliation quantum.
struct QuantumOutcome {
  enum class Kind : uint8_t {
    Closed = 0,     // the source caught up with what it was given
    Unsettled = 1,  // ended without closing
    Moved = 2,      // the source changed faster than the quantum could close
    Fault = 3,      // the incarnation cannot go on
  };
  Kind kind = Kind::Closed;
  std::string reason;  // Fault only

  static QuantumOutcome closed() { return {Kind::Closed, {}}; }
  static QuantumOutcome unsettled() { return {Kind::Unsettled, {}}; }
  static QuantumOutcome moved() { return {Kind::Moved, {}}; }
  static QuantumOutcome fault(std::string why) { return {Kind::Fault, std::move(why)}; }
  friend bool operator==(const QuantumOutcome&, const QuantumOutcome&) = default;
};

// The operations the org routing supervisor drives a discovery source
// through, one incarnation at a time.
class DiscoverySource {
 public:
  virtual ~DiscoverySource() = default;
  // Takes ownership for `incarnation`; what it resets is rebuilt.
  virtual void begin_incarnation(uint64_t incarnation) = 0;
  // One bounded step from the drain taken from the scoped store (and its
  // change generation at the take); `invalidated` feeds pending selectors in.
  virtual QuantumOutcome reconcile(uint64_t incarnation, const PrivateDiscoveryDrain& drain,
                                   uint64_t drain_generation, bool invalidated) = 0;
  // Unix seconds at which the earliest artifact expires.
  virtual std::optional<uint64_t> next_deadline() = 0;
  // Retires the artifacts due at `now`; their number.
  virtual uint64_t retire_expired(uint64_t now) = 0;
  virtual void end_incarnation(uint64_t incarnation) = 0;
};

class PrivateDiscoverySource final : public DiscoverySource {
 public:
  using Table = std::map<AudienceSelector, std::shared_ptr<DiscoveryEntry>>;
  static constexpr size_t kBatch = 64;

  explicit PrivateDiscoverySource(std::shared_ptr<InvalidationSignal> signal =
                                      std::make_shared<InvalidationSignal>())
      : signal_(std::move(signal)) {}

  // The resolver reconcile works through; set once when the node is built.
  void set_resolver(std::shared_ptr<DiscoveryResolver> resolver);

  // ---- the supervisor's operations ----

  void begin_incarnation(uint64_t incarnation) override;
  // Rebuilds at most 64 selectors and commits them under a resolver guard.
  // Never faults: whatever keeps it from committing leaves the selectors
  // dirty and answers Moved (not put back while the resolver is blocked).
  QuantumOutcome reconcile(uint64_t incarnation, const PrivateDiscoveryDrain& drain,
                           uint64_t drain_generation, bool invalidated) override;
  std::optional<uint64_t> next_deadline() override;
  uint64_t retire_expired(uint64_t now) override;
  void end_incarnation(uint64_t incarnation) override;

  // ---- the table's entries ----

  // Adds the selector's entry, or gives an existing one a new generation
  // (emptying what was built for the old one); either way it is rebuilt.
  void register_selector(const AudienceSelector& s, uint64_t generation);
  // Drops the entry; false when there was none.
  bool unregister_selector(const AudienceSelector& s);

  // ---- authority and session changes ----

  // Empties every entry whose artifact was admitted under an epoch below
  // `epoch` and marks it for rebuilding; wakes the supervisor when anything
  // is waiting to be rebuilt. The stale selectors are collected before any
  // entry changes.
  void withdraw_below_epoch(uint64_t epoch);
  // Empties every entry and forgets the selectors waiting to be rebuilt;
  // wakes nobody (routing is fenced).
  void fence();
  // A session event at routing lookup version `version`: routes read at an
  // older version are dropped and their selectors rebuilt.
  void drop_routes_below(uint64_t version);

  // Stores an artifact for `selector` (the entry is made on first use).
  void admit(const AudienceSelector& selector, DiscoveryArtifact artifact,
             std::optional<RouteArtifact> route = std::nullopt);
  // The selector's current artifact, or null.
  std::shared_ptr<const DiscoveryArtifact> artifact(const AudienceSelector& s) const;
  std::shared_ptr<const RouteArtifact> route(const AudienceSelector& s) const;
  size_t entries() const;
  std::set<AudienceSelector> dirty_selectors() const;
  bool fenced() const;
  std::optional<uint64_t> incarnation() const;
  uint64_t retired_entries() const {
    return stats_->entries_retired.load(std::memory_order_relaxed);
  }
  const PrivateDiscoveryStats& stats() const { return *stats_; }
  const std::shared_ptr<InvalidationSignal>& signal() const { return signal_; }

 private:
  struct WorkItem {
    AudienceSelector selector;
    uint64_t generation;
  };

  // The next entry from `from` whose artifact is below `epoch`; the caller
  // holds mu_.
  std::optional<AudienceSelector> find_stale(Table::const_iterator from, uint64_t epoch) const;
  // Empties the secondary cell, then the primary one; true when the primary
  // held an artifact. The caller holds mu_.
  bool clear_entry(const AudienceSelector& s);
  // The next batch of the work set, round-robin from the cursor; the caller
  // holds mu_.
  std::vector<AudienceSelector> take_batch(const std::set<AudienceSelector>& work);
  // Marks dirty again every item whose entry still has its generation; the
  // caller holds mu_.
  void put_back(const std::vector<WorkItem>& items);
  // Under the guard and mu_: while rebuilding, retires what this
  // incarnation did not build under `epoch`; Closed once nothing is dirty.
  QuantumOutcome guarded_sweep(uint64_t incarnation, const AdmissionEpoch& epoch);
  QuantumOutcome empty_quantum(DiscoveryResolver& resolver, uint64_t incarnation);

  mutable std::mutex mu_;
  Table table_;
  std::map<ByteArray<32>, std::set<AudienceSelector>> digest_index_;
  std::set<AudienceSelector> dirty_;
  std::optional<uint64_t> incarnation_;
  bool resync_ = false;
  bool fenced_ = false;
  std::optional<AudienceSelector> cursor_;
  std::shared_ptr<DiscoveryResolver> resolver_;
  std::shared_ptr<PrivateDiscoveryStats> stats_ = std::make_shared<PrivateDiscoveryStats>();
  std::shared_ptr<InvalidationSignal> signal_;
};

}  // namespace zev
