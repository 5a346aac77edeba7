/*
 * Keeps a table of audience selectors whose built artifacts and routes can be withdrawn at once
 * and rebuilt later in small batches. Registration, epoch changes, expiry and session events empty
 * cells as needed and put the selectors in `dirty_`; several of them also raise the signal.
 * reconcile then picks a batch under `mu_`, resolves it with the lock released, and takes the lock
 * again to store the results. Because the table can change in between, it compares incarnation and
 * entry generation again before storing. A resolver must be set and an incarnation begun before
 * reconcile can make progress.
 */
#include "core/org/private_discovery.h"

#include <algorithm>
#include <vector>

namespace zev {

namespace {

// One shared empty list stands in for selectors that did not resolve, so `providers` can be
// dereferenced without a null check.
std::shared_ptr<const std::vector<ScopedProviderView>> no_views() {
  static const auto empty = std::make_shared<const std::vector<ScopedProviderView>>();
  return empty;
}

// What one quantum built for a work item, before it is committed.
struct Built {
  AudienceSelector selector;
  // The entry's generation when the item was taken; a different one at commit time means the
  // selector was registered anew meanwhile.
  uint64_t generation = 0;
  std::optional<DiscoveryResolution> resolution;
  ProviderViews providers;
  std::shared_ptr<const std::vector<DiscoveryRoute>> routes;  // null: no routes
  uint64_t deadline = UINT64_MAX;
};

}  // namespace

ByteArray<DiscoveryRoute::kSize> DiscoveryRoute::encode() const {
  ByteArray<kSize> out{};
  // `out` starts zeroed, so an absent lookup leaves the first 24 bytes zero. The 80-byte view then
  // fills bytes 24 to 103.
  if (lookup) std::copy(lookup->begin(), lookup->end(), out.begin());
  const auto v = view.encode();
  std::copy(v.begin(), v.end(), out.begin() + 24);
  return out;
}

void PrivateDiscoverySource::set_resolver(std::shared_ptr<DiscoveryResolver> resolver) {
  std::lock_guard lock(mu_);
  resolver_ = std::move(resolver);
}

// Entries with an empty primary cell are passed over, and an artifact admitted exactly at `epoch`
// is not stale.
std::optional<AudienceSelector> PrivateDiscoverySource::find_stale(Table::const_iterator from,
                                                                   uint64_t epoch) const {
  for (auto it = from; it != table_.end(); ++it) {
    auto artifact = it->second->primary.load();
    if (artifact && artifact->admission_epoch.authority_epoch < epoch) return it->first;
  }
  return std::nullopt;
}

// Changes the cells but not the table, so callers may use it while iterating over `table_`. It
// touches neither `dirty_` nor the counters; that is left to the caller. The result is false both
// for a missing entry and for one already empty, which keeps the retired counts to artifacts
// really removed.
bool PrivateDiscoverySource::clear_entry(const AudienceSelector& s) {
  auto it = table_.find(s);
  if (it == table_.end()) return false;
  it->second->secondary.store(AtomicCell<RouteArtifact>::Handle{});
  return it->second->primary.exchange(AtomicCell<DiscoveryArtifact>::Handle{}) != nullptr;
}

void PrivateDiscoverySource::withdraw_below_epoch(uint64_t epoch) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    std::vector<AudienceSelector> stale;
    // Each search resumes just past the last hit. With entries A, B, C admitted at epochs 3, 5, 4
    // and `epoch` 5, it collects A, then C, and stops.
    for (auto pos = table_.cbegin();;) {
      auto s = find_stale(pos, epoch);
      if (!s) break;
      stale.push_back(*s);
      pos = std::next(table_.find(*s));
    }
    uint64_t count = 0;
    for (const AudienceSelector& s : stale) {
      if (clear_entry(s)) ++count;
      dirty_.insert(s);
    }
    stats_->entries_retired.fetch_add(count, std::memory_order_relaxed);
    wake = !dirty_.empty();
  }
  // Raised after `mu_` is released, so a woken supervisor does not run straight into the held
  // lock.
  if (wake) signal_->raise();
}

