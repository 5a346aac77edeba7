/*
 * Joins org state into provider views per selector and stamps the result, then later checks that
 * the stamp still holds. resolve reads its inputs one after another, each under its own short
 * lock, so it may combine values from slightly different moments. revalidate recomputes the same
 * stamp with the epoch, publisher and identity mutexes held and hands those locks to the guard it
 * returns. Both go through read_view, valid_grant_index and make_stamp, so an unchanged state
 * compares equal. The org is held weakly, and each entry point answers for a node that is gone.
 */
#include "core/org/private_discovery_resolver.h"

#include <chrono>

#include "core/org/node_org_state.h"
#include "core/org/org_validity.h"

namespace zev {

namespace {

// The revocation view as one resolution reads it.
struct ViewRead {
  RevocationStore::Handle store;
  SharedFloorMap floors;
  uint64_t publication_generation = 0;  // 0 when frozen
  bool not_current = true;              // no store: nothing can be checked
};

// Both callers hold the epoch mutex. Without a store the defaults stand: generation 0 and not
// current. A poisoned store that is not frozen keeps its real generation but still counts as not
// current.
ViewRead read_view(const NodeOrgState& org) {
  ViewRead r;
  r.store = org.installed_store();
  if (!r.store) return r;
  const RevocationViewSnapshot v = r.store->view();
  r.floors = v.floors;
  r.publication_generation = v.frozen ? 0 : v.publication_generation;
  r.not_current = v.frozen || r.store->poisoned();
  return r;
}

struct GrantKey {
  ByteArray<32> grant_id;
  ByteArray<32> handle;
  friend auto operator<=>(const GrantKey&, const GrantKey&) = default;
};

// The kind-2 selectors' grants that are installed under the selector's
// handle, structurally sound and within 300 s of their window.
using GrantIndex = std::map<GrantKey, GrantResolution>;

GrantIndex valid_grant_index(const std::vector<AudienceSelector>& selectors, uint64_t now,
                             const ConsumerGrantMap& installed) {
  GrantIndex index;
  for (const AudienceSelector& s : selectors) {
    if (s.kind != 2) continue;
    const GrantKey key{s.scope, s.audience_handle};
    // Selectors that repeat a grant and handle add one entry, so repeats change neither the count
    // nor the identities in the stamp.
    if (index.count(key) != 0) continue;
    auto it = installed.find(s.scope);
    if (it == installed.end()) continue;
    const ConsumerGrant& entry = *it->second;
    if (entry.secret.audience_handle != s.audience_handle) continue;
    if (!entry.grant.verify().ok()) continue;
    const uint64_t margin = PrivateDiscoveryResolver::kGrantMarginSecs;
    // The window is half open after widening: with not_before 1000 and not_after 2000 a grant
    // counts from 700 up to and including 2299. Saturation keeps a not_before of 100 at 0 instead
    // of wrapping to a huge time.
    if (now < sub_secs_saturating(entry.grant.not_before, margin)) continue;
    if (now >= add_secs_saturating(entry.grant.not_after, margin)) continue;
    index.emplace(key, GrantResolution{s.scope, s.audience_handle, entry.registry_identity,
                                       add_secs_saturating(entry.grant.not_after, margin)});
  }
  return index;
}

// Identities are appended in the index's key order, so the order in which a caller lists its
// selectors does not affect the stamp. The size goes before them, which keeps the list
// self-describing.
DiscoveryStamp make_stamp(uint64_t store_generation, uint64_t epoch, const ViewRead& view,
                          bool blocked, const GrantIndex& index) {
  DiscoveryStamp s;
  s.values = {store_generation, epoch,        view.publication_generation,
              view.not_current ? 1u : 0u, blocked ? 1u : 0u, index.size()};
  for (const auto& [key, grant] : index) s.values.push_back(grant.registry_identity);
  return s;
}

uint64_t resolver_wall_secs(const Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  // A clock set before its epoch gives a negative count, which the unsigned cast would turn into a
  // time far in the future.
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace

// The pointer returned is never null; an unknown selector gets an empty vector. The views are
// copied, so the vector stays valid after this object is gone.
ProviderViews ResolvedDiscovery::providers(const AudienceSelector& s) const {
  auto out = std::make_shared<std::vector<ScopedProviderView>>();
  auto it = selectors_.find(s);
  if (it != selectors_.end()) {
    out->reserve(it->second.views.size());
    for (const auto& [provider, view] : it->second.views) out->push_back(view);
  }
  return out;
}

std::optional<DiscoveryResolution> ResolvedDiscovery::resolution(const AudienceSelector& s) const {
  auto it = selectors_.find(s);
  return it == selectors_.end() ? std::nullopt : it->second.resolution;
}

void ResolvedDiscovery::accumulate(const AudienceSelector& s,
                                   std::span<const ScopedProviderView> views) {
  // Creates the selector's entry even when `views` is empty, so a selector can be known here and
  // still have no providers.
  auto& per = selectors_[s].views;
  for (const ScopedProviderView& v : views) {
    auto [it, fresh] = per.emplace(v.provider, v);
    // Only a strictly higher version replaces a view. For versions 5, 7, 7 the first 7 is the one
    // kept.
    if (!fresh && v.announcement_version > it->second.announcement_version) it->second = v;
  }
}

void ResolvedDiscovery::set_resolution(const AudienceSelector& s, DiscoveryResolution r) {
  selectors_[s].resolution = std::move(r);
}

std::optional<ByteArray<24>> RouteLookupSnapshot::find(const ByteArray<32>& key) const {
  if (!table) return std::nullopt;
  auto it = table->find(key);
  if (it == table->end()) return std::nullopt;
  return it->second;
}

// Version and table go into the cell as one snapshot, so a reader cannot pair one publication's
// version with another's table. A version of 2^64 - 1 still publishes the table, but marks it
// unversioned.
void RouteLookupTable::publish(uint64_t version, std::map<ByteArray<32>, ByteArray<24>> table) {
  RouteLookupSnapshot next;
  next.versioned = version != UINT64_MAX;
  next.version = version;
  next.table = std::make_shared<const std::map<ByteArray<32>, ByteArray<24>>>(std::move(table));
  cell_.store(std::move(next));
}

// The stored snapshot has no table, so find on it answers none for every key.
void RouteLookupTable::fence() {
  RouteLookupSnapshot next;
  next.version = UINT64_MAX;
  cell_.store(std::move(next));
}

// Adopts locks the caller already holds and locks nothing itself. Destruction runs against
// declaration order: the identity lock goes first, the epoch lock last, and org_ is released after
// all three.
ResolverGuard::ResolverGuard(std::shared_ptr<NodeOrgState> org,
                             std::unique_lock<std::mutex> epoch_lock,
                             std::unique_lock<std::mutex> publisher_lock,
                             std::unique_lock<std::mutex> identity_lock,
                             RevocationStore::Handle store, AdmissionEpoch epoch)
    : org_(std::move(org)),
      epoch_lock_(std::move(epoch_lock)),
      publisher_lock_(std::move(publisher_lock)),
      identity_lock_(std::move(identity_lock)),
      store_(std::move(store)),
      epoch_(epoch) {}

ResolvedDiscovery PrivateDiscoveryResolver::resolve(
    const std::vector<AudienceSelector>& selectors) {
  ResolvedDiscovery out;
  auto org = org_.lock();
  if (!org) {
    // The node is gone: as blocked as it gets.
    out.set_stamp(DiscoveryStamp{{0, 0, 0, 1, 1, 0}});
    return out;
  }
  const uint64_t now = resolver_wall_secs(*clock_);
  ViewRead view;
  uint64_t epoch;
  bool exhausted;
  {
    // One hold of the epoch mutex covers both the view and the epoch, so they belong together. It
    // is released before the scoped store is locked below.
    std::lock_guard lock(org->epoch.mu);
    view = read_view(*org);
    epoch = org->epoch.value();
    exhausted = org->epoch.exhaustion_reported.load(std::memory_order_acquire);
  }
  // The identity travels in the result beside the stamp, not among its values.
  const uint64_t identity = org->org_install_generation.value();
  const ConsumerGrantsHandle grants = org->consumer_grants->snapshot();
  const GrantIndex index = valid_grant_index(selectors, now, *grants);

  uint64_t store_generation;
  bool fenced;
  {
    // The generation, the fence and every provider query share one hold of the store lock, so the
    // stamped generation is the one the views were read at.
    auto lock = org->scoped->lock();
    store_generation = org->scoped->change_generation();
    fenced = org->scoped->fenced();
    // When blocked or not current, no selector resolves and no views are collected, but the stamp
    // below is still filled in with the reason.
    if (!view.not_current && !exhausted && !fenced) {
      for (const AudienceSelector& s : selectors) {
        if (s.kind == 1) {
          out.set_resolution(s, DiscoveryResolution{DiscoveryResolution::Kind::Owner, identity, {}});
        } else if (s.kind == 2) {
          auto g = index.find(GrantKey{s.scope, s.audience_handle});
          // A granted selector without a valid grant leaves no entry at all, whereas an owner
          // selector gets a resolution even if it sees no providers.
          if (g == index.end()) continue;
          out.set_resolution(
              s, DiscoveryResolution{DiscoveryResolution::Kind::Granted, identity, g->second});
        } else {
          continue;
        }
        const std::vector<ScopedProviderView> views =
            org->scoped->providers(s, now, view.floors.get());
        out.accumulate(s, views);
      }
    }
  }
  // Counts the selectors asked for, including those that did not resolve.
  resolved_.fetch_add(selectors.size(), std::memory_order_relaxed);
  out.set_identity(identity);
  out.set_stamp(make_stamp(store_generation, epoch, view, exhausted || fenced, index));
  return out;
}

std::optional<ResolverGuard> PrivateDiscoveryResolver::revalidate(
    const std::vector<AudienceSelector>& selectors, const DiscoveryStamp& stamp) {
  auto org = org_.lock();
  if (!org) return std::nullopt;
  // Lock order is epoch, publisher, identity, then the scoped store's lock, which is held only for
  // the two reads below. The first three stay held into the returned guard.
  std::unique_lock epoch_lock(org->epoch.mu);
  std::unique_lock publisher_lock(org->publisher_mu);
  std::unique_lock identity_lock(org->install_generation_mu);
  const ViewRead view = read_view(*org);
  uint64_t store_generation;
  bool fenced;
  {
    auto lock = org->scoped->lock();
    store_generation = org->scoped->change_generation();
    fenced = org->scoped->fenced();
  }
  const uint64_t epoch = org->epoch.value();
  const bool exhausted = org->epoch.exhaustion_reported.load(std::memory_order_acquire);
  // Grants are judged at the present time, so expiry alone invalidates a stamp: with not_after
  // 2000, a resolve at 2299 counts the grant, a revalidate at 2300 does not, and the sizes differ.
  const GrantIndex index =
      valid_grant_index(selectors, resolver_wall_secs(*clock_), *org->consumer_grants->snapshot());
  if (exhausted || fenced) return std::nullopt;
  // Blocked is passed as false because the check above has already returned otherwise. A stamp
  // taken while blocked holds 1 there and so cannot match, even after the block is lifted.
  if (make_stamp(store_generation, epoch, view, false, index) != stamp) return std::nullopt;
  const AdmissionEpoch validated{store_generation, epoch, view.publication_generation,
                                 static_cast<uint8_t>(view.not_current ? 1 : 0)};
  return ResolverGuard(std::move(org), std::move(epoch_lock), std::move(publisher_lock),
                       std::move(identity_lock), view.store, validated);
}

// A gone node, an exhausted epoch or a fenced store is reported ahead of a frozen view, so 1 means
// that freezing was the only one of these found.
uint8_t PrivateDiscoveryResolver::status() {
  auto org = org_.lock();
  if (!org) return 2;
  if (org->epoch.exhaustion_reported.load(std::memory_order_acquire)) return 2;
  {
    auto lock = org->scoped->lock();
    if (org->scoped->fenced()) return 2;
  }
  const RevocationStore::Handle store = org->installed_store();
  return store && store->view().frozen ? 1 : 0;
}

RouteLookupSnapshot PrivateDiscoveryResolver::lookup_snapshot() {
  auto org = org_.lock();
  // A gone node looks just like a fenced table: unversioned, version 2^64 - 1 and nothing to find.
  return org ? org->route_lookup->snapshot() : RouteLookupSnapshot{false, UINT64_MAX, nullptr};
}

uint64_t PrivateDiscoveryResolver::live_lookup_version() {
  auto org = org_.lock();
  return org ? org->route_lookup->live_version() : UINT64_MAX;
}

}  // namespace zev
