// Private discovery resolution: which providers each audience selector can
// see, joined from the scoped discovery store, the consumer grants, the
// revocation view and the authority epoch, with a stamp of every input it
// depended on. Revalidating a stamp under the inputs' locks gives a guard
// under which a caller commits what it built, knowing nothing changed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/org/audience_selector.h"
#include "core/org/revocation_store.h"
#include "core/org/scoped_discovery_store.h"
#include "platform/atomic_cell.h"
#include "platform/bytes.h"
#include "platform/clock.h"

namespace zev {

class NodeOrgState;

// The store change generation, authority epoch, revocation publication
// generation (0 when frozen) and not-current flag (frozen or poisoned) a
// result was validated at.
struct AdmissionEpoch {
  uint64_t store_generation = 0;
  uint64_t authority_epoch = 0;
  uint64_t publication_generation = 0;
  uint8_t not_current = 0;
  friend bool operator==(const AdmissionEpoch&, const AdmissionEpoch&) = default;
};

// Every input a resolution depended on, in this order: store change
// generation, authority epoch, publication generation, not-current flag,
// blocked flag (epoch exhausted or store fenced), n, then the registry
// identities of the n consumer grants valid for the selectors.
struct DiscoveryStamp {
  std::vector<uint64_t> values;
  friend bool operator==(const DiscoveryStamp&, const DiscoveryStamp&) = default;
};

// A granted selector's grant as the valid grant index held it.
struct GrantResolution {
  ByteArray<32> grant_id{};
  ByteArray<32> audience_handle{};
  uint64_t registry_identity = 0;
  uint64_t expires_at = 0;  // not_after + 300, saturating
  friend bool operator==(const GrantResolution&, const GrantResolution&) = default;
};

// How a selector resolved: through the owner audience or a granted one.
struct DiscoveryResolution {
  enum class Kind : uint8_t { Owner = 1, Granted = 2 };
  Kind kind = Kind::Owner;
  uint64_t identity = 0;  // the identity cell at resolution
  std::optional<GrantResolution> grant;  // Granted only
  friend bool operator==(const DiscoveryResolution&, const DiscoveryResolution&) = default;
};

using ProviderViews = std::shared_ptr<const std::vector<ScopedProviderView>>;

// The result of one resolve; immutable once built.
class ResolvedDiscovery {
 public:
  static constexpr uint64_t kLastIdentity = UINT64_MAX - 1;

  const DiscoveryStamp& stamp() const { return stamp_; }
  // Sorted by provider, one view per provider (its highest version); empty
  // for a selector that saw nothing or was not asked.
  ProviderViews providers(const AudienceSelector& s) const;
  // None when the selector did not resolve.
  std::optional<DiscoveryResolution> resolution(const AudienceSelector& s) const;
  uint64_t identity() const { return identity_; }
  // The identity read was the last usable one before exhaustion.
  bool identity_at_last() const { return identity_ == kLastIdentity; }

  // Building: views collected for `s` join those it already has.
  void accumulate(const AudienceSelector& s, std::span<const ScopedProviderView> views);
  void set_resolution(const AudienceSelector& s, DiscoveryResolution r);
  void set_stamp(DiscoveryStamp s) { stamp_ = std::move(s); }
  void set_identity(uint64_t i) { identity_ = i; }

 private:
  struct PerSelector {
    std::optional<DiscoveryResolution> resolution;
    std::map<EntityId, ScopedProviderView> views;
  };
  DiscoveryStamp stamp_;
  std::map<AudienceSelector, PerSelector> selectors_;
  uint64_t identity_ = 0;
};

// The route lookup table: entity ids to the 24-byte routing values of the
// org routing snapshot, with the snapshot's version. Unversioned when the
// routing generation space is exhausted.
struct RouteLookupSnapshot {
  bool versioned = false;
  uint64_t version = 0;
  std::shared_ptr<const std::map<ByteArray<32>, ByteArray<24>>> table;