void PrivateDiscoverySource::fence() {
  std::lock_guard lock(mu_);
  uint64_t count = 0;
  for (auto& [selector, entry] : table_) {
    entry->secondary.store(AtomicCell<RouteArtifact>::Handle{});
    if (entry->primary.exchange(AtomicCell<DiscoveryArtifact>::Handle{})) ++count;
  }
  // Entries stay in the table with their generations; only the pending work is forgotten. A later
  // begin_incarnation marks them dirty again.
  dirty_.clear();
  resync_ = false;
  fenced_ = true;
  stats_->entries_retired.fetch_add(count, std::memory_order_relaxed);
}

void PrivateDiscoverySource::drop_routes_below(uint64_t version) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    uint64_t dropped = 0;
    for (auto& [selector, entry] : table_) {
      auto route = entry->secondary.load();
      // With `version` 7, a route read at 6 is dropped and one read at 7 stays. The primary
      // artifact remains readable while the selector waits for its rebuild.
      if (!route || route->lookup_version >= version) continue;
      entry->secondary.store(AtomicCell<RouteArtifact>::Handle{});
      ++dropped;
      dirty_.insert(selector);
    }
    stats_->routes_dropped.fetch_add(dropped, std::memory_order_relaxed);
    wake = !dirty_.empty();
  }
  if (wake) signal_->raise();
}

void PrivateDiscoverySource::register_selector(const AudienceSelector& s, uint64_t generation) {
  {
    std::lock_guard lock(mu_);
    // The lookup inserts a null pointer for a new selector. It is filled in before the lock is
    // released, since the other methods dereference entries without checking.
    auto& entry = table_[s];
    if (!entry) {
      entry = std::make_shared<DiscoveryEntry>();
      // Repeating the same generation keeps the current artifact readable and just queues a
      // rebuild. A different generation empties the cells at once.
      digest_index_[s.capability_digest].insert(s);
    } else if (entry->generation != generation && clear_entry(s)) {
      stats_->entries_retired.fetch_add(1, std::memory_order_relaxed);
    }
    entry->generation = generation;
    dirty_.insert(s);
  }
  signal_->raise();
}

bool PrivateDiscoverySource::unregister_selector(const AudienceSelector& s) {
  std::lock_guard lock(mu_);
  auto it = table_.find(s);
  if (it == table_.end()) return false;
  // A copy is needed because erasing the table node destroys `it->first`, and the key is still
  // used for the dirty set and the digest index.
  const AudienceSelector key = it->first;
  clear_entry(key);
  table_.erase(it);
  dirty_.erase(key);
  auto d = digest_index_.find(key.capability_digest);
  if (d != digest_index_.end()) {
    d->second.erase(key);
    if (d->second.empty()) digest_index_.erase(d);
  }
  return true;
}

// Stores what it is given without comparing incarnation, epoch or generation, and takes the
// selector off the dirty set. A later sweep during a resync does compare them.
void PrivateDiscoverySource::admit(const AudienceSelector& selector, DiscoveryArtifact artifact,
                                   std::optional<RouteArtifact> route) {
  std::lock_guard lock(mu_);
  auto& entry = table_[selector];
  if (!entry) {
    entry = std::make_shared<DiscoveryEntry>();
    digest_index_[selector.capability_digest].insert(selector);
  }
  entry->primary.store(std::move(artifact));
  if (route) entry->secondary.store(std::move(*route));
  dirty_.erase(selector);
}

std::shared_ptr<const DiscoveryArtifact> PrivateDiscoverySource::artifact(
    const AudienceSelector& s) const {
  std::lock_guard lock(mu_);
  auto it = table_.find(s);
  // Null means either no entry or an empty cell. The deadline is not looked at, so a due artifact
  // is still returned until retire_expired removes it.
  return it == table_.end() ? nullptr : it->second->primary.load();
}

