// The node's private discovery source as authority changes touch it: the
// discovery table (per audience selector a primary cell with the artifact
// admitted under some authority epoch, and a secondary cell with its route
// artifact), the selectors waiting to be rebuilt and the signal that wakes
// whoever rebuilds them. Cells are swapped without blocking readers: a
// reader keeps the value it loaded until it drops it.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "platform/atomic_cell.h"
#include "platform/bytes.h"
#include "platform/notify.h"

namespace zev {

// offset size field
//      0    1 kind (0 unscoped, 1 the org's owner audience, 2 a granted audience)
//      1   32 scope (the org id for kind 1, the consumer grant id for kind 2)
//     33   32 audience handle
//     65   32 capability digest
// Ordered by kind, then (kinds 1 and 2) scope and handle, then digest; two
// kind-0 selectors with the same digest are the same selector.
struct AudienceSelector {
  static constexpr size_t kSize = 97;
  uint8_t kind = 0;
  ByteArray<32> scope{};
  ByteArray<32> audience_handle{};
  ByteArray<32> capability_digest{};

  ByteArray<kSize> encode() const;
  static AudienceSelector decode(std::span<const uint8_t, kSize> b);

  friend std::strong_ordering operator<=>(const AudienceSelector& a, const AudienceSelector& b);
  friend bool operator==(const AudienceSelector& a, const AudienceSelector& b) {
    return (a <=> b) == std::strong_ordering::equal;
  }
};

// What a primary cell holds: the artifact admitted for a selector and the
// authority epoch it was admitted under.
struct PrivateDiscoveryArtifact {
  uint64_t epoch = 0;
  uint64_t expires_at = 0;  // unix seconds
};

// What a secondary cell holds: the route artifact read for the primary one.
struct PrivateRouteArtifact {
  uint64_t lookup_version = 0;
};

struct DiscoveryEntry {
  AtomicCell<PrivateDiscoveryArtifact> primary{AtomicCell<PrivateDiscoveryArtifact>::Handle{}};
  AtomicCell<PrivateRouteArtifact> secondary{AtomicCell<PrivateRouteArtifact>::Handle{}};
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

class PrivateDiscoverySource {
 public:
  using Table = std::map<AudienceSelector, std::shared_ptr<DiscoveryEntry>>;

  explicit PrivateDiscoverySource(std::shared_ptr<InvalidationSignal> signal =
                                      std::make_shared<InvalidationSignal>())
      : signal_(std::move(signal)) {}

  // Empties every entry whose artifact was admitted under an epoch below
  // `epoch` and marks it for rebuilding; wakes the supervisor when anything
  // is waiting to be rebuilt. The stale selectors are collected before any
  // entry changes.
  void withdraw_below_epoch(uint64_t epoch);
  // Empties every entry and forgets the selectors waiting to be rebuilt;
  // wakes nobody (routing is fenced).
  void fence();

  // Stores an artifact for `selector` (the entry is made on first use).
  void admit(const AudienceSelector& selector, PrivateDiscoveryArtifact artifact,
             std::optional<PrivateRouteArtifact> route = std::nullopt);
  // The selector's current artifact, or null.
  std::shared_ptr<const PrivateDiscoveryArtifact> artifact(const AudienceSelector& s) const;
  std::shared_ptr<const PrivateRouteArtifact> route(const AudienceSelector& s) const;
  size_t entries() const;
  std::set<AudienceSelector> dirty_selectors() const;
  bool fenced() const;
  uint64_t retired_entries() const { return retired_.load(std::memory_order_relaxed); }
  const std::shared_ptr<InvalidationSignal>& signal() const { return signal_; }

 private:
  // The next entry from `from` whose artifact is below `epoch`; the caller
  // holds mu_.
  std::optional<AudienceSelector> find_stale(Table::const_iterator from, uint64_t epoch) const;
  // Empties the secondary cell, then the primary one; true when the primary
  // held an artifact. The caller holds mu_.
  bool clear_entry(const AudienceSelector& s);

  mutable std::mutex mu_;
  Table table_;
  std::set<AudienceSelector> dirty_;
  bool fenced_ = false;
  std::atomic<uint64_t> retired_{0};
  std::shared_ptr<InvalidationSignal> signal_;
};

}  // namespace zev
