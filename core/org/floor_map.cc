#include "core/org/floor_map.h"

namespace zev {

uint32_t floor_of(const FloorMap& floors, const OrgId& org, const EntityId& member) {
  auto it = floors.find(FloorKey{org, member});
  return it == floors.end() ? 0 : it->second;
}

size_t raise_floors(FloorMap& target, const FloorMap& other) {
  size_t raised = 0;
  auto raise = [&raised](FloorMap::iterator it, uint32_t floor) {
    if (it->second < floor) {
      it->second = floor;
      ++raised;
    }
  };
  // A few pairs into many: one look-up each.
  if (other.size() * 8 < target.size()) {
    for (const auto& [key, floor] : other) {
      if (floor == 0) continue;
      auto [it, inserted] = target.try_emplace(key, floor);
      if (inserted) {
        ++raised;
      } else {
        raise(it, floor);
      }
    }
    return raised;
  }
  // Both sorted: one walk, inserting at the cursor, instead of a tree
  // descent per pair (thousands of floors per adoption).
  auto at = target.begin();
  for (const auto& [key, floor] : other) {
    if (floor == 0) continue;
    while (at != target.end() && at->first < key) ++at;
    if (at != target.end() && at->first == key) {
      raise(at, floor);
    } else {
      target.emplace_hint(at, key, floor);
      ++raised;
    }
  }
  return raised;
}

}  // namespace zev
