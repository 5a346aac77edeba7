/*
 * Makes a loaded authority the node's live one and takes back discovery and ownership state that
 * its floors have revoked. An install makes all its refusals first, under the install lock and the
 * store write locks, and only then subscribes to the new store, bumps the epoch and switches the
 * handles. Withdrawal and retraction follow the switch. Later floor rises reach the same
 * retraction through the listener registered during the install, which ignores stores that are no
 * longer installed.
 */
#include "core/org/authority_install.h"

#include <filesystem>

#include "core/capabilities/capability_fold.h"
#include "core/org/owner_membership.h"
#include "platform/blake3.h"
#include "platform/hex.h"
#include "platform/log.h"
#include "platform/log_targets.h"

namespace zev {

namespace {
constexpr std::string_view kSensingContext = "ymm.awhwsof.rfw-ewnfdwdm.p2";

// Runs the withdrawal that goes with an epoch bump, without the epoch lock.
void after_bump(NodeOrgState& org, EpochBump bump, uint64_t epoch) {
  switch (bump) {
    case EpochBump::Bumped: org.discovery->withdraw_below_epoch(epoch); break;
    case EpochBump::ExhaustedNow: org.discovery->fence(); break;
    // The bump that returned ExhaustedNow already fenced discovery, so later ones have nothing
    // left to do.
    case EpochBump::AlreadyExhausted: break;
  }
}

void bump_install_generation(NodeOrgState& org) {
  std::lock_guard lock(org.install_generation_mu);
  org.org_install_generation.bump();
}

size_t retract_ownership(NodeOrgState& org, const OrgId& org_id, const EntityId& member,
                         uint32_t floor) {
  // If the fold is already gone there is nothing to retract, which counts as 0.
  auto fold = org.ownership.lock();
  if (!fold) return 0;
  return fold->retract_ownership_below_floor(org_id, member.node_id(), floor);
}

// Takes the write lock of one store, or of two in path order, so that two
// installs crossing the same pair of stores cannot deadlock.
struct StoreLocks {
  std::unique_lock<std::mutex> first;
  std::unique_lock<std::mutex> second;

