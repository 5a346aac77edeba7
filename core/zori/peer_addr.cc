#include "core/zori/peer_addr.h"

namespace zev {

std::string PeerAddr::debug_string() const {
  if (const auto* r = relayed_part()) {
    return "Relayed { relay: " + r->relay.to_string() + ", channel: " + std::to_string(r->channel) +
           " }";
  }
  return "Udp(" + std::get<InetAddr>(value).to_string() + ")";
}

std::string debug_string(const std::vector<PeerAddr>& addrs) {
  std::string out = "[";
  for (size_t i = 0; i < addrs.size(); ++i) {
    if (i != 0) out += ", ";
    out += addrs[i].debug_string();
  }
  return out + "]";
}

}  // namespace zev
