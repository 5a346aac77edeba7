#include "core/rpc/failed_admission_budget.h"

#include <algorithm>

namespace zev {

std::string AdmissionRateLimitError::message() const {
  return "invalid admission rate-limit config: " + field + " must be greater than 0";
}

Result<std::shared_ptr<FailedAdmissionBudget>, AdmissionRateLimitError>
FailedAdmissionBudget::create(FailedAdmissionConfig config) {
  if (config.max_peers == 0) return err(AdmissionRateLimitError{"max_peers"});
  if (config.burst == 0) return err(AdmissionRateLimitError{"burst"});
  if (config.refill_per_sec == 0) return err(AdmissionRateLimitError{"refill_per_sec"});
  return std::make_shared<FailedAdmissionBudget>(config);
}

// Whole seconds only; the part of a second is neither refilled nor carried.
void FailedAdmissionBudget::refill(Entry& e, Instant now) const {
  if (now < e.last_refill) return;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - e.last_refill).count();
  if (secs < 1) return;
  uint64_t add = 0;
  uint64_t sum = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(secs), uint64_t{config_.refill_per_sec}, &add) ||
      __builtin_add_overflow(add, uint64_t{e.tokens}, &sum) || sum > config_.burst) {
    e.tokens = config_.burst;
  } else {
    e.tokens = static_cast<uint32_t>(sum);
  }
  e.last_refill = now;
}

void FailedAdmissionBudget::record_failed_admission(NodeId peer, Instant now) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) {
    if (peers_.size() >= config_.max_peers) {
      auto oldest = std::min_element(peers_.begin(), peers_.end(), [](const auto& a, const auto& b) {
        return a.second.last_seen < b.second.last_seen;
      });
      if (oldest != peers_.end()) peers_.erase(oldest);
    }
    it = peers_.emplace(peer, Entry{now, now, config_.burst}).first;
  }
  Entry& e = it->second;
  refill(e, now);
  if (e.tokens > 0) --e.tokens;
  e.last_seen = now;
}

bool FailedAdmissionBudget::check_throttled(NodeId peer, Instant now) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return false;
  refill(it->second, now);
  it->second.last_seen = now;
  if (it->second.tokens > 0) return false;
  ++throttled_;
  return true;
}

uint64_t FailedAdmissionBudget::throttled_count() const {
  std::lock_guard lock(mu_);
  return throttled_;
}

std::optional<uint32_t> FailedAdmissionBudget::tokens(NodeId peer) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return std::nullopt;
  return it->second.tokens;
}

size_t FailedAdmissionBudget::tracked() const {
  std::lock_guard lock(mu_);
  return peers_.size();
}

}  // namespace zev
