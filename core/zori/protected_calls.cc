/*
 * Tracks calls that outside events can cut short, each tied to one session incarnation. A call
 * enters through one of the two register functions and leaves either quietly through forget or
 * through end, which fires its callback. One mutex guards both the calls and the memory of retired
 * incarnations, so registration and retirement cannot interleave. A separate sharded map hands out
 * one shared registry per node instance.
 */
#include "core/zori/protected_calls.h"

#include "platform/sharded_map.h"

namespace zev {

namespace {
ShardedMap<uint64_t, std::shared_ptr<ProtectedCallRegistry>>& registries() {
  // Allocated once and never deleted, so the map stays usable while other static objects are
  // destroyed at exit.
  static auto* m = new ShardedMap<uint64_t, std::shared_ptr<ProtectedCallRegistry>>();
  return *m;
}
}  // namespace

uint64_t ProtectedCallRegistry::register_call(SessionIncarnation inc,
                                              std::function<void(CallEndReason)> on_end) {
  std::lock_guard lock(mu_);
  uint64_t id = next_call_++;
  calls_.emplace(id, Call{std::move(inc), std::move(on_end)});
  return id;
}

std::optional<uint64_t> ProtectedCallRegistry::try_register_call(
    SessionIncarnation inc, std::function<void(CallEndReason)> on_end) {
  std::lock_guard lock(mu_);
  // Checked under the same lock as the insert: a retirement either came first and is seen here
  // while still remembered, or comes later and finds the call in calls_.
  if (retired_.count(inc) != 0) return std::nullopt;
  uint64_t id = next_call_++;
  calls_.emplace(id, Call{std::move(inc), std::move(on_end)});
  return id;
}

void ProtectedCallRegistry::forget(uint64_t call) {
  // Declared outside the locked scope so that the callback's captures are destroyed after mu_ is
  // released.
  std::function<void(CallEndReason)> dropped;
  {
    std::lock_guard lock(mu_);
    auto it = calls_.find(call);
    if (it == calls_.end()) return;
    dropped = std::move(it->second.on_end);
    calls_.erase(it);
  }
}

void ProtectedCallRegistry::end(Call& c, CallEndReason reason) {
  // The stored callback is emptied before it is invoked, so it can run at most once.
  if (c.on_end) std::exchange(c.on_end, {})(reason);
}

void ProtectedCallRegistry::release_active_call(uint64_t call, CallEndReason reason) {
  std::lock_guard lock(mu_);
  auto it = calls_.find(call);
  if (it == calls_.end()) return;
  end(it->second, reason);
  calls_.erase(it);
}

void ProtectedCallRegistry::drain_active_calls(CallEndReason reason) {
  std::lock_guard lock(mu_);
  for (auto& [id, c] : calls_) end(c, reason);
  calls_.clear();
}

void ProtectedCallRegistry::retire_previous(const SessionIncarnation& inc) {
  std::lock_guard lock(mu_);
  // A repeated retirement adds no second queue entry, which keeps set and queue in step, and does
  // not renew its age. The 1025th distinct incarnation pushes out the one retired first.
  if (retired_.insert(inc).second) {
    retired_fifo_.push_back(inc);
    if (retired_fifo_.size() > kRetiredMemory) {
      retired_.erase(retired_fifo_.front());
      retired_fifo_.pop_front();
    }
  }
  for (auto it = calls_.begin(); it != calls_.end();) {
    if (it->second.inc == inc) {
      end(it->second, CallEndReason::SessionRetired);
      it = calls_.erase(it);
    } else {
      ++it;
    }
  }
}

bool ProtectedCallRegistry::is_retired(const SessionIncarnation& inc) const {
  std::lock_guard lock(mu_);
  return retired_.count(inc) != 0;
}

size_t ProtectedCallRegistry::retired_count() const {
  std::lock_guard lock(mu_);
  return retired_.size();
}

bool ProtectedCallRegistry::is_active(uint64_t call) const {
  std::lock_guard lock(mu_);
  return calls_.count(call) != 0;
}

size_t ProtectedCallRegistry::active_calls() const {
  std::lock_guard lock(mu_);
  return calls_.size();
}

std::shared_ptr<ProtectedCallRegistry> protected_call_registry(uint64_t node_instance) {
  return registries().get_or_insert_with(
      node_instance, [] { return std::make_shared<ProtectedCallRegistry>(); },
      [](const std::shared_ptr<ProtectedCallRegistry>& r, bool) { return r; });
}

std::shared_ptr<ProtectedCallRegistry> find_protected_call_registry(uint64_t node_instance) {
  return registries().get(node_instance).value_or(nullptr);
}

// Only unlinks the registry: its calls stay active until someone drains the returned pointer, and
// other holders keep the old registry alive.
std::shared_ptr<ProtectedCallRegistry> remove_protected_call_registry(uint64_t node_instance) {
  return registries().remove(node_instance).value_or(nullptr);
}

}  // namespace zev
