/*
 * Turns the capability entries a node currently holds into one complete descriptor per tool.
 * typegen_live_discover rescans the fold until the requested tools appear or the budget ends, then
 * group_live_tools merges equal advertisements, and complete_group and check_schemas handle each
 * group in turn. Grouping has to come before any fetch, because a fetch goes to the provider of
 * the group's representative. The first error ends the run, so a caller gets the whole list or
 * none of it.
 */
#include "cli/typegen/live_discovery.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <set>

#include "cli/typegen/generate.h"
#include "cli/typegen/schema_model.h"
#include "core/capabilities/capability_fold.h"
#include "core/capabilities/structured_tags.h"
#include "core/zori/node.h"
#include "platform/debug_quote.h"
#include "platform/timeout.h"
#include "platform/utf8.h"
#include "sdk/provider_session.h"
#include "sdk/tool_metadata.h"

namespace zev {
namespace {

constexpr std::string_view kNoOutput = "; no output was written";
// Handed to each session opening separately, so the groups do not share one allowance.
constexpr Duration kMetadataSessionBudget = std::chrono::seconds(5);

// The key joins id and field: tool `weather.get` and field `tags` are looked up as
// "tool::weather.get::tags". A missing key gives nothing, while a key with an empty value gives an
// empty string, which callers treat as present.
std::optional<std::string> metadata_text(const std::map<std::string, std::string>& metadata,
                                         const std::string& id, std::string_view field) {
  std::string key = "tool::";
  key += id;
  key += "::";
  key += field;
  auto it = metadata.find(key);
  if (it == metadata.end()) return std::nullopt;
  return it->second;
}

// Pieces are trimmed and blank ones dropped, so " a, ,b" gives "a" and "b". Order and repeats are
// kept, which matters because agrees_with_advertisement compares the lists in order.
std::vector<std::string> metadata_tags(const std::optional<std::string>& value) {
  std::vector<std::string> out;
  if (!value) return out;
  std::string_view rest = *value;
  for (;;) {
    const size_t comma = rest.find(',');
    // After the last comma `comma` is npos and substr takes all that is left, so the final piece
    // is stored before the loop returns.
    std::string_view piece = trim_unicode(rest.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) return out;
    rest.remove_prefix(comma + 1);
  }
}

std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) {
    if (!out.empty()) out += ", ";
    out += id;
  }
  return out;
}

// What a fetched descriptor must repeat of the advertisement: id, version,
// tags in order, and each schema the advertisement carries.
bool agrees_with_advertisement(const ToolDescriptor& advertised, const ToolDescriptor& fetched) {
  // Other fields, such as name and description, may differ without being refused; the fetched
  // values then win, since complete_group replaces the whole descriptor.
  if (fetched.tool_id != advertised.tool_id || fetched.version != advertised.version ||
      fetched.tags != advertised.tags) {
    return false;
  }
  if (advertised.input_schema && fetched.input_schema != advertised.input_schema) return false;
  if (advertised.output_schema && fetched.output_schema != advertised.output_schema) return false;
  return true;
}

// Parses only to validate and drops the result. An absent schema passes here: a missing output
// schema is allowed, and a missing input schema has already been refused by complete_group.
Status<CliError> check_schemas(const ToolDescriptor& d) {
  const std::pair<const std::optional<std::string>*, const char*> schemas[] = {
      {&d.input_schema, "input"}, {&d.output_schema, "output"}};
  for (const auto& [schema, word] : schemas) {
    if (!*schema) continue;
    auto parsed = parse_schema_document(**schema);
    if (!parsed.ok()) {
      return err(cli_error("selected tool `" + debug_escape(d.tool_id) + "` has unusable " + word +
                               " schema: " + debug_escape(parsed.error().message()) + std::string(kNoOutput),
                           kExitUsage));
    }
  }
  return {};
}

