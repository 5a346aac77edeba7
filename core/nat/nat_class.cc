/*
 * Maps a NAT class to and from its stored byte, its log text and its announced tag; tags are read
 * back by comparing with nat_class_tag, so writer and reader cannot drift apart.
 */
#include "core/nat/nat_class.h"

namespace zev {

NatClass nat_class_from_byte(uint8_t b) {
  return b <= 3 ? static_cast<NatClass>(b) : NatClass::Unknown;
}

std::string_view nat_class_name(NatClass c) {
  switch (c) {
    case NatClass::Open: return "Open";
    case NatClass::Cone: return "Cone";
    case NatClass::Symmetric: return "Symmetric";
    case NatClass::Unknown: break;
  }
  return "Unknown";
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

NatClass nat_class_from_tags(const std::vector<std::string>& tags) {
  for (const std::string& t : tags) {
    // Tags are the outer loop, so list order decides: "nat:cone" before "nat:open" gives Cone.
    for (NatClass c : {NatClass::Unknown, NatClass::Open, NatClass::Cone, NatClass::Symmetric}) {
      if (t == nat_class_tag(c)) return c;
    }
  }
  return NatClass::Unknown;
}

}  // namespace zev
