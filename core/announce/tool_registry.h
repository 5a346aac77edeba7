// The tools this node serves over mesh RPC, as the SDK and the MCP wrap
// register them. Announcements read them through a cached snapshot list
// that is rebuilt only after the registry changed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zev {

struct ToolDescriptor {
  std::string tool_id;
  std::string name;
  std::optional<std::string> description;
  std::string version = "1.0.0";
  std::optional<std::string> input_schema;
  std::optional<std::string> output_schema;
  std::vector<std::string> requirements;  // "requires"
  std::vector<std::string> tags;
  uint32_t estimated_time_ms = 0;
  bool streaming = false;
  uint32_t node_count = 1;
  bool stateless = true;
  std::optional<std::string> pricing_terms;
  friend bool operator==(const ToolDescriptor&, const ToolDescriptor&) = default;
};

class ToolRegistry {
 public:
  using Snapshot = std::shared_ptr<const std::vector<ToolDescriptor>>;

  ToolRegistry() = default;
  ToolRegistry(const ToolRegistry&) = delete;
  ToolRegistry& operator=(const ToolRegistry&) = delete;

  // Adds or replaces the tool of the descriptor's id.
  void insert(ToolDescriptor tool);
  // True when the tool was there.
  bool remove(const std::string& tool_id);
  size_t size() const;
  bool empty() const { return size() == 0; }
  std::optional<ToolDescriptor> find(const std::string& tool_id) const;

  // The descriptors in id order; built on first use after a change and kept
  // for later readers.
  Snapshot snapshot();
  // Whether a snapshot is cached (for tests of the reuse).
  bool has_snapshot() const;

  // Called after every change, outside the registry's lock.
  void set_on_change(std::function<void()> fn);

 private:
  void changed();

  mutable std::mutex mu_;
  std::map<std::string, ToolDescriptor> tools_;
  Snapshot snapshot_;
  std::function<void()> on_change_;
};

}  // namespace zev
