/*
 * Evaluates predicate trees against a candidate's tags and metadata. evaluate_one strips
 * negations, then sends And and Or to evaluate_children, which comes back to evaluate_one for each
 * child it needs, and sends leaves to evaluate_leaf. Costs decide just the order of the children,
 * not the result, since evaluation changes no state. Text that does not parse as a number or
 * version makes its leaf false rather than raising an error, so a Not around that leaf holds.
 */
#include "core/capabilities/predicate.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "platform/utf8.h"

namespace zev {

namespace {

using K = Predicate::Kind;

// The numbers matter only relative to each other: a metadata presence check is one map lookup,
// while tag tests scan the tag list and version tests also parse. Composites get their cost in
// Predicate::cost and do not reach the default.
uint32_t cost_of_leaf(K k) {
  switch (k) {
    case K::TagPresent: return 20;
    case K::TagEquals: return 21;
    case K::NumberAtLeast:
    case K::NumberAtMost:
    case K::NumberBetween: return 30;
    case K::VersionAtLeast:
    case K::VersionAtMost:
    case K::VersionCompatible: return 60;
    case K::ValueStartsWith: return 40;
    case K::ValueContains: return 50;
    case K::MetadataPresent: return 10;
    case K::MetadataEquals: return 11;
    case K::MetadataContains: return 45;
    case K::MetadataNumberAtLeast: return 25;
    default: return 0;
  }
}

bool compatible(const VersionTriple& v, const VersionTriple& want) {
  if (want.major > 0) return v.major == want.major && v >= want;
  if (want.minor > 0) return v.major == 0 && v.minor == want.minor && v.patch >= want.patch;
  return v == want;
}

// The value tests: true when one KeyValue tag with the key satisfies `test`.
template <class Test>
bool any_value(const Predicate& p, const PredicateContext& ctx, Test&& test) {
  // A key may appear in several tags, and one fitting value is enough. A negated test therefore
  // holds only when none of the values fits.
  for (const CapabilityTag& t : ctx.tags) {
    const auto* kv = t.get<KeyValueTag>();
    if (kv && kv->ns == p.ns && kv->key == p.key && test(std::string_view(kv->value))) return true;
  }
  return false;
}

const std::string* metadata_value(const Predicate& p, const PredicateContext& ctx) {
  auto it = ctx.metadata.find(p.key);
  return it == ctx.metadata.end() ? nullptr : &it->second;
}

struct Ordered {
  uint32_t cost;
  uint32_t position;
  bool operator<(const Ordered& o) const {
    return cost != o.cost ? cost < o.cost : position < o.position;
  }
};

bool evaluate_one(const Predicate& child, const PredicateContext& ctx) {
  const Predicate* p = &child;
  bool invert = false;
  // Chains of Not are walked in a loop instead of by recursion, flipping `invert` at each step, so
  // a double negation cancels out.
  while (p->kind == K::Not) {
    if (p->children.empty()) return !invert;  // a malformed Not holds nothing: false, inverted
    invert = !invert;
    p = &p->children.front();
  }
  bool r;
  if (p->kind == K::And) {
    r = evaluate_children(p->children, ctx, ChildMode::AllOf);
  } else if (p->kind == K::Or) {
    r = evaluate_children(p->children, ctx, ChildMode::AnyOf);
  } else {
    r = evaluate_leaf(*p, ctx);
  }
  // Acts as an exclusive or: the result is flipped exactly when `invert` is set.
  return r != invert;
}

}  // namespace

Predicate Predicate::tag(Kind kind, TagNamespace ns, std::string key, std::string text) {
  Predicate p;
  p.kind = kind;
  p.ns = ns;
  p.key = std::move(key);
  p.text = std::move(text);
  return p;
}

// One-sided tests keep their limit in `low`, even NumberAtMost: a `low` of 8 there accepts 8 and
// less. `high` counts for NumberBetween alone.
Predicate Predicate::number(Kind kind, TagNamespace ns, std::string key, double low, double high) {
  Predicate p = tag(kind, ns, std::move(key));
  p.low = low;
  p.high = high;
  return p;
}

Predicate Predicate::metadata(Kind kind, std::string key, std::string text, double threshold) {
  Predicate p;
  p.kind = kind;
  p.key = std::move(key);
  p.text = std::move(text);
  p.low = threshold;
  return p;
}

Predicate Predicate::all(std::vector<Predicate> children) {
  Predicate p;
  p.kind = Kind::And;
  p.children = std::move(children);
  return p;
}

Predicate Predicate::any(std::vector<Predicate> children) {
  Predicate p = all(std::move(children));
  p.kind = Kind::Or;
  return p;
}

Predicate Predicate::negate(Predicate child) {
  Predicate p;
  p.kind = Kind::Not;
  p.children.push_back(std::move(child));
  return p;
}

// Added in 64 bits and then capped; a wrapped sum would make a huge composite look cheap and run
// first.
uint32_t add_costs(uint32_t a, uint32_t b) {
  const uint64_t sum = uint64_t{a} + b;
  return static_cast<uint32_t>(std::min<uint64_t>(sum, std::numeric_limits<uint32_t>::max()));
}

uint32_t Predicate::cost() const {
  if (kind == Kind::Not) return children.empty() ? 0 : children.front().cost();
  if (kind == Kind::And || kind == Kind::Or) {
    uint32_t sum = 0;
    for (const Predicate& c : children) sum = add_costs(sum, c.cost());
    return sum;
  }
  return cost_of_leaf(kind);
}

bool evaluate(const Predicate& p, const PredicateContext& ctx) { return evaluate_one(p, ctx); }

bool evaluate_children(const std::vector<Predicate>& children, const PredicateContext& ctx, ChildMode mode) {
  // Up to 8 children are ordered on the stack without an allocation. Entries of `fixed` start
  // uninitialized, so only the first children.size() may be read.
  std::array<Ordered, 8> fixed;
  std::vector<Ordered> heap;
  Ordered* order = fixed.data();
  if (children.size() > fixed.size()) {
    heap.resize(children.size());
    order = heap.data();
  }
  for (size_t i = 0; i < children.size(); ++i) {
    // cost() walks the child's whole subtree, so it is taken once per child here rather than in
    // each comparison. Costs 60, 21 and 11 in written order are evaluated as positions 2, 1, 0.
    order[i] = Ordered{children[i].cost(), static_cast<uint32_t>(i)};
  }
  // The key (cost, position) is total, so every sort gives the same order.
  if (children.size() <= 20) {
    for (size_t i = 1; i < children.size(); ++i) {
      for (size_t j = i; j > 0 && order[j] < order[j - 1]; --j) std::swap(order[j], order[j - 1]);
    }
  } else {
    std::sort(order, order + children.size());
  }
  for (size_t i = 0; i < children.size(); ++i) {
    const bool r = evaluate_one(children[order[i].position], ctx);
    if (mode == ChildMode::AllOf && !r) return false;
    if (mode == ChildMode::AnyOf && r) return true;
  }
  // Reached when no child was decisive. Without children, AllOf is true and AnyOf false, so a
  // default-constructed Predicate, an empty And, always holds.
  return mode == ChildMode::AllOf;
}

bool evaluate_leaf(const Predicate& p, const PredicateContext& ctx) {
  switch (p.kind) {
    case K::TagPresent:
      return std::any_of(ctx.tags.begin(), ctx.tags.end(), [&](const CapabilityTag& t) {
        // A plain tag counts by its name and a key-value tag by its key, whatever the value; tags
        // of another shape do not match.
        if (const auto* n = t.get<NamespacedTag>()) return n->ns == p.ns && n->name == p.key;
        if (const auto* kv = t.get<KeyValueTag>()) return kv->ns == p.ns && kv->key == p.key;
        return false;
      });
    case K::TagEquals: return any_value(p, ctx, [&](std::string_view v) { return v == p.text; });
    case K::NumberAtLeast:
    case K::NumberAtMost:
    case K::NumberBetween:
      // NumberBetween needs one value inside both bounds, which an And of two one-sided tests does
      // not: values 1 and 9 satisfy "at least 4" and "at most 6" separately, yet neither lies
      // between 4 and 6. A NaN value fails all three tests.
      return any_value(p, ctx, [&](std::string_view v) {
        auto x = parse_predicate_number(v);
        if (!x) return false;
        if (p.kind == K::NumberAtLeast) return *x >= p.low;
        if (p.kind == K::NumberAtMost) return *x <= p.low;
        return p.low <= *x && *x <= p.high;
      });
    case K::VersionAtLeast:
    case K::VersionAtMost:
    case K::VersionCompatible: {
      // Parsed once, before the tag scan; if the wanted version is malformed, no tag can match.
      auto want = parse_version(p.text);
      if (!want) return false;
      return any_value(p, ctx, [&](std::string_view v) {
        auto have = parse_version(v);
        if (!have) return false;
        if (p.kind == K::VersionAtLeast) return *have >= *want;
        if (p.kind == K::VersionAtMost) return *have <= *want;
        return compatible(*have, *want);
      });
    }
    case K::ValueStartsWith: return any_value(p, ctx, [&](std::string_view v) { return v.starts_with(p.text); });
    case K::ValueContains:
      return any_value(p, ctx, [&](std::string_view v) { return v.find(p.text) != std::string_view::npos; });
    case K::MetadataPresent: return metadata_value(p, ctx) != nullptr;
    case K::MetadataEquals: {
      const std::string* v = metadata_value(p, ctx);
      return v && *v == p.text;
    }
    case K::MetadataContains: {
      const std::string* v = metadata_value(p, ctx);
      return v && v->find(p.text) != std::string::npos;
    }
    case K::MetadataNumberAtLeast: {
      const std::string* v = metadata_value(p, ctx);
      if (!v) return false;
      auto x = parse_predicate_number(*v);
      return x && *x >= p.low;
    }
    default: return false;
  }
}

std::optional<double> parse_predicate_number(std::string_view text) {
  // std::from_chars takes no leading plus, so one is removed. The second check is needed because
  // "+-5" would otherwise read as -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value,
                                   std::chars_format::general);
  // Out of range still reads: as infinity, or as zero for a tiny magnitude.
  if (ec == std::errc::result_out_of_range && end == text.data() + text.size()) {
    // std::from_chars leaves `value` unchanged when out of range, so the result is built from the
    // text, with a negative exponent taken as a tiny magnitude: "1e400" gives infinity, "-1e-400"
    // gives -0.0.
    const bool negative = text.starts_with('-');
    const bool tiny = text.find("e-") != std::string_view::npos || text.find("E-") != std::string_view::npos;
    if (tiny) return negative ? -0.0 : 0.0;
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // The number must use up the whole text: "16GB" stops at the G and gives none.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<VersionTriple> parse_version(std::string_view text) {
  // Anything from the first '-' or '+' on is dropped, so "1.2.3-rc1" compares equal to "1.2.3".
  const size_t cut = text.find_first_of("-+");
  std::string_view core = text.substr(0, cut);
  std::array<uint64_t, 3> parts{};
  size_t count = 0;
  size_t start = 0;
  for (;;) {
    const size_t dot = core.find('.', start);
    std::string_view piece = trim_unicode(core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (count == 3 || piece.empty()) return std::nullopt;
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v, 10);
    // Also refuses trailing characters and parts too large for 64 bits.
    if (ec != std::errc{} || end != piece.data() + piece.size()) return std::nullopt;
    parts[count++] = v;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return VersionTriple{parts[0], parts[1], parts[2]};
}

bool TagRequirement::matches(const PredicateContext& ctx) const {
  switch (kind) {
    case Kind::ExactTag:
      return std::any_of(ctx.tags.begin(), ctx.tags.end(), [&](const CapabilityTag& t) {
        const auto* x = tag.get<KeyValueTag>();
        const auto* y = t.get<KeyValueTag>();
        // Two key-value tags are equal here when namespace, key and value agree; other pairs fall
        // through to the full tag comparison.
        if (x && y) return x->ns == y->ns && x->key == y->key && x->value == y->value;
        return t == tag;
      });
    case Kind::Predicate: return evaluate(predicate, ctx);
    case Kind::NamespacePresent:
      return std::any_of(ctx.tags.begin(), ctx.tags.end(),
                         [&](const CapabilityTag& t) { return t.tag_namespace() == ns; });
    case Kind::KeyPresent:
      // Shares the TagPresent test, so a plain tag with this name satisfies the requirement just
      // as a key-value tag does.
      return evaluate_leaf(Predicate::tag(Predicate::Kind::TagPresent, ns, key), ctx);
  }
  return false;
}

}  // namespace zev
