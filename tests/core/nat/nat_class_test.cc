/*
 * Pins the byte, name and tag of each NAT class, and how a peer's class is read from its list of
 * tags.
 */
#include "core/nat/nat_class.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

TEST(NatClass, BytesNamesAndTags) {
  struct Case {
    uint8_t byte;
    const char* name;
    const char* tag;
  };
  // Bytes above 3 fall back to Unknown: 4 and 255 give the same name and tag as 0.
  const Case cases[] = {
      {0, "Unknown", "nat:unknown"}, {1, "Open", "nat:open"},   {2, "Cone", "nat:cone"},
      {3, "Symmetric", "nat:symmetric"}, {4, "Unknown", "nat:unknown"},
      {255, "Unknown", "nat:unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.byte);
    const NatClass n = nat_class_from_byte(c.byte);
    EXPECT_EQ(nat_class_name(n), c.name);
    EXPECT_EQ(nat_class_tag(n), c.tag);
  }
}

TEST(NatClass, PeerClassFromTags) {
  struct Case {
    std::vector<std::string> tags;
    NatClass want;
  };
  // The first tag that matches exactly decides, and nat:unknown counts as a match even with
  // nat:open after it. Case and trailing spaces matter: nat:OPEN is passed over, so the nat:open
  // behind it gives Open.
  const Case cases[] = {
      {{}, NatClass::Unknown},
      {{"tool:x", "model:y"}, NatClass::Unknown},
      {{"nat:cone", "nat:open"}, NatClass::Cone},
      {{"x", "nat:symmetric"}, NatClass::Symmetric},
      {{"nat:Open"}, NatClass::Unknown},
      {{"nat:OPEN", "nat:open"}, NatClass::Open},
      {{"nat:unknown", "nat:open"}, NatClass::Unknown},
      {{"nat:open "}, NatClass::Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.tags));
    EXPECT_EQ(nat_class_from_tags(c.tags), c.want);
  }
}

}  // namespace
}  // namespace zev
