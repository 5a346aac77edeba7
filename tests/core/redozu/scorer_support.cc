/*
 * Answers the scorer queries from plain members that a test fills in, giving nullopt for a node
 * missing from a table; score also counts its calls per chain and node, including those that find
 * nothing.
 */
#include "tests/core/redozu/scorer_support.h"

namespace zev::testing {

std::optional<float> TableScorer::score(uint64_t chain, uint64_t node) {
  ++calls[{chain, node}];
  auto it = scores.find(node);
  if (it == scores.end()) return std::nullopt;
  return it->second;
}

std::optional<std::pair<uint64_t, float>> TableScorer::best_alternative(uint64_t, const std::set<uint64_t>&) {
  return alternative;
}

std::optional<uint64_t> TableScorer::node_version(uint64_t node) {
  auto it = versions.find(node);
  if (it == versions.end()) return std::nullopt;
  return it->second;
}

std::optional<MigrationCost> TableScorer::migration_cost(uint64_t, uint64_t) { return cost; }

}  // namespace zev::testing
