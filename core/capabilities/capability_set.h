// Capability sets: the tags and text metadata a node offers, with their
// limits, their JSON form (inside announcements) and their compact form (the
// sealed descriptor of scoped announcements).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/capabilities/capability_tag.h"
#include "core/capabilities/strict_json.h"
#include "platform/bytes.h"
#include "platform/result.h"

namespace zev {

inline constexpr size_t kMaxCapabilityTags = 8192;
inline constexpr size_t kMaxCapabilityTagBytes = 256;

// Refusals of the tag limits and of the capability index.
struct TagBudgetError {
  enum class Kind : uint8_t { TooManyTags, TagTooLong, IndexFull, Budget, FoldFull };
  Kind kind = Kind::TooManyTags;
  // TooManyTags: count, cap. TagTooLong: index, length, cap. IndexFull:
  // slots. Budget: new tags, new bytes, live tags, live bytes, tag cap, byte
  // cap. FoldFull: new bytes (what the entry adds), live bytes, byte cap,
  // and the distance its admission was judged at (entries heard farther
  // could not make its room).
  uint64_t count = 0, cap = 0;
  uint64_t index = 0, length = 0;
  uint64_t slots = 0;
  uint64_t new_tags = 0, new_bytes = 0, live_tags = 0, live_bytes = 0, tag_cap = 0, byte_cap = 0;
  std::optional<uint8_t> distance;

  static TagBudgetError too_many_tags(uint64_t count, uint64_t cap);
  static TagBudgetError tag_too_long(uint64_t index, uint64_t length, uint64_t cap);
  static TagBudgetError index_full(uint64_t slots);
  static TagBudgetError fold_full(uint64_t adds, uint64_t held, uint64_t bound);
  // A limit refusal (TooManyTags, TagTooLong) rather than a budget refusal.
  bool is_limit() const { return kind == Kind::TooManyTags || kind == Kind::TagTooLong; }
  std::string message() const;
  friend bool operator==(const TagBudgetError&, const TagBudgetError&) = default;
};

struct CapabilityTagHash {
  size_t seed = 0;
  size_t operator()(const CapabilityTag& t) const { return t.hash() ^ seed; }
};

// The tags of a set: no order of its own; an equal tag inserted again is
// absorbed. Seeded per set.
class TagSet {
 public:
  TagSet();
  // False when an equal tag was already present (the present one stays).
  bool insert(CapabilityTag tag);
  bool erase(const CapabilityTag& tag) { return set_.erase(tag) > 0; }
  bool contains(const CapabilityTag& tag) const { return set_.contains(tag); }
  size_t size() const { return set_.size(); }
  bool empty() const { return set_.empty(); }
  void reserve(size_t n) { set_.reserve(n); }
  auto begin() const { return set_.begin(); }
  auto end() const { return set_.end(); }
  template <class Pred>
  void erase_if(Pred pred) {
    std::erase_if(set_, pred);
  }
  friend bool operator==(const TagSet& a, const TagSet& b) { return a.set_ == b.set_; }

 private:
  std::unordered_set<CapabilityTag, CapabilityTagHash> set_;
};

struct ToolCapability {
  std::string tool_id;
  std::string name;
  std::string version = "1.0.0";
  std::vector<std::string> requirements;  // "requires" in the tags
  std::optional<std::string> input_schema;
  std::optional<std::string> output_schema;
  uint32_t estimated_time_ms = 0;
  bool stateless = true;
  friend bool operator==(const ToolCapability&, const ToolCapability&) = default;
};

struct CapabilitySet {
  TagSet tags;
  std::map<std::string, std::string> metadata;
  // The first "scope:" tag add_tag dropped: the set must not go out, since
  // it would be visible without the restriction its author asked for.
  std::optional<std::string> dropped_scope_tag;

  // The public way in: a reserved or empty text is logged at WARN and left
  // out; the set keeps everything else.
  CapabilitySet& add_tag(std::string_view text);
  // Scope tags enter only through these builders.
  CapabilitySet& with_tenant_scope(std::string_view tenant);
  CapabilitySet& with_region_scope(std::string_view region);
  CapabilitySet& with_subnet_local_scope();

  // At most 8192 tags, none over 256 bytes (count first, then the first
  // long tag in iteration order).
  Status<TagBudgetError> validate_limits() const;

  // The tag texts in ascending byte order.
  std::vector<std::string> sorted_tag_texts() const;
  // {"tags":[...sorted...],"metadata":{...}} without white space.
  void append_json(std::string& out) const;
  std::string to_json() const;
  // Reads the JSON form from a parsed value, with every limit.
  static Result<CapabilitySet, JsonReadError> from_json_value(const JsonValue& v);

  // 0x01, tag count, tags (iteration order), metadata count and pairs.
  Bytes encode_compact() const;
  // Compact form (first byte 0x01) or JSON form (first byte '{'), within the
  // limits; nothing on any failure.
  static std::optional<CapabilitySet> decode_bounded(ByteSpan input);

  // Replaces the tool tags and tool metadata with an encoding of `tools`.
  void set_tools(const std::vector<ToolCapability>& tools);

  friend bool operator==(const CapabilitySet& a, const CapabilitySet& b) {
    return a.tags == b.tags && a.metadata == b.metadata;
  }
};

}  // namespace zev
