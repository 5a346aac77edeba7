// Revocation floors: per (org, member), the lowest certificate generation
// still honoured. A pair without an entry has floor 0; 0 is never stored.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core/identity/entity.h"
#include "core/org/org_keypair.h"

namespace zev {

// Ordered by the org bytes, then the member bytes, both unsigned.
struct FloorKey {
  OrgId org{};
  EntityId member;
  friend bool operator==(const FloorKey&, const FloorKey&) = default;
  friend auto operator<=>(const FloorKey&, const FloorKey&) = default;
};

using FloorMap = std::map<FloorKey, uint32_t>;
using SharedFloorMap = std::shared_ptr<const FloorMap>;

// A pair that rose, and to what.
struct RaisedFloor {
  OrgId org{};
  EntityId member;
  uint32_t floor = 0;
  friend bool operator==(const RaisedFloor&, const RaisedFloor&) = default;
};

// 0 when the pair has no entry.
uint32_t floor_of(const FloorMap& floors, const OrgId& org, const EntityId& member);

// Raises `target` to the per-pair maximum of itself and `other`; returns how
// many pairs of `target` rose or were added.
size_t raise_floors(FloorMap& target, const FloorMap& other);

}  // namespace zev
