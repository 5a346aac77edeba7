#include "core/subnet/subnet_state.h"

#include <algorithm>

namespace zev {

const SubnetAuthorityConfig* SubnetNodeState::authority(const ByteArray<32>& authority) const {
  auto it = std::find_if(authorities.begin(), authorities.end(),
                         [&](const SubnetAuthorityConfig& a) { return a.authority == authority; });
  return it == authorities.end() ? nullptr : &*it;
}

void SubnetNodeState::forget_peer(NodeId peer) {
  peer_subnets.remove(peer);
  admissions->remove(peer);
  challenges.forget(peer);
  admitted_sessions.remove(peer);
}

}  // namespace zev
