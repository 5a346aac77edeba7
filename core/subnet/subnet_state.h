// A node's subnet state: the authorities it enforces, its floors and their
// store, the control facts it keeps, where it places its peers, and the
// tables of subnet admission. One instance per node, shared by the frame
// arms, the verifier tasks and the floor services.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/identity/entity.h"
#include "core/subnet/admission_tables.h"
#include "core/subnet/floor_store.h"
#include "core/subnet/floor_tables.h"
#include "core/subnet/peer_assignment.h"
#include "core/subnet/subnet_control_fact.h"
#include "core/zori/config.h"
#include "platform/async_semaphore.h"
#include "platform/blocking_pool.h"
#include "platform/sharded_map.h"

namespace zev {

class SubnetGateway;

inline constexpr size_t kSubnetAdmissionPermits = 64;

// Kept descriptor, gateway and export-policy facts by (authority, scope,
// topology epoch); a fact replaces the kept one only with a higher revision.
struct SubnetControlTables {
  ShardedMap<SubnetFloorKey, SubnetControlFact::Descriptor> descriptors;
  ShardedMap<SubnetFloorKey, SubnetControlFact::GatewayAdvertisement> gateways;
  ShardedMap<SubnetFloorKey, SubnetControlFact::ExportPolicy> export_policies;
};

struct SubnetNodeState {
  explicit SubnetNodeState(std::vector<SubnetAuthorityConfig> trusted = {},
                           size_t permits = kSubnetAdmissionPermits)
      : authorities(std::move(trusted)), admission_permits(permits) {}

  std::vector<SubnetAuthorityConfig> authorities;
  std::atomic<uint32_t> topology_epoch{0};
  SubnetFloorState floors;
  std::shared_ptr<SubnetFloorStore> store;  // none: floors live in memory only
  // Where appends of the receive path run; none: inline.
  BlockingPool* store_pool = nullptr;
  SubnetControlTables control;
  PeerSubnetTable peer_subnets;
  // Shared with protected forwarding, which reads it.
  std::shared_ptr<SubnetAdmissionTable> admissions = std::make_shared<SubnetAdmissionTable>();
  ShardedMap<NodeId, SessionId> admitted_sessions;
  SubnetChallengeTable challenges;
  PendingAdmissionReplies replies;
  AsyncSemaphore admission_permits;

  // The entry enforcing `authority`, or null.
  const SubnetAuthorityConfig* authority(const ByteArray<32>& authority) const;

  // What a failed or evicted peer leaves behind here: its subnet placement,
  // admission, challenges and admitted session.
  void forget_peer(NodeId peer);

  // The node's subnet gateway; null while none is installed.
  std::shared_ptr<SubnetGateway> gateway() const;
  // Installs the node's one gateway in place of any earlier one (null
  // removes it).
  void install_gateway(std::shared_ptr<SubnetGateway> gateway);

 private:
  mutable std::mutex gateway_mu_;
  std::shared_ptr<SubnetGateway> gateway_;
};

}  // namespace zev
