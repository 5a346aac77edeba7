/*
 * Decodes the tags of a capability set into hardware, model and tool records, and derives a short
 * summary and a fingerprint from them. The decoders walk the tags in the order given and let later
 * ones overwrite earlier ones, so TagViews sorts the tags first to make the result independent of
 * the set's own order. TagViews keeps each decoded view after its first use.
 * LocalCapabilitySnapshot holds the latest published set with its fingerprint and generation
 * behind one lock.
 */
#include "core/capabilities/structured_tags.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <map>
#include <mutex>

namespace zev {

namespace {

// The position is the numeric value of GpuVendor, used for conversion both ways, so the order must
// match the enum.
constexpr std::array<std::string_view, 6> kVendorNames = {"unknown", "nvidia", "amd",
                                                          "intel",   "apple",  "qualcomm"};

// Key and value of a Namespaced (value empty) or KeyValue tag in `ns`.
struct KeyAndValue {
  std::string_view key;
  std::string_view value;
};
// The returned views point at the tag's own strings, so they must not outlive the tag.
std::optional<KeyAndValue> key_and_value(const CapabilityTag& t, TagNamespace ns) {
  if (auto* n = t.get<NamespacedTag>()) {
    if (n->ns == ns) return KeyAndValue{n->name, {}};
  } else if (auto* kv = t.get<KeyValueTag>()) {
    if (kv->ns == ns) return KeyAndValue{kv->key, kv->value};
  }
  return std::nullopt;
}

// A number too large for T also reads as 0, neither clamped nor cut: "70000" as a uint16_t gives
// 0.
template <class T>
T number_or_zero(std::string_view v) {
  return parse_tag_number<T>(v).value_or(0);
}

// The comparison is exact, so "NVIDIA" gives Unknown. The loop can skip index 0 because the
// fallback returns the same value.
GpuVendor vendor_from_text(std::string_view v) {
  for (size_t i = 1; i < kVendorNames.size(); ++i) {
    if (kVendorNames[i] == v) return static_cast<GpuVendor>(i);
  }
  return GpuVendor::Unknown;
}

// There is at least one piece, and empty ones are kept: "" gives one empty piece, "a," gives "a"
// and "".
std::vector<std::string_view> split_commas(std::string_view v) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = v.find(',', start);
    out.push_back(v.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                   : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

// "PREFIX.INDEX.FIELD": the index (a valid u32) and the field.
struct Indexed {
  uint32_t index;
  std::string_view field;
};
// The prefix must include its final dot. With "model.", the key "model.12.id" gives index 12 and
// field "id". The field is everything after the next dot, so it may contain dots itself.
// "model.01.id" and "model.+1.id" both mean index 1.
std::optional<Indexed> indexed_key(std::string_view key, std::string_view prefix) {
  if (!key.starts_with(prefix)) return std::nullopt;
  std::string_view rest = key.substr(prefix.size());
  const size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto index = parse_tag_number<uint32_t>(rest.substr(0, dot));
  if (!index) return std::nullopt;
  return Indexed{*index, rest.substr(dot + 1)};
}

}  // namespace

// The value must be one of the enumerators, as it is used as an index without a check.
std::string_view gpu_vendor_name(GpuVendor v) { return kVendorNames[static_cast<size_t>(v)]; }

uint32_t HardwareProfile::total_vram_gb() const {
  // Summed in 64 bits so that several large cards cannot wrap round before the result is capped at
  // the 32-bit maximum.
  uint64_t total = gpu ? gpu->vram_gb : 0;
  for (const GpuInfo& g : extra_gpus) total += g.vram_gb;
  return static_cast<uint32_t>(std::min<uint64_t>(total, std::numeric_limits<uint32_t>::max()));
}

template <class T>
std::optional<T> parse_tag_number(std::string_view text) {
  // std::from_chars does not accept a leading plus sign, so one is removed first.
  if (text.starts_with('+')) text.remove_prefix(1);
  // Refuses an empty text, a lone "+", "++5" and "-5" before the conversion.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // The error code catches overflow, such as 70000 for a uint16_t; the end pointer catches
  // leftovers, such as the x in "12x".
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}
// The template's body is in this source file, so other files can link only against the types
// instantiated here. A new number type needs a line of its own.
template std::optional<uint16_t> parse_tag_number<uint16_t>(std::string_view);
template std::optional<uint32_t> parse_tag_number<uint32_t>(std::string_view);
template std::optional<uint64_t> parse_tag_number<uint64_t>(std::string_view);

Modality parse_modality(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, Modality>, 6> kNames = {{
      {"image", Modality::Image},
      {"audio", Modality::Audio},
      {"video", Modality::Video},
      {"code", Modality::Code},
      {"embedding", Modality::Embedding},
      {"tool_use", Modality::ToolUse},
  }};
  for (const auto& [name, m] : kNames) {
    if (name == text) return m;
  }
  // "text" is not in the table: it gets here like an empty or unknown name.
  return Modality::Text;
}

HardwareProfile decode_hardware_tags(const std::vector<CapabilityTag>& tags) {
  HardwareProfile hw;
  for (const CapabilityTag& t : tags) {
    auto kv = key_and_value(t, TagNamespace::Hardware);
    if (!kv) continue;
    const std::string_view key = kv->key, v = kv->value;
    if (key == "gpu") {
      // A bare "gpu" tag only states that a GPU exists. The test keeps fields that earlier "gpu."
      // tags have already filled in.
      if (!hw.gpu) hw.gpu.emplace();
    } else if (key == "cpu_cores") {
      // Here and below the last tag wins even if its number is invalid: "8" followed by "x" leaves
      // 0, not 8.
      hw.cpu_cores = number_or_zero<uint16_t>(v);
    } else if (key == "cpu_threads") {
      hw.cpu_threads = number_or_zero<uint16_t>(v);
    } else if (key == "memory_gb") {
      hw.memory_gb = number_or_zero<uint32_t>(v);
    } else if (key == "network_gbps") {
      hw.network_gbps = number_or_zero<uint32_t>(v);
    } else if (key == "storage_gb") {
      hw.storage_gb = number_or_zero<uint64_t>(v);
    } else if (key.starts_with("gpu.")) {
      // A "gpu." key is enough to make a GPU present, even if its field is not known below.
      if (!hw.gpu) hw.gpu.emplace();
      GpuInfo& g = *hw.gpu;
      const std::string_view field = key.substr(4);
      if (field == "model") {
        g.model = std::string(v);
      } else if (field == "vendor") {
        g.vendor = vendor_from_text(v);
      } else if (field == "vram_gb") {
        g.vram_gb = number_or_zero<uint32_t>(v);
      } else if (field == "fp16_tflops_x10") {
        g.fp16_tflops_x10 = number_or_zero<uint32_t>(v);
      } else if (field == "compute_units") {
        g.compute_units = number_or_zero<uint16_t>(v);
      } else if (field == "tensor_cores") {
        g.tensor_cores = number_or_zero<uint16_t>(v);
      }
    }
  }
  return hw;
}

std::vector<ModelCapability> decode_model_tags(const std::vector<CapabilityTag>& tags) {
  // The map gathers the tags of one model by index and fixes the output order. Indexes are not
  // kept: models 0 and 7 end up at positions 0 and 1.
  std::map<uint32_t, ModelCapability> models;
  for (const CapabilityTag& t : tags) {
    auto kv = key_and_value(t, TagNamespace::Software);
    if (!kv) continue;
    auto idx = indexed_key(kv->key, "model.");
    if (!idx) continue;
    // Creates the entry before the field is looked at, so an unknown field still adds a model with
    // default values.
    ModelCapability& m = models[idx->index];
    const std::string_view f = idx->field, v = kv->value;
    if (f == "id") {
      m.id = std::string(v);
    } else if (f == "family") {
      m.family = std::string(v);
    } else if (f == "quantization") {
      m.quantization = std::string(v);
    } else if (f == "modalities") {
      // A repeated tag replaces the list instead of extending it. An empty value yields a single
      // Text entry, because split_commas returns one empty piece.
      m.modalities.clear();
      for (std::string_view piece : split_commas(v)) m.modalities.push_back(parse_modality(piece));
    } else if (f == "context_length") {
      m.context_length = number_or_zero<uint32_t>(v);
    } else if (f == "tokens_per_sec") {
      m.tokens_per_sec = number_or_zero<uint32_t>(v);
    } else if (f == "parameters_b_x10") {
      m.parameters_b_x10 = number_or_zero<uint32_t>(v);
    } else if (f == "loaded") {
      m.loaded = v == "true";
    }
  }
  std::vector<ModelCapability> out;
  out.reserve(models.size());
  for (auto& [_, m] : models) out.push_back(std::move(m));
  return out;
}

std::vector<ToolCapability> tool_descriptors_from_tags(const std::vector<CapabilityTag>& tags) {
  // Grouped by index as in decode_model_tags, with the same ascending order and closed gaps.
  std::map<uint32_t, ToolCapability> tools;
  for (const CapabilityTag& t : tags) {
    auto kv = key_and_value(t, TagNamespace::Software);
    if (!kv) continue;
    auto idx = indexed_key(kv->key, "tool.");
    if (!idx) continue;
    ToolCapability& tool = tools[idx->index];
    const std::string_view f = idx->field, v = kv->value;
    if (f == "tool_id") {
      tool.tool_id = std::string(v);
    } else if (f == "name") {
      tool.name = std::string(v);
    } else if (f == "version") {
      tool.version = std::string(v);
    } else if (f == "requires") {
      // An empty value leaves the list as it is; splitting it would add one requirement with an
      // empty name.
      if (!v.empty()) {
        tool.requirements.clear();
        for (std::string_view piece : split_commas(v)) tool.requirements.emplace_back(piece);
      }
    } else if (f == "estimated_time_ms") {
      tool.estimated_time_ms = number_or_zero<uint32_t>(v);
    } else if (f == "stateless") {
      tool.stateless = v == "true";
    }
  }
  std::vector<ToolCapability> out;
  out.reserve(tools.size());
  for (auto& [_, tool] : tools) out.push_back(std::move(tool));
  return out;
}

// The sorted copy is made once and never refreshed, like the other views. The set must therefore
// outlive this object and stay unchanged while it is in use. The caches are filled without a lock,
// so threads must not share one object unguarded.
const std::vector<CapabilityTag>& TagViews::sorted_tags() {
  if (!sorted_) {
    std::vector<CapabilityTag> tags(set_->tags.begin(), set_->tags.end());
    std::sort(tags.begin(), tags.end());
    sorted_ = std::move(tags);
  }
  return *sorted_;
}

const HardwareProfile& TagViews::hardware() {
  if (!hardware_) hardware_ = decode_hardware_tags(sorted_tags());
  return *hardware_;
}

const std::vector<ModelCapability>& TagViews::models() {
  if (!models_) models_ = decode_model_tags(sorted_tags());
  return *models_;
}

const std::vector<ToolCapability>& TagViews::tools() {
  if (!tools_) {
    std::vector<ToolCapability> tools = tool_descriptors_from_tags(sorted_tags());
    for (ToolCapability& t : tools) {
      // The schemas are matched by tool_id, not by tag index, so this must follow the decoding.
      // For the id "grep" the key is "tool::grep::input_schema". Without an entry the decoded
      // schema field stays as it was.
      auto in = set_->metadata.find("tool::" + t.tool_id + "::input_schema");
      if (in != set_->metadata.end()) t.input_schema = in->second;
      auto out = set_->metadata.find("tool::" + t.tool_id + "::output_schema");
      if (out != set_->metadata.end()) t.output_schema = out->second;
    }
    tools_ = std::move(tools);
  }
  return *tools_;
}

CapabilitySummary capability_summary(const CapabilitySet& set) {
  TagViews views(set);
  CapabilitySummary s;
  s.flag = views.hardware().gpu.has_value();
  // Only the low byte is kept, so the count wraps: 300 models give 44, and 256 give 0.
  s.byte = static_cast<uint8_t>(views.models().size() & 0xff);
  s.size_class = capability_size_class(views.hardware().memory_gb);
  return s;
}

uint64_t capability_fingerprint(const CapabilitySet& set) {
  TagViews views(set);
  // The order and number of words are part of the fingerprint, the constant 0 included. Tools,
  // models and tags enter as counts only, so two sets that differ just in a tool's name have the
  // same fingerprint.
  const uint64_t words[] = {views.hardware().memory_gb,
                            views.hardware().gpu ? 1u : 0u,
                            0,
                            views.tools().size(),
                            views.models().size(),
                            set.tags.size()};
  uint64_t h = 0xcbf29ce484222325ULL;
  for (uint64_t x : words) {
    // Each round takes in a whole 64-bit word, where the usual FNV-1a takes one byte; a bytewise
    // version gives other results.
    h ^= x;
    h *= 0x100000001b3ULL;
  }
  return h;
}

void LocalCapabilitySnapshot::publish(CapabilitySet set) {
  // Computed before the lock, so readers do not wait while tags are decoded, and before the set is
  // moved from.
  const uint64_t fingerprint = capability_fingerprint(set);
  std::unique_lock lock(mu_);
  // The first publication has generation 1; 0 means that nothing has been published yet.
  ++view_.generation;
  view_.fingerprint = fingerprint;
  view_.set = std::move(set);
}

LocalCapabilitySnapshot::View LocalCapabilitySnapshot::read() const {
  std::shared_lock lock(mu_);
  // Returns a copy made under the shared lock, so a later publish does not change what the caller
  // holds.
  return view_;
}

CapabilitySet merge_tools(CapabilitySet set, std::vector<ToolCapability> tools) {
  std::vector<ToolCapability> all;
  {
    TagViews views(set);
    // Copies the tools out, since the view and its cache refer to the set that set_tools is about
    // to change. Nothing is matched by id: a tool in both lists appears twice in the combined
    // list.
    all = views.tools();
  }
  all.insert(all.end(), std::make_move_iterator(tools.begin()), std::make_move_iterator(tools.end()));
  set.set_tools(all);
  return set;
}

}  // namespace zev
