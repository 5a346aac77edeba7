/*
 * Decides whether a node's capability tags satisfy a filter. Every condition that is set must
 * hold, and an unset condition or empty list restricts nothing. matches() tests the raw tags first
 * and turns to the views derived from them for total GPU memory and for model details.
 * tags_offer_tool() applies the same tool rule to tags still in text form.
 */
#include "core/capabilities/capability_filter.h"

#include <algorithm>

namespace zev {

namespace {

// software.PREFIX SEGMENT .LAST = id, the segment without a dot.
bool offers(const CapabilityTag& t, std::string_view prefix, std::string_view last, std::string_view id) {
  const auto* kv = t.get<KeyValueTag>();
  if (!kv || kv->ns != TagNamespace::Software || kv->value != id) return false;
  std::string_view key = kv->key;
  if (!key.starts_with(prefix)) return false;
  key.remove_prefix(prefix.size());
  // For tool.3.tool_id the prefix "tool." leaves "3.tool_id", which splits at its first dot into
  // "3" and "tool_id". A longer key such as tool.3.x.tool_id does not match, because the whole
  // rest is compared.
  const size_t dot = key.find('.');
  return dot != std::string_view::npos && key.substr(dot + 1) == last;
}

// Required tags match regardless of a KeyValue tag's separator.
bool same_ignoring_separator(const CapabilityTag& a, const CapabilityTag& b) {
  const auto* x = a.get<KeyValueTag>();
  const auto* y = b.get<KeyValueTag>();
  if (x && y) return x->ns == y->ns && x->key == y->key && x->value == y->value;
  return a == b;
}

// The value of one hardware KeyValue tag with `key` as u32, 0 when invalid
// or absent. Of several, the one that sorts last counts, so that one set
// has one answer.
uint32_t hardware_number(const CapabilitySet& set, std::string_view key) {
  const CapabilityTag* chosen = nullptr;
  for (const CapabilityTag& t : set.tags) {
    const auto* kv = t.get<KeyValueTag>();
    if (!kv || kv->ns != TagNamespace::Hardware || kv->key != key) continue;
    if (!chosen || *chosen < t) chosen = &t;
  }
  if (!chosen) return 0;
  // With 0 for a missing or unreadable number, any minimum above 0 fails while a minimum of 0
  // passes.
  return parse_tag_number<uint32_t>(chosen->get<KeyValueTag>()->value).value_or(0);
}

}  // namespace

bool CapabilityFilter::matches(const CapabilitySet& set) const {
  for (const std::string& text : require_tags) {
    auto want = CapabilityTag::parse(text);
    // A required tag that cannot be parsed can match nothing, so the filter fails.
    if (!want.ok()) return false;
    // The exact lookup comes first; the scan that ignores separators runs only when it misses, and
    // only for KeyValue tags.
    if (set.tags.contains(*want)) continue;
    const bool found = want->get<KeyValueTag>() &&
                       std::any_of(set.tags.begin(), set.tags.end(),
                                   [&](const CapabilityTag& t) { return same_ignoring_separator(*want, t); });
    if (!found) return false;
  }
  // One offered id out of the list is enough, unlike require_tags, where each must be found.
  auto any_offered = [&](const std::vector<std::string>& ids, std::string_view prefix, std::string_view last) {
    return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) {
      return std::any_of(set.tags.begin(), set.tags.end(),
                         [&](const CapabilityTag& t) { return offers(t, prefix, last, id); });
    });
  };
  if (!model_ids.empty() && !any_offered(model_ids, "model.", "id")) return false;
  if (!tool_ids.empty() && !any_offered(tool_ids, "tool.", "tool_id")) return false;
  if (min_memory_gb && hardware_number(set, "memory_gb") < *min_memory_gb) return false;
  if (require_gpu && !set.tags.contains(CapabilityTag(NamespacedTag{TagNamespace::Hardware, "gpu"}))) {
    return false;
  }
  if (gpu_vendor &&
      !set.tags.contains(CapabilityTag(KeyValueTag{TagNamespace::Hardware, "gpu.vendor",
                                                   std::string(gpu_vendor_name(*gpu_vendor)),
                                                   TagSeparator::Equals}))) {
    return false;
  }
  TagViews views(set);
  // Either figure may meet the minimum: for 24, a tag saying 16 still passes when the total over
  // the hardware view is 48.
  if (min_vram_gb && hardware_number(set, "gpu.vram_gb") < *min_vram_gb &&
      views.hardware().total_vram_gb() < *min_vram_gb) {
    return false;
  }
  // Returns before the models view is requested when no condition needs it.
  if (!min_context_length && require_modalities.empty()) return true;
  const auto& models = views.models();
  if (min_context_length &&
      std::none_of(models.begin(), models.end(),
                   [&](const ModelCapability& m) { return m.context_length >= *min_context_length; })) {
    return false;
  }
  // Each modality may come from a different model, and none of them has to be the one that met the
  // context length.
  for (Modality m : require_modalities) {
    const bool listed = std::any_of(models.begin(), models.end(), [&](const ModelCapability& model) {
      return std::find(model.modalities.begin(), model.modalities.end(), m) != model.modalities.end();
    });
    if (!listed) return false;
  }
  return true;
}

bool tags_offer_tool(const std::vector<std::string>& tags, std::string_view tool_id) {
  for (const std::string& text : tags) {
    // A plain tag equal to the id counts as well, and text that does not parse is passed over.
    if (text == tool_id) return true;
    auto t = CapabilityTag::parse(text);
    if (t.ok() && offers(*t, "tool.", "tool_id", tool_id)) return true;
  }
  return false;
}

}  // namespace zev
