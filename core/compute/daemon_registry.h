// The daemons this process hosts, keyed by daemon origin: the registry the
// migration handlers find, export and remove them through, with an optional
// observer of registrations and removals; and the factory registrations a
// target node rebuilds a migrated daemon from.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "core/compute/bindings.h"
#include "core/compute/migration_message.h"
#include "core/identity/entity.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/result.h"
#include "platform/sharded_map.h"

namespace zev {

// Errors of hosted-daemon operations.
struct DaemonHostError {
  enum class Kind : uint8_t { ProcessFailed, SnapshotFailed, RestoreFailed, NotFound, Stale };
  Kind kind = Kind::ProcessFailed;
  std::string text;     // ProcessFailed, SnapshotFailed, RestoreFailed
  uint64_t origin = 0;  // NotFound, Stale

  static DaemonHostError process_failed(std::string m) { return {Kind::ProcessFailed, std::move(m), 0}; }
  static DaemonHostError snapshot_failed(std::string m) { return {Kind::SnapshotFailed, std::move(m), 0}; }
  static DaemonHostError restore_failed(std::string m) { return {Kind::RestoreFailed, std::move(m), 0}; }
  static DaemonHostError not_found(uint64_t origin) { return {Kind::NotFound, {}, origin}; }
  static DaemonHostError stale(uint64_t origin) { return {Kind::Stale, {}, origin}; }

  // "daemon process failed: x", "snapshot failed: x", "restore failed: x",
  // "daemon not found: 0x2a", "daemon 0x2a was swapped or unregistered
  // concurrently; mutation did not land".
  std::string message() const;
  friend bool operator==(const DaemonHostError&, const DaemonHostError&) = default;
};

// A daemon running inside this process.
class HostedDaemon {
 public:
  virtual ~HostedDaemon() = default;
  virtual std::string name() const = 0;
  // The state a snapshot carries; nothing for a daemon that keeps none.
  virtual std::optional<Bytes> snapshot_state() { return std::nullopt; }
  // The same state lent rather than copied, by a daemon that keeps it in a
  // buffer it never changes in place once lent (it changes a copy). Null:
  // the snapshot takes `snapshot_state()`.
  virtual std::shared_ptr<const Bytes> shared_state() { return nullptr; }
  // Applies one event: the payloads it outputs, or why it failed.
  virtual Result<std::vector<Bytes>, DaemonHostError> process(const BufferedEvent&) {
    return err(DaemonHostError::process_failed("daemon takes no events"));
  }
};

// What rebuilds a migrated daemon from its snapshot's state bytes.
class DaemonFactory {
 public:
  virtual ~DaemonFactory() = default;
  virtual Result<std::shared_ptr<HostedDaemon>, DaemonHostError> restore(Bytes state) = 0;
};

// One hosted daemon. The keypair's secret, when held, is wiped with it.
// Everything but the keypair is guarded by `lock`.
struct DaemonHost {
  // The chain starts as the entity's own, at sequence 0.
  DaemonHost(std::shared_ptr<HostedDaemon> d, EntityKeypair k) : daemon(std::move(d)), keypair(std::move(k)) {
    head.origin_hash = keypair.origin_hash();
  }

  mutable std::mutex lock;
  std::shared_ptr<HostedDaemon> daemon;
  EntityKeypair keypair;
  std::shared_ptr<DaemonFactory> factory;
  // The daemon's causal chain: its last link and that event's payload.
  CausalLink head;
  Bytes head_payload;
  // Highest sequence seen per origin.
  std::map<OriginHash, uint64_t> horizon;
  uint64_t events_processed = 0;
  uint64_t events_failed = 0;
  uint64_t outputs = 0;
  uint64_t horizon_advances = 0;
  BindingLedger bindings;
  // Kept from the factory registration the host was restored through.
  std::optional<NodeId> orchestrator;
  EntityKeypairHandle fallback_identity;
};

struct DaemonRegistered {
  uint64_t origin = 0;
  Instant at{};
  std::string name;
};
struct DaemonUnregistered {
  uint64_t origin = 0;
  Instant at{};
  std::string name;
};
using RegistryEvent = std::variant<DaemonRegistered, DaemonUnregistered>;

// Called with the observer slot read-locked: it must not install or remove
// an observer.
class DaemonRegistryObserver {
 public:
  virtual ~DaemonRegistryObserver() = default;
  virtual void on_event(const RegistryEvent& event) = 0;
};

class DaemonRegistry {
 public:
  // Event times are read on `clock` (the node's).
  explicit DaemonRegistry(Clock& clock) : clock_(clock) {}

  void set_observer(std::shared_ptr<DaemonRegistryObserver> observer);

  // Adds `host` under `origin` and reports it. An origin already registered
  // is ProcessFailed "daemon 0x.. already registered" and `host` is dropped.
  Status<DaemonHostError> register_host(uint64_t origin, std::shared_ptr<DaemonHost> host);
  // NotFound when `origin` is not registered.
  Status<DaemonHostError> unregister(uint64_t origin);
  std::shared_ptr<DaemonHost> get(uint64_t origin) const;
  bool contains(uint64_t origin) const { return hosts_.contains(origin); }
  size_t size() const { return hosts_.size(); }

  // A fresh copy of the daemon's keypair (public-only when the host holds
  // only the public key); nothing when absent or swapped meanwhile.
  std::optional<EntityKeypair> keypair(uint64_t origin) const;

  void notify_observer(const RegistryEvent& event) const;

 private:
  Clock& clock_;
  ShardedMap<uint64_t, std::shared_ptr<DaemonHost>> hosts_;
  mutable std::shared_mutex observer_lock_;
  std::shared_ptr<DaemonRegistryObserver> observer_;
};

// What a target node needs to rebuild a migrated daemon.
struct DaemonFactoryRegistration {
  std::shared_ptr<DaemonFactory> factory;
  // The only node allowed to deliver this daemon's snapshot, when set.
  std::optional<NodeId> orchestrator;
  // The identity used when no envelope opens for this node.
  EntityKeypairHandle fallback_identity;
};

class DaemonFactoryRegistry {
 public:
  // Replaces an earlier registration of `origin`.
  void register_factory(uint64_t origin, DaemonFactoryRegistration registration) {
    factories_.insert(origin, std::make_shared<DaemonFactoryRegistration>(std::move(registration)));
  }
  bool unregister(uint64_t origin) { return factories_.remove(origin).has_value(); }
  // Runs fn(const DaemonFactoryRegistration&) under the shard's read lock;
  // false (or an empty optional) when `origin` has no registration.
  template <class F>
  auto with(uint64_t origin, F&& fn) const {
    return factories_.with(origin, [&](const std::shared_ptr<DaemonFactoryRegistration>& r) { return fn(*r); });
  }

 private:
  ShardedMap<uint64_t, std::shared_ptr<DaemonFactoryRegistration>> factories_;
};

}  // namespace zev
