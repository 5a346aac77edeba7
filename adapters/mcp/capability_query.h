// Which nodes offer what a CapabilityFilter asks for, answered from the
// fold's capability index (its posting lists) rather than by reading every
// entry: how the gateway finds bridge providers and stand-ins.
#pragma once

#include <string>
#include <vector>

#include "core/capabilities/capability_filter.h"
#include "core/capabilities/capability_index.h"
#include "core/identity/entity.h"

namespace zev {
class CapabilityFold;
}

namespace zev::mcp {

// The filter as tag sets: every required tag, and one of each group. The
// groups, each only when not empty: "model:{}" per model, "tool:{}" per
// tool, {"gpu:present"}, {"gpu:vendor:{}"}.
struct QueryPlan {
  std::vector<std::string> required;
  std::vector<std::vector<std::string>> groups;

  static QueryPlan from_filter(const CapabilityFilter& f);
  CapabilityQuery to_query() const;
};

// The node ids of the entries that match the tags, groups and hardware
// minimums of `f`, ascending, each once. A filter without any criterion
// lists every publisher the fold holds. An entry without hardware counts
// as 0 GB against a minimum.
std::vector<NodeId> query_capability_nodes(const CapabilityFold& fold, const CapabilityFilter& f);

}  // namespace zev::mcp
