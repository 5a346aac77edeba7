/*
 * Sets up the initial NAT state, takes the locked snapshot of class and reflex, and compares
 * addresses by IP alone.
 */
#include "core/nat/nat_state.h"

namespace zev {

NatState::NatState(std::optional<SocketAddr> reflex_override_addr) {
  if (!reflex_override_addr) return;
  local_reflex.store(reflex_override_addr);
  local_nat_class.store(static_cast<uint8_t>(NatClass::Open));
  reflex_override.store(true);
}

NatReading NatState::read() const {
  std::lock_guard lock(nat_state_lock);
  return NatReading{local_class(), reflex()};
}

bool same_ip(const SocketAddr& a, const SocketAddr& b) {
  if (a.family != b.family) return false;
  // For IPv4 only the first four bytes of `ip` count; the rest are not looked at.
  const size_t n = a.is_v6() ? 16 : 4;
  for (size_t i = 0; i < n; ++i) {
    if (a.ip[i] != b.ip[i]) return false;
  }
  return true;
}

}  // namespace zev
