/*
 * Keeps aggregator groups by name and judges how far a replica lags. The registry lock guards only
 * the map, and each group's rows have their own async lock, so a caller can take the pointers from
 * list() and then await summary() on each without holding the registry. A removed group lives on
 * while such a pointer does.
 */
#include "core/aggregator/aggregator_registry.h"

#include <mutex>

#include "platform/duration.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {

AggregatorGroup::AggregatorGroup(std::string name, SeedFingerprint fingerprint, SubnetId source_subnet,
                                 std::vector<uint16_t> fold_kinds, std::vector<RegistryReplicaSummary> replicas)
    : name_(std::move(name)),
      fingerprint_(fingerprint),
      source_subnet_(source_subnet),
      fold_kinds_(std::move(fold_kinds)),
      replicas_(std::move(replicas)) {}

asio::awaitable<RegistryGroupSummary> AggregatorGroup::summary() const {
  RegistryGroupSummary s;
  s.name = name_;
  s.group_seed_fingerprint = fingerprint_;
  s.source_subnet = source_subnet_;
  s.fold_kinds = fold_kinds_;
  // No method changes the fields copied above after construction, so only the rows need the lock.
  AsyncMutexGuard held = co_await rows_lock_.lock();
  s.replicas = replicas_;
  co_return s;
}

asio::awaitable<void> AggregatorGroup::set_replicas(std::vector<RegistryReplicaSummary> replicas) {
  AsyncMutexGuard held = co_await rows_lock_.lock();
  replicas_ = std::move(replicas);
}

bool AggregatorRegistry::insert(std::shared_ptr<AggregatorGroup> group) {
  std::unique_lock hold(lock_);
  // The group must not be null, as its name is read here. A taken name leaves the existing entry
  // in place.
  const std::string name = group->name();
  return groups_.emplace(name, std::move(group)).second;
}

bool AggregatorRegistry::remove(const std::string& name) {
  std::unique_lock hold(lock_);
  return groups_.erase(name) > 0;
}

std::vector<std::shared_ptr<AggregatorGroup>> AggregatorRegistry::list() const {
  // The map's order is the names' byte order (char_traits compares as
  // unsigned bytes), a prefix first.
  std::vector<std::shared_ptr<AggregatorGroup>> out;
  {
    std::shared_lock hold(lock_);
    out.reserve(groups_.size());
    for (const auto& [name, group] : groups_) out.push_back(group);
  }
  return out;
}

ReplicaHealth replica_health(Duration interval, Instant started, Instant now, uint64_t generation) {
  if (interval <= Duration::zero()) return {};
  // A start later than now counts as no time elapsed, so the unsigned cast below never gets a
  // negative quotient.
  const Duration elapsed = now > started ? now - started : Duration::zero();
  const auto expected = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() /
      std::chrono::duration_cast<std::chrono::nanoseconds>(interval).count());
  // With a 5 s interval and 22 s elapsed, 4 ticks are expected: generation 1 lags by 3 and is
  // unhealthy, generation 2 lags by 2 and passes. A generation ahead of the count gives 0 instead
  // of wrapping.
  const uint64_t lag = expected > generation ? expected - generation : 0;
  if (lag < 3) return {};
  return {false, "generation " + std::to_string(generation) + " is " + std::to_string(lag) +
                     " ticks behind expected " + std::to_string(expected) + " (interval " +
                     format_duration(interval) + ")"};
}

}  // namespace zev

#pragma GCC diagnostic pop
