/*
 * Builds capability sets and converts them to and from JSON and a compact byte form. The two
 * readers enforce the caps on tag count and tag length as they go; the builders and set_tools do
 * not, so a set built in place needs validate_limits. decode_bounded picks the reader by the first
 * byte and returns nothing when a part fails, never a half-read set. set_tools rewrites the tool
 * tags whose keys the capability index later turns into "tool:" lists.
 */
#include "core/capabilities/capability_set.h"

#include <algorithm>

#include "platform/compact_codec.h"
#include "platform/log.h"
#include "platform/log_targets.h"
#include "platform/random.h"

namespace zev {

namespace {
constexpr const char* kDroppedTag =
    "add_tag: tag dropped, not on the announcement — reserved prefixes need their dedicated "
    "builder (for scope: with_tenant_scope / with_region_scope / with_subnet_local_scope). A "
    "dropped scope tag leaves the set globally visible.";

size_t process_tag_seed() {
  // One seed serves every TagSet of the process. The order of tags in a set may thus differ
  // between runs, so output that must be stable has to be sorted.
  static const size_t kSeed = random_u64("FATAL: tag set seed getrandom failure ({})");
  return kSeed;
}

std::string tags_expectation() {
  return "a sequence of at most " + std::to_string(kMaxCapabilityTags) + " capability tags";
}

std::string tag_expectation() {
  return "a capability tag of at most " + std::to_string(kMaxCapabilityTagBytes) + " bytes";
}

Result<TagSet, JsonReadError> read_tags(const JsonValue& v) {
  if (v.kind != JsonValue::Kind::Array) return err(json_invalid_type(v, tags_expectation()));
  TagSet tags;
  // Bounded by the cap, so a huge array cannot cause a huge reservation before its elements are
  // checked.
  tags.reserve(std::min(v.items.size(), kMaxCapabilityTags));
  size_t taken = 0;
  for (const JsonValue& e : v.items) {
    if (e.kind != JsonValue::Kind::String) return err(json_invalid_type(e, tag_expectation()));
    // Checked before parsing, so no work is spent on a text that is too long.
    if (e.text.size() > kMaxCapabilityTagBytes) {
      return err(JsonReadError{"capability tag is " + std::to_string(e.text.size()) +
                               " bytes, over the cap of " +
                               std::to_string(kMaxCapabilityTagBytes)});
    }
    auto tag = CapabilityTag::parse(e.text);
    if (!tag.ok()) return err(JsonReadError{tag.error().message()});
    // taken counts elements read, not distinct tags, so duplicates use up the cap too. The element
    // that fills the cap is accepted; the next one fails the whole read.
    if (taken == kMaxCapabilityTags) {
      return err(JsonReadError{"capability set carries more than " +
                               std::to_string(kMaxCapabilityTags) + " tags"});
    }
    ++taken;
    tags.insert(std::move(tag).value());
  }
  return tags;
}

Result<std::map<std::string, std::string>, JsonReadError> read_metadata(const JsonValue& v) {
  if (v.kind != JsonValue::Kind::Object) return err(json_invalid_type(v, "a map"));
  std::map<std::string, std::string> out;
  for (const auto& [k, val] : v.members) {
    if (val.kind != JsonValue::Kind::String) return err(json_invalid_type(val, "a string"));
    // If a key comes twice, the later value stands.
    out.insert_or_assign(k, val.text);
  }
  return out;
}

}  // namespace

TagBudgetError TagBudgetError::too_many_tags(uint64_t count, uint64_t cap) {
  TagBudgetError e;
  e.kind = Kind::TooManyTags;
  e.count = count;
  e.cap = cap;
  return e;
}

TagBudgetError TagBudgetError::tag_too_long(uint64_t index, uint64_t length, uint64_t cap) {
  TagBudgetError e;
  e.kind = Kind::TagTooLong;
  e.index = index;
  e.length = length;
  e.cap = cap;
  return e;
}

TagBudgetError TagBudgetError::index_full(uint64_t slots) {
  TagBudgetError e;
  e.kind = Kind::IndexFull;
  e.slots = slots;
  return e;
}

TagBudgetError TagBudgetError::fold_full(uint64_t adds, uint64_t held, uint64_t bound) {
  TagBudgetError e;
  e.kind = Kind::FoldFull;
  // Borrows the byte fields of the Budget kind: new_bytes is what would be added, live_bytes what
  // is held and byte_cap the bound. Read them only together with kind, as message does.
  e.new_bytes = adds;
  e.live_bytes = held;
  e.byte_cap = bound;
  return e;
}

std::string TagBudgetError::message() const {
  auto d = [](uint64_t v) { return std::to_string(v); };
  switch (kind) {
    case Kind::TooManyTags: return d(count) + " tags, over the cap of " + d(cap);
    case Kind::TagTooLong:
      return "tag " + d(index) + " is " + d(length) + " bytes, over the cap of " + d(cap);
    case Kind::IndexFull: return "index full: all " + d(slots) + " entry slots are occupied";
    case Kind::FoldFull: {
      std::string text = "fold full: " + d(new_bytes) + " more bytes would exceed the fold's " + d(byte_cap) +
                         " bytes (held " + d(live_bytes) + ")";
      // Added only when a distance was filled in after fold_full, which does not set one.
      if (distance) text += "; entries heard farther than distance " + d(*distance) + " could not make the room";
      return text;
    }
    case Kind::Budget:
      return "tag budget: " + d(new_tags) + " new tags / " + d(new_bytes) +
             " bytes would exceed " + d(tag_cap) + " tags / " + d(byte_cap) + " bytes (live " +
             d(live_tags) + " / " + d(live_bytes) + ")";
  }
  // Each case above returns, so this is reached only by a kind the switch does not name.
  return {};
}

TagSet::TagSet() : set_(0, CapabilityTagHash{process_tag_seed()}) {}

bool TagSet::insert(CapabilityTag tag) { return set_.insert(std::move(tag)).second; }

CapabilitySet& CapabilitySet::add_tag(std::string_view text) {
  auto tag = CapabilityTag::parse_user_tag(text);
  if (tag.ok()) {
    tags.insert(std::move(tag).value());
    return *this;
  }
  // A rejected tag does not stop the chain. The first lost scope text is kept, so that a caller
  // can find out that the set is visible more widely than intended; later ones only reach the log.
  if (text.starts_with("scope:") && !dropped_scope_tag) dropped_scope_tag = std::string(text);
  ZEV_LOG_WARN(kLogBehaviorCapability, kDroppedTag, log_field("tag", text),
               log_field("error", tag.error().message()));
  return *this;
}

CapabilitySet& CapabilitySet::with_tenant_scope(std::string_view tenant) {
  // Builds the reserved tag directly instead of going through parse_user_tag, the path on which
  // add_tag drops texts.
  tags.insert(CapabilityTag(ReservedTag{"scope:", "tenant:" + std::string(tenant)}));
  return *this;
}

CapabilitySet& CapabilitySet::with_region_scope(std::string_view region) {
  // index_announcement_attributes looks for this tag by its "scope:region:" start. A second call
  // with another region keeps both tags, and the entry then gets whichever the set yields first.
  tags.insert(CapabilityTag(ReservedTag{"scope:", "region:" + std::string(region)}));
  return *this;
}

CapabilitySet& CapabilitySet::with_subnet_local_scope() {
  tags.insert(CapabilityTag(ReservedTag{"scope:", "subnet-local"}));
  return *this;
}

Status<TagBudgetError> CapabilitySet::validate_limits() const {
  if (tags.size() > kMaxCapabilityTags) {
    return err(TagBudgetError::too_many_tags(tags.size(), kMaxCapabilityTags));
  }
  size_t i = 0;
  for (const CapabilityTag& t : tags) {
    // Measured on the rendered text, the same form that encode_compact writes and decode_compact
    // checks against the cap.
    const size_t len = t.to_string().size();
    if (len > kMaxCapabilityTagBytes) {
      // The index is the tag's place in the set's own order, not in the sorted texts.
      return err(TagBudgetError::tag_too_long(i, len, kMaxCapabilityTagBytes));
    }
    ++i;
  }
  return {};
}

std::vector<std::string> CapabilitySet::sorted_tag_texts() const {
  std::vector<std::string> texts;
  texts.reserve(tags.size());
  for (const CapabilityTag& t : tags) texts.push_back(t.to_string());
  std::stable_sort(texts.begin(), texts.end());
  return texts;
}

void CapabilitySet::append_json(std::string& out) const {
  out += "{\"tags\":[";
  bool first = true;
  // Sorted so that equal sets give equal JSON; metadata needs no sorting because a std::map
  // already runs in key order. Tag "a" with k=v gives {"tags":["a"],"metadata":{"k":"v"}}.
  for (const std::string& t : sorted_tag_texts()) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, t);
  }
  out += "],\"metadata\":{";
  first = true;
  for (const auto& [k, v] : metadata) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, k);
    out.push_back(':');
    append_json_string(out, v);
  }
  out += "}}";
}

