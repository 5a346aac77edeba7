/*
 * Pins which capability sets a filter accepts, one condition at a time, and which tag spellings
 * count as offering a tool. Each table row builds a filter and a set from literal tags, runs the
 * match twice and compares both answers with the expected one. Many rows come in near-identical
 * pairs, so that a single character or path segment decides the result.
 */
#include "core/capabilities/capability_filter.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

// Each literal has to be a valid tag, because the parse result is used without a check. The order
// given here does not matter to the cases that depend on sorted tags.
CapabilitySet set_of(std::initializer_list<const char*> tags) {
  CapabilitySet s;
  for (const char* t : tags) s.tags.insert(*CapabilityTag::parse(t));
  return s;
}

TEST(CapabilityFilter, Table) {
  // Starts from a default filter and lets the callback set what the case is about, so conditions
  // not named in a row stay off.
  auto f = [](auto fill) {
    CapabilityFilter filter;
    fill(filter);
    return filter;
  };
  struct Case {
    const char* name;
    CapabilityFilter filter;
    CapabilitySet set;
    bool want;
  };
  // The last memory tag in text order supplies the value: "=16" sorts before "=8", so 8 is
  // compared with the minimum of 16 and fails. "64GB" is not a number and counts as 0. The index
  // in a model tag may be any single segment, such as 7 or x, but not two. One match from a list
  // of tool ids is enough.
  const Case cases[] = {
      {"empty filter", {}, set_of({}), true},
      {"empty required tag", f([](auto& x) { x.require_tags = {""}; }), set_of({"a"}), false},
      {"separator ignored", f([](auto& x) { x.require_tags = {"hardware.gpu=1"}; }), set_of({"hardware.gpu:1"}), true},
      {"vendor needs =", f([](auto& x) { x.gpu_vendor = GpuVendor::Nvidia; }), set_of({"hardware.gpu.vendor:nvidia"}), false},
      {"vendor with =", f([](auto& x) { x.gpu_vendor = GpuVendor::Nvidia; }), set_of({"hardware.gpu.vendor=nvidia"}), true},
      {"model 7", f([](auto& x) { x.model_ids = {"llama-3"}; }), set_of({"software.model.7.id=llama-3"}), true},
      {"model x", f([](auto& x) { x.model_ids = {"llama-3"}; }), set_of({"software.model.x.id=llama-3"}), true},
      {"model sub", f([](auto& x) { x.model_ids = {"llama-3"}; }), set_of({"software.model.0.sub.id=llama-3"}), false},
      {"model plain", f([](auto& x) { x.model_ids = {"llama-3"}; }), set_of({"model.0.id=llama-3"}), false},
      {"tool", f([](auto& x) { x.tool_ids = {"a", "search"}; }), set_of({"software.tool.3.tool_id=search"}), true},
      {"memory 0 without tag", f([](auto& x) { x.min_memory_gb = 0; }), set_of({}), true},
      {"memory 1 without tag", f([](auto& x) { x.min_memory_gb = 1; }), set_of({}), false},
      {"memory 64GB is 0", f([](auto& x) { x.min_memory_gb = 1; }), set_of({"hardware.memory_gb=64GB"}), false},
      {"memory: last sorted counts", f([](auto& x) { x.min_memory_gb = 16; }),
       set_of({"hardware.memory_gb=16", "hardware.memory_gb=8"}), false},
      {"memory: last sorted counts (2)", f([](auto& x) { x.min_memory_gb = 9; }),
       set_of({"hardware.memory_gb=16", "hardware.memory_gb=9"}), true},
      {"gpu flag", f([](auto& x) { x.require_gpu = true; }), set_of({"hardware.gpu"}), true},
      {"gpu flag not from vram", f([](auto& x) { x.require_gpu = true; }), set_of({"hardware.gpu.vram_gb=24"}), false},
      {"gpu flag not from =1", f([](auto& x) { x.require_gpu = true; }), set_of({"hardware.gpu=1"}), false},
      {"vram", f([](auto& x) { x.min_vram_gb = 16; }), set_of({"hardware.gpu.vram_gb=24"}), true},
      {"vram short", f([](auto& x) { x.min_vram_gb = 32; }), set_of({"hardware.gpu.vram_gb=24"}), false},
      {"context", f([](auto& x) { x.min_context_length = 8000; }),
       set_of({"software.model.0.context_length=4096", "software.model.1.context_length=32768"}), true},
      {"modality from a model failing context",
       f([](auto& x) {
         // Model 0 offers images but has a context of 4096, while model 1 reaches 8000 without
         // offering images. The set still matches, because each condition may be met by a
         // different model.
         x.min_context_length = 8000;
         x.require_modalities = {Modality::Image};
       }),
       set_of({"software.model.0.context_length=4096", "software.model.0.modalities=image",
               "software.model.1.context_length=32768"}),
       true},
      {"modality without models", f([](auto& x) { x.require_modalities = {Modality::Text}; }), set_of({}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.filter.matches(c.set), c.want);
    EXPECT_EQ(c.filter.matches(c.set), c.want);  // pure: the same answer again
  }
}

// A tool counts when a tag is its bare name or the full software.tool path ending in tool_id.
// Empty strings in the list are passed over, and a name field or a path without the software
// prefix is not enough.
TEST(CapabilityFilter, TagsOfferTool) {
  EXPECT_TRUE(tags_offer_tool({"x", "search"}, "search"));
  EXPECT_TRUE(tags_offer_tool({"", "software.tool.0.tool_id=search"}, "search"));
  EXPECT_FALSE(tags_offer_tool({"software.tool.0.name=search"}, "search"));
  EXPECT_FALSE(tags_offer_tool({"tool.0.tool_id=search"}, "search"));
}

}  // namespace
}  // namespace zev
