/*
 * Turns a peer's tags into a subnet id with one byte per level, and lists stored placements in a
 * fixed order. Creating a policy validates its rules once; assignment takes a plain rule list and
 * skips out-of-range levels and zero values itself.
 */
#include "core/subnet/peer_assignment.h"

#include <algorithm>
#include <array>

namespace zev {

Result<std::shared_ptr<const SubnetRulePolicy>, std::string> SubnetRulePolicy::create(
    std::vector<SubnetRule> rules) {
  for (const SubnetRule& r : rules) {
    if (r.level > 3) return err("subnet rule level must be 0..=3, got " + std::to_string(r.level));
    for (const auto& [rest, value] : r.level_values) {
      if (value == 0) {
        return err(std::string(
            "subnet rule level_value must be in 1..=255 (0 is reserved for unmatched levels)"));
      }
    }
  }
  return std::shared_ptr<const SubnetRulePolicy>(new SubnetRulePolicy(std::move(rules)));
}

SubnetId assign_subnet(const std::vector<SubnetRule>& rules, const CapabilitySet& tags) {
  if (rules.empty() || tags.tags.empty()) return SubnetId{0};
  // Ascending, so the first match of a rule is its smallest.
  const std::vector<std::string> texts = tags.sorted_tag_texts();
  std::array<uint8_t, 4> level{};
  for (const SubnetRule& rule : rules) {
    if (rule.level > 3) continue;
    for (const std::string& text : texts) {
      // A tag shorter than the prefix compares unequal, so the substr below never starts past the
      // end.
      if (text.compare(0, rule.prefix.size(), rule.prefix) != 0) continue;
      auto it = rule.level_values.find(text.substr(rule.prefix.size()));
      // A tag with no listed value does not end the search; the rule goes on to the next tag.
      if (it == rule.level_values.end() || it->second == 0) continue;
      level[rule.level] = it->second;
      break;
    }
  }
  // Level 0 is the top byte: levels 1, 2, 0, 3 give 0x01020003.
  return SubnetId{(uint32_t{level[0]} << 24) | (uint32_t{level[1]} << 16) |
                  (uint32_t{level[2]} << 8) | level[3]};
}

std::vector<std::pair<NodeId, SubnetId>> subnet_members_snapshot(const PeerSubnetTable& table) {
  std::vector<std::pair<NodeId, SubnetId>> out;
  table.for_each([&](const NodeId& node, const SubnetId& subnet) { out.emplace_back(node, subnet); });
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

}  // namespace zev
