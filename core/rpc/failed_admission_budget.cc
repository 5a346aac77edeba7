/*
 * Keeps a token bucket per failing peer: a recorded failure creates the bucket if needed and takes
 * a token, while the throttle check takes none. Both refill the bucket first from the time
 * elapsed, so no timer runs. One mutex guards the map and the throttle count, and refill relies on
 * its caller holding it.
 */
#include "core/rpc/failed_admission_budget.h"

#include <algorithm>

namespace zev {

std::string AdmissionRateLimitError::message() const {
  return "invalid admission rate-limit config: " + field + " must be > 0";
}

Status<AdmissionRateLimitError> check_admission_rate_limit(const AdmissionRateLimitConfig& c) {
  if (c.max_entries == 0) return err(AdmissionRateLimitError{"max_entries"});
  if (c.max_entries_per_caller == 0) return err(AdmissionRateLimitError{"max_entries_per_caller"});
  if (c.max_entries_per_external_org == 0) {
    return err(AdmissionRateLimitError{"max_entries_per_external_org"});
  }
  return {};
}

Result<std::shared_ptr<FailedAdmissionBudget>, AdmissionRateLimitError>
FailedAdmissionBudget::create(AdmissionRateLimitConfig config) {
  ZEV_TRY(check_admission_rate_limit(config));
  return std::make_shared<FailedAdmissionBudget>(config);
}

// Whole seconds only; the part of a second is neither refilled nor carried.
void FailedAdmissionBudget::refill(Entry& e, Instant now) const {
  // `now` is taken before the lock, so an older one can come in late; it must not move last_refill
  // back.
  if (now < e.last_refill) return;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - e.last_refill).count();
  // last_refill stays put here, so calls less than a second apart still add up to a whole one.
  if (secs < 1) return;
  uint64_t add = 0;
  uint64_t sum = 0;
  const uint32_t burst = config_.max_entries_per_caller;
  const uint32_t per_sec = config_.max_entries_per_external_org;
  // An overflow means more than the burst, so it fills the bucket too. With the defaults, an empty
  // bucket after 2.9 s gets 2 * 8 = 16 tokens.
  if (__builtin_mul_overflow(static_cast<uint64_t>(secs), uint64_t{per_sec}, &add) ||
      __builtin_add_overflow(add, uint64_t{e.tokens}, &sum) || sum > burst) {
    e.tokens = burst;
  } else {
    e.tokens = static_cast<uint32_t>(sum);
  }
  e.last_refill = now;
}

void FailedAdmissionBudget::record_failed_admission(NodeId peer, Instant now) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) {
    if (peers_.size() >= config_.max_entries) {
      auto oldest = std::min_element(peers_.begin(), peers_.end(), [](const auto& a, const auto& b) {
        return a.second.last_seen < b.second.last_seen;
      });
      if (oldest != peers_.end()) peers_.erase(oldest);
    }
    // A new bucket starts full and is charged below like any other: 64 becomes 63 by default.
    it = peers_.emplace(peer, Entry{now, now, config_.max_entries_per_caller}).first;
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
  // A check counts as being seen, so a throttled peer that keeps asking moves back in the eviction
  // order.
  it->second.last_seen = now;
  if (it->second.tokens > 0) return false;
  ++throttled_;
  return true;
}

uint64_t FailedAdmissionBudget::throttled_count() const {
  std::lock_guard lock(mu_);
  return throttled_;
}

// The count as of the last refill; time since then is not credited.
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
