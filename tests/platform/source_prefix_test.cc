#include "platform/source_prefix.h"

#include <gtest/gtest.h>

namespace zev {
namespace source_prefix_test {
namespace {

SocketAddr addr(const char* text) { return SocketAddr::parse(text).value(); }

// Hosts are IPv4 addresses and IPv6 /64s, sites IPv4 /24s and IPv6 /56s,
// regions IPv4 /16s and IPv6 /48s; a mapped address is its IPv4 address at
// every grain, and ports play no part.
TEST(SourcePrefix, HostSiteAndRegionGrains) {
  struct Case {
    const char* name;
    const char* a;
    const char* b;
    bool same_host;
    bool same_site;
    bool same_region;
  };
  const Case cases[] = {
      {"another port", "10.1.2.3:1", "10.1.2.3:2", true, true, true},
      {"the same /24", "10.1.2.3:1", "10.1.2.200:1", false, true, true},
      {"the next /24", "10.1.2.3:1", "10.1.3.3:1", false, false, true},
      {"the last /24 of the /16", "10.1.0.1:1", "10.1.255.1:1", false, false, true},
      {"the next /16", "10.1.255.1:1", "10.2.0.1:1", false, false, false},
      {"mapped into IPv6", "10.1.2.3:1", "[::ffff:10.1.2.3]:9", true, true, true},
      {"mapped, same /24", "10.1.2.3:1", "[::ffff:10.1.2.9]:9", false, true, true},
      {"mapped, same /16", "10.1.2.3:1", "[::ffff:10.1.9.9]:9", false, false, true},
      {"the same /64", "[2001:db8:0:1::1]:1", "[2001:db8:0:1:8000::5]:1", true, true, true},
      {"the same /56", "[2001:db8:0:1::1]:1", "[2001:db8:0:ff::1]:1", false, true, true},
      {"the next /56", "[2001:db8:0:ff::1]:1", "[2001:db8:0:100::1]:1", false, false, true},
      {"the last /56 of the /48", "[2001:db8:0::1]:1", "[2001:db8:0:ff00::1]:1", false, false, true},
      {"the next /48", "[2001:db8:0:ff00::1]:1", "[2001:db8:1::1]:1", false, false, false},
      {"v4 and v6 apart", "0.0.0.1:1", "[::1]:1", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(source_host_key(addr(c.a)) == source_host_key(addr(c.b)), c.same_host);
    EXPECT_EQ(source_site_key(addr(c.a)) == source_site_key(addr(c.b)), c.same_site);
    EXPECT_EQ(source_region_key(addr(c.a)) == source_region_key(addr(c.b)), c.same_region);
    const SourcePlace p = source_place(addr(c.a));
    EXPECT_EQ(p.host, source_host_key(addr(c.a)));
    EXPECT_EQ(p.site, source_site_key(addr(c.a)));
    EXPECT_EQ(p.region, source_region_key(addr(c.a)));
    EXPECT_NE(p.host, p.site);
    EXPECT_NE(p.site, p.region);
  }
}

// Any cap refuses; what is removed is taken back, and a source that holds
// nothing leaves nothing behind.
TEST(SourcePrefix, CountsUnderEveryCap) {
  SourceCounts counts(2, 3, 4);
  auto add = [&](const char* a) { return counts.try_add(source_place(addr(a))); };
  auto remove = [&](const char* a) { counts.remove(source_place(addr(a))); };
  EXPECT_TRUE(add("10.0.0.1:1"));
  EXPECT_TRUE(add("10.0.0.1:2"));
  EXPECT_FALSE(add("10.0.0.1:3")) << "the host's cap";
  EXPECT_TRUE(add("10.0.0.2:1"));
  EXPECT_FALSE(add("10.0.0.3:1")) << "the site's cap";
  EXPECT_TRUE(add("10.0.1.3:1")) << "another site";
  remove("10.0.0.1:1");
  EXPECT_EQ(counts.held_by_host(source_host_key(addr("10.0.0.1:0"))), 1u);
  EXPECT_TRUE(add("10.0.0.3:1"));
  remove("10.0.1.3:1");
  EXPECT_EQ(counts.held_by_site(source_site_key(addr("10.0.1.0:0"))), 0u);
  remove("10.0.1.3:1");  // nothing held: no effect
  EXPECT_EQ(counts.held_by_site(source_site_key(addr("10.0.1.0:0"))), 0u);
  // The /16 holds 4 now: a fifth site of it is refused, another /16 is not.
  EXPECT_TRUE(add("10.0.2.1:1"));
  EXPECT_EQ(counts.held_by_region(source_region_key(addr("10.0.0.0:0"))), 4u);
  EXPECT_FALSE(add("10.0.3.1:1")) << "the region's cap";
  EXPECT_TRUE(add("10.1.3.1:1")) << "another region";
  remove("10.0.2.1:1");
  EXPECT_TRUE(add("10.0.3.1:1"));
}

}  // namespace
}  // namespace source_prefix_test
}  // namespace zev
