/*
 * Keeps the node's NAT class and reflex addresses behind one mutex, so a reader gets all of them
 * from one moment.
 */
#include "core/announce/nat_reflex.h"

namespace zev {

void NatReflexState::set_class(uint8_t value) {
  std::lock_guard lock(mu_);
  nat_class_ = value;
}

void NatReflexState::set_primary(std::optional<SocketAddr> addr) {
  std::lock_guard lock(mu_);
  primary_ = addr;
}

void NatReflexState::set_secondary(std::optional<SocketAddr> addr) {
  std::lock_guard lock(mu_);
  secondary_ = addr;
}

NatReading NatReflexState::read() const {
  std::lock_guard lock(mu_);
  NatReading r;
  // The stored byte becomes an enum only here, on each read.
  r.nat_class = nat_class_from_byte(nat_class_);
  r.reflex = primary_ ? primary_ : secondary_;
  return r;
}

}  // namespace zev
