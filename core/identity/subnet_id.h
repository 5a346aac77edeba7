// Subnet numbers; their meaning belongs to the subnet authority.
#pragma once

#include <cstdint>
#include <string>

namespace zev {

enum class DebugStyle {
  Plain,      // SubnetId(7)
  Alternate,  // spread over indented lines
  LowerHex,   // SubnetId(ff)
  UpperHex,   // SubnetId(FF)
};

struct SubnetId {
  uint32_t value = 0;

  std::string debug(DebugStyle style = DebugStyle::Plain) const;

  friend bool operator==(SubnetId, SubnetId) = default;
};

}  // namespace zev