// Fills the group's working descriptor from its provider when the
// advertisement lacks a schema the provider can give.
asio::awaitable<Result<ToolDescriptor, CliError>> complete_group(const LiveToolCandidate& group,
                                                                 std::shared_ptr<ZoriNode> node) {
  ToolDescriptor working = group.descriptor;
  // A missing input schema forces a fetch even from a provider without the metadata tag, because
  // the tool is refused without one. A missing output schema is fetched only where the service is
  // advertised; otherwise the tool goes on without it.
  const bool fetch = !working.input_schema || (!working.output_schema && group.serves_metadata);
  if (!fetch) co_return working;
  const std::string provider = std::to_string(group.provider);
  // A provider heard of through another node has no session with this one
  // yet; a failure here shows in the fetch's own.
  auto opening = open_provider_session(node, group.provider, kMetadataSessionBudget);
  const Status<std::string> opened = co_await std::move(opening);
  // `node` is moved away here, so nothing below may use it; the session opening above received its
  // own copy.
  auto answer = co_await fetch_tool_metadata({}, std::move(node), std::string(kToolMetadataService),
                                             working.tool_id, group.provider);
  if (!answer.ok()) {
    std::string why = answer.error().message();
    // The opening's error is added only when the fetch fails too. A fetch that works after a
    // failed opening counts as success.
    if (!opened.ok()) why += " (" + opened.error() + ")";
    co_return err(cli_error("metadata fetch for `" + debug_escape(working.tool_id) + "` at provider " +
                                provider + " failed: " + debug_escape(why) + std::string(kNoOutput),
                            kExitFailure));
  }
  const auto* found = std::get_if<ToolMetadataResponse::Found>(&answer.value().answer);
  if (found == nullptr) {
    co_return err(cli_error("metadata provider " + provider + " returned NotFound for `" +
                                debug_escape(working.tool_id) + "`" + std::string(kNoOutput),
                            kExitFailure));
  }
  // Has to run before the assignment below, while `working` still holds what was advertised.
  if (!agrees_with_advertisement(working, found->descriptor)) {
    co_return err(cli_error("metadata mismatch from provider " + provider + " for `" +
                                debug_escape(working.tool_id) + "@" + debug_escape(working.version) +
                                "`" + std::string(kNoOutput),
                            kExitFailure));
  }
  // This overwrites every field, node_count included, which is why typegen_live_discover saves the
  // group's count and puts it back.
  working = found->descriptor;
  if (!working.input_schema) {
    co_return err(cli_error("selected tool `" + debug_escape(working.tool_id) + "` has no input schema" +
                                std::string(kNoOutput),
                            kExitUsage));
  }
  co_return working;
}

}  // namespace

// Yields one candidate per tool and entry, so a tool advertised by three nodes appears three
// times. Tags supply the structured fields and the entry's metadata map the textual ones; a tag
// that does not parse is passed over.
std::vector<LiveToolCandidate> scan_live_tools(const CapabilityFold& fold) {
  std::vector<LiveToolCandidate> out;
  fold.visit_entries([&](const FoldKey&, const CapabilityEntry& entry) {
    std::vector<CapabilityTag> parsed;
    bool serves_metadata = false;
    for (const SharedTag& tag : entry.attributes.tags) {
      if (!tag) continue;
      // Compares the raw text, so the service is noticed whether or not the tag also parses.
      if (*tag == kToolMetadataServiceTag) serves_metadata = true;
      auto p = CapabilityTag::parse(*tag);
      if (p.ok()) parsed.push_back(std::move(p).value());
    }
    const auto& metadata = entry.attributes.metadata;
    for (ToolCapability& tool : tool_descriptors_from_tags(parsed)) {
      LiveToolCandidate c;
      ToolDescriptor& d = c.descriptor;
      // The id is moved first because each metadata lookup below builds its key from `d.tool_id`.
      d.tool_id = std::move(tool.tool_id);
      d.name = std::move(tool.name);
      d.version = std::move(tool.version);
      d.requirements = std::move(tool.requirements);
      d.estimated_time_ms = tool.estimated_time_ms;
      d.stateless = tool.stateless;
      d.input_schema = metadata_text(metadata, d.tool_id, "input_schema");
      d.output_schema = metadata_text(metadata, d.tool_id, "output_schema");
      d.description = metadata_text(metadata, d.tool_id, "description");
      // Only the exact text "1" means streaming; an absent key or "true" gives false.
      d.streaming = metadata_text(metadata, d.tool_id, "streaming") == std::optional<std::string>("1");
      d.tags = metadata_tags(metadata_text(metadata, d.tool_id, "tags"));
      d.pricing_terms = metadata_text(metadata, d.tool_id, "pricing_terms");
      d.node_count = 0;
      c.provider = entry.publisher;
      c.serves_metadata = serves_metadata;
      out.push_back(std::move(c));
    }
  });
  return out;
}

