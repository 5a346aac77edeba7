// Costed predicates over a candidate's tags and metadata, and the tag
// requirements placement evaluates. Composites evaluate their children
// cheapest first (ties in written order) and stop at the first decisive one.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/capabilities/capability_tag.h"

namespace zev {

struct PredicateContext {
  const std::vector<CapabilityTag>& tags;
  const std::map<std::string, std::string>& metadata;
};

struct Predicate {
  enum class Kind : uint8_t {
    TagPresent, TagEquals, NumberAtLeast, NumberAtMost, NumberBetween, VersionAtLeast,
    VersionAtMost, VersionCompatible, ValueStartsWith, ValueContains, MetadataPresent,
    MetadataEquals, MetadataContains, MetadataNumberAtLeast, And, Or, Not
  };
  Kind kind = Kind::And;
  TagNamespace ns = TagNamespace::Hardware;
  std::string key;
  std::string text;      // value, version, prefix or needle
  double low = 0;        // threshold, or min
  double high = 0;       // max
  std::vector<Predicate> children;  // And, Or; Not has exactly one

  static Predicate tag(Kind kind, TagNamespace ns, std::string key, std::string text = {});
  static Predicate number(Kind kind, TagNamespace ns, std::string key, double low, double high = 0);
  static Predicate metadata(Kind kind, std::string key, std::string text = {}, double threshold = 0);
  static Predicate all(std::vector<Predicate> children);
  static Predicate any(std::vector<Predicate> children);
  static Predicate negate(Predicate child);

  // Static cost; composite sums saturate at the u32 maximum.
  uint32_t cost() const;
};

// a + b, saturating at the u32 maximum: how composite costs add up.
uint32_t add_costs(uint32_t a, uint32_t b);

bool evaluate(const Predicate& p, const PredicateContext& ctx);
enum class ChildMode : uint8_t { AllOf, AnyOf };
bool evaluate_children(const std::vector<Predicate>& children, const PredicateContext& ctx, ChildMode mode);
// Leaves only (TagPresent .. MetadataNumberAtLeast).
bool evaluate_leaf(const Predicate& p, const PredicateContext& ctx);

struct VersionTriple {
  uint64_t major = 0, minor = 0, patch = 0;
  friend auto operator<=>(const VersionTriple&, const VersionTriple&) = default;
};
std::optional<VersionTriple> parse_version(std::string_view text);
// A number as a tag value writes it: an optional sign, digits, fraction,
// exponent, infinity or NaN; nothing around it.
std::optional<double> parse_predicate_number(std::string_view text);

struct TagRequirement {
  enum class Kind : uint8_t { ExactTag, Predicate, NamespacePresent, KeyPresent };
  Kind kind = Kind::ExactTag;
  CapabilityTag tag;
  zev::Predicate predicate;
  TagNamespace ns = TagNamespace::Hardware;
  std::string key;

  bool matches(const PredicateContext& ctx) const;
};

}  // namespace zev