std::string CapabilitySet::to_json() const {
  std::string out;
  out.reserve(128);
  append_json(out);
  return out;
}

Result<CapabilitySet, JsonReadError> CapabilitySet::from_json_value(const JsonValue& v) {
  CapabilitySet set;
  if (v.kind == JsonValue::Kind::Object) {
    bool have_tags = false, have_metadata = false;
    // Other names are skipped, and a field that is absent leaves its part of the set empty. A
    // repeated field is an error rather than a silent overwrite.
    for (const auto& [name, value] : v.members) {
      if (name == "tags") {
        if (have_tags) return err(json_duplicate_field("tags"));
        have_tags = true;
        ZEV_TRY_ASSIGN(set.tags, read_tags(value));
      } else if (name == "metadata") {
        if (have_metadata) return err(json_duplicate_field("metadata"));
        have_metadata = true;
        ZEV_TRY_ASSIGN(set.metadata, read_metadata(value));
      }
    }
    return set;
  }
  if (v.kind == JsonValue::Kind::Array) {
    // The positional form is tags, then metadata. Both may be left off from the end, so [] and
    // [tags] are accepted while three elements are refused.
    if (v.items.size() > 2) return err(json_invalid_length(v.items.size(), "struct CapabilitySet with 2 elements"));
    if (v.items.size() > 0) {
      ZEV_TRY_ASSIGN(set.tags, read_tags(v.items[0]));
    }
    if (v.items.size() > 1) {
      ZEV_TRY_ASSIGN(set.metadata, read_metadata(v.items[1]));
    }
    return set;
  }
  return err(json_invalid_type(v, "struct CapabilitySet"));
}

