// What a peer must have announced to be served (channel subscriptions,
// fan-out, membership, RPC requests), and the sensing question of whether a
// fold entry's tags offer a tool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/capabilities/capability_set.h"
#include "core/capabilities/structured_tags.h"

namespace zev {

struct CapabilityFilter {
  std::vector<std::string> require_tags;
  std::vector<std::string> model_ids;
  std::vector<std::string> tool_ids;
  std::optional<uint32_t> min_memory_gb;
  bool require_gpu = false;
  std::optional<GpuVendor> gpu_vendor;
  std::optional<uint32_t> min_vram_gb;
  std::optional<uint32_t> min_context_length;
  std::vector<Modality> require_modalities;

  // Every condition holds. Views are built only when the video memory,
  // context length or modality checks need them.
  bool matches(const CapabilitySet& set) const;
};

// One text equals the tool id, or parses as software.tool.SEGMENT.tool_id
// with the tool id as value.
bool tags_offer_tool(const std::vector<std::string>& tags, std::string_view tool_id);

}  // namespace zev
