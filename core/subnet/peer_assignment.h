// Placing peers in the subnet hierarchy from the tags they announce: each
// rule reads one level of the id from the tags that begin with its prefix.
// The result serves reports and grouping only; access decisions read a
// peer's verified admission.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/capabilities/capability_set.h"
#include "core/identity/subnet_id.h"
#include "core/zori/config.h"
#include "platform/result.h"
#include "platform/sharded_map.h"
#include "wire/packet.h"

namespace zev {

struct SubnetRule {
  std::string prefix;                        // matched byte-wise at a tag's start
  std::map<std::string, uint8_t> level_values;  // the rest of the tag -> 1..255
  uint8_t level = 0;                         // 0 region .. 3 subsystem
};

// The rules a node places its peers by, checked when built.
class SubnetRulePolicy final : public SubnetPolicy {
 public:
  // Refuses a level above 3 and a level value 0 (0 marks an unmatched level).
  static Result<std::shared_ptr<const SubnetRulePolicy>, std::string> create(
      std::vector<SubnetRule> rules);

  bool has_live_entry() const override { return !rules_.empty(); }
  const std::vector<SubnetRule>& rules() const { return rules_; }

 private:
  explicit SubnetRulePolicy(std::vector<SubnetRule> rules) : rules_(std::move(rules)) {}
  std::vector<SubnetRule> rules_;
};

// Per rule in order, the smallest matching tag text sets the rule's level
// byte; a later rule for the same level overwrites. No tags or no rules:
// global.
SubnetId assign_subnet(const std::vector<SubnetRule>& rules, const CapabilitySet& tags);

// The node's placement of its peers.
using PeerSubnetTable = ShardedMap<NodeId, SubnetId>;

// Every (node, subnet) pair, by node id ascending; consistent per shard only.
std::vector<std::pair<NodeId, SubnetId>> subnet_members_snapshot(const PeerSubnetTable& table);

}  // namespace zev