  StoreLocks(RevocationStore* current, RevocationStore* next) {
    // With one store only one lock is taken; locking the same std::mutex twice on one thread would
    // deadlock.
    if (current == nullptr || current == next) {
      first = std::unique_lock(next->write_mutex());
      return;
    }
    RevocationStore* lo = current;
    RevocationStore* hi = next;
    // For stores at /a and /b, an install from /a to /b and one from /b to /a both lock /a first.
    if (std::filesystem::path(hi->path()) < std::filesystem::path(lo->path())) std::swap(lo, hi);
    first = std::unique_lock(lo->write_mutex());
    second = std::unique_lock(hi->write_mutex());
  }
};

// Registers the node's floor-rise listener on `store` and makes it the
// node's one subscription; the old one is drained and dropped.
void subscribe_node_listener(NodeOrgState& org, const RevocationStore::Handle& store) {
  // The org owns the subscription and the store calls the listener, so strong references captured
  // here could keep both alive through a cycle.
  std::weak_ptr<NodeOrgState> weak_org = org.weak_from_this();
  std::weak_ptr<RevocationStore> weak_store = store;
  ListenerSubscription sub =
      store->subscribe([weak_org, weak_store](const std::vector<RaisedFloor>& raised) {
        if (auto o = weak_org.lock()) retract_on_floor_rise(*o, weak_store, raised);
      });
  // Declared outside the block so that the old subscription is dropped after subscription_mu is
  // released. Dropping it waits for running callbacks, which should not happen under that lock.
  ListenerSubscription old;
  {
    std::lock_guard lock(org.subscription_mu);
    old = std::exchange(org.subscription, std::move(sub));
  }
}

}  // namespace

Result<InstallChange, NodeAuthorityError> install_org_authority(NodeOrgState& org,
                                                                NodeAuthorityHandle authority,
                                                                const EntityId& node,
                                                                uint64_t now) {
  std::lock_guard install(org.install_mu);
  const OrgId& org_id = authority->config.owner_org;
  if (org.sensing_owner_root &&
      blake3_derive_key(kSensingContext, org_id) == *org.sensing_owner_root) {
    return err(NodeAuthorityError::orgs(NodeAuthorityError::Kind::SensingRootCollision, org_id,
                                        org_id));
  }
  const RevocationStore::Handle& next = authority->store;
  StoreLocks locks(org.installed_store().get(), next.get());

  const SharedFloorMap next_floors = next->floors_snapshot();
  ZEV_TRY(verify_owner_membership_at(authority->config, node, next_floors.get(), now));

  const NodeAuthorityHandle installed = org.installed_authority();
  if (installed && installed->config.owner_org != org_id) {
    return err(NodeAuthorityError::orgs(NodeAuthorityError::Kind::AlreadyOwned,
                                        installed->config.owner_org, org_id));
  }
  // Compares handles, not contents: the same directory loaded twice gives two handles and counts
  // as a swap.
  const bool swap_authority = installed != authority;
  // Comes before the no-change return below, so reinstalling the same authority on a poisoned
  // store fails and does not report Nothing.
  if (next->poisoned()) {
    return err(NodeAuthorityError::from(
        RevocationStoreError::with_path(RevocationStoreError::Kind::PathPoisoned, next->path())));
  }

  const RevocationStore::Handle current = org.installed_store();
  if (current == next) {
    if (!swap_authority) return InstallChange::Nothing;
    EpochBump bump;
    uint64_t epoch;
    {
      std::lock_guard lock(org.epoch.mu);
      bump = org.epoch.bump();
      epoch = org.epoch.value();
      org.set_installed_authority(authority);
    }
    after_bump(org, bump, epoch);
    bump_install_generation(org);
    return InstallChange::AuthorityOnly;
  }

  // A new store may add or raise floors but not lower one, or revoked certificates would become
  // valid again. With 7 held now, 7 or 9 in the new store passes and 5 is refused.
  if (current) {
    const SharedFloorMap held = current->floors_snapshot();
    for (const auto& [key, floor] : *held) {
      if (floor_of(*next_floors, key.org, key.member) < floor) {
        return err(NodeAuthorityError::from(RevocationStoreError::with_path(
            RevocationStoreError::Kind::ReplaceWouldLower, next->path())));
      }
    }
  }

  // Subscribing before the switch and reading the floors after it leaves no gap. A rise reported
  // before the switch is ignored by the listener, because the store isn't installed yet, and is
  // left to the later read.
  subscribe_node_listener(org, next);
  EpochBump bump;
  uint64_t epoch;
  {
    // Epoch, store and authority change within one hold of this lock, so code that holds it can't
    // pair the new store with the old epoch. The withdrawal runs after the lock is released.
    std::lock_guard lock(org.epoch.mu);
    bump = org.epoch.bump();
    epoch = org.epoch.value();
    org.set_installed_store(next);
    if (swap_authority) org.set_installed_authority(authority);
  }
  after_bump(org, bump, epoch);

  // Read again: the floors may have risen since the certificate check.
  const SharedFloorMap floors = next->floors_snapshot();
  for (const auto& [key, floor] : *floors) {
    const size_t n = retract_ownership(org, key.org, key.member, floor);
    if (n > 0) {
      ZEV_LOG_INFO(kLogZoriShort, "store installation reconciled stale ownership projection(s)",
                   log_field("org", hex_encode(key.org)), log_field("floor", floor),
                   log_field("retracted", static_cast<uint64_t>(n)));
    }
  }
  // The whole map is passed as if each floor had just risen, since records written under the old
  // store may be below any of them.
  std::vector<RaisedFloor> all_floors;
  all_floors.reserve(floors->size());
  for (const auto& [key, floor] : *floors) all_floors.push_back({key.org, key.member, floor});
  const uint64_t scoped = org.write_scoped(
      [&](ScopedDiscoveryStore& s) { return s.retract_scoped_below_floors(all_floors); });
  if (scoped > 0) {
    ZEV_LOG_INFO(kLogZoriShort, "store installation retracted scoped-discovery record(s)",
                 log_field("retracted", scoped));
  }
  if (org.rebind_admission) org.rebind_admission(org.installed_authority(), next);
  // Bumped last, when the handles are switched and admission is rebound, so the new generation is
  // not visible ahead of the state it stands for.
  bump_install_generation(org);
  return InstallChange::StoreReplaced;
}

void retract_on_floor_rise(NodeOrgState& org, const std::weak_ptr<RevocationStore>& store,
                           const std::vector<RaisedFloor>& raised) {
  RevocationStore::Handle own = store.lock();
  // A replaced store can still report a rise; its floors no longer govern this node, so the call
  // does nothing.
  if (!own || org.installed_store() != own) return;
  for (const RaisedFloor& r : raised) {
    const size_t n = retract_ownership(org, r.org, r.member, r.floor);
    if (n > 0) {
      ZEV_LOG_INFO(kLogZoriShort, "revocation floor rise retracted stale ownership projection(s)",
                   log_field("org", hex_encode(r.org)), log_field("floor", r.floor),
                   log_field("retracted", static_cast<uint64_t>(n)));
    }
  }
  // The epoch is bumped for each accepted rise, even when no ownership was retracted above, so
  // discovery entries from before the rise are withdrawn too.
  EpochBump bump;
  uint64_t epoch;
  {
    std::lock_guard lock(org.epoch.mu);
    bump = org.epoch.bump();
    epoch = org.epoch.value();
  }
  after_bump(org, bump, epoch);
  const uint64_t scoped = org.write_scoped(
      [&](ScopedDiscoveryStore& s) { return s.retract_scoped_below_floors(raised); });
  if (scoped > 0) {
    ZEV_LOG_INFO(kLogZoriShort, "revocation floor rise retracted scoped-discovery record(s)",
                 log_field("retracted", scoped));
  }
}

}  // namespace zev
