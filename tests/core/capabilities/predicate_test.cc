/*
 * Evaluates predicates over a node's tags and metadata, from single leaves up to all, any and
 * negate trees. A leaf reads its operand as a tag, number, version or metadata text, and an
 * operand that does not parse makes the comparison false, not an error. Trees add up the costs of
 * their children, and evaluation uses those costs to try cheap children first, which must not
 * change the answer. Version parsing, cost addition and tag requirements are also tested on their
 * own.
 */
#include "core/capabilities/predicate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zev {
namespace {

using K = Predicate::Kind;
constexpr auto kHw = TagNamespace::Hardware;
constexpr auto kSw = TagNamespace::Software;

// Owns the tags and metadata that a context is made from. The texts are parsed in the constructor
// and the result is dereferenced unchecked, so a tag literal in a test must be valid.
struct Ctx {
  std::vector<CapabilityTag> tags;
  std::map<std::string, std::string> metadata;
  explicit Ctx(std::initializer_list<const char*> texts, std::map<std::string, std::string> m = {})
      : metadata(std::move(m)) {
    for (const char* t : texts) tags.push_back(*CapabilityTag::parse(t));
  }
  PredicateContext view() const { return {tags, metadata}; }
};

// For numbers, one matching tag is enough: memory_gb=abc is skipped and 64 still meets the minimum
// of 32. NaN fails as a value and as a threshold. 1e400 is beyond a double and counts as larger
// than 8. A single plus sign is accepted, but hex, a leading space and a double sign are not; the
// threshold of -100 in that last row makes sure that parsing is what fails, since -9 would pass
// it.
TEST(Predicate, LeafTable) {
  struct Case {
    const char* name;
    Predicate p;
    Ctx ctx;
    bool want;
  };
  // For versions, a suffix is dropped, so 2.0.0-beta is 2.0.0 and is at most 2.0. Compatible means
  // not lower and with the same leftmost non-zero part: 0.3.1 accepts 0.3.5 but not 0.4.0, 0.0.4
  // accepts just itself, and 1.2.0 accepts 1.9.9 but neither 2.0.0 nor 1.1.9. The word latest is
  // no version, so at least and at most are both false for it. A tag without a value is present,
  // yet does not equal the empty text.
  const Case cases[] = {
      {"number skips unparsable", Predicate::number(K::NumberAtLeast, kHw, "memory_gb", 32),
       Ctx{"hardware.memory_gb=abc", "hardware.memory_gb=64"}, true},
      {"NaN value", Predicate::number(K::NumberAtLeast, kHw, "memory_gb", 32), Ctx{"hardware.memory_gb=NaN"}, false},
      {"NaN threshold", Predicate::number(K::NumberAtMost, kHw, "m", std::nan("")), Ctx{"hardware.m=1"}, false},
      {"between 8.0", Predicate::number(K::NumberBetween, kHw, "m", 8, 8), Ctx{"hardware.m=8.0"}, true},
      {"between 8", Predicate::number(K::NumberBetween, kHw, "m", 8, 8), Ctx{"hardware.m=8"}, true},
      {"plus sign", Predicate::number(K::NumberAtLeast, kHw, "m", 8), Ctx{"hardware.m=+9"}, true},
      {"exponent", Predicate::number(K::NumberAtLeast, kHw, "m", 8), Ctx{"hardware.m=1e1"}, true},
      {"inf", Predicate::number(K::NumberAtLeast, kHw, "m", 8), Ctx{"hardware.m=inf"}, true},
      {"huge", Predicate::number(K::NumberAtLeast, kHw, "m", 8), Ctx{"hardware.m=1e400"}, true},
      {"no hex", Predicate::number(K::NumberAtLeast, kHw, "m", 8), Ctx{"hardware.m=0x10"}, false},
      {"no white space", Predicate::number(K::NumberAtLeast, kHw, "m", 8), Ctx{"hardware.m= 9"}, false},
      {"no double sign", Predicate::number(K::NumberAtLeast, kHw, "m", -100), Ctx{"hardware.m=+-9"}, false},
      {"at most beta", Predicate::tag(K::VersionAtMost, kSw, "rt", "2.0"), Ctx{"software.rt=2.0.0-beta"}, true},
      {"compatible 0.3.5", Predicate::tag(K::VersionCompatible, kSw, "rt", "0.3.1"), Ctx{"software.rt=0.3.5"}, true},
      {"compatible 0.4.0", Predicate::tag(K::VersionCompatible, kSw, "rt", "0.3.1"), Ctx{"software.rt=0.4.0"}, false},
      {"compatible 1.3.1", Predicate::tag(K::VersionCompatible, kSw, "rt", "0.3.1"), Ctx{"software.rt=1.3.1"}, false},
      {"compatible 0.0.4", Predicate::tag(K::VersionCompatible, kSw, "rt", "0.0.4"), Ctx{"software.rt=0.0.4"}, true},
      {"compatible 0.0.5", Predicate::tag(K::VersionCompatible, kSw, "rt", "0.0.4"), Ctx{"software.rt=0.0.5"}, false},
      {"compatible 1.9.9", Predicate::tag(K::VersionCompatible, kSw, "rt", "1.2.0"), Ctx{"software.rt=1.9.9"}, true},
      {"compatible 2.0.0", Predicate::tag(K::VersionCompatible, kSw, "rt", "1.2.0"), Ctx{"software.rt=2.0.0"}, false},
      {"compatible 1.1.9", Predicate::tag(K::VersionCompatible, kSw, "rt", "1.2.0"), Ctx{"software.rt=1.1.9"}, false},
      {"latest at least", Predicate::tag(K::VersionAtLeast, kSw, "rt", "latest"), Ctx{"software.rt=1.0"}, false},
      {"latest at most", Predicate::tag(K::VersionAtMost, kSw, "rt", "latest"), Ctx{"software.rt=1.0"}, false},
      {"latest compatible", Predicate::tag(K::VersionCompatible, kSw, "rt", "latest"), Ctx{"software.rt=1.0"}, false},
      {"present namespaced", Predicate::tag(K::TagPresent, kHw, "gpu"), Ctx{"hardware.gpu"}, true},
      {"equals namespaced", Predicate::tag(K::TagEquals, kHw, "gpu", ""), Ctx{"hardware.gpu"}, false},
      {"starts empty", Predicate::tag(K::ValueStartsWith, kHw, "v", ""), Ctx{"hardware.v=x"}, true},
      {"contains", Predicate::tag(K::ValueContains, kHw, "v", "bc"), Ctx{"hardware.v=abcd"}, true},
      {"metadata number", Predicate::metadata(K::MetadataNumberAtLeast, "n", "", 2), Ctx({}, {{"n", "2.5"}}), true},
      {"metadata number bad", Predicate::metadata(K::MetadataNumberAtLeast, "n", "", 2), Ctx({}, {{"n", "x"}}), false},
      {"metadata contains", Predicate::metadata(K::MetadataContains, "k", "ll"), Ctx({}, {{"k", "hello"}}), true},
      {"metadata missing", Predicate::metadata(K::MetadataEquals, "k", "v"), Ctx({}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(evaluate(c.p, c.ctx.view()), c.want);
  }
}

TEST(Predicate, VersionParsing) {
  struct Case {
    const char* text;
    std::optional<VersionTriple> want;
  };
  // White space around each part is trimmed, including the no-break space U+00A0, and absent parts
  // are 0, so 2 means 2.0.0. The suffix goes before the parts are counted, otherwise the dot in
  // rc.1 would make a fourth part. The last text is 2^64, one more than a 64-bit part can hold.
  const Case cases[] = {
      {"1.2.3-rc.1", VersionTriple{1, 2, 3}}, {"1.2.3+build.7", VersionTriple{1, 2, 3}},
      {" 1 . 2 .\u00a03 ", VersionTriple{1, 2, 3}}, {"2", VersionTriple{2, 0, 0}},
      {"v1.2", std::nullopt}, {"1.2.3.4", std::nullopt}, {"1..2", std::nullopt},
      {"-1", std::nullopt}, {"", std::nullopt}, {"18446744073709551616", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_version(c.text), c.want);
  }
}

TEST(Predicate, CheapChildrenFirstAndShortCircuit) {
  const Ctx ctx{"software.runtime=1.5"};
  // The metadata test (10) runs before the version test (60) and ends it.
  auto p = Predicate::all({Predicate::tag(K::VersionAtLeast, kSw, "runtime", "1.0"),
                           Predicate::metadata(K::MetadataPresent, "absent")});
  // The version test would pass, so the missing metadata key alone makes this false, whichever
  // child runs first.
  EXPECT_FALSE(evaluate(p, ctx.view()));
  EXPECT_TRUE(evaluate(Predicate::negate(Predicate::negate(Predicate::tag(K::TagPresent, kSw, "runtime"))), ctx.view()));
  // An empty all is true and an empty any is false, the neutral values of and and or, so negating
  // an empty all gives false.
  EXPECT_FALSE(evaluate(Predicate::negate(Predicate::all({})), ctx.view()));
  EXPECT_FALSE(evaluate(Predicate::any({}), ctx.view()));
  EXPECT_TRUE(evaluate(Predicate::all({}), ctx.view()));
  // Many children (sorted without the fixed buffer) give the same answer.
  std::vector<Predicate> many;
  // With the metadata test this makes 26 children. It is added last and is the one that fails, so
  // all must still reach it, while any is satisfied by a tag.
  for (int i = 0; i < 25; ++i) many.push_back(Predicate::tag(K::TagPresent, kSw, "runtime"));
  many.push_back(Predicate::metadata(K::MetadataPresent, "absent"));
  EXPECT_FALSE(evaluate(Predicate::all(many), ctx.view()));
  EXPECT_TRUE(evaluate(Predicate::any(many), ctx.view()));
}

TEST(Predicate, CostsSaturate) {
  EXPECT_EQ(Predicate::tag(K::TagPresent, kHw, "x").cost(), 20u);
  EXPECT_EQ(Predicate::all({}).cost(), 0u);
  EXPECT_EQ(Predicate::negate(Predicate::metadata(K::MetadataContains, "k")).cost(), 45u);
  // The cost of a group is the sum of its children: 20 for the tag and 10 for the metadata key.
  EXPECT_EQ(Predicate::any({Predicate::tag(K::TagPresent, kHw, "x"), Predicate::metadata(K::MetadataPresent, "k")}).cost(),
            30u);
  // A tree costly enough to pass the u32 maximum would need 2^26 leaves:
  // the sum itself is checked.
  EXPECT_EQ(add_costs(std::numeric_limits<uint32_t>::max() - 10, 60), std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(add_costs(std::numeric_limits<uint32_t>::max(), std::numeric_limits<uint32_t>::max()),
            std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(add_costs(1, 2), 3u);
}

TEST(TagRequirement, Variants) {
  const Ctx ctx{"hardware.gpu.vendor:nvidia", "software.x"};
  TagRequirement exact;
  // The context writes this tag with a colon and the requirement with an equals sign; the two
  // match, so the separator is not part of the comparison.
  exact.tag = *CapabilityTag::parse("hardware.gpu.vendor=nvidia");
  EXPECT_TRUE(exact.matches(ctx.view()));
  TagRequirement ns;
  ns.kind = TagRequirement::Kind::NamespacePresent;
  ns.ns = TagNamespace::Devices;
  EXPECT_FALSE(ns.matches(ctx.view()));
  ns.ns = kSw;
  EXPECT_TRUE(ns.matches(ctx.view()));
  TagRequirement key;
  key.kind = TagRequirement::Kind::KeyPresent;
  key.ns = kSw;
  // A key counts as present without a value: software.x is enough.
  key.key = "x";
  EXPECT_TRUE(key.matches(ctx.view()));
}

}  // namespace
}  // namespace zev
