/*
 * Renders peer addresses as text for whichever alternative the variant holds; an empty list gives
 * "[]".
 */
#include "core/zori/peer_addr.h"

namespace zev {

std::string PeerAddr::debug() const {
  if (const auto* r = relayed_part()) {
    return "Relayed { relay: " + r->relay.to_string() + ", channel: " + std::to_string(r->channel) +
           " }";
  }
  // Relayed has already returned above, so std::get finds a SocketAddr.
  return "Udp(" + std::get<SocketAddr>(value).to_string() + ")";
}

std::string debug(const std::vector<PeerAddr>& addrs) {
  std::string out = "[";
  for (size_t i = 0; i < addrs.size(); ++i) {
    if (i != 0) out += ", ";
    out += addrs[i].debug();
  }
  return out + "]";
}

}  // namespace zev
