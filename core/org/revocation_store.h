// One shared store per floor file in the process: the published floor view
// (an immutable snapshot and its publication generation), the floor-rise
// listeners, and the operations that open, merge, persist and publish.
// Floors only rise, on disk and in memory.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/org/floor_map.h"
#include "core/org/org_floors.h"
#include "core/org/revocation_poison.h"
#include "core/org/revocation_store_error.h"
#include "platform/file_ops.h"
#include "platform/result.h"

namespace zev {

enum class StateExpectation : uint8_t {
  MayBeFresh = 0,  // provisioning from nothing: a missing file may be created empty
  MustExist = 1,   // state exists: a missing file is lost state
};

std::string_view debug_name(StateExpectation e);

using FloorRiseListener = std::function<void(const std::vector<RaisedFloor>&)>;

// Brackets every callback of one listener so that releasing the listener can
// wait for running callbacks, except its own (a callback may release itself).
class ListenerGate {
 public:
  bool enter();
  void leave();
  // Closes the gate; waits for running callbacks unless the calling thread
  // is inside one of them.
  void close_and_drain();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t in_flight_ = 0;
  bool closed_ = false;
};

class RevocationStore;

// Keeps a listener registered; releasing it (or destroying it) drains and
// unregisters the listener.
class ListenerSubscription {
 public:
  ListenerSubscription() = default;
  ListenerSubscription(std::weak_ptr<RevocationStore> store, std::shared_ptr<ListenerGate> gate,
                       uint64_t id)
      : store_(std::move(store)), gate_(std::move(gate)), id_(id) {}
  ~ListenerSubscription() { release(); }
  ListenerSubscription(ListenerSubscription&& o) noexcept = default;
  ListenerSubscription& operator=(ListenerSubscription&& o) noexcept;
  ListenerSubscription(const ListenerSubscription&) = delete;
  ListenerSubscription& operator=(const ListenerSubscription&) = delete;

  void release();

 private:
  std::weak_ptr<RevocationStore> store_;
  std::shared_ptr<ListenerGate> gate_;
  uint64_t id_ = 0;
};

struct RevocationViewSnapshot {
  SharedFloorMap floors;
  uint64_t publication_generation = 0;
  bool frozen = false;
};

class RevocationStore : public std::enable_shared_from_this<RevocationStore> {
 public:
  using Handle = std::shared_ptr<RevocationStore>;

  // A missing file is created empty only under MayBeFresh with no sidecar
  // left from earlier state.
  static Result<Handle, RevocationStoreError> open_for_adoption(
      const std::string& path, StateExpectation expect, FileOps& ops = default_file_ops());
  // The file must exist; it is never created here.
  static Result<Handle, RevocationStoreError> open_existing(const std::string& path,
                                                           FileOps& ops = default_file_ops());

  // Verifies the bundle, then under the sidecar lock writes the per-pair
  // maximum of the file, the live view and the bundle whenever it differs
  // from the file, publishes and notifies. DurabilityUncertain: the floors
  // are published and on disk, but the directory flush failed.
  Result<std::vector<RaisedFloor>, RevocationStoreError> apply_bundle(
      const OrgFloors& bundle, FileOps& ops = default_file_ops());
  // The same for a bundle already verified: not verified again.
  Result<std::vector<RaisedFloor>, RevocationStoreError> apply_bundle(
      const VerifiedOrgFloors& bundle, FileOps& ops = default_file_ops());

  SharedFloorMap floors_snapshot() const;
  RevocationViewSnapshot view() const;
  bool poisoned() const;

  // Merges `loaded` with the live view (never lowering) and publishes it;
  // the caller holds write_mutex(). Returns the pairs that rose.
  std::vector<RaisedFloor> publish(FloorMap loaded);

  ListenerSubscription subscribe(FloorRiseListener listener);
  void notify_floor_rise(const std::vector<RaisedFloor>& raised);
  void notify_floor_republish();

  const std::string& path() const { return path_; }
  const SidecarIdentity& identity() const { return identity_; }
  std::mutex& write_mutex() { return write_mu_; }

  // Marks the path poisoned under the store's poison lock; true when it was
  // not poisoned before.
  bool mark_poisoned();
  // After a locked reread was republished and the directory flushed.
  void clear_poison_after_recovery();
  // Runs `action` under the poison lock and the view's read lock, and only
  // while the view is still published as `generation`, not frozen, with
  // the poisoned state `poisoned`; false when it did not run.
  bool run_if_published(uint64_t generation, bool poisoned, const std::function<void()>& action);

  // Test seam: the generation a publish continues from.
  void set_publication_generation_for_testing(uint64_t g);

  RevocationStore(std::string path, SidecarIdentity identity, FloorMap floors);

 private:
  friend class ListenerSubscription;
  friend Result<std::pair<Handle, std::vector<RaisedFloor>>, RevocationStoreError>
  register_revocation_store(const SidecarIdentity&, const std::string&, FloorMap);

  Result<std::vector<RaisedFloor>, RevocationStoreError> apply_checked(const OrgFloors& bundle,
                                                                      FileOps& ops);
  void unregister(uint64_t id);
  void call_listeners(const std::vector<RaisedFloor>& raised);

  const std::string path_;
  const SidecarIdentity identity_;

  mutable std::shared_mutex view_mu_;
  SharedFloorMap floors_;
  uint64_t publication_generation_ = 0;

  std::shared_mutex listeners_mu_;
  struct Entry {
    uint64_t id;
    std::shared_ptr<FloorRiseListener> listener;
    std::shared_ptr<ListenerGate> gate;
  };
  std::vector<Entry> listeners_;
  std::atomic<uint64_t> next_listener_id_{0};

  std::mutex write_mu_;
  std::atomic<bool> generation_frozen_{false};
  std::mutex poison_mu_;
};

// The registry step of both openings: the live store of `identity` (which
// then publishes `loaded`), or a new one. SidecarIdentityMismatch when
// `path` is bound to another live identity.
Result<std::pair<RevocationStore::Handle, std::vector<RaisedFloor>>, RevocationStoreError>
register_revocation_store(const SidecarIdentity& identity, const std::string& path,
                          FloorMap loaded);

// The parent resolved, the file name joined; a symbolic link, FIFO or other
// special file at the path is refused.
Result<std::string, RevocationStoreError> canonical_backing_path(
    const std::string& path, FileOps& ops = default_file_ops());

}  // namespace zev
