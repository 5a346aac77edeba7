// A placement node in memory, for the placement and runtime suites.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/hulvo/replication_placement.h"

namespace zev::testing {

// The node's announcement side in memory: the announced set, a lock that
// can be made unobtainable, every announce recorded.
class MemoryPlacementNode final : public PlacementNode {
 public:
  std::optional<AnnounceLockGuard> lock_announce(std::chrono::nanoseconds) override {
    if (before_lock) before_lock();
    ++lock_attempts;
    if (!lock_available) return std::nullopt;
    return AnnounceLockGuard(lock);
  }
  CapabilitySet announced_set() const override {
    std::lock_guard g(mu);
    return set;
  }
  void replace_announced_set(CapabilitySet s) override {
    std::lock_guard g(mu);
    set = std::move(s);
  }
  asio::awaitable<Status<AdapterError>> announce(WideDuration ttl, std::optional<CapabilitySet> s) override {
    std::lock_guard g(mu);
    ttls.push_back(ttl.secs);
    if (s) set = std::move(*s);
    announced.push_back(set.sorted_tag_texts());
    if (fail_announce) co_return err(AdapterError::connection("announce down"));
    co_return Status<AdapterError>();
  }
  std::vector<NodeId> publishers_of(std::string_view tag) const override {
    std::vector<NodeId> out;
    for (const auto& [node, tags] : fold) {
      for (const auto& t : tags) {
        if (t == tag) out.push_back(node);
      }
    }
    return out;
  }
  std::vector<std::string> tags() const { return announced_set().sorted_tag_texts(); }

  mutable std::mutex mu;
  AnnounceLock lock;
  // Runs first in every lock attempt (a test holds the attempt there).
  std::function<void()> before_lock;
  std::atomic<bool> lock_available{true};
  std::atomic<bool> fail_announce{false};
  std::atomic<int> lock_attempts{0};
  CapabilitySet set;
  std::vector<std::vector<std::string>> announced;
  std::vector<uint64_t> ttls;
  std::vector<std::pair<NodeId, std::vector<std::string>>> fold;
};

}  // namespace zev::testing
