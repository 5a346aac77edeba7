/*
 * Turns an announcement into the payload the fold stores, in one pass that renders each tag as
 * text, picks the region and sets hardware tags aside for decoding.
 */
#include "core/capabilities/capability_payload.h"

#include <algorithm>
#include <limits>

#include "core/capabilities/structured_tags.h"

namespace zev {

CapabilityPayload index_announcement_attributes(const CapabilityAnnouncement& a, WallTime now) {
  CapabilityPayload p;
  CapabilityAttributes& at = p.attributes;
  std::vector<CapabilityTag> hardware_tags;
  at.tags.reserve(a.capabilities.tags.size());
  for (const CapabilityTag& t : a.capabilities.tags) {
    auto text = std::make_shared<const std::string>(t.to_string());
    // 13 is the length of "scope:region:", so "scope:region:eu" gives "eu". A bare prefix sets an
    // empty region, which still keeps later tags from replacing it.
    if (!at.region && text->starts_with("scope:region:")) at.region = text->substr(13);
    if (t.tag_namespace() == TagNamespace::Hardware) hardware_tags.push_back(t);
    at.tags.push_back(std::move(text));
  }
  at.allowed_nodes = a.allowed_nodes;
  at.allowed_subnets = a.allowed_subnets;
  at.allowed_groups = a.allowed_groups;
  at.rtc_bootstrap = a.rtc_bootstrap;
  at.rtc_stun_addr = a.rtc_stun_addr;

  // The set's order depends on a per-process seed; sorting makes the decoded profile independent
  // of it.
  std::sort(hardware_tags.begin(), hardware_tags.end());
  const HardwareProfile hw = decode_hardware_tags(hardware_tags);
  const size_t gpus = hw.extra_gpus.size() + (hw.gpu ? 1 : 0);
  // Clamped before narrowing: 300 GPUs become 255, where a plain cast would give 44.
  const auto gpu_count = static_cast<uint8_t>(std::min<size_t>(gpus, 255));
  if (hw.gpu || hw.memory_gb != 0) {
    HardwareAttributes h;
    if (hw.gpu) h.gpu_vendor = std::string(gpu_vendor_name(hw.gpu->vendor));
    if (hw.memory_gb != 0) h.memory_gb = hw.memory_gb;
    if (gpu_count != 0) h.vram_gb = hw.total_vram_gb();
    h.gpu_count = gpu_count;
    at.hardware = h;
  }
  at.reflex_addr = a.reflex_addr;
  at.rtc_addr = a.rtc_addr;
  at.metadata = a.capabilities.metadata;
  at.noise_pubkey = a.noise_pubkey;
  at.entry_kind = 0;
  at.is_signed = a.signature.has_value();
  p.key_word = 0;
  p.trailing.assign(64, 0);
  p.ttl_secs = announcement_lifetime_secs(a.hop_count, a.ttl_secs, a.timestamp_ns, now);
  p.publisher = a.node_id;
  p.generation = a.version == 0 ? 1 : a.version;
  return p;
}

}  // namespace zev
