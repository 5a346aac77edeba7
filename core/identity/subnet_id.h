// Subnet numbers: four levels (region, fleet, unit, subsystem), region in the
// most significant byte; 0 is the global root. The lowest non-zero byte fixes
// how many levels an id has, so a 0 above it is a real level value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

  // 0 for global, else 1..4.
  unsigned levels() const;
  // "global", or the level bytes in decimal joined by "." up to the last level.
  std::string to_string() const;
  // The text form back: "global" in any case, or one to four levels 0..255
  // (trailing zero levels read as the shorter id).
  static std::optional<SubnetId> parse(std::string_view text);
  // Global contains everything; otherwise `inner` equals this id on this
  // id's levels.
  bool contains(SubnetId inner) const;
  // The id one level up (the lowest non-zero byte cleared); global stays.
  SubnetId parent() const;
  // The deepest id that contains both (global when they share no region).
  SubnetId common_ancestor(SubnetId other) const;

  friend bool operator==(SubnetId, SubnetId) = default;
};

}  // namespace zev
