// Capability tags: the short texts a node announces to say what it offers,
// parsed into namespaced flags, namespaced key/value pairs, reserved tags
// (whose prefixes belong to dedicated builders) and plain tags. A parsed tag
// renders back to exactly the text it came from.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/result.h"

namespace zev {

inline constexpr std::array<std::string_view, 5> kReservedPrefixes = {
    "causal:", "redaduduv:", "fork-of:", "heat:", "scope:"};

enum class TagNamespace : uint8_t { Hardware = 0, Software = 1, Devices = 2, Redaduduv = 3 };
std::string_view namespace_name(TagNamespace ns);
std::optional<TagNamespace> namespace_from_name(std::string_view name);

enum class TagSeparator : uint8_t { Equals = 0, Colon = 1 };
char separator_char(TagSeparator s);

struct NamespacedTag {
  TagNamespace ns = TagNamespace::Hardware;
  std::string name;
  friend auto operator<=>(const NamespacedTag&, const NamespacedTag&) = default;
};

struct KeyValueTag {
  TagNamespace ns = TagNamespace::Hardware;
  std::string key;
  std::string value;
  TagSeparator separator = TagSeparator::Equals;
  friend auto operator<=>(const KeyValueTag&, const KeyValueTag&) = default;
};

struct ReservedTag {
  std::string prefix;  // one of kReservedPrefixes
  std::string rest;
  friend auto operator<=>(const ReservedTag&, const ReservedTag&) = default;
};

struct PlainTag {
  std::string text;
  friend auto operator<=>(const PlainTag&, const PlainTag&) = default;
};

enum class CapabilityTagErrorKind : uint8_t { Empty, ReservedPrefix };

struct CapabilityTagError {
  CapabilityTagErrorKind kind = CapabilityTagErrorKind::Empty;
  std::string prefix;  // ReservedPrefix
  std::string tag;     // ReservedPrefix: the refused text

  std::string message() const;
};

// The separator of a namespaced body: the first '=' or ':', whichever comes
// first; position 0 when there is none.
struct KeyValueSplit {
  std::optional<TagSeparator> separator;
  size_t position = 0;
};
KeyValueSplit split_key_value(std::string_view body);

// The reserved prefix `text` begins with, if any.
std::optional<std::string_view> reserved_prefix(std::string_view text);

// A namespaced key/value tag seen in place (for the index): none for
// reserved texts, other heads and bodies without a separator.
struct NamespacedView {
  TagNamespace ns;
  std::string_view key;
  std::string_view value;
};
std::optional<NamespacedView> split_namespaced(std::string_view text);

class CapabilityTag {
 public:
  using Variant = std::variant<NamespacedTag, KeyValueTag, ReservedTag, PlainTag>;

  CapabilityTag() : v_(PlainTag{}) {}
  CapabilityTag(Variant v) : v_(std::move(v)) {}

  // Any non-empty text; reserved texts become Reserved.
  static Result<CapabilityTag, CapabilityTagError> parse(std::string_view text);
  // As parse, but a text with a reserved prefix is refused.
  static Result<CapabilityTag, CapabilityTagError> parse_user_tag(std::string_view text);

  const Variant& variant() const { return v_; }
  size_t alternative() const { return v_.index(); }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }
  // Namespace of a Namespaced or KeyValue tag.
  std::optional<TagNamespace> tag_namespace() const;

  std::string to_string() const;
  size_t hash() const;

  friend bool operator==(const CapabilityTag&, const CapabilityTag&) = default;
  // Alternative first, then the fields in declaration order (bytes compared
  // unsigned).
  friend std::strong_ordering operator<=>(const CapabilityTag& a, const CapabilityTag& b) {
    return a.v_ <=> b.v_;
  }

 private:
  Variant v_;
};

}  // namespace zev
