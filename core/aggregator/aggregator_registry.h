// The node-side registry of aggregator groups: group entries by name behind
// a reader-writer lock, each entry's replica rows behind its own async lock
// (a hosting node updates them across awaits).
#pragma once

#include <asio/awaitable.hpp>

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/aggregator/registry_protocol.h"
#include "platform/async_mutex.h"
#include "platform/clock.h"

namespace zev {

// One group: its fixed part, and the replica rows that change.
class AggregatorGroup {
 public:
  AggregatorGroup(std::string name, SeedFingerprint fingerprint, SubnetId source_subnet,
                  std::vector<uint16_t> fold_kinds, std::vector<RegistryReplicaSummary> replicas = {});

  const std::string& name() const { return name_; }
  const SeedFingerprint& fingerprint() const { return fingerprint_; }

  // The summary, with the rows copied under the group's lock.
  asio::awaitable<RegistryGroupSummary> summary() const;
  asio::awaitable<void> set_replicas(std::vector<RegistryReplicaSummary> replicas);

 private:
  std::string name_;
  SeedFingerprint fingerprint_;
  SubnetId source_subnet_;
  std::vector<uint16_t> fold_kinds_;
  mutable AsyncMutex rows_lock_;
  std::vector<RegistryReplicaSummary> replicas_;
};

class AggregatorRegistry {
 public:
  // False when the name is taken.
  bool insert(std::shared_ptr<AggregatorGroup> group);
  // True when the group was there.
  bool remove(const std::string& name);
  // Every group, by name in byte order; the lock is held only while the
  // references are collected.
  std::vector<std::shared_ptr<AggregatorGroup>> list() const;

 private:
  mutable std::shared_mutex lock_;
  std::map<std::string, std::shared_ptr<AggregatorGroup>> groups_;
};

// The health of one replica: healthy unless it is 3 or more summary ticks
// behind what `interval` since `started` calls for; an interval of 0 is
// always healthy.
struct ReplicaHealth {
  bool healthy = true;
  std::optional<std::string> diagnostic;
};
ReplicaHealth replica_health(Duration interval, Instant started, Instant now, uint64_t generation);

}  // namespace zev
