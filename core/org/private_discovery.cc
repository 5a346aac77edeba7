#include "core/org/private_discovery.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace zev {

namespace {
std::strong_ordering compare_bytes(const ByteArray<32>& a, const ByteArray<32>& b) {
  const int c = std::memcmp(a.data(), b.data(), a.size());
  return c < 0 ? std::strong_ordering::less
               : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}
}  // namespace

ByteArray<AudienceSelector::kSize> AudienceSelector::encode() const {
  ByteArray<kSize> out{};
  out[0] = kind;
  std::copy(scope.begin(), scope.end(), out.begin() + 1);
  std::copy(audience_handle.begin(), audience_handle.end(), out.begin() + 33);
  std::copy(capability_digest.begin(), capability_digest.end(), out.begin() + 65);
  return out;
}

AudienceSelector AudienceSelector::decode(std::span<const uint8_t, kSize> b) {
  AudienceSelector s;
  s.kind = b[0];
  std::copy_n(b.begin() + 1, 32, s.scope.begin());
  std::copy_n(b.begin() + 33, 32, s.audience_handle.begin());
  std::copy_n(b.begin() + 65, 32, s.capability_digest.begin());
  return s;
}

std::strong_ordering operator<=>(const AudienceSelector& a, const AudienceSelector& b) {
  if (auto c = a.kind <=> b.kind; c != 0) return c;
  if (a.kind != 0) {
    if (auto c = compare_bytes(a.scope, b.scope); c != 0) return c;
    if (auto c = compare_bytes(a.audience_handle, b.audience_handle); c != 0) return c;
  }
  return compare_bytes(a.capability_digest, b.capability_digest);
}

std::optional<AudienceSelector> PrivateDiscoverySource::find_stale(Table::const_iterator from,
                                                                   uint64_t epoch) const {
  for (auto it = from; it != table_.end(); ++it) {
    auto artifact = it->second->primary.load();
    if (artifact && artifact->epoch < epoch) return it->first;
  }
  return std::nullopt;
}

bool PrivateDiscoverySource::clear_entry(const AudienceSelector& s) {
  auto it = table_.find(s);
  if (it == table_.end()) return false;
  it->second->secondary.store(AtomicCell<PrivateRouteArtifact>::Handle{});
  return it->second->primary.exchange(AtomicCell<PrivateDiscoveryArtifact>::Handle{}) != nullptr;
}

void PrivateDiscoverySource::withdraw_below_epoch(uint64_t epoch) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    std::vector<AudienceSelector> stale;
    for (auto pos = table_.cbegin();;) {
      auto s = find_stale(pos, epoch);
      if (!s) break;
      stale.push_back(*s);
      pos = std::next(table_.find(*s));
    }
    uint64_t count = 0;
    for (const AudienceSelector& s : stale) {
      if (clear_entry(s)) ++count;
      dirty_.insert(s);
    }
    retired_.fetch_add(count, std::memory_order_relaxed);
    wake = !dirty_.empty();
  }
  if (wake) signal_->raise();
}

void PrivateDiscoverySource::fence() {
  std::lock_guard lock(mu_);
  uint64_t count = 0;
  for (auto& [selector, entry] : table_) {
    entry->secondary.store(AtomicCell<PrivateRouteArtifact>::Handle{});
    if (entry->primary.exchange(AtomicCell<PrivateDiscoveryArtifact>::Handle{})) ++count;
  }
  dirty_.clear();
  fenced_ = true;
  retired_.fetch_add(count, std::memory_order_relaxed);
}

void PrivateDiscoverySource::admit(const AudienceSelector& selector,
                                   PrivateDiscoveryArtifact artifact,
                                   std::optional<PrivateRouteArtifact> route) {
  std::lock_guard lock(mu_);
  auto& entry = table_[selector];
  if (!entry) entry = std::make_shared<DiscoveryEntry>();
  entry->primary.store(std::move(artifact));
  if (route) entry->secondary.store(std::move(*route));
  dirty_.erase(selector);
}

std::shared_ptr<const PrivateDiscoveryArtifact> PrivateDiscoverySource::artifact(
    const AudienceSelector& s) const {
  std::lock_guard lock(mu_);
  auto it = table_.find(s);
  return it == table_.end() ? nullptr : it->second->primary.load();
}

std::shared_ptr<const PrivateRouteArtifact> PrivateDiscoverySource::route(
    const AudienceSelector& s) const {
  std::lock_guard lock(mu_);
  auto it = table_.find(s);
  return it == table_.end() ? nullptr : it->second->secondary.load();
}

size_t PrivateDiscoverySource::entries() const {
  std::lock_guard lock(mu_);
  return table_.size();
}

std::set<AudienceSelector> PrivateDiscoverySource::dirty_selectors() const {
  std::lock_guard lock(mu_);
  return dirty_;
}

bool PrivateDiscoverySource::fenced() const {
  std::lock_guard lock(mu_);
  return fenced_;
}

}  // namespace zev
