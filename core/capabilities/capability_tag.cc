/*
 * Turns a tag text into one of four alternatives and back, and hashes the result. Parsing tests
 * the reserved prefixes first, then cuts at the first '.' and looks up the head as a namespace,
 * then cuts the body at its separator; a non-empty text that misses a step becomes a simpler
 * alternative instead of an error. split_namespaced takes the same steps on views, so a change to
 * the order of steps in one belongs in the other too.
 */
#include "core/capabilities/capability_tag.h"

#include <functional>

namespace zev {

namespace {
// Indexed by the TagNamespace value, so the order here must follow the enum: Devices is 2 and must
// find "devices" at index 2.
constexpr std::array<std::string_view, 4> kNamespaceNames = {"hardware", "software", "devices",
                                                             "redaduduv"};

// The result depends on the order of the calls, so a key and a value that trade places normally
// give another hash.
size_t mix(size_t h, size_t v) { return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); }
}  // namespace

std::string_view namespace_name(TagNamespace ns) {
  return kNamespaceNames[static_cast<size_t>(ns)];
}

std::optional<TagNamespace> namespace_from_name(std::string_view name) {
  for (size_t i = 0; i < kNamespaceNames.size(); ++i) {
    // The match is exact, case included: "Hardware.x" has no known head and parses as a plain tag.
    if (kNamespaceNames[i] == name) return static_cast<TagNamespace>(i);
  }
  return std::nullopt;
}

char separator_char(TagSeparator s) { return s == TagSeparator::Equals ? '=' : ':'; }

std::string CapabilityTagError::message() const {
  if (kind == CapabilityTagErrorKind::Empty) return "capability tag must be non-empty";
  return "tag " + tag + " starts with reserved prefix " + prefix +
         "; user code cannot emit reserved-prefix tags";
}

KeyValueSplit split_key_value(std::string_view body) {
  const size_t pos = body.find_first_of("=:");
  // Callers must test the separator, not the position: "=x" also has position 0, but with a
  // separator and an empty key.
  if (pos == std::string_view::npos) return {};
  return {body[pos] == '=' ? TagSeparator::Equals : TagSeparator::Colon, pos};
}

std::optional<std::string_view> reserved_prefix(std::string_view text) {
  // No prefix in the list begins another, so at most one can match and the list order has no
  // effect. The returned view points into the constant list, not into `text`.
  for (std::string_view p : kReservedPrefixes) {
    if (text.starts_with(p)) return p;
  }
  return std::nullopt;
}

std::optional<NamespacedView> split_namespaced(std::string_view text) {
  if (reserved_prefix(text)) return std::nullopt;
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto ns = namespace_from_name(text.substr(0, dot));
  if (!ns) return std::nullopt;
  std::string_view body = text.substr(dot + 1);
  KeyValueSplit split = split_key_value(body);
  if (!split.separator) return std::nullopt;
  // Both views borrow from `text` and last only as long as its bytes. For "software.a.b=1:2" the
  // key is "a.b" and the value "1:2".
  return NamespacedView{*ns, body.substr(0, split.position), body.substr(split.position + 1)};
}

Result<CapabilityTag, CapabilityTagError> CapabilityTag::parse(std::string_view text) {
  if (text.empty()) return err(CapabilityTagError{});
  // Must come before the search for a dot: "scope:a.b" would otherwise have the unknown head
  // "scope:a" and end as a plain tag.
  if (auto p = reserved_prefix(text)) {
    return CapabilityTag(ReservedTag{std::string(*p), std::string(text.substr(p->size()))});
  }
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos) return CapabilityTag(PlainTag{std::string(text)});
  auto ns = namespace_from_name(text.substr(0, dot));
  if (!ns) return CapabilityTag(PlainTag{std::string(text)});
  std::string_view body = text.substr(dot + 1);
  KeyValueSplit split = split_key_value(body);
  // The body may be empty: "hardware." becomes a namespaced tag with an empty name and still
  // renders with its dot.
  if (!split.separator) return CapabilityTag(NamespacedTag{*ns, std::string(body)});
  return CapabilityTag(KeyValueTag{*ns, std::string(body.substr(0, split.position)),
                                   std::string(body.substr(split.position + 1)),
                                   *split.separator});
}

Result<CapabilityTag, CapabilityTagError> CapabilityTag::parse_user_tag(std::string_view text) {
  // An empty text passes this test and is refused by parse with the Empty kind.
  if (auto p = reserved_prefix(text)) {
    return err(CapabilityTagError{CapabilityTagErrorKind::ReservedPrefix, std::string(*p),
                                  std::string(text)});
  }
  return parse(text);
}

std::optional<TagNamespace> CapabilityTag::tag_namespace() const {
  if (auto* n = get<NamespacedTag>()) return n->ns;
  if (auto* kv = get<KeyValueTag>()) return kv->ns;
  return std::nullopt;
}

std::string CapabilityTag::to_string() const {
  struct Render {
    std::string operator()(const NamespacedTag& t) const {
      std::string s(namespace_name(t.ns));
      s.push_back('.');
      s += t.name;
      return s;
    }
    std::string operator()(const KeyValueTag& t) const {
      std::string s(namespace_name(t.ns));
      s.push_back('.');
      s += t.key;
      s.push_back(separator_char(t.separator));
      s += t.value;
      return s;
    }
    std::string operator()(const ReservedTag& t) const { return t.prefix + t.rest; }
    std::string operator()(const PlainTag& t) const { return t.text; }
  };
  return std::visit(Render{}, v_);
}

size_t CapabilityTag::hash() const {
  std::hash<std::string_view> hs;
  // The alternative goes in first, then the fields that equality compares, so equal tags hash
  // alike. A field added to a tag type can be left out here without breaking that, but one that
  // equality ignores must not be added.
  size_t h = mix(0, v_.index());
  struct Fields {
    size_t& h;
    std::hash<std::string_view>& hs;
    void operator()(const NamespacedTag& t) const {
      h = mix(h, static_cast<size_t>(t.ns));
      h = mix(h, hs(t.name));
    }
    void operator()(const KeyValueTag& t) const {
      h = mix(h, static_cast<size_t>(t.ns));
      h = mix(h, hs(t.key));
      h = mix(h, hs(t.value));
      // "hardware.a=1" and "hardware.a:1" are unequal tags, so the separator is mixed in to keep
      // their hashes apart.
      h = mix(h, static_cast<size_t>(t.separator));
    }
    void operator()(const ReservedTag& t) const {
      h = mix(h, hs(t.prefix));
      h = mix(h, hs(t.rest));
    }
    void operator()(const PlainTag& t) const { h = mix(h, hs(t.text)); }
  };
  std::visit(Fields{h, hs}, v_);
  return h;
}

}  // namespace zev