Result<std::vector<LiveToolCandidate>, CliError> group_live_tools(std::vector<LiveToolCandidate> selected) {
  // Puts the lowest provider first, making it the representative and so the target of any fetch,
  // whatever order the fold was visited in.
  std::stable_sort(selected.begin(), selected.end(),
                   [](const LiveToolCandidate& a, const LiveToolCandidate& b) { return a.provider < b.provider; });
  // The map's key order becomes the result order. The set counts a provider once however many of
  // its entries repeat the tool: providers 3, 7 and 7 give node_count 2 with 3 as representative.
  std::map<std::string, std::pair<LiveToolCandidate, std::set<NodeId>>> groups;
  for (LiveToolCandidate& c : selected) {
    auto it = groups.find(c.descriptor.tool_id);
    if (it == groups.end()) {
      // Id and provider are copied out first because the call below moves `c`, and the order in
      // which arguments are evaluated is not fixed.
      const std::string id = c.descriptor.tool_id;
      const NodeId provider = c.provider;
      groups.emplace(id, std::make_pair(std::move(c), std::set<NodeId>{provider}));
      continue;
    }
    const LiveToolCandidate& rep = it->second.first;
    // Comparing with the representative is enough, since each accepted member equals it. The
    // metadata flag must match too, because complete_group reads it from the representative alone.
    if (c.descriptor == rep.descriptor && c.serves_metadata == rep.serves_metadata) {
      it->second.second.insert(c.provider);
      continue;
    }
    return err(cli_error("conflicting live advertisements for `" + debug_escape(rep.descriptor.tool_id) +
                             "` (versions " + debug_escape(rep.descriptor.version) + " / " +
                             debug_escape(c.descriptor.version) + ", providers " +
                             std::to_string(rep.provider) + " / " + std::to_string(c.provider) +
                             "); narrow the selection or reconcile providers" + std::string(kNoOutput),
                         kExitUsage));
  }
  std::vector<LiveToolCandidate> out;
  out.reserve(groups.size());
  for (auto& [id, group] : groups) {
    group.first.descriptor.node_count = static_cast<uint32_t>(group.second.size());
    out.push_back(std::move(group.first));
  }
  return out;
}

asio::awaitable<Result<std::vector<ToolDescriptor>, CliError>> typegen_live_discover(
    std::vector<std::string> tags, std::vector<std::string> tools, std::shared_ptr<ZoriNode> node) {
  Clock& clock = node->clock();
  const Instant budget_end = saturating_add(clock.now(), kLiveDiscoveryBudget);
  std::vector<LiveToolCandidate> selected;
  const CapabilityFold& fold = *node->folds().capability;
  for (;;) {
    // Read before the scan, so a change during it is not slept through.
    const uint64_t seen = fold.changes().version();
    selected = scan_live_tools(fold);
    std::erase_if(selected, [&](const LiveToolCandidate& c) { return !descriptor_selected(c.descriptor, tags, tools); });
    // Starts as the distinct requested ids. An id whose advertisement was dropped by the selection
    // stays in the set, hence "after filters" in the error text.
    std::set<std::string> missing(tools.begin(), tools.end());
    for (const LiveToolCandidate& c : selected) missing.erase(c.descriptor.tool_id);
    // Only named tools allow an early finish. With no names there is no telling whether more will
    // arrive, so the scan goes on for the full budget.
    if (!tools.empty() && missing.empty()) break;
    const Instant now = clock.now();
    // Tested after the scan, and the wait below is capped at `budget_end`, so a last scan still
    // happens when time runs out. Without named tools, whatever was found is accepted, even
    // nothing.
    if (now >= budget_end) {
      if (missing.empty()) break;
      co_return err(cli_error("live discovery budget elapsed; requested tools not observed after filters: " +
                                  joined({missing.begin(), missing.end()}) +
                                  ". This does not prove mesh-wide absence; no output was written.",
                              kExitTimeout));
    }
    // The next scan comes at the rescan interval, or as soon as the fold
    // changes: a requested tool is taken the moment its advertisement lands.
    auto waiting = with_deadline(clock, std::min(saturating_add(now, kLiveRescanInterval), budget_end),
                                 fold.changes().changed(seen));
    (void)co_await std::move(waiting);
  }
  auto groups = group_live_tools(std::move(selected));
  if (!groups.ok()) co_return err(std::move(groups).error());
  std::vector<ToolDescriptor> out;
  out.reserve(groups.value().size());
  for (const LiveToolCandidate& group : groups.value()) {
    const uint32_t node_count = group.descriptor.node_count;
    auto completed = co_await complete_group(group, node);
    if (!completed.ok()) co_return err(std::move(completed).error());
    ToolDescriptor d = std::move(completed).value();
    if (auto checked = check_schemas(d); !checked.ok()) co_return err(std::move(checked).error());
    d.node_count = node_count;
    out.push_back(std::move(d));
  }
  co_return out;
}

}  // namespace zev
