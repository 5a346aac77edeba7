/*
 * Completes a base capability set for announcing and checks the result. build_announced_set adds
 * service tags, tools, the stream tag and the NAT class to the base in turn, and takes out the
 * names of services with a narrower scope. check_announced_set tests the set to be published, then
 * a copy that also holds those narrower names, and returns the first refusal it meets.
 */
#include "core/announce/announced_set.h"

#include <fmt/format.h>

#include "core/capabilities/structured_tags.h"
#include "core/zori/egress/stream_control_stats.h"

namespace zev {

namespace {

void add_rpc_tags(CapabilitySet& set, const std::vector<std::string>& names) {
  for (const std::string& name : names) set.add_tag("zrpc:" + name);
}

void remove_rpc_tags(CapabilitySet& set, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    // Erasing needs the parsed tag, not its text; a name that does not parse is skipped.
    auto tag = CapabilityTag::parse_user_tag("zrpc:" + name);
    if (tag.ok()) set.tags.erase(tag.value());
  }
}

// Matches reserved tags of the form "heat:blob:..."; other heat tags do not count toward the
// limit.
bool is_blob_heat(const CapabilityTag& tag) {
  const auto* r = tag.get<ReservedTag>();
  return r != nullptr && r->prefix == "heat:" && r->rest.starts_with("blob:");
}

}  // namespace

std::string announced_set_refusal(std::string_view which, std::string_view reason) {
  return fmt::format("announce: {} capability set refused, nothing was changed: {}", which, reason);
}

std::vector<std::string> collect_scoped_services(const ServiceRegistry& services,
                                                 ServiceScope scope) {
  return services.names(scope);
}

AnnouncedSet build_announced_set(const AnnouncedSetSources& sources, CapabilitySet base) {
  AnnouncedSet out;
  CapabilitySet& w = base;
  if (sources.services != nullptr && !sources.services->empty()) {
    add_rpc_tags(w, sources.services->names(ServiceScope::Public));
    // Runs after the public names are added, so a name that also has a narrower scope ends up
    // unannounced, as does a matching tag that came with the base.
    remove_rpc_tags(w, sources.services->names(ServiceScope::OwnerScoped));
    remove_rpc_tags(w, sources.services->names(ServiceScope::GrantedAudience));
  }

  if (sources.tools != nullptr && !sources.tools->empty()) {
    // Both loops below read this one snapshot, so the capabilities and the metadata describe the
    // same tools.
    ToolRegistry::Snapshot tools = sources.tools->snapshot();
    std::vector<ToolCapability> caps;
    caps.reserve(tools->size());
    for (const ToolDescriptor& t : *tools) {
      ToolCapability c;
      c.tool_id = t.tool_id;
      c.name = t.name;
      c.version = t.version;
      c.requirements = t.requirements;
      c.input_schema = t.input_schema;
      c.output_schema = t.output_schema;
      c.estimated_time_ms = t.estimated_time_ms;
      c.stateless = t.stateless;
      caps.push_back(std::move(c));
    }
    w = merge_tools(std::move(w), std::move(caps));
    // Adds what the ToolCapability above was not given, as metadata keyed by tool id. A tool "x"
    // with tags "a" and "b" gets "tool::x::tags" = "a,b"; absent or empty values write no key.
    for (const ToolDescriptor& t : *tools) {
      std::string tag = "ai-tool:";
      tag += t.tool_id;
      w.add_tag(tag);
      std::string key = "tool::";
      key += t.tool_id;
      if (t.description) w.metadata[key + "::description"] = *t.description;
      if (t.streaming) w.metadata[key + "::streaming"] = "1";
      if (!t.tags.empty()) {
        std::string joined;
        for (size_t i = 0; i < t.tags.size(); ++i) {
          if (i > 0) joined += ',';
          joined += t.tags[i];
        }
        w.metadata[key + "::tags"] = std::move(joined);
      }
      if (t.pricing_terms) w.metadata[key + "::pricing_terms"] = *t.pricing_terms;
    }
  }

  if (sources.stream_ack_ranges) w.add_tag(kStreamAckRangesTag);

  NatReading nat = sources.nat != nullptr ? sources.nat->read() : NatReading{};
  // Removes any NAT tag that came with the base, so that it cannot stand beside the class just
  // read.
  w.tags.erase_if([](const CapabilityTag& t) { return t.to_string().starts_with("nat:"); });
  w.add_tag(nat_class_tag(nat.nat_class));
  out.reflex_addr = nat.reflex;
  out.set = std::move(w);
  return out;
}

std::optional<std::string> check_announced_set(const ServiceRegistry& services,
                                               const CapabilitySet& announced) {
  if (announced.dropped_scope_tag) {
    return announced_set_refusal(
        "published", fmt::format("scope tag {} needs its builder", *announced.dropped_scope_tag));
  }
  auto limits = announced.validate_limits();
  if (!limits.ok()) return announced_set_refusal("published", limits.error().message());
  size_t heat = 0;
  for (const CapabilityTag& t : announced.tags) {
    if (is_blob_heat(t)) ++heat;
  }
  // Exactly 256 blob-heat tags pass; the 257th causes the refusal.
  if (heat > kMaxBlobHeatTags) {
    return announced_set_refusal("published",
                                 fmt::format("more than {} blob-heat tags", kMaxBlobHeatTags));
  }
  auto owner = services.names(ServiceScope::OwnerScoped);
  auto granted = services.names(ServiceScope::GrantedAudience);
  // The narrower names count toward the limits too, so a set that passed above can still fail
  // here. With no such names the copy would equal the set already checked, and the step is
  // skipped.
  if (!owner.empty() || !granted.empty()) {
    CapabilitySet self = announced;
    add_rpc_tags(self, owner);
    add_rpc_tags(self, granted);
    auto self_limits = self.validate_limits();
    if (!self_limits.ok()) return announced_set_refusal("self-indexed", self_limits.error().message());
  }
  return std::nullopt;
}

}  // namespace zev
