/*
 * Checks an identifier that packs four 8-bit levels into 32 bits, the first level in the highest
 * byte. A zero value is "global", and trailing zero bytes mean that the id stops earlier, so depth
 * comes from the value and is not stored. Text conversion, containment, parent and common ancestor
 * all depend on that depth, and the tables concentrate on zeros in the middle, where it is easiest
 * to get wrong.
 */
#include "core/identity/subnet_id.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zev {
namespace {

// id(3, 7) gives 0x03070000; levels left out stay zero and so do not count. Each byte is widened
// to uint32_t before the shift, because 255 << 24 would overflow a signed int.
SubnetId id(uint8_t a, uint8_t b = 0, uint8_t c = 0, uint8_t d = 0) {
  return SubnetId{(uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d};
}

TEST(SubnetId, TextAndLevels) {
  const struct {
    SubnetId id;
    std::string text;
    unsigned levels;
  } cases[] = {
      {SubnetId{0}, "global", 0},   {id(3), "3", 1},           {id(3, 7), "3.7", 2},
      {id(3, 7, 2), "3.7.2", 3},    {id(3, 7, 2, 1), "3.7.2.1", 4},
      {id(0, 0, 0, 5), "0.0.0.5", 4}, {id(3, 0, 2), "3.0.2", 3}, {id(255, 255, 255, 255),
                                                                  "255.255.255.255", 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.id.to_string(), c.text);
    EXPECT_EQ(c.id.levels(), c.levels) << c.text;
    EXPECT_EQ(SubnetId::parse(c.text), c.id) << c.text;
  }
}

// Trailing zeros vanish, so "3.0" equals "3" and "0" equals "global". The parser is strict: signs,
// surrounding spaces, empty levels and the four-digit "0003" are refused.
TEST(SubnetId, Parse) {
  const std::vector<std::pair<std::string, std::optional<SubnetId>>> cases = {
      {"global", SubnetId{0}},  {"GLOBAL", SubnetId{0}}, {"Global", SubnetId{0}},
      {"3.0", id(3)},           {"3.0.0.0", id(3)},      {"0", SubnetId{0}},
      {"3.0.2", id(3, 0, 2)},   {"0.0.0.5", id(0, 0, 0, 5)},
      {"", std::nullopt},       {"3.", std::nullopt},    {".3", std::nullopt},
      {"3..7", std::nullopt},   {"256", std::nullopt},   {"1.2.3.4.5", std::nullopt},
      {"-1", std::nullopt},     {"+1", std::nullopt},    {"3.x", std::nullopt},
      {"0003", std::nullopt},   {"globa", std::nullopt}, {"global ", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(SubnetId::parse(text), want) << text;
}

TEST(SubnetId, Containment) {
  const struct {
    SubnetId outer, inner;
    bool contains;
  } cases[] = {
      {SubnetId{0}, id(9, 9, 9, 9), true}, {SubnetId{0}, SubnetId{0}, true},
      {id(3, 7), id(3, 7), true},          {id(3, 7), id(3, 7, 2), true},
      {id(3, 7), id(3, 7, 2, 1), true},    {id(3), id(3, 0, 2), true},
      {id(3, 7), id(3, 8), false},         {id(3, 7), id(3), false},
      {id(3, 7), SubnetId{0}, false},      {id(3, 7, 2, 1), id(3, 7, 2, 2), false},
      {id(0, 0, 0, 5), id(0, 0, 0, 5), true}, {id(0, 0, 0, 5), id(1, 0, 0, 5), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.outer.contains(c.inner), c.contains) << c.outer.to_string() << " " << c.inner.to_string();
  }
}

TEST(SubnetId, Parent) {
  const std::pair<SubnetId, SubnetId> cases[] = {
      {id(3, 7, 2, 1), id(3, 7, 2)}, {id(3, 7, 2), id(3, 7)}, {id(3, 7), id(3)},
      {id(3), SubnetId{0}},          {SubnetId{0}, SubnetId{0}}, {id(0, 0, 0, 5), SubnetId{0}},
      {id(3, 0, 2), id(3)},
  };
  for (const auto& [child, parent] : cases) EXPECT_EQ(child.parent(), parent) << child.to_string();
}

// Packs like id() but has no defaults, so rows spell out their zeros.
SubnetId sid(uint8_t region, uint8_t fleet, uint8_t unit, uint8_t sub) {
  return SubnetId{(uint32_t{region} << 24) | (uint32_t{fleet} << 16) | (uint32_t{unit} << 8) | sub};
}

TEST(SubnetId, ParentLevelsAndCommonAncestor) {
  struct Case {
    SubnetId id, parent;
    unsigned depth;
  };
  for (const Case& c : {Case{sid(3, 7, 2, 0), sid(3, 7, 0, 0), 3}, Case{sid(3, 0, 0, 0), sid(0, 0, 0, 0), 1},
                        Case{sid(3, 7, 2, 9), sid(3, 7, 2, 0), 4}, Case{sid(3, 7, 0, 0), sid(3, 0, 0, 0), 2},
                        Case{sid(0, 0, 0, 0), sid(0, 0, 0, 0), 0}, Case{sid(3, 0, 2, 0), sid(3, 0, 0, 0), 3},
                        Case{sid(0, 0, 0, 5), sid(0, 0, 0, 0), 4}}) {
    EXPECT_EQ(c.id.parent(), c.parent) << c.id.value;
    EXPECT_EQ(c.id.levels(), c.depth) << c.id.value;
  }

  struct Pair {
    SubnetId a, b, ancestor;
  };
  for (const Pair& p : {
           Pair{sid(3, 7, 2, 0), sid(3, 7, 5, 0), sid(3, 7, 0, 0)},
           Pair{sid(3, 7, 2, 0), sid(3, 7, 2, 0), sid(3, 7, 2, 0)},  // depth 3 cuts to the unit
           Pair{sid(3, 7, 2, 4), sid(3, 7, 2, 4), sid(3, 7, 2, 4)},
           Pair{sid(3, 7, 2, 4), sid(3, 7, 2, 5), sid(3, 7, 2, 0)},
           Pair{sid(3, 7, 2, 0), sid(4, 7, 2, 0), sid(0, 0, 0, 0)},
           Pair{sid(3, 7, 2, 0), sid(3, 8, 2, 0), sid(3, 0, 0, 0)},
           Pair{sid(3, 7, 2, 4), sid(3, 7, 0, 0), sid(3, 7, 0, 0)},  // depth 2 cuts to the fleet
           Pair{sid(3, 7, 2, 0), sid(3, 0, 0, 0), sid(3, 0, 0, 0)},
           Pair{sid(3, 7, 2, 0), sid(0, 0, 0, 0), sid(0, 0, 0, 0)},
       }) {
    EXPECT_EQ(p.a.common_ancestor(p.b), p.ancestor) << p.a.value << " " << p.b.value;
  }
}

}  // namespace
}  // namespace zev