Bytes CapabilitySet::encode_compact() const {
  Bytes out;
  CompactWriter w(out);
  // The marker byte that decode_bounded goes by; decode_compact gets the body without it.
  w.write_u8(0x01);
  w.write_length(tags.size());
  // Written in set order, so equal sets may encode to different bytes. Compare decoded sets, not
  // encodings.
  for (const CapabilityTag& t : tags) w.write_string(t.to_string());
  w.write_length(metadata.size());
  for (const auto& [k, v] : metadata) {
    w.write_string(k);
    w.write_string(v);
  }
  return out;
}

namespace {

std::optional<CapabilitySet> decode_compact(ByteSpan body) {
  CompactReader r(body);
  auto n = r.read_u64();
  if (!n.ok()) return std::nullopt;
  CapabilitySet set;
  // A tag takes at least one byte for its length, so a count above the remaining bytes cannot be
  // met. It reserves nothing, and the loop fails once the input runs out.
  if (*n <= r.remaining()) set.tags.reserve(std::min<uint64_t>(*n, kMaxCapabilityTags));
  size_t taken = 0;
  for (uint64_t i = 0; i < *n; ++i) {
    auto text = r.read_str_view();  // truncation and UTF-8 checked here
    if (!text.ok() || text->size() > kMaxCapabilityTagBytes) return std::nullopt;
    auto tag = CapabilityTag::parse(*text);
    // Same rule as read_tags: duplicates count towards the cap, and one tag too many rejects the
    // whole input.
    if (!tag.ok() || taken == kMaxCapabilityTags) return std::nullopt;
    ++taken;
    set.tags.insert(std::move(tag).value());
  }
  auto m = r.read_u64();
  if (!m.ok()) return std::nullopt;
  // A count larger than the input can hold ends at the first read that fails, not after *m rounds.
  for (uint64_t i = 0; i < *m; ++i) {
    auto k = r.read_string();
    if (!k.ok()) return std::nullopt;
    auto v = r.read_string();
    if (!v.ok()) return std::nullopt;
    set.metadata.insert_or_assign(std::move(k).value(), std::move(v).value());
  }
  return set;
}

}  // namespace

