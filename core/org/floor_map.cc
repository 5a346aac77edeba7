#include "core/org/floor_map.h"

namespace zev {

uint32_t floor_of(const FloorMap& floors, const OrgId& org, const EntityId& member) {
  auto it = floors.find(FloorKey{org, member});
  return it == floors.end() ? 0 : it->second;
}

size_t raise_floors(FloorMap& target, const FloorMap& other) {
  size_t raised = 0;
  for (const auto& [key, floor] : other) {
    if (floor == 0) continue;
    auto [it, inserted] = target.try_emplace(key, floor);
    if (inserted) {
      ++raised;
    } else if (it->second < floor) {
      it->second = floor;
      ++raised;
    }
  }
  return raised;
}

}  // namespace zev
