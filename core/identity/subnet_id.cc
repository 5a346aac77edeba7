#include "core/identity/subnet_id.h"

#include <cstdio>

namespace zev {

std::string SubnetId::debug(DebugStyle style) const {
  char num[16];
  switch (style) {
    case DebugStyle::LowerHex:
      std::snprintf(num, sizeof num, "%x", value);
      break;
    case DebugStyle::UpperHex:
      std::snprintf(num, sizeof num, "%X", value);
      break;
    default:
      std::snprintf(num, sizeof num, "%u", value);
      break;
  }
  if (style == DebugStyle::Alternate) return std::string("SubnetId(\n    ") + num + ",\n)";
  return std::string("SubnetId(") + num + ")";
}

}  // namespace zev
