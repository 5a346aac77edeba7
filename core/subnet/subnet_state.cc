/*
 * Finds authorities, clears per-peer tables and hands out the gateway as a shared pointer, so a
 * holder keeps its gateway alive after a replacement.
 */
#include "core/subnet/subnet_state.h"

#include <utility>

#include "core/subnet/subnet_gateway.h"

#include <algorithm>

namespace zev {

const SubnetAuthorityConfig* SubnetNodeState::authority(const ByteArray<32>& authority) const {
  auto it = std::find_if(authorities.begin(), authorities.end(),
                         [&](const SubnetAuthorityConfig& a) { return a.authority == authority; });
  // Points into the vector, so it is good only while `authorities` is not changed.
  return it == authorities.end() ? nullptr : &*it;
}

void SubnetNodeState::forget_peer(NodeId peer) {
  peer_subnets.remove(peer);
  admissions->remove(peer);
  challenges.forget(peer);
  admitted_sessions.remove(peer);
}

std::shared_ptr<SubnetGateway> SubnetNodeState::gateway() const {
  std::lock_guard lock(gateway_mu_);
  return gateway_;
}

void SubnetNodeState::install_gateway(std::shared_ptr<SubnetGateway> gateway) {
  // Declared before the guard because locals are destroyed in reverse order.
  std::shared_ptr<SubnetGateway> old;  // dropped after the lock
  std::lock_guard lock(gateway_mu_);
  old = std::exchange(gateway_, std::move(gateway));
}

}  // namespace zev
