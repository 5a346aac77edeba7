/*
 * Records poisoned floor files for the whole process, indexed both by sidecar identity and by
 * canonical path. Marking and clearing change both indexes and the `any` flag under one mutex,
 * while queries read the flag first and usually stop there. A second mutex guards a cache of
 * resolved paths, and the two are never held together.
 */
#include "core/org/revocation_poison.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>

namespace zev {
namespace {

struct PoisonRegistry {
  std::mutex mu;
  std::set<SidecarIdentity> identities;
  std::map<std::string, std::set<SidecarIdentity>> paths;
  // Whether anything is poisoned, written under `mu`: every admission asks,
  // and the answer is almost always no, without resolving a path or locking.
  std::atomic<bool> any{false};
};

PoisonRegistry& registry() {
  static PoisonRegistry r;
  return r;
}

struct PathCache {
  std::mutex mu;
  std::map<std::string, std::string> canonical;
};

PathCache& path_cache() {
  static PathCache c;
  return c;
}

}  // namespace

std::string memoized_canonical_path(const std::string& path, FileOps& ops) {
  PathCache& c = path_cache();
  {
    std::lock_guard lock(c.mu);
    auto it = c.canonical.find(path);
    if (it != c.canonical.end()) return it->second;
  }
  // Resolved without the mutex, so a slow file system does not stall other look-ups. Two threads
  // may resolve the same path at once; the later result is stored.
  auto resolved = ops.realpath(path);
  if (!resolved.ok()) return path;
  std::lock_guard lock(c.mu);
  c.canonical[path] = *resolved;
  return *resolved;
}

bool is_revocation_poisoned(const SidecarIdentity& identity, const std::string& path) {
  PoisonRegistry& r = registry();
  if (!r.any.load(std::memory_order_acquire)) return false;
  const std::string c = memoized_canonical_path(path);
  std::lock_guard lock(r.mu);
  // Either match is enough: the identity catches the same sidecar reached by another path, the
  // path catches a sidecar whose identity has changed.
  if (r.identities.count(identity)) return true;
  return r.paths.count(c) != 0;
}

bool mark_revocation_poisoned(const SidecarIdentity& identity, const std::string& path) {
  const std::string c = memoized_canonical_path(path);
  PoisonRegistry& r = registry();
  std::lock_guard lock(r.mu);
  const bool before = r.identities.count(identity) != 0 || r.paths.count(c) != 0;
  r.identities.insert(identity);
  r.paths[c].insert(identity);
  r.any.store(true, std::memory_order_release);
  return !before;
}

void clear_revocation_poison_entries(const SidecarIdentity& identity, const std::string& path) {
  const std::string c = memoized_canonical_path(path);
  PoisonRegistry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.paths.find(c);
  if (it != r.paths.end()) {
    // If A and then B were marked under this path, clearing with B removes A as well.
    for (const auto& id : it->second) r.identities.erase(id);
    r.paths.erase(it);
  }
  r.identities.erase(identity);
  // Recomputed rather than set to false, since other files may still be poisoned.
  r.any.store(!r.identities.empty() || !r.paths.empty(), std::memory_order_release);
}

}  // namespace zev