std::optional<CapabilitySet> CapabilitySet::decode_bounded(ByteSpan input) {
  if (input.empty()) return std::nullopt;
  if (input[0] == 0x01) return decode_compact(input.subspan(1));
  // Only the object form gets through here: the array form that from_json_value also takes is
  // refused, as is white space before the brace.
  if (input[0] != '{') return std::nullopt;
  auto v = read_strict_json(std::string_view(reinterpret_cast<const char*>(input.data()), input.size()));
  if (!v.ok()) return std::nullopt;
  auto set = from_json_value(*v);
  if (!set.ok()) return std::nullopt;
  return std::move(set).value();
}

void CapabilitySet::set_tools(const std::vector<ToolCapability>& tools) {
  // Tool tags are numbered by position, so the old ones must all go first. Going from three tools
  // to one would otherwise leave the tags of tool.1 and tool.2 behind.
  tags.erase_if([](const CapabilityTag& t) {
    if (auto* kv = t.get<KeyValueTag>()) {
      return kv->ns == TagNamespace::Software && kv->key.starts_with("tool.");
    }
    // Tags without a value are a type of their own and need their own test.
    if (auto* n = t.get<NamespacedTag>()) {
      return n->ns == TagNamespace::Software && n->name.starts_with("tool.");
    }
    return false;
  });
  std::erase_if(metadata, [&](const auto& entry) {
    const std::string& key = entry.first;
    if (!key.starts_with("tool::")) return false;
    std::string_view rest = std::string_view(key).substr(6);
    // For "tool::grep::input_schema", rest is "grep::input_schema" and id is "grep". Without a
    // second "::" the search gives npos and the whole rest is the id.
    std::string_view id = rest.substr(0, rest.find("::"));
    return std::none_of(tools.begin(), tools.end(),
                        [&](const ToolCapability& t) { return t.tool_id == id; });
  });
  for (size_t i = 0; i < tools.size(); ++i) {
    const ToolCapability& tool = tools[i];
    // The second tool, with id "grep", gets the key "tool.1.tool_id", which CapabilityIndex files
    // under "tool:grep".
    const std::string prefix = "tool." + std::to_string(i);
    auto add = [&](std::string_view suffix, std::string value) {
      tags.insert(CapabilityTag(KeyValueTag{TagNamespace::Software, prefix + std::string(suffix),
                                            std::move(value), TagSeparator::Equals}));
    };
    if (!tool.tool_id.empty()) add(".tool_id", tool.tool_id);
    if (!tool.name.empty()) add(".name", tool.name);
    if (!tool.version.empty()) add(".version", tool.version);
    if (!tool.requirements.empty()) {
      std::string joined;
      for (size_t j = 0; j < tool.requirements.size(); ++j) {
        // Commas go between items only: "git" and "curl" become "git,curl".
        if (j) joined.push_back(',');
        joined += tool.requirements[j];
      }
      add(".requires", std::move(joined));
    }
    if (tool.estimated_time_ms != 0) add(".estimated_time_ms", std::to_string(tool.estimated_time_ms));
    // Written even when false, so a tool whose other fields are empty or zero, and thus left out,
    // still has one tag.
    add(".stateless", tool.stateless ? "true" : "false");
    if (tool.input_schema) metadata["tool::" + tool.tool_id + "::input_schema"] = *tool.input_schema;
    if (tool.output_schema) metadata["tool::" + tool.tool_id + "::output_schema"] = *tool.output_schema;
  }
}

}  // namespace zev
