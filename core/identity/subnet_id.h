// Subnet numbers; their meaning belongs to the subnet authority.
#pragma once

#include <cstdint>
#include <string>

namespace zev {

struct SubnetId {
  uint32_t value = 0;
  friend bool operator==(SubnetId, SubnetId) = default;
};

enum class DebugStyle {
  Plain,      // SubnetId(7)
  Alternate,  // spread over indented lines
  LowerHex,   // SubnetId(ff)
  UpperHex,   // SubnetId(FF)
};

std::string debug_string(SubnetId id, DebugStyle style = DebugStyle::Plain);

}  // namespace zev
