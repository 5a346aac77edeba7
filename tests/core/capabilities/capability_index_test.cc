/*
 * Exercises the tag interner, which counts tag occurrences against a tag and byte budget, and the
 * capability index, which files entries in numbered slots and posting lists. Interning and
 * indexing are separate steps: where a test needs interned text, it interns an entry's tags before
 * add and releases them after remove. The remaining tests add entries directly and look at slots,
 * derived keys or query results. The last test covers the comparison that decides whether two
 * entries hold the same content.
 */
#include "core/capabilities/capability_index.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

// Every element gets its own allocation, so equal texts start out as different pointers and become
// equal pointers only through intern.
std::vector<SharedTag> shared(std::initializer_list<const char*> texts) {
  std::vector<SharedTag> out;
  for (const char* t : texts) out.push_back(std::make_shared<const std::string>(t));
  return out;
}

CapabilityEntry entry(std::initializer_list<const char*> tags) {
  CapabilityEntry e;
  e.attributes.tags = shared(tags);
  return e;
}

TEST(TagInterner, BudgetTable) {
  TagInterner in(2, 1000);
  auto a = shared({"a", "a"});
  ASSERT_TRUE(in.intern(a, nullptr).ok());
  EXPECT_EQ(in.distinct(), 1u);
  EXPECT_EQ(in.count_of("a"), 2u);  // one new tag, counted twice
  // This compares pointers, not characters: intern rewrites the caller's list in place.
  EXPECT_EQ(a[0], a[1]);            // both share the interned text
  auto b = shared({"b"});
  ASSERT_TRUE(in.intern(b, nullptr).ok());
  // At the cap, known tags pass without a budget computation.
  auto known = shared({"a", "b"});
  EXPECT_TRUE(in.intern(known, nullptr).ok());
  // "b" is also held elsewhere: a replacement dropping it frees nothing.
  auto c = shared({"c"});
  // The second argument is the list being replaced. Counts stand at a: 3 and b: 2, so dropping
  // known would leave both above zero, and 2 live tags plus 1 new one exceed the limit of 2.
  auto refused = in.intern(c, &known);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, TagBudgetError::Kind::Budget);
  EXPECT_EQ(in.refusals(), 1u);
  // A refusal changes no counts: "a" and "b" remain, one byte each.
  EXPECT_EQ(in.distinct(), 2u);
  EXPECT_EQ(in.live_bytes(), 2u);
  // Released once, "a" survives with its other occurrence.
  in.release(shared({"a"}));
  EXPECT_EQ(in.count_of("a"), 2u);
  in.release(known);  // a: 1, b: 1
  // Now "b" is held only by the replaced list: it counts as freed.
  auto only_b = shared({"b"});
  ASSERT_TRUE(in.intern(c, &only_b).ok());
  // A successful intern also releases the replaced list, so the caller must not release only_b
  // again.
  EXPECT_EQ(in.count_of("b"), 0u);
  EXPECT_EQ(in.count_of("c"), 1u);
  in.release(shared({"zzz"}));  // not interned: ignored
  TagInterner bytes(10, 3);
  auto long_tag = shared({"abcd"});
  // One new tag fits the limit of 10; the 4 bytes against 3 cause the refusal.
  auto e = bytes.intern(long_tag, nullptr);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "tag budget: 1 new tags / 4 bytes would exceed 10 tags / 3 bytes (live 0 / 0)");
}

