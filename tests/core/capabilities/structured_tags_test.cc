/*
 * Checks the decoders that turn flat tags into hardware, model and tool records, and the digests
 * built on them. Decoders walk sorted tags, and a bad value falls back to a default where one
 * might expect an error, so the order of the tags and the defaults shape the result. Tools are
 * also merged back into a set and read out again. The last tests cover the fingerprint, the
 * summary and the slot that publishes a set with both its fingerprint and a generation.
 */
#include "core/capabilities/structured_tags.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zev {
namespace {

// Sorting matters because, where two tags set the same field, the later one wins. An invalid
// literal must not be passed, as the parse result is dereferenced unchecked.
std::vector<CapabilityTag> sorted(std::initializer_list<const char*> texts) {
  std::vector<CapabilityTag> tags;
  for (const char* t : texts) tags.push_back(*CapabilityTag::parse(t));
  std::sort(tags.begin(), tags.end());
  return tags;
}

TEST(StructuredTags, NumberRule) {
  EXPECT_EQ(parse_tag_number<uint32_t>("+2"), 2u);
  EXPECT_EQ(parse_tag_number<uint32_t>("42"), 42u);
  // One plus sign is the only extra allowed before the digits. The last text is 2^32, one past the
  // 32-bit maximum, and is refused instead of wrapping to 0.
  for (const char* bad : {"", "+", "-", "-1", "++1", " 1", "1 ", "0x10", "1.0", "4294967296"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_tag_number<uint32_t>(bad));
  }
  EXPECT_EQ(parse_tag_number<uint64_t>("5000000000000"), 5000000000000u);
  EXPECT_FALSE(parse_tag_number<uint16_t>("70000"));
}

TEST(StructuredTags, HardwareDecoding) {
  struct Case {
    const char* name;
    std::vector<CapabilityTag> tags;
    HardwareProfile want;
  };
  auto gpu = [](uint32_t vram, GpuVendor v = GpuVendor::Unknown) {
    GpuInfo g;
    g.vram_gb = vram;
    g.vendor = v;
    return g;
  };
  HardwareProfile vram24;
  vram24.gpu = gpu(24);
  HardwareProfile mem0, mem8, cores0, storage, nvidia_upper;
  mem8.memory_gb = 8;
  storage.storage_gb = 5000000000000ULL;
  nvidia_upper.gpu = gpu(0);
  HardwareProfile any_gpu_key;
  any_gpu_key.gpu = gpu(0);
  // Values sort as text: 64 comes before abc, so the unreadable value is applied last and resets
  // the memory to 0, and 16 comes before 8, so 8 is the result. 70000 does not fit 16 bits and
  // leaves the cores at 0. A vendor in capitals is unknown, but like any other gpu. key it still
  // creates the GPU record.
  const Case cases[] = {
      {"vram alone", sorted({"hardware.gpu.vram_gb=24"}), vram24},
      {"abc sorts after 64", sorted({"hardware.memory_gb=64", "hardware.memory_gb=abc"}), mem0},
      {"9 beats 16", sorted({"hardware.memory_gb=16", "hardware.memory_gb=8"}), mem8},
      {"cores over u16", sorted({"hardware.cpu_cores=70000"}), cores0},
      {"storage fits u64", sorted({"hardware.storage_gb=5000000000000"}), storage},
      {"vendor is case-sensitive", sorted({"hardware.gpu.vendor=NVIDIA"}), nvidia_upper},
      {"unknown gpu. key creates the gpu", sorted({"hardware.gpu.whatever=1"}), any_gpu_key},
      {"other namespaces skipped", sorted({"software.memory_gb=4", "memory_gb=4"}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_hardware_tags(c.tags), c.want);
  }
}

TEST(StructuredTags, ModelDecoding) {
  // The trailing comma leaves an empty last item, and an unknown item reads as Text. The same
  // happens below to audio, whose leading space is not trimmed.
  auto m = decode_model_tags(sorted({"software.model.0.modalities=text,image,"}));
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].modalities, (std::vector<Modality>{Modality::Text, Modality::Image, Modality::Text}));
  m = decode_model_tags(sorted({"software.model.0.modalities=image, audio"}));
  EXPECT_EQ(m[0].modalities, (std::vector<Modality>{Modality::Image, Modality::Text}));
  // An unknown field still creates the model, with all its fields at their defaults.
  m = decode_model_tags(sorted({"software.model.3.foo=bar"}));
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0], ModelCapability{});
  // A model needs the software namespace, an index that parses and a field after it.
  for (const char* none : {"software.model.x.id=a", "software.model..id=a", "software.model.-1.id=a",
                           "software.model.0", "hardware.model.0.id=a", "model.0.id=a"}) {
    SCOPED_TRACE(none);
    EXPECT_TRUE(decode_model_tags(sorted({none})).empty());
  }
  // The indexes +2 and 2 name the same model. Results are ordered by index without gaps, so model
  // 1 is at position 0 and model 2 at position 1. Only the exact text true sets loaded, so yes
  // leaves it false.
  m = decode_model_tags(sorted({"software.model.+2.id=b", "software.model.1.id=a",
                                "software.model.1.context_length:4096", "software.model.1.loaded=true",
                                "software.model.2.loaded=yes", "software.model.2.quantization=q4"}));
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].id, "a");
  EXPECT_EQ(m[0].context_length, 4096u);
  EXPECT_TRUE(m[0].loaded);
  EXPECT_EQ(m[1].id, "b");
  EXPECT_FALSE(m[1].loaded);
  EXPECT_EQ(m[1].quantization, "q4");
}

