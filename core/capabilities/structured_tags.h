// Typed views decoded from tags: hardware, models and tools. Decoders never
// refuse a tag: an invalid number reads as 0 or absent, booleans are true
// only for "true", unknown keys are ignored, and among repeated keys the
// last tag of the list wins (sorted lists: the tag that sorts last).
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/capabilities/capability_set.h"
#include "core/capabilities/capability_tag.h"
#include "core/zori/egress/pingwave.h"

namespace zev {

enum class GpuVendor : uint8_t { Unknown, Nvidia, Amd, Intel, Apple, Qualcomm };
std::string_view gpu_vendor_name(GpuVendor v);

struct GpuInfo {
  std::string model;
  uint32_t vram_gb = 0;
  uint32_t fp16_tflops_x10 = 0;
  uint16_t compute_units = 0;
  uint16_t tensor_cores = 0;
  GpuVendor vendor = GpuVendor::Unknown;
  friend bool operator==(const GpuInfo&, const GpuInfo&) = default;
};

struct HardwareProfile {
  std::vector<GpuInfo> extra_gpus;  // never filled from tags
  std::optional<GpuInfo> gpu;
  uint64_t storage_gb = 0;
  uint32_t memory_gb = 0;
  uint32_t network_gbps = 0;
  uint16_t cpu_cores = 0;
  uint16_t cpu_threads = 0;

  // The primary GPU's video memory plus every extra GPU's, saturating.
  uint32_t total_vram_gb() const;
  friend bool operator==(const HardwareProfile&, const HardwareProfile&) = default;
};

enum class Modality : uint8_t { Text, Image, Audio, Video, Code, Embedding, ToolUse };

struct ModelCapability {
  std::string id;
  std::string family;
  std::vector<Modality> modalities;
  std::optional<std::string> quantization;
  uint32_t parameters_b_x10 = 0;
  uint32_t context_length = 0;
  uint32_t tokens_per_sec = 0;
  bool loaded = false;
  friend bool operator==(const ModelCapability&, const ModelCapability&) = default;
};

// An optional "+" and decimal digits that fit T; nothing else.
template <class T>
std::optional<T> parse_tag_number(std::string_view text);

Modality parse_modality(std::string_view text);
HardwareProfile decode_hardware_tags(const std::vector<CapabilityTag>& tags);
std::vector<ModelCapability> decode_model_tags(const std::vector<CapabilityTag>& tags);
std::vector<ToolCapability> tool_descriptors_from_tags(const std::vector<CapabilityTag>& tags);

// Views over one set, each computed on first use.
class TagViews {
 public:
  explicit TagViews(const CapabilitySet& set) : set_(&set) {}
  const std::vector<CapabilityTag>& sorted_tags();
  const HardwareProfile& hardware();
  const std::vector<ModelCapability>& models();
  // With the schemas from the set's "tool::{id}::..." metadata.
  const std::vector<ToolCapability>& tools();

 private:
  const CapabilitySet* set_;
  std::optional<std::vector<CapabilityTag>> sorted_;
  std::optional<HardwareProfile> hardware_;
  std::optional<std::vector<ModelCapability>> models_;
  std::optional<std::vector<ToolCapability>> tools_;
};

// FNV-1a over words: memory, GPU present, 0, tools, models, tags.
uint64_t capability_fingerprint(const CapabilitySet& set);

// The 8 bytes a pingwave carries for a set: a primary GPU as the flag, the
// model count (low 8 bits) as the byte and the size class of memory_gb.
CapabilitySummary capability_summary(const CapabilitySet& set);

// The node's slot for the set it last announced, with the set's fingerprint
// and a generation raised on every publication; readers see the three
// together.
class LocalCapabilitySnapshot {
 public:
  struct View {
    std::optional<CapabilitySet> set;
    uint64_t fingerprint = 0;
    uint64_t generation = 0;
  };
  void publish(CapabilitySet set);
  View read() const;

 private:
  mutable std::shared_mutex mu_;
  View view_;
};

// The tools the set describes followed by `tools`, re-encoded.
CapabilitySet merge_tools(CapabilitySet set, std::vector<ToolCapability> tools);

}  // namespace zev
