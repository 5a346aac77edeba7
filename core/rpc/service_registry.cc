/*
 * Maps each service name to its current registration and counts the changes, so readers can tell
 * that something moved without comparing tables. A write edits the table first and advances the
 * counters after it, so a reader that sees a new generation also finds the entry behind it.
 * Removal adds a counter of its own, and the reading methods copy the entries out and sort the
 * copy.
 */
#include "core/rpc/service_registry.h"

#include <algorithm>

namespace zev {

void ServiceRegistry::record(std::string name, uint64_t registration_id, ServiceScope scope) {
  bool changed = services_.get_or_insert_with(
      name, [&] { return ServedService{registration_id, scope}; },
      [&](ServedService& entry, bool inserted) {
        // A fresh entry already holds the new scope, so the comparison below would miss it as a
        // change.
        if (inserted) return true;
        bool scope_changed = entry.scope != scope;
        entry.registration_id = registration_id;
        entry.scope = scope;
        return scope_changed;
      });
  // Every registration moves the generation, so no announcement cached
  // before it is emitted after it; the signal only fires when what an
  // announcement shows changed.
  if (changed) {
    fire();
  } else {
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }
}

bool ServiceRegistry::remove(const std::string& name, uint64_t registration_id) {
  // The id is compared inside the removal, leaving no gap in which a newer registration could slip
  // in and be removed.
  auto gone = services_.remove_if(
      name, [&](const ServedService& entry) { return entry.registration_id == registration_id; });
  if (!gone) return false;
  removal_generation_.fetch_add(1, std::memory_order_acq_rel);
  fire();
  return true;
}

std::vector<ServedServiceName> ServiceRegistry::snapshot() const {
  std::vector<ServedServiceName> out;
  services_.for_each([&](const std::string& name, const ServedService& entry) {
    out.push_back(ServedServiceName{name, entry.scope});
  });
  std::sort(out.begin(), out.end(),
            [](const ServedServiceName& a, const ServedServiceName& b) { return a.name < b.name; });
  return out;
}

std::vector<std::string> ServiceRegistry::names(ServiceScope scope) const {
  std::vector<std::string> out;
  services_.for_each([&](const std::string& name, const ServedService& entry) {
    if (entry.scope == scope) out.push_back(name);
  });
  std::sort(out.begin(), out.end());
  return out;
}

void ServiceRegistry::fire() {
  // Advanced before the signal, so a woken watcher already reads the new generation.
  generation_.fetch_add(1, std::memory_order_acq_rel);
  changed_.modify([](uint64_t& v) { ++v; });
}

}  // namespace zev
