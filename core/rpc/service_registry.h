// The node's served services: service name to the registration that serves
// it, read by the announcement builder and the request loops' gates.
//
// Entries are only ever removed by the registration that wrote them, so a
// late drop of an old registration never removes a newer one of the same
// service. Within one call the shard lock and then the change signal's lock
// are taken one after the other, never together.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/sharded_map.h"
#include "platform/watch_cell.h"

namespace zev {

// Who may learn that a service is served: Public services are announced,
// the other two are only added when a capability set is published.
enum class ServiceScope : uint8_t {
  Public = 0,
  OwnerScoped = 1,
  GrantedAudience = 2,
};

struct ServedService {
  uint64_t registration_id = 0;
  ServiceScope scope = ServiceScope::Public;
};

struct ServedServiceName {
  std::string name;
  ServiceScope scope = ServiceScope::Public;
};

class ServiceRegistry {
 public:
  ServiceRegistry() = default;
  ServiceRegistry(const ServiceRegistry&) = delete;
  ServiceRegistry& operator=(const ServiceRegistry&) = delete;

  // Records `name` as served by `registration_id` with `scope`, replacing
  // an earlier registration of the name. Fires the change signal when the
  // name is new or its scope changed.
  void record(std::string name, uint64_t registration_id, ServiceScope scope = ServiceScope::Public);

  // Removes `name` only when `registration_id` still serves it; true when
  // removed (the removal generation then advanced and the signal fired).
  bool remove(const std::string& name, uint64_t registration_id);

  std::optional<ServedService> find(const std::string& name) const { return services_.get(name); }
  bool contains(const std::string& name) const { return services_.contains(name); }
  bool empty() const { return services_.empty(); }
  size_t size() const { return services_.size(); }

  // Every served name with its scope, sorted by name so that two reads of
  // an unchanged table agree.
  std::vector<ServedServiceName> snapshot() const;
  // The names served with `scope`, sorted.
  std::vector<std::string> names(ServiceScope scope) const;

  // Advanced by one for every removed entry.
  uint64_t removal_generation() const { return removal_generation_.load(std::memory_order_acquire); }
  // Advanced by one for every registration and every removal.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  // Watched by the tasks that re-announce when the served set changes; the
  // value counts the firings.
  const WatchCell<uint64_t>& change_signal() const { return changed_; }

 private:
  void fire();

  ShardedMap<std::string, ServedService> services_;
  std::atomic<uint64_t> removal_generation_{0};
  std::atomic<uint64_t> generation_{0};
  WatchCell<uint64_t> changed_{0};
};

}  // namespace zev
