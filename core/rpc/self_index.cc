#include "core/rpc/self_index.h"

#include "core/announce/announced_set.h"
#include "core/announce/announcer.h"
#include "core/capabilities/capability_announcement.h"
#include "core/capabilities/capability_fold.h"
#include "core/capabilities/capability_payload.h"
#include "core/rpc/rpc_channels.h"
#include "core/rpc/service_registry.h"
#include "core/zori/channel_delivery.h"
#include "core/zori/channel_state.h"
#include "core/zori/node.h"

namespace zev {

namespace {

// The standard wait logs its own ERROR; a shorter one (tests) does not.
std::optional<AnnounceLockGuard> take_lock(AnnounceLock& lock, std::chrono::nanoseconds wait) {
  if (wait == kAnnounceLockTimeout) return acquire_announce_lock(lock);
  return announce_lock_acquire(lock, wait);
}

}  // namespace

Status<std::string> serve_rpc_self_index(ZoriNode& node, const std::string& service,
                                         ChannelHash channel, uint64_t registration_id,
                                         std::chrono::nanoseconds lock_wait) {
  Announcer& announcer = node.announcer();
  ServiceRegistry& served = node.service_registry();
  std::optional<AnnounceLockGuard> guard;

  // The entries go first, then the lock (held through the rollback so no
  // pass builds from a half-removed registration).
  auto rollback = [&](std::string why) -> Status<std::string> {
    served.remove(service, registration_id);
    (void)node.channels()->handlers->remove(channel, registration_id);
    guard.reset();
    return err(AdapterError::connection(std::move(why)).message());
  };

  guard = take_lock(announcer.announce_lock(), lock_wait);
  if (!guard) return rollback("self-index: the announce lock was not obtainable");

  served.record(service, registration_id, ServiceScope::Public);

  // The announced set: the current set with the node's public services,
  // tools, feature tag and NAT class. The current set itself is untouched.
  AnnouncedSet announced = announcer.build_announcement_tags(announcer.current_capability_set());
  auto published = announcer.publish_capability_set(announced.set);
  if (!published.ok()) return rollback(published.error().text);

  // The own fold's copy also carries the scoped services, which are never
  // announced in the clear.
  CapabilitySet self = announced.set;
  for (const std::string& name : collect_scoped_services(served, ServiceScope::OwnerScoped)) {
    self.add_tag(rpc_service_tag(name));
  }
  for (const std::string& name : collect_scoped_services(served, ServiceScope::GrantedAudience)) {
    self.add_tag(rpc_service_tag(name));
  }

  const WallTime now = node.clock().wall_now();
  CapabilityAnnouncement a = build_capability_announcement(
      node.node_id(), node.keypair()->entity_id(), announcer.next_version(), std::move(self), now);
  a.ttl_secs = announce_ttl_secs(kDefaultAnnounceTtl);
  a.reflex_addr = announced.reflex_addr;
  if (announcer.settings().advertise_noise_key) a.noise_pubkey = node.noise_public_key();
  a.sign(*node.keypair());

  const auto& fold = node.folds().capability;
  if (!fold) return rollback("self-index refused by this node's own capability fold: no fold");
  auto applied = fold->apply_payload(index_announcement_attributes(a, now), FoldAdmission::Own);
  if (!applied.ok()) {
    return rollback("self-index refused by this node's own capability fold: " +
                    applied.error().message());
  }
  if (applied.value() == ApplyOutcome::Stale) {
    return rollback("self-index lost to a newer self entry in this node's own capability fold");
  }
  return {};
}

}  // namespace zev