std::shared_ptr<const RouteArtifact> PrivateDiscoverySource::route(
    const AudienceSelector& s) const {
  std::lock_guard lock(mu_);
  auto it = table_.find(s);
  return it == table_.end() ? nullptr : it->second->secondary.load();
}

size_t PrivateDiscoverySource::entries() const {
  std::lock_guard lock(mu_);
  return table_.size();
}

std::set<AudienceSelector> PrivateDiscoverySource::dirty_selectors() const {
  std::lock_guard lock(mu_);
  return dirty_;
}

bool PrivateDiscoverySource::fenced() const {
  std::lock_guard lock(mu_);
  return fenced_;
}

std::optional<uint64_t> PrivateDiscoverySource::incarnation() const {
  std::lock_guard lock(mu_);
  return incarnation_;
}

// ---- the supervisor's operations ----

void PrivateDiscoverySource::begin_incarnation(uint64_t incarnation) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    // Artifacts of an earlier incarnation are emptied below rather than adopted, and the whole
    // table is queued for rebuilding. An empty table with nothing pending wakes nobody.
    incarnation_ = incarnation;
    resync_ = false;
    uint64_t retired = 0;
    for (const auto& [selector, entry] : table_) {
      if (clear_entry(selector)) ++retired;
      dirty_.insert(selector);
    }
    stats_->entries_retired.fetch_add(retired, std::memory_order_relaxed);
    wake = !dirty_.empty();
  }
  if (wake) signal_->raise();
}

void PrivateDiscoverySource::end_incarnation(uint64_t incarnation) {
  std::lock_guard lock(mu_);
  // The comparison keeps a late end call for an old incarnation from ending the one that replaced
  // it.
  if (incarnation_ == incarnation) incarnation_.reset();
}

std::optional<uint64_t> PrivateDiscoverySource::next_deadline() {
  std::lock_guard lock(mu_);
  std::optional<uint64_t> least;
  for (const auto& [selector, entry] : table_) {
    auto a = entry->primary.load();
    if (a && (!least || a->deadline < *least)) least = a->deadline;
  }
  return least;
}

uint64_t PrivateDiscoverySource::retire_expired(uint64_t now) {
  std::lock_guard lock(mu_);
  std::vector<AudienceSelector> due;
  for (const auto& [selector, entry] : table_) {
    auto a = entry->primary.load();
    // The bound is inclusive so that it meets next_deadline: if that returned 300, a call at 300
    // retires the artifact. No signal is raised here; the returned count tells the caller that
    // work is now pending.
    if (a && a->deadline <= now) due.push_back(selector);
  }
  uint64_t count = 0;
  for (const AudienceSelector& s : due) {
    if (clear_entry(s)) ++count;
    dirty_.insert(s);
  }
  stats_->entries_retired.fetch_add(count, std::memory_order_relaxed);
  return count;
}

std::vector<AudienceSelector> PrivateDiscoverySource::take_batch(
    const std::set<AudienceSelector>& work) {
  std::vector<AudienceSelector> batch;
  auto take = [&](auto from, auto to) {
    for (auto it = from; it != to && batch.size() < kBatch; ++it) batch.push_back(*it);
  };
  // The cursor keeps early selectors from starving later ones. With selectors 1 to 100 all staying
  // in the work set, the first batch is 1 to 64 and the next is 65 to 100 followed by 1 to 28. The
  // second range stops where the first began, so nothing is taken twice. The cursor may name a
  // selector that has since left the set, because upper_bound just needs a position.
  if (!cursor_) {
    take(work.begin(), work.end());
  } else {
    const auto after = work.upper_bound(*cursor_);
    take(after, work.end());
    take(work.begin(), after);
  }
  if (!batch.empty()) cursor_ = batch.back();
  return batch;
}