  std::optional<ByteArray<24>> find(const ByteArray<32>& key) const;
};

class RouteLookupTable {
 public:
  RouteLookupTable() : cell_(RouteLookupSnapshot{}) {}
  RouteLookupSnapshot snapshot() const { return *cell_.load(); }
  uint64_t live_version() const { return cell_.load()->version; }
  void publish(uint64_t version, std::map<ByteArray<32>, ByteArray<24>> table);
  // No versioned snapshot from now on; the live version reads 2^64 - 1.
  void fence();

 private:
  AtomicCell<RouteLookupSnapshot> cell_;
};

// Holds the authority epoch, change publisher and identity cell mutexes
// (in that order) and the revocation store it was validated against, so
// that no install, epoch bump or change publication completes while the
// holder commits. Keep it short; never call the resolver while holding it.
class ResolverGuard {
 public:
  // A guard with nothing locked and no store: actions always run.
  ResolverGuard() = default;
  ResolverGuard(std::shared_ptr<NodeOrgState> org, std::unique_lock<std::mutex> epoch_lock,
                std::unique_lock<std::mutex> publisher_lock,
                std::unique_lock<std::mutex> identity_lock, RevocationStore::Handle store,
                AdmissionEpoch epoch);
  ResolverGuard(ResolverGuard&&) noexcept = default;
  ResolverGuard& operator=(ResolverGuard&&) noexcept = default;

  const AdmissionEpoch& epoch() const { return epoch_; }

  // Runs `action` only while the revocation view is still the one the
  // guard was validated at (same publication, not frozen, same poisoned
  // state), under the store's poison lock and view read lock.
  template <class F>
  std::optional<std::invoke_result_t<F&>> run_if_current(F&& action) {
    using R = std::invoke_result_t<F&>;
    if (!store_) return std::optional<R>(action());
    std::optional<R> out;
    store_->run_if_published(epoch_.publication_generation, epoch_.not_current != 0,
                             [&] { out.emplace(action()); });
    return out;
  }

 private:
  std::shared_ptr<NodeOrgState> org_;  // outlives the locks below
  std::unique_lock<std::mutex> epoch_lock_;
  std::unique_lock<std::mutex> publisher_lock_;
  std::unique_lock<std::mutex> identity_lock_;
  RevocationStore::Handle store_;
  AdmissionEpoch epoch_;
};

// What the discovery source asks of resolution.
class DiscoveryResolver {
 public:
  virtual ~DiscoveryResolver() = default;
  virtual ResolvedDiscovery resolve(const std::vector<AudienceSelector>& selectors) = 0;
  // A guard when nothing the stamp names changed since; none otherwise,
  // and always none while blocked.
  virtual std::optional<ResolverGuard> revalidate(const std::vector<AudienceSelector>& selectors,
                                                  const DiscoveryStamp& stamp) = 0;
  // 0 usable, 1 the revocation publication generation is frozen, 2 the
  // authority epoch is exhausted or the scoped store is fenced.
  virtual uint8_t status() = 0;
  virtual RouteLookupSnapshot lookup_snapshot() = 0;
  virtual uint64_t live_lookup_version() = 0;
};

// Reads the node's org state; holds nothing of its own but a counter.
class PrivateDiscoveryResolver final : public DiscoveryResolver {
 public:
  static constexpr uint64_t kGrantMarginSecs = 300;

  PrivateDiscoveryResolver(std::weak_ptr<NodeOrgState> org, Clock& clock)
      : org_(std::move(org)), clock_(&clock) {}

  ResolvedDiscovery resolve(const std::vector<AudienceSelector>& selectors) override;
  std::optional<ResolverGuard> revalidate(const std::vector<AudienceSelector>& selectors,
                                          const DiscoveryStamp& stamp) override;
  uint8_t status() override;
  RouteLookupSnapshot lookup_snapshot() override;
  uint64_t live_lookup_version() override;

  uint64_t selectors_resolved() const { return resolved_.load(std::memory_order_relaxed); }

 private:
  std::weak_ptr<NodeOrgState> org_;
  Clock* clock_;
  std::atomic<uint64_t> resolved_{0};
};

}  // namespace zev
