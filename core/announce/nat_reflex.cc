#include "core/announce/nat_reflex.h"

namespace zev {

NatClass nat_class_from_byte(uint8_t value) {
  return value <= 3 ? static_cast<NatClass>(value) : NatClass::Unknown;
}

std::string_view nat_class_tag(NatClass c) {
  switch (c) {
    case NatClass::Open: return "nat:open";
    case NatClass::Cone: return "nat:cone";
    case NatClass::Symmetric: return "nat:symmetric";
    case NatClass::Unknown: break;
  }
  return "nat:unknown";
}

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
  r.nat_class = nat_class_from_byte(nat_class_);
  r.reflex = primary_ ? primary_ : secondary_;
  return r;
}

}  // namespace zev