TEST(CapabilityIndex, DerivedKeys) {
  struct Case {
    const char* tag;
    const char* derived;  // empty: none
  };
  // A key is derived from software tags whose path has exactly the expected segments, so an extra
  // "a", the name "ids" or the hardware namespace yields none. In the last row the colon comes
  // first and ends the key at "tool.2", which leaves "tool_id=t9" as the value.
  const Case cases[] = {
      {"software.model.0.id=m1", "model:m1"},
      {"software.model.0.a.id=m1", ""},
      {"hardware.model.0.id=m1", ""},
      {"software.model.0.ids=m1", ""},
      {"software.tool.2.tool_id=t9", "tool:t9"},
      {"software.tool.2:tool_id=t9", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    CapabilityIndex idx;
    auto e = entry({c.tag});
    ASSERT_TRUE(idx.interner().intern(e.attributes.tags, nullptr).ok());
    idx.add({0, 1}, e);
    EXPECT_EQ(idx.derived_lists(), std::string(c.derived).empty() ? 0u : 1u);
    if (!std::string(c.derived).empty()) {
      EXPECT_TRUE(idx.derived_postings(c.derived));
    }
  }
  struct Gpu {
    std::optional<HardwareAttributes> hw;
    bool present;
    const char* vendor;
  };
  HardwareAttributes vendor_only;
  vendor_only.gpu_vendor = "amd";
  HardwareAttributes count_only;
  count_only.gpu_count = 1;
  HardwareAttributes neither;
  neither.memory_gb = 8;
  // Either a vendor or a count is enough for "gpu:present", while memory alone is not. A vendor
  // adds a second list, so the first row expects 1 + 1 = 2.
  for (const Gpu& g : {Gpu{vendor_only, true, "gpu:vendor:amd"}, Gpu{count_only, true, ""},
                       Gpu{neither, false, ""}, Gpu{std::nullopt, false, ""}}) {
    CapabilityIndex idx;
    CapabilityEntry e;
    e.attributes.hardware = g.hw;
    idx.add({0, 1}, e);
    EXPECT_EQ(idx.derived_postings("gpu:present") != nullptr, g.present);
    EXPECT_EQ(idx.derived_lists(), (g.present ? 1u : 0u) + (std::string(g.vendor).empty() ? 0u : 1u));
  }
}

TEST(CapabilityIndex, SlotsAreReusedLastFreedFirst) {
  CapabilityIndex idx;
  std::vector<CapabilityEntry> entries;
  for (uint64_t i = 0; i < 10; ++i) {
    entries.push_back(entry({"t"}));
    idx.add({0, i}, entries.back());
  }
  // Slots 0 to 9 were handed out in order. Freeing 7 and then 3 makes 3 the next slot given out,
  // followed by 7.
  idx.remove({0, 7}, entries[7]);
  idx.remove({0, 3}, entries[3]);
  idx.remove({0, 99}, entries[0]);  // no slot: nothing
  idx.add({0, 100}, entry({"t"}));
  idx.add({0, 101}, entry({"t"}));
  EXPECT_EQ(idx.slot_of({0, 100}), 3u);
  EXPECT_EQ(idx.slot_of({0, 101}), 7u);
  EXPECT_EQ(idx.key_of_slot(3)->publisher, 100u);
  EXPECT_EQ(idx.occupied(), 10u);
}

TEST(CapabilityIndex, RemovingTheLastHolderDropsListAndText) {
  CapabilityIndex idx;
  auto e = entry({"only", "shared"});
  auto f = entry({"shared"});
  ASSERT_TRUE(idx.interner().intern(e.attributes.tags, nullptr).ok());
  ASSERT_TRUE(idx.interner().intern(f.attributes.tags, nullptr).ok());
  idx.add({0, 1}, e);
  idx.add({0, 2}, f);
  EXPECT_EQ(idx.tag_lists(), 2u);
  // A weak pointer taken after intern watches the interned text without keeping it alive.
  std::weak_ptr<const std::string> text = e.attributes.tags[0];
  idx.remove({0, 1}, e);
  idx.interner().release(e.attributes.tags);
  // The entry's own list is the last holder; without this clear the text could not expire.
  e.attributes.tags.clear();
  EXPECT_EQ(idx.tag_lists(), 1u);
  EXPECT_FALSE(idx.tag_postings("only"));
  EXPECT_TRUE(text.expired());
  EXPECT_EQ(idx.tag_postings("shared")->cardinality(), 1u);
}

TEST(CapabilityIndex, QueriesIntersectTheirLists) {
  CapabilityIndex idx;
  auto add = [&](NodeId pub, std::initializer_list<const char*> tags, const char* region, uint8_t kind) {
    auto e = entry(tags);
    if (region) e.attributes.region = region;
    e.attributes.entry_kind = kind;
    idx.add({0, pub}, e);
  };
  add(1, {"software.tool.0.tool_id=search", "x"}, "eu", 0);
  add(2, {"software.tool.0.tool_id=search"}, "us", 0);
  add(3, {"software.tool.0.tool_id=fetch", "x"}, "eu", 1);
  auto pubs = [&](const CapabilityQuery& q) {
    std::vector<NodeId> out;
    for (const FoldKey& k : idx.lookup_keys(q)) out.push_back(k.publisher);
    // Sorting keeps the expectations independent of the order in which lookup_keys returns its
    // matches.
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(pubs({.derived = {"tool:search"}, .region = "eu"}), (std::vector<NodeId>{1}));
  EXPECT_EQ(pubs({.tags = {"x"}}), (std::vector<NodeId>{1, 3}));
  EXPECT_EQ(pubs({.tags = {"x"}, .kind = 1}), (std::vector<NodeId>{3}));
  // The alternatives in a group are united before the intersection: search gives 1 and 2, fetch
  // gives 3, and region "eu" keeps 1 and 3.
  EXPECT_EQ(pubs({.any_of = {{"tool:search", "tool:fetch"}}, .region = "eu"}), (std::vector<NodeId>{1, 3}));
  // A tag with no list empties the result instead of being skipped.
  EXPECT_TRUE(pubs({.tags = {"x", "missing"}}).empty());
  EXPECT_TRUE(pubs({.region = "asia"}).empty());
  EXPECT_EQ(pubs({}), (std::vector<NodeId>{1, 2, 3}));
}

TEST(CapabilityEntry, SameContent) {
  auto a = entry({"a", "b"});
  auto b = entry({"a", "b"});
  EXPECT_TRUE(CapabilityEntry::same_content(a, b));
  b.attributes.metadata["k"] = "v";  // not indexed
  EXPECT_TRUE(CapabilityEntry::same_content(a, b));
  // An empty region is still a region, so it differs from an unset one.
  b.attributes.region = "";
  EXPECT_FALSE(CapabilityEntry::same_content(a, b));
  auto c = entry({"b", "a"});
  EXPECT_FALSE(CapabilityEntry::same_content(a, c));
  auto d = entry({"a", "b"});
  // Hardware that is present with default fields likewise differs from no hardware.
  d.attributes.hardware = HardwareAttributes{};
  EXPECT_FALSE(CapabilityEntry::same_content(a, d));
  auto e = entry({"a", "b"});
  e.attributes.entry_kind = 1;
  EXPECT_FALSE(CapabilityEntry::same_content(a, e));
}

}  // namespace
}  // namespace zev