void PrivateDiscoverySource::put_back(const std::vector<WorkItem>& items) {
  for (const WorkItem& w : items) {
    auto it = table_.find(w.selector);
    // Removed entries need no rebuild, and register_selector already marked the selector dirty
    // when it changed the generation.
    if (it != table_.end() && it->second->generation == w.generation) dirty_.insert(w.selector);
  }
}

QuantumOutcome PrivateDiscoverySource::guarded_sweep(uint64_t incarnation,
                                                     const AdmissionEpoch& epoch) {
  // The table is scanned just during a resync; otherwise the dirty set alone decides the outcome.
  // The caller must hold `mu_`.
  if (resync_) {
    std::vector<AudienceSelector> stale;
    for (const auto& [selector, entry] : table_) {
      auto a = entry->primary.load();
      // An empty cell counts as stale too, so an entry not yet rebuilt keeps the resync open.
      if (!a || a->incarnation != incarnation || a->entry_generation != entry->generation ||
          a->admission_epoch != epoch) {
        stale.push_back(selector);
      }
    }
    uint64_t count = 0;
    for (const AudienceSelector& s : stale) {
      if (clear_entry(s)) ++count;
      dirty_.insert(s);
    }
    if (count > 0) {
      stats_->entries_retired.fetch_add(count, std::memory_order_relaxed);
      stats_->stale_sweeps.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // With 100 entries to rebuild, the first quantum stores 64 and ends Unsettled with 36 still
  // dirty. If nothing else changes, a second one that takes those 36 ends Closed and finishes the
  // resync.
  if (!dirty_.empty()) return QuantumOutcome::unsettled();
  resync_ = false;
  return QuantumOutcome::closed();
}

// Even with nothing to build, Closed has to be decided against a current resolver state. Resolving
// an empty list yields the stamp needed to obtain a guard for that.
QuantumOutcome PrivateDiscoverySource::empty_quantum(DiscoveryResolver& resolver,
                                                     uint64_t incarnation) {
  const std::vector<AudienceSelector> none;
  const DiscoveryStamp stamp = resolver.resolve(none).stamp();
  std::optional<ResolverGuard> guard = resolver.revalidate(none, stamp);
  if (!guard) {
    if (resolver.status() == 0) signal_->raise();
    return QuantumOutcome::moved();
  }
  const AdmissionEpoch epoch = guard->epoch();
  // The guard is obtained before `mu_`, the same order as in reconcile. Keep the two alike so that
  // they cannot wait on each other.
  std::unique_lock lock(mu_);
  // reconcile released the lock before calling this, so the incarnation may have ended or been
  // replaced since its own check.
  if (incarnation_ != incarnation) {
    stats_->incarnation_mismatches.fetch_add(1, std::memory_order_relaxed);
    const bool pending = !dirty_.empty();
    lock.unlock();
    if (pending) signal_->raise();
    return QuantumOutcome::moved();
  }
  std::optional<QuantumOutcome> out =
      guard->run_if_current([&] { return guarded_sweep(incarnation, epoch); });
  if (!out) {
    lock.unlock();
    stats_->lapsed_guards.fetch_add(1, std::memory_order_relaxed);
    return QuantumOutcome::moved();
  }
  const bool pending = !dirty_.empty();
  lock.unlock();
  if (pending) signal_->raise();
  return *out;
}

// Works in three steps: choose a batch under `mu_`, resolve and build it unlocked, then lock again
// and store what still matches. Between the steps other threads may register, unregister or
// withdraw entries, which is why the items carry their generation.
QuantumOutcome PrivateDiscoverySource::reconcile(uint64_t incarnation,
                                                 const PrivateDiscoveryDrain& drain, uint64_t,
                                                 bool invalidated) {
  std::shared_ptr<DiscoveryResolver> resolver;
  std::vector<WorkItem> items;
  {
    std::unique_lock lock(mu_);
    if (incarnation_ != incarnation) {
      stats_->incarnation_mismatches.fetch_add(1, std::memory_order_relaxed);
      lock.unlock();
      signal_->raise();
      return QuantumOutcome::moved();
    }
    // The shared pointer is copied so that the resolver outlives the lock, even if set_resolver
    // replaces it meanwhile.
    resolver = resolver_;
    if (!resolver) return QuantumOutcome::fault("private discovery has no resolver");
    std::set<AudienceSelector> work;
    uint64_t retired = 0;
    switch (drain.kind) {
      case PrivateDiscoveryDrain::Kind::Empty:
        break;
      case PrivateDiscoveryDrain::Kind::Changes:
        for (const ByteArray<32>& digest : drain.digests) {
          // A digest may map to several selectors or to none. Affected entries are emptied before
          // the rebuild, so outdated providers are not readable while it runs.
          auto it = digest_index_.find(digest);
          if (it == digest_index_.end()) continue;
          for (const AudienceSelector& s : it->second) {
            if (clear_entry(s)) ++retired;
            dirty_.insert(s);
            work.insert(s);
          }
        }
        break;
      case PrivateDiscoveryDrain::Kind::Resync:
        // Only the first resync drain of a rebuild empties the table; the
        // ones after it go on with what is still dirty.
        if (!resync_) {
          resync_ = true;
          for (const auto& [selector, entry] : table_) {
            if (clear_entry(selector)) ++retired;
            dirty_.insert(selector);
          }
        }
        work = dirty_;
        break;
    }
    // Without `invalidated`, selectors left dirty by earlier events are not part of a Changes or
    // Empty quantum. They stay in `dirty_`, and the signal raised at the end brings them back.
    if (invalidated) work.insert(dirty_.begin(), dirty_.end());
    stats_->entries_retired.fetch_add(retired, std::memory_order_relaxed);
    for (const AudienceSelector& s : take_batch(work)) {
      // Taken off the dirty set before the build, not after it. A change arriving while the lock
      // is released can then mark the selector dirty again, and the commit does not wipe that
      // mark.
      dirty_.erase(s);
      auto it = table_.find(s);
      if (it != table_.end()) items.push_back({s, it->second->generation});
    }
  }
  if (items.empty()) return empty_quantum(*resolver, incarnation);

  // Resolve and build without the source's lock.
  std::vector<AudienceSelector> selectors;
  selectors.reserve(items.size());
  for (const WorkItem& w : items) selectors.push_back(w.selector);
  std::vector<Built> built;
  built.reserve(items.size());
  DiscoveryStamp stamp;
  RouteLookupSnapshot lookup;
  {
    const ResolvedDiscovery resolved = resolver->resolve(selectors);
    stamp = resolved.stamp();
    lookup = resolver->lookup_snapshot();
    for (const WorkItem& w : items) {
      Built b;
      b.selector = w.selector;
      b.generation = w.generation;
      b.resolution = resolved.resolution(w.selector);
      b.providers = b.resolution ? resolved.providers(w.selector) : no_views();
      // The deadline is the least of the grant's and the views' expiries: a grant until 900 with
      // views until 700 and 800 gives 700. With neither, it stays at the maximum.
      if (b.resolution && b.resolution->grant) b.deadline = b.resolution->grant->expires_at;
      for (const ScopedProviderView& v : *b.providers) b.deadline = std::min(b.deadline, v.expires_at);
      // A null list and an empty one differ: a resolved selector without providers still gets an
      // empty route list and so a route artifact. Null means that it did not resolve or that the
      // lookup snapshot has no version.
      if (b.resolution && lookup.versioned) {
        auto routes = std::make_shared<std::vector<DiscoveryRoute>>();
        routes->reserve(b.providers->size());
        for (const ScopedProviderView& v : *b.providers) {
          routes->push_back({lookup.find(v.provider.bytes), v});
        }
        b.routes = std::move(routes);
      }
      built.push_back(std::move(b));
    }
  }
  std::optional<ResolverGuard> guard = resolver->revalidate(selectors, stamp);
  if (!guard) {
    const uint8_t status = resolver->status();
    {
      std::lock_guard lock(mu_);
      // Under status 2 the items are not queued again here, so they wait for another event to mark
      // them dirty. Under status 0 the signal is raised below to prompt a retry.
      if (status != 2) put_back(items);
      stats_->artifacts_discarded.fetch_add(items.size(), std::memory_order_relaxed);
    }
    if (status == 0) signal_->raise();
    return QuantumOutcome::moved();
  }

  const AdmissionEpoch epoch = guard->epoch();
  std::unique_lock lock(mu_);
  if (incarnation_ != incarnation) {
    put_back(items);
    stats_->incarnation_mismatches.fetch_add(1, std::memory_order_relaxed);
    stats_->artifacts_discarded.fetch_add(items.size(), std::memory_order_relaxed);
    lock.unlock();
    signal_->raise();
    return QuantumOutcome::moved();
  }
  const uint64_t live = resolver->live_lookup_version();
  // Routes are stored just if the lookup table has not moved since the snapshot: one taken at
  // version 7 is stale once the live version is 8. The maximum value does not count as a current
  // version.
  const bool lookup_current = lookup.versioned && lookup.version == live && live != UINT64_MAX;
  bool moved = false;
  for (Built& b : built) {
    auto it = table_.find(b.selector);
    // Unregistered during the build, so the result is dropped with nothing to redo.
    if (it == table_.end()) {
      stats_->artifacts_discarded.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    DiscoveryEntry& entry = *it->second;
    // Registered anew during the build: the result belongs to the old generation, so it is
    // discarded and the selector is queued again.
    if (entry.generation != b.generation) {
      stats_->artifacts_discarded.fetch_add(1, std::memory_order_relaxed);
      dirty_.insert(b.selector);
      moved = true;
      continue;
    }
    auto artifact = std::make_shared<const DiscoveryArtifact>(
        DiscoveryArtifact{b.resolution, epoch, b.providers, incarnation, b.generation, b.deadline});
    // The old routes go before the primary is replaced, so they do not sit beside an artifact they
    // were not read for. The new route artifact shares ownership of this same primary artifact.
    entry.secondary.store(AtomicCell<RouteArtifact>::Handle{});
    entry.primary.store(artifact);
    stats_->artifacts_published.fetch_add(1, std::memory_order_relaxed);
    if (!b.routes) continue;
    // A stale lookup costs the routes but not the primary artifact, which stays stored. The
    // selector becomes dirty so that its routes are read again.
    if (!lookup_current) {
      stats_->route_snapshot_stale.fetch_add(1, std::memory_order_relaxed);
      dirty_.insert(b.selector);
      continue;
    }
    entry.secondary.store(RouteArtifact{b.resolution, epoch, artifact, b.routes, lookup.version,
                                        b.deadline, b.selector});
    stats_->routes_published.fetch_add(1, std::memory_order_relaxed);
  }

  std::optional<QuantumOutcome> out =
      guard->run_if_current([&] { return guarded_sweep(incarnation, epoch); });
  if (!out) {
    const uint8_t status = resolver->status();
    if (status != 2) put_back(items);
    stats_->lapsed_guards.fetch_add(1, std::memory_order_relaxed);
    lock.unlock();
    if (status == 0) signal_->raise();
    return QuantumOutcome::moved();
  }
  const bool pending = !dirty_.empty();
  lock.unlock();
  if (pending) signal_->raise();
  // A generation change leaves its selector dirty, so the sweep could not have answered Closed;
  // Moved is the more precise answer.
  return moved ? QuantumOutcome::moved() : *out;
}

}  // namespace zev
