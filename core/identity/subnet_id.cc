#include "core/identity/subnet_id.h"

#include <cstdio>

namespace zev {

std::string debug_string(SubnetId id, DebugStyle style) {
  char num[16];
  switch (style) {
    case DebugStyle::LowerHex:
      std::snprintf(num, sizeof num, "%x", id.value);
      break;
    case DebugStyle::UpperHex:
      std::snprintf(num, sizeof num, "%X", id.value);
      break;
    default:
      std::snprintf(num, sizeof num, "%u", id.value);
      break;
  }
  if (style == DebugStyle::Alternate) return std::string("SubnetId(\n    ") + num + ",\n)";
  return std::string("SubnetId(") + num + ")";
}

}  // namespace zev
