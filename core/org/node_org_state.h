// What a running node keeps of its org authority: the installed authority
// and floor store, the epoch that every private-discovery artifact is
// admitted under, the identity counters, the owner-certificate emission flag
// and the node's floor-rise subscription. The authority and store are
// swapped only under the epoch lock, together with an epoch bump.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <functional>
#include <string_view>
#include <vector>

#include "core/org/authority_directory.h"
#include "core/org/consumer_grants.h"
#include "core/org/private_discovery.h"
#include "core/org/revocation_store.h"
#include "core/org/scoped_discovery_store.h"
#include "platform/atomic_cell.h"
#include "platform/bytes.h"
#include "platform/result.h"
#include "platform/watch_cell.h"

namespace zev {

// A monotonic identity that is never reused: valid stamps are 0 through
// 2^64 - 2; 2^64 - 1 means the space is exhausted, for good.
class IdentityCounter {
 public:
  static constexpr uint64_t kExhausted = UINT64_MAX;

  explicit IdentityCounter(std::string_view name) : name_(name) {}

  // Advances by one; at 2^64 - 2 the counter freezes at kExhausted and
  // logs one ERROR (never again).
  void bump();
  uint64_t value() const { return value_.load(std::memory_order_acquire); }
  std::string_view name() const { return name_; }
  void set_for_testing(uint64_t v) { value_.store(v, std::memory_order_release); }

 private:
  std::string_view name_;
  std::atomic<uint64_t> value_{0};
};

enum class EpochBump : uint8_t { Bumped = 0, ExhaustedNow = 1, AlreadyExhausted = 2 };
std::string_view debug_name(EpochBump b);

// The org routing authority epoch (from 1). Every advance happens under
// `mu`, with the authority or store swap that belongs to it.
struct AuthorityEpochCell {
  std::atomic<uint64_t> epoch{1};
  std::mutex mu;
  std::atomic<bool> exhaustion_reported{false};

  // The caller holds `mu`. 2^64 - 2 still bumps (to 2^64 - 1); after that
  // the first call logs once and reports ExhaustedNow, later ones
  // AlreadyExhausted.
  EpochBump bump();
  uint64_t value() const { return epoch.load(std::memory_order_acquire); }
};

class CapabilityFold;

class NodeOrgState : public std::enable_shared_from_this<NodeOrgState> {
 public:
  NodeOrgState() = default;
  NodeOrgState(const NodeOrgState&) = delete;
  NodeOrgState& operator=(const NodeOrgState&) = delete;

  // The authority the node enforces; null until one is installed.
  NodeAuthorityHandle installed_authority() const { return authority_.load(); }
  // The floor store installed with it; null until then.
  RevocationStore::Handle installed_store() const;
  // Whether announcements carry the owner certificate.
  bool owner_cert_emission() const { return emission_.load(std::memory_order_acquire); }

  // Serialises installs of this node.
  std::mutex install_mu;
  // An explicit sensing fleet root, when configured: an org whose canonical
  // sensing commitment equals it is refused.
  std::optional<ByteArray<32>> sensing_owner_root;
  AuthorityEpochCell epoch;
  IdentityCounter org_install_generation{"org_install_generation"};
  IdentityCounter emission_generation{"emission_generation"};
  // Installs advance org_install_generation under it; a resolver guard
  // holds it so that no install completes while the guard's holder commits.
  std::mutex install_generation_mu;

  // Arms owner-certificate emission and advances emission_generation;
  // NoInstalledAuthority (nothing changes) without an installed authority.
  Status<NodeAuthorityError> stamp_emission_generation();

  // Writers: the caller holds epoch.mu.
  void set_installed_authority(NodeAuthorityHandle a) { authority_.store(std::move(a)); }
  void set_installed_store(RevocationStore::Handle s);
  void set_owner_cert_emission() { emission_.store(true, std::memory_order_release); }

  // The node's floor-rise registration on the installed store.
  std::mutex subscription_mu;
  ListenerSubscription subscription;

  // Whose ownership projections floors retract (the capability fold).
  std::weak_ptr<CapabilityFold> ownership;
  // The private discovery source, withdrawn from when the epoch moves.
  std::shared_ptr<PrivateDiscoverySource> discovery = std::make_shared<PrivateDiscoverySource>();
  // Set by the first start of the node: one org routing supervisor per node.
  std::atomic<bool> routing_supervisor_started{false};
  // The private-discovery change channel; publishers hold publisher_mu.
  std::mutex publisher_mu;
  WatchCell<uint64_t> discovery_changes{0};
  // Publishes `next` when it differs from `previous`; the caller holds
  // publisher_mu.
  void publish_change_generation(uint64_t previous, uint64_t next);
  // The private offers heard in this node's audiences; its change
  // generation A is what the change channel carries.
  std::shared_ptr<ScopedDiscoveryStore> scoped = std::make_shared<ScopedDiscoveryStore>();
  // The grants other orgs issued to this node's org, with their secrets.
  std::shared_ptr<ConsumerGrantRegistry> consumer_grants =
      std::make_shared<ConsumerGrantRegistry>();
  // The grants this node's org issued for its services, with the secrets
  // their announcements are sealed under.
  std::shared_ptr<ConsumerGrantRegistry> served_grants = std::make_shared<ConsumerGrantRegistry>();
  // Entity ids to the routing values of the org routing snapshot, read
  // when routes to private providers are built.
  std::shared_ptr<RouteLookupTable> route_lookup = std::make_shared<RouteLookupTable>();
  // Runs `fn(store)` as a writer of the scoped store: the publisher mutex,
  // then the store's; the change generation is published after the
  // store's mutex is released, still under the publisher's.
  template <class F>
  auto write_scoped(F&& fn) {
    std::lock_guard publisher(publisher_mu);
    auto lock = scoped->lock();
    const uint64_t before = scoped->change_generation();
    auto out = fn(*scoped);
    const uint64_t after = scoped->change_generation();
    lock.unlock();
    publish_change_generation(before, after);
    return out;
  }

  // Binds RPC admission to an installed authority and store (it releases
  // the calls admitted under another pair and follows the store's floor
  // rises); set once, before the first install.
  std::function<void(const NodeAuthorityHandle&, const RevocationStore::Handle&)>
      rebind_admission;

 private:
  AtomicCell<NodeAuthority> authority_{NodeAuthorityHandle{}};
  mutable std::mutex store_mu_;
  RevocationStore::Handle store_;
  std::atomic<bool> emission_{false};
};

}  // namespace zev
