/*
 * Keeps the hosted daemons in a map by origin and tells one optional observer when a host is added
 * or removed. Each change is made in the map first and reported after it succeeds, with no host
 * lock held during the callback. The observer slot has its own reader-writer lock, separate from
 * the lock inside each host.
 */
#include "core/compute/daemon_registry.h"

namespace zev {

std::string DaemonHostError::message() const {
  switch (kind) {
    case Kind::ProcessFailed:
      return "daemon process failed: " + text;
    case Kind::SnapshotFailed:
      return "snapshot failed: " + text;
    case Kind::RestoreFailed:
      return "restore failed: " + text;
    case Kind::NotFound:
      return "daemon not found: " + node_id_text(origin);
    case Kind::Stale:
      break;
  }
  return "daemon " + node_id_text(origin) + " was swapped or unregistered concurrently; mutation did not land";
}

void DaemonRegistry::set_observer(std::shared_ptr<DaemonRegistryObserver> observer) {
  std::unique_lock hold(observer_lock_);
  observer_ = std::move(observer);
}

void DaemonRegistry::notify_observer(const RegistryEvent& event) const {
  // Held through the callback, so set_observer() returns only after running callbacks end, and the
  // old observer gets no event after that.
  std::shared_lock hold(observer_lock_);
  if (observer_) observer_->on_event(event);
}

Status<DaemonHostError> DaemonRegistry::register_host(uint64_t origin, std::shared_ptr<DaemonHost> host) {
  std::string name;
  {
    // The name is read before the insert because the host pointer is moved into the map there.
    std::lock_guard hold(host->lock);
    if (host->daemon) name = host->daemon->name();
  }
  if (!hosts_.try_insert(origin, std::move(host))) {
    return err(DaemonHostError::process_failed("daemon " + node_id_text(origin) + " already registered"));
  }
  notify_observer(DaemonRegistered{origin, clock_.now(), std::move(name)});
  return {};
}

Status<DaemonHostError> DaemonRegistry::unregister(uint64_t origin) {
  std::optional<std::shared_ptr<DaemonHost>> removed = hosts_.remove(origin);
  if (!removed || !*removed) return err(DaemonHostError::not_found(origin));
  // A host busy at this moment (a snapshot, a restore) is reported nameless
  // rather than waited for.
  std::string name;
  {
    std::unique_lock hold((*removed)->lock, std::try_to_lock);
    if (hold.owns_lock() && (*removed)->daemon) name = (*removed)->daemon->name();
  }
  notify_observer(DaemonUnregistered{origin, clock_.now(), std::move(name)});
  return {};
}

std::shared_ptr<DaemonHost> DaemonRegistry::get(uint64_t origin) const {
  return hosts_.get(origin).value_or(nullptr);
}

std::optional<EntityKeypair> DaemonRegistry::keypair(uint64_t origin) const {
  // The shared pointer keeps the host alive while its lock is awaited, even if the entry is
  // removed in the meantime.
  std::shared_ptr<DaemonHost> host = get(origin);
  if (!host) return std::nullopt;
  std::lock_guard hold(host->lock);
  // The entry may have been swapped or removed while the lock was awaited.
  if (get(origin) != host) return std::nullopt;
  return host->keypair.clone();
}

}  // namespace zev
