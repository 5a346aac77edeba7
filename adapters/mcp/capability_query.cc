/*
 * Translates a filter into tag sets, lets the fold look up the matching entries, and applies the
 * hardware minimums to each entry found, since the query does not carry them. Publishers are
 * gathered with repeats and reduced to sorted, unique ids at the end.
 */
#include "adapters/mcp/capability_query.h"

#include <algorithm>

#include "core/capabilities/capability_fold.h"
#include "core/capabilities/structured_tags.h"

namespace zev::mcp {

QueryPlan QueryPlan::from_filter(const CapabilityFilter& f) {
  QueryPlan plan;
  plan.required = f.require_tags;
  auto prefixed = [](const char* prefix, const std::vector<std::string>& ids) {
    std::vector<std::string> group;
    group.reserve(ids.size());
    for (const std::string& id : ids) {
      std::string tag = prefix;
      tag += id;
      group.push_back(std::move(tag));
    }
    return group;
  };
  // Ids {"a","b"} become one group {"model:a","model:b"}, of which either tag will do. An empty
  // list adds no group, as it would have no tag to satisfy it.
  if (!f.model_ids.empty()) plan.groups.push_back(prefixed("model:", f.model_ids));
  if (!f.tool_ids.empty()) plan.groups.push_back(prefixed("tool:", f.tool_ids));
  if (f.require_gpu) plan.groups.push_back({"gpu:present"});
  if (f.gpu_vendor) {
    std::string tag = "gpu:vendor:";
    tag += gpu_vendor_name(*f.gpu_vendor);
    plan.groups.push_back({std::move(tag)});
  }
  return plan;
}

CapabilityQuery QueryPlan::to_query() const {
  CapabilityQuery q;
  q.tags = required;
  q.any_of = groups;
  return q;
}

std::vector<NodeId> query_capability_nodes(const CapabilityFold& fold, const CapabilityFilter& f) {
  const QueryPlan plan = QueryPlan::from_filter(f);
  std::vector<NodeId> nodes;
  // The minimums belong in this test because the branch below never looks at hardware.
  if (plan.required.empty() && plan.groups.empty() && !f.min_memory_gb && !f.min_vram_gb) {
    fold.visit_entries([&](const FoldKey&, const CapabilityEntry& e) { nodes.push_back(e.publisher); });
  } else {
    fold.visit_lookup(plan.to_query(), [&](const CapabilityEntry& e) {
      const auto& hw = e.attributes.hardware;
      // Unknown memory counts as 0, so it fails a minimum of 16 but passes a minimum of 0.
      const uint32_t memory = hw && hw->memory_gb ? *hw->memory_gb : 0;
      const uint32_t vram = hw && hw->vram_gb ? *hw->vram_gb : 0;
      if (f.min_memory_gb && memory < *f.min_memory_gb) return;
      if (f.min_vram_gb && vram < *f.min_vram_gb) return;
      nodes.push_back(e.publisher);
    });
  }
  // `unique` drops only adjacent repeats, so the sort must come first.
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  return nodes;
}

}  // namespace zev::mcp
