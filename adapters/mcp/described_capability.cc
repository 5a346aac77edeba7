/*
 * Moves a bridged tool into the form used for describe answers, builds the structured answer from
 * it, and tidies the text of a remote denial. Provider and capability come from the caller rather
 * than from the tool, and together they form the answer's `cap_id`.
 */
#include "adapters/mcp/described_capability.h"

#include "adapters/mcp/json_text.h"
#include "platform/utf8.h"

namespace zev::mcp {

// The tool's own id, visibility, invocation scope and schema hash are not carried over.
DescribedCapability DescribedCapability::from_bridged(std::string provider, std::string capability,
                                                      BridgedToolInfo info) {
  DescribedCapability d;
  d.provider = std::move(provider);
  d.capability = std::move(capability);
  d.name = std::move(info.name);
  d.version = std::move(info.version);
  d.compat_tier = std::move(info.compat_tier);
  d.credential_status = std::move(info.credential_status);
  d.substitutability = std::move(info.substitutability);
  d.description = std::move(info.description);
  d.pricing_terms = std::move(info.pricing_terms);
  d.input_schema = std::move(info.input_schema);
  d.output_schema = std::move(info.output_schema);
  return d;
}

CallToolResult describe_result(const DescribedCapability& d, bool requires_approval) {
  // An absent text becomes an explicit null, so the answer has the same members for each tool.
  auto text_or_null = [](const std::optional<std::string>& s) { return s ? json_string(*s) : json_null(); };
  return structured_result(json_object(
      {{"cap_id", json_string(CapabilityRef{d.provider, d.capability}.to_string())},
       {"name", json_string(d.name)},
       {"description", text_or_null(d.description)},
       {"input_schema", d.input_schema},
       {"output_schema", d.output_schema ? *d.output_schema : json_null()},
       {"compat_tier", json_string(d.compat_tier)},
       {"credential_status", json_string(d.credential_status)},
       {"substitutability", json_string(d.substitutability)},
       {"version", json_string(d.version)},
       {"requires_approval", json_bool(requires_approval)}}));
}

// Repeats trimming and cutting until no final period is left, then adds exactly one: "no access.
// ." and "no access" both end as "no access.".
std::string owner_scope_denial_text(std::string_view message) {
  std::string_view m = message;
  for (;;) {
    // Cut trailing white space only: where the trimmed text ends in `m`.
    const std::string_view trimmed = trim_unicode(m);
    // The cut keeps leading space: for "  no " the offset 2 plus length 2 keeps four characters.
    // An empty result is handled apart because its pointer need not lie within `m`.
    m = trimmed.empty() ? std::string_view() : m.substr(0, static_cast<size_t>(trimmed.data() - m.data()) + trimmed.size());
    if (m.empty() || m.back() != '.') break;
    m.remove_suffix(1);
  }
  return "Denied by remote wrapper: " + std::string(m) + ".";
}

}  // namespace zev::mcp
