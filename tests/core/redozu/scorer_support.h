// A replica scorer whose answers the test sets, counting score calls.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <utility>

#include "core/redozu/supervisor_probes.h"

namespace zev::testing {

class TableScorer final : public ReplicaScorer {
 public:
  std::optional<float> score(uint64_t chain, uint64_t node) override;
  std::optional<std::pair<uint64_t, float>> best_alternative(uint64_t chain,
                                                             const std::set<uint64_t>& holders) override;
  std::optional<uint64_t> node_version(uint64_t node) override;
  std::optional<MigrationCost> migration_cost(uint64_t chain, uint64_t node) override;

  std::map<uint64_t, float> scores;  // by node, for every chain
  std::map<uint64_t, uint64_t> versions;
  std::optional<std::pair<uint64_t, float>> alternative;
  std::optional<MigrationCost> cost;
  std::map<std::pair<uint64_t, uint64_t>, int> calls;  // (chain, node)
};

}  // namespace zev::testing