TEST(StructuredTags, ToolDecodingAndMerge) {
  auto t = tool_descriptors_from_tags(sorted({"software.tool.0.tool_id=search"}));
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].version, "1.0.0");
  EXPECT_TRUE(t[0].stateless);
  EXPECT_TRUE(t[0].name.empty());
  // The default for stateless is true, but a value other than true turns it off. An empty requires
  // gives an empty list, whereas the empty item inside a,,b is kept.
  t = tool_descriptors_from_tags(sorted({"software.tool.0.stateless=yes", "software.tool.0.requires="}));
  EXPECT_FALSE(t[0].stateless);
  EXPECT_TRUE(t[0].requirements.empty());
  t = tool_descriptors_from_tags(sorted({"software.tool.0.requires=a,,b"}));
  EXPECT_EQ(t[0].requirements, (std::vector<std::string>{"a", "", "b"}));

  CapabilitySet set;
  set.add_tag("software.tool.0.tool_id=search").add_tag("software.tool.0.requires=net,disk");
  set.add_tag("software.tool.0.estimated_time_ms=15");
  // The schema travels in the metadata under a key that contains the tool id, and the decoder
  // joins it to the tool found in the tags.
  set.metadata["tool::search::input_schema"] = "{\"q\":1}";
  TagViews views(set);
  ASSERT_EQ(views.tools().size(), 1u);
  EXPECT_EQ(views.tools()[0].input_schema, "{\"q\":1}");
  ToolCapability extra;
  extra.tool_id = "fetch";
  // Set away from its default, so the comparison at the end proves that the field was written to
  // the merged set and read back.
  extra.stateless = false;
  CapabilitySet merged = merge_tools(set, {extra});
  TagViews back(merged);
  ASSERT_EQ(back.tools().size(), 2u);
  EXPECT_EQ(back.tools()[0], views.tools()[0]);
  EXPECT_EQ(back.tools()[1], extra);
}

TEST(StructuredTags, FingerprintCountsOnly) {
  CapabilitySet a, b;
  a.add_tag("hardware.memory_gb=16").add_tag("x");
  b.add_tag("hardware.memory_gb=16").add_tag("y");
  // The sets differ in the text of one tag but not in how many they have, so the fingerprints
  // agree; equal fingerprints do not mean equal sets.
  EXPECT_EQ(capability_fingerprint(a), capability_fingerprint(b));
  b.add_tag("hardware.gpu");
  EXPECT_NE(capability_fingerprint(a), capability_fingerprint(b));
}

TEST(StructuredTags, SummaryClassesMemoryAndCountsModels) {
  struct Case {
    std::string memory;  // empty: no memory tag
    uint16_t size_class;
  };
  // Class limits are inclusive at the top: 4, 16 and 128 still belong to the lower class, while 5,
  // 17 and 129 start the next. No memory tag and 1 both give class 0, and 7 is also the class for
  // 4096.
  const Case cases[] = {{"", 0},   {"1", 0},   {"2", 1},   {"4", 1},  {"5", 2},
                        {"16", 3}, {"17", 4},  {"64", 5},  {"128", 6}, {"129", 7},
                        {"4096", 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.memory);
    CapabilitySet set;
    if (!c.memory.empty()) set.add_tag("hardware.memory_gb=" + c.memory);
    const CapabilitySummary s = capability_summary(set);
    EXPECT_EQ(s.size_class, c.size_class);
    EXPECT_FALSE(s.flag);
    EXPECT_EQ(s.byte, 0);
    EXPECT_EQ(s.word, 0u);
  }

  CapabilitySet set;
  set.add_tag("hardware.gpu.vendor=nvidia");
  for (int i = 0; i < 257; ++i) set.add_tag("software.model." + std::to_string(i) + ".id=m");
  const CapabilitySummary s = capability_summary(set);
  EXPECT_TRUE(s.flag);
  // The count is cut to 8 bits: 257 - 256 = 1, so this byte alone cannot tell 257 models from one.
  EXPECT_EQ(s.byte, 1);  // 257 models, low 8 bits
}

TEST(LocalCapabilitySnapshot, PublishesSetFingerprintAndGeneration) {
  LocalCapabilitySnapshot slot;
  // Before the first publish there is no set to read, so a reader has to check for that before it
  // dereferences the pointer.
  EXPECT_FALSE(slot.read().set);
  CapabilitySet a;
  a.add_tag("hardware.memory_gb=4");
  slot.publish(a);
  CapabilitySet b;
  b.add_tag("hardware.gpu");
  slot.publish(b);
  auto v = slot.read();
  // Each publish adds one to the generation, and a single read returns the set with the
  // fingerprint and generation that belong to it.
  EXPECT_EQ(v.generation, 2u);
  EXPECT_EQ(v.fingerprint, capability_fingerprint(b));
  EXPECT_EQ(*v.set, b);
}

}  // namespace
}  // namespace zev
