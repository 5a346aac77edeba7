/*
 * Folds provider and tool pairs into an ordered map of groups, then turns the groups into search
 * rows. The key decides what is merged: with trust on, substitutable tools meet when capability
 * and fingerprint agree, and other tools get a key that holds their provider. The first tool
 * folded into a group supplies the fields shown for it, so the order of the pairs matters.
 * Providers are sorted last, and the rows rely on that when they take the first one as the
 * address.
 */
#include "adapters/mcp/capability_groups.h"

#include <algorithm>

#include "adapters/mcp/canonical_json.h"
#include "platform/keyed_hash.h"
#include "platform/panic.h"
#include "platform/unicode_text.h"

namespace zev::mcp {
namespace {

// The end byte 0xFF does not occur in UTF-8, so the fields "ab", "c" and "a", "bc" feed different
// bytes to the hash.
void write_field(SipHasher13& h, std::string_view text) {
  h.write(text.data(), text.size());
  const unsigned char end = 0xFF;
  h.write(&end, 1);
}

void add_once(std::vector<std::string>& terms, std::string term) {
  if (term.empty() || std::find(terms.begin(), terms.end(), term) != terms.end()) return;
  terms.push_back(std::move(term));
}

}  // namespace

uint64_t tool_fingerprint(const BridgedToolInfo& tool) {
  SipHasher13 h(HashKey{0, 0});
  write_field(h, tool.tool_id);
  write_field(h, tool.compat_tier);
  // The digest is computed from the schema itself; the tool's `schema_hash` field is not
  // consulted, so an absent or differing one does not change the grouping.
  write_field(h, schema_digest(tool.input_schema));
  if (tool.output_schema) {
    h.write_u64(1);
    write_field(h, schema_digest(*tool.output_schema));
  } else {
    h.write_u64(0);
  }
  write_field(h, tool.substitutability);
  write_field(h, tool.credential_status);
  return h.finish();
}

bool substitutable(const BridgedToolInfo& tool) {
  return tool.substitutability == "provider_equivalent" && tool.credential_status == "none";
}

std::map<GroupKey, CapabilityGroup> group_capabilities(const std::vector<ProviderTool>& pairs,
                                                       bool trust_equivalent_providers) {
  std::map<GroupKey, CapabilityGroup> groups;
  for (const ProviderTool& p : pairs) {
    GroupKey key;
    key.capability = p.tool.tool_id;
    // If providers 7 and 3 offer the same substitutable tool, trust gives one group with providers
    // 3 and 7; without trust there are two groups.
    if (trust_equivalent_providers && substitutable(p.tool)) {
      key.fingerprint = tool_fingerprint(p.tool);
    } else {
      key.local = true;
      key.provider = p.provider;
    }
    auto [it, fresh] = groups.try_emplace(std::move(key));
    CapabilityGroup& g = it->second;
    if (fresh) {
      g.capability = p.tool.tool_id;
      g.representative = p.tool;
    }
    add_once(g.search_terms, lowercase_full(p.tool.name));
    if (p.tool.description) add_once(g.search_terms, lowercase_full(*p.tool.description));
    // A provider that lists the same tool twice is still entered once.
    if (std::find(g.providers.begin(), g.providers.end(), p.provider) == g.providers.end()) {
      g.providers.push_back(p.provider);
    }
  }
  for (auto& [_, g] : groups) std::sort(g.providers.begin(), g.providers.end());
  return groups;
}

std::vector<CapabilitySummary> matching_summaries(const std::map<GroupKey, CapabilityGroup>& groups,
                                                  std::string_view query) {
  const std::string q = lowercase_full(query);
  std::vector<CapabilitySummary> rows;
  for (const auto& [_, g] : groups) {
    if (!q.empty()) {
      // The capability keeps its original case in the group and is lowercased here; the search
      // terms already were when they were added.
      bool hit = lowercase_full(g.capability).find(q) != std::string::npos;
      for (const std::string& term : g.search_terms) hit = hit || term.find(q) != std::string::npos;
      if (!hit) continue;
    }
    // `front()` below needs an element. Folding adds a provider to each group it creates, so an
    // empty list means the map was built some other way.
    if (g.providers.empty()) bug("CapabilityGroup has no providers (invariant violated)");
    CapabilitySummary s;
    s.cap_id = CapabilityRef{normalize_provider(std::to_string(g.providers.front())), g.capability};
    s.name = g.representative.name;
    s.compat_tier = g.representative.compat_tier;
    s.credential_status = g.representative.credential_status;
    s.providers = g.providers;
    s.description = g.representative.description;
    rows.push_back(std::move(s));
  }
  return rows;
}

}  // namespace zev::mcp
