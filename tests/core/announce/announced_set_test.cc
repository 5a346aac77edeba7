/*
 * Checks how the announced capability set is put together from a base set and three live sources:
 * the service registry, the tool registry and the NAT state. Each test fills the sources, passes a
 * view of them to build_announced_set and inspects the resulting tags, metadata and reflex
 * address. The last tests cover the tool registry's cached snapshot and the limits that
 * check_announced_set puts on a set before it is announced.
 */
#include "core/announce/announced_set.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/capabilities/structured_tags.h"

namespace zev {
namespace {

// The texts come sorted, so tests can compare whole lists without depending on the order of
// insertion.
std::vector<std::string> texts(const CapabilitySet& s) { return s.sorted_tag_texts(); }

bool has(const CapabilitySet& s, std::string_view text) {
  auto t = texts(s);
  return std::find(t.begin(), t.end(), text) != t.end();
}

size_t count_prefix(const CapabilitySet& s, std::string_view prefix) {
  size_t n = 0;
  for (const auto& t : texts(s)) n += t.starts_with(prefix) ? 1 : 0;
  return n;
}

// Owns the sources of one test. The view only points into this object, so the object must outlive
// each view taken from it.
struct Sources {
  ServiceRegistry services;
  ToolRegistry tools;
  NatState nat;
  AnnouncedSetSources view(bool ack_ranges = true) {
    return AnnouncedSetSources{&services, &tools, &nat, ack_ranges};
  }
};

TEST(AnnouncedSet, NodeThatNeverAnnouncedGetsOnlyGeneratedTags) {
  Sources src;
  src.services.record("calc", 1, ServiceScope::Public);
  // Recorded next to a public service, so the test shows that only the public one turns into a
  // zrpc tag.
  src.services.record("owner-only", 2, ServiceScope::OwnerScoped);
  ToolDescriptor tool;
  tool.tool_id = "sum";
  tool.name = "Sum";
  src.tools.insert(tool);
  AnnouncedSet a = build_announced_set(src.view(), CapabilitySet{});
  std::vector<std::string> want = {"ai-tool:sum", "nat:unknown", "zez.reliable.stream_ack_ranges@1",
                                   "zrpc:calc"};
  // The software.tool. entries that describe the tool are left out here; the remaining tags must
  // match the wanted list exactly, so an unexpected extra tag fails the test.
  std::vector<std::string> got;
  for (const auto& t : texts(a.set)) {
    if (!t.starts_with("software.tool.")) got.push_back(t);
  }
  EXPECT_EQ(got, want);
  EXPECT_FALSE(has(a.set, "zrpc:owner-only"));
  EXPECT_FALSE(a.reflex_addr);

  AnnouncedSet without = build_announced_set(src.view(false), CapabilitySet{});
  EXPECT_FALSE(has(without.set, "zez.reliable.stream_ack_ranges@1"));
}

TEST(AnnouncedSet, NatClassTagReplacesEveryNatTag) {
  // Classes 0 to 3 have their own tags; 7 stands for a value outside that range and must fall back
  // to nat:unknown.
  struct Case {
    uint8_t nat_class;
    const char* tag;
  } cases[] = {{0, "nat:unknown"}, {1, "nat:open"}, {2, "nat:cone"}, {3, "nat:symmetric"},
               {7, "nat:unknown"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nat_class);
    Sources src;
    src.nat.local_nat_class.store(c.nat_class);
    CapabilitySet base;
    // Two nat tags go in, one of them not a known class. Exactly one may come out, taken from the
    // NAT state and not from the base, while the unrelated gpu tag stays.
    base.add_tag("nat:open").add_tag("nat:weird").add_tag("gpu");
    AnnouncedSet a = build_announced_set(src.view(), base);
    EXPECT_EQ(count_prefix(a.set, "nat:"), 1u);
    EXPECT_TRUE(has(a.set, c.tag));
    EXPECT_TRUE(has(a.set, "gpu"));
  }
}

TEST(AnnouncedSet, ReflexIsTheNatStatesReflex) {
  Sources src;
  EXPECT_FALSE(build_announced_set(src.view(), {}).reflex_addr);
  const SocketAddr seen = SocketAddr::v4_loopback(4000);
  // The address is read on each build: the same sources gave no reflex before this store and give
  // one after it.
  src.nat.local_reflex.store(std::optional<SocketAddr>(seen));
  EXPECT_EQ(build_announced_set(src.view(), {}).reflex_addr, seen);

  // A node built with a public address announces it, Open.
  const SocketAddr configured = SocketAddr::v4({203, 0, 113, 5}, 4000);
  NatState fixed(configured);
  // The view is a plain set of pointers, so one source can be swapped while the others stay. The
  // swapped state was never given a class, yet it must announce nat:open because it was built with
  // an address.
  AnnouncedSetSources view = src.view();
  view.nat = &fixed;
  AnnouncedSet a = build_announced_set(view, {});
  EXPECT_EQ(a.reflex_addr, configured);
  EXPECT_TRUE(has(a.set, "nat:open"));
}

TEST(AnnouncedSet, ScopedServiceTagsNeverReachThePublicSet) {
  Sources src;
  src.services.record("mine", 1, ServiceScope::OwnerScoped);
  src.services.record("theirs", 2, ServiceScope::GrantedAudience);
  CapabilitySet base;
  // The base already carries tags for both scoped services, so leaving them out of the generated
  // tags is not enough: they must also be removed. The tag zrpc:other names no recorded service
  // and stays.
  base.add_tag("zrpc:mine").add_tag("zrpc:theirs").add_tag("zrpc:other");
  AnnouncedSet a = build_announced_set(src.view(), base);
  EXPECT_FALSE(has(a.set, "zrpc:mine"));
  EXPECT_FALSE(has(a.set, "zrpc:theirs"));
  EXPECT_TRUE(has(a.set, "zrpc:other"));
  EXPECT_EQ(collect_scoped_services(src.services, ServiceScope::OwnerScoped),
            std::vector<std::string>{"mine"});
}

TEST(AnnouncedSet, ToolsAddTagsAndOnlyTheMetadataTheyCarry) {
  Sources src;
  ToolDescriptor full;
  full.tool_id = "a";
  full.name = "A";
  full.description = "adds";
  full.streaming = true;
  full.tags = {"math", "fast"};
  full.pricing_terms = "free";
  full.input_schema = "{}";
  // Sets no optional field, so its metadata must have no entry at all for them, not an empty one.
  ToolDescriptor bare;
  bare.tool_id = "b";
  bare.name = "B";
  ToolDescriptor third;
  third.tool_id = "c";
  third.name = "C";
  for (const auto& t : {full, bare, third}) src.tools.insert(t);

  AnnouncedSet a = build_announced_set(src.view(), {});
  for (const char* tag : {"ai-tool:a", "ai-tool:b", "ai-tool:c"}) EXPECT_TRUE(has(a.set, tag)) << tag;
  EXPECT_EQ(a.set.metadata["tool::a::description"], "adds");
  EXPECT_EQ(a.set.metadata["tool::a::streaming"], "1");
  EXPECT_EQ(a.set.metadata["tool::a::tags"], "math,fast");
  EXPECT_EQ(a.set.metadata["tool::a::pricing_terms"], "free");
  for (const char* suffix : {"::description", "::streaming", "::tags", "::pricing_terms"}) {
    // Counting the key tells an absent entry from an empty one, and unlike the bracket lookups
    // above it cannot add the entry it looks for.
    EXPECT_EQ(a.set.metadata.count(std::string("tool::b") + suffix), 0u) << suffix;
  }
  // The tool entries decode back from the set.
  TagViews views(a.set);
  ASSERT_EQ(views.tools().size(), 3u);
  EXPECT_EQ(views.tools()[0].tool_id, "a");
  EXPECT_EQ(views.tools()[0].input_schema, "{}");
}

TEST(AnnouncedSet, ToolSnapshotIsBuiltOnceAndDroppedOnChange) {
  ToolRegistry tools;
  ToolDescriptor t;
  t.tool_id = "x";
  tools.insert(t);
  // Inserting builds nothing; the snapshot is made on the first request, and the next request
  // returns that same one.
  EXPECT_FALSE(tools.has_snapshot());
  auto first = tools.snapshot();
  EXPECT_EQ(tools.snapshot(), first);
  int changes = 0;
  // Set after the first insert, so only later changes count: inserting y and removing x make 2.
  // The second removal of x finds nothing and must not report a change.
  tools.set_on_change([&] { ++changes; });
  t.tool_id = "y";
  tools.insert(t);
  // A kept snapshot would still list one tool, so the insert has to drop it; the next request
  // builds one with both.
  EXPECT_FALSE(tools.has_snapshot());
  EXPECT_EQ(tools.snapshot()->size(), 2u);
  EXPECT_TRUE(tools.remove("x"));
  EXPECT_FALSE(tools.remove("x"));
  EXPECT_EQ(changes, 2);
}

// The running number makes the tags distinct, so the set holds exactly n of them.
CapabilitySet with_tags(size_t n, std::string_view prefix) {
  CapabilitySet s;
  for (size_t i = 0; i < n; ++i) s.add_tag(std::string(prefix) + std::to_string(i));
  return s;
}

TEST(AnnouncedSet, ChecksRefuseWithTheirTexts) {
  ServiceRegistry none;
  ServiceRegistry scoped;
  // Neither service is public, yet each adds one tag to the self-indexed set. With 8191 base tags
  // the published set is within the cap, while the self-indexed one reaches 8191 + 2 = 8193 and is
  // refused.
  scoped.record("s1", 1, ServiceScope::OwnerScoped);
  scoped.record("s2", 2, ServiceScope::GrantedAudience);

  CapabilitySet heat256;
  // Built directly as reserved tags and not from text through add_tag. The 256 tags are the most
  // that may pass; the copy below gets one more.
  for (int i = 0; i < 256; ++i) heat256.tags.insert(CapabilityTag(ReservedTag{"heat:", "blob:" + std::to_string(i)}));
  CapabilitySet heat257 = heat256;
  heat257.tags.insert(CapabilityTag(ReservedTag{"heat:", "blob:x"}));
  CapabilitySet dropped;
  // Adding a scope tag as plain text must not go unnoticed: the check later refuses the set and
  // names the tag.
  dropped.add_tag("scope:tenant:acme");

  struct Case {
    const char* name;
    const ServiceRegistry* services;
    CapabilitySet set;
    std::optional<std::string> refusal;
  } cases[] = {
      {"8192 tags pass", &none, with_tags(8192, "t"), std::nullopt},
      {"8193 tags", &none, with_tags(8193, "t"),
       "announce: published capability set refused, nothing was changed: 8193 tags, over the "
       "cap of 8192"},
      {"256 blob-heat pass", &none, heat256, std::nullopt},
      {"257 blob-heat", &none, heat257,
       "announce: published capability set refused, nothing was changed: more than 256 blob-heat "
       "tags"},
      {"self-indexed over", &scoped, with_tags(8191, "t"),
       "announce: self-indexed capability set refused, nothing was changed: 8193 "
       "tags, over the cap of 8192"},
      {"dropped scope tag", &none, dropped,
       "announce: published capability set refused, nothing was changed: scope tag "
       "scope:tenant:acme needs its builder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty optional means the set may be announced. Otherwise the whole text is compared,
    // which also pins whether the published or the self-indexed set was refused.
    EXPECT_EQ(check_announced_set(*c.services, c.set), c.refusal);
  }
}

}  // namespace
}  // namespace zev
