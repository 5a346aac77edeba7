// How the search meta-tool folds the tools of every bridge provider into
// rows: one per capability and provider, or one per capability shared by
// providers the operator trusts to be interchangeable, which is decided by
// the tool fingerprint.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "adapters/mcp/bridged_tool.h"
#include "core/identity/entity.h"
#include "sdk/pins/cap_id.h"

namespace zev::mcp {

// SipHash-1-3 (zero key) over tool_id, compat_tier, the input schema's
// digest, the output schema's digest (after a u64 1, or only a u64 0 when
// absent), substitutability and credential_status, each text followed by
// 0xFF. Name, description, version and pricing do not enter it.
uint64_t tool_fingerprint(const BridgedToolInfo& tool);

// Whether a tool may stand in for another provider's: declared
// "provider_equivalent" and carrying no credentials.
bool substitutable(const BridgedToolInfo& tool);

// Groups are kept under this key: Equivalent keys sort before Local ones.
struct GroupKey {
  bool local = false;
  std::string capability;
  uint64_t fingerprint = 0;  // Equivalent
  NodeId provider = 0;       // Local

  friend auto operator<=>(const GroupKey& a, const GroupKey& b) {
    if (auto c = a.local <=> b.local; c != 0) return c;
    if (auto c = a.capability <=> b.capability; c != 0) return c;
    return a.local ? a.provider <=> b.provider : a.fingerprint <=> b.fingerprint;
  }
  friend bool operator==(const GroupKey&, const GroupKey&) = default;
};

struct CapabilityGroup {
  std::string capability;
  std::vector<NodeId> providers;  // without repetition
  BridgedToolInfo representative;
  std::vector<std::string> search_terms;  // lowercased names and descriptions
};

struct CapabilitySummary {
  CapabilityRef cap_id;  // the smallest provider, in decimal
  std::string name;
  std::string compat_tier;
  std::string credential_status;
  std::vector<NodeId> providers;  // ascending
  std::optional<std::string> description;
};

struct ProviderTool {
  NodeId provider = 0;
  BridgedToolInfo tool;
};

// The pairs folded in order; each group's providers sorted ascending.
std::map<GroupKey, CapabilityGroup> group_capabilities(const std::vector<ProviderTool>& pairs,
                                                       bool trust_equivalent_providers);

// The rows of the groups, in key order, that match `query` (lowercased
// here): the capability or a search term holds it; an empty query keeps all.
std::vector<CapabilitySummary> matching_summaries(const std::map<GroupKey, CapabilityGroup>& groups,
                                                  std::string_view query);

}  // namespace zev::mcp
