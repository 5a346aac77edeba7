#include "core/rpc/self_index.h"

#include "core/capabilities/capability_announcement.h"
#include "core/capabilities/capability_fold.h"
#include "core/capabilities/capability_payload.h"
#include "core/rpc/rpc_channels.h"
#include "core/rpc/rpc_node_state.h"
#include "core/rpc/service_registry.h"
#include "core/zori/channel_delivery.h"
#include "core/zori/channel_state.h"
#include "core/zori/node.h"

namespace zev {

namespace {

std::string refused(std::string why) { return AdapterError::connection(std::move(why)).message(); }

}  // namespace

Status<std::string> serve_rpc_self_index(ZoriNode& node, const std::string& service,
                                         ChannelHash channel, uint64_t registration_id) {
  ServiceRegistry& served = node.service_registry();
  served.record(service, registration_id, ServiceScope::Public);

  auto rollback = [&](std::string why) -> Status<std::string> {
    served.remove(service, registration_id);
    (void)node.channels()->handlers->remove(channel, registration_id);
    return err(refused(std::move(why)));
  };

  // Every served service's tag, whatever its scope: the own fold's copy is
  // what the callee-side gate reads.
  CapabilitySet capabilities;
  for (const ServedServiceName& s : served.snapshot()) {
    capabilities.add_tag(rpc_service_tag(s.name));
  }
  const WallTime now = node.clock().wall_now();
  const uint64_t version =
      node.rpc().self_announcement_version.fetch_add(1, std::memory_order_acq_rel) + 1;
  CapabilityAnnouncement a = build_capability_announcement(
      node.node_id(), node.keypair()->entity_id(), version, std::move(capabilities), now);
  a.sign(*node.keypair());
  CapabilityPayload payload = index_announcement_attributes(a, now);

  const auto& fold = node.folds().capability;
  if (!fold) return rollback("self-index refused by this node's own capability fold: no fold");
  auto applied = fold->apply_payload(std::move(payload));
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
