/*
 * Keeps tool descriptors in a map under one mutex, with a shared list of them built on demand. A
 * change drops the cached list under the lock and calls changed() after releasing it, so a
 * listener that asks for snapshot() gets the new state.
 */
#include "core/announce/tool_registry.h"

#include <utility>

namespace zev {

void ToolRegistry::insert(ToolDescriptor tool) {
  {
    std::lock_guard lock(mu_);
    // Copied first, because the descriptor holding the id is itself moved into the map.
    std::string id = tool.tool_id;
    tools_.insert_or_assign(std::move(id), std::move(tool));
    // Readers that hold the old list keep it unchanged.
    snapshot_.reset();
  }
  changed();
}

bool ToolRegistry::remove(const std::string& tool_id) {
  {
    std::lock_guard lock(mu_);
    if (tools_.erase(tool_id) == 0) return false;
    snapshot_.reset();
  }
  changed();
  return true;
}

size_t ToolRegistry::size() const {
  std::lock_guard lock(mu_);
  return tools_.size();
}

std::optional<ToolDescriptor> ToolRegistry::find(const std::string& tool_id) const {
  std::lock_guard lock(mu_);
  auto it = tools_.find(tool_id);
  if (it == tools_.end()) return std::nullopt;
  return it->second;
}

ToolRegistry::Snapshot ToolRegistry::snapshot() {
  std::lock_guard lock(mu_);
  if (!snapshot_) {
    std::vector<ToolDescriptor> list;
    list.reserve(tools_.size());
    for (const auto& [id, tool] : tools_) list.push_back(tool);
    snapshot_ = std::make_shared<const std::vector<ToolDescriptor>>(std::move(list));
  }
  return snapshot_;
}

bool ToolRegistry::has_snapshot() const {
  std::lock_guard lock(mu_);
  return snapshot_ != nullptr;
}

void ToolRegistry::set_on_change(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  on_change_ = std::move(fn);
}

void ToolRegistry::changed() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    // Copied so that it runs without mu_; a callback that uses the registry would otherwise
    // deadlock.
    fn = on_change_;
  }
  if (fn) fn();
}

}  // namespace zev
