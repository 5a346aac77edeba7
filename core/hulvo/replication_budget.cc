/*
 * Decides whether replication traffic of a given byte cost may go out now. For a non-zero cost
 * admit() refills the bucket for the time passed, applies the rule of the request's class and
 * takes the cost from the one token count the classes share. A single mutex covers refill,
 * decision and charge, so concurrent callers cannot spend the same tokens.
 */
#include "core/hulvo/replication_budget.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace zev {

namespace {

constexpr auto kBackgroundInterval = std::chrono::seconds(60);

double usable_fraction(float f) {
  // Zero, subnormal, infinite and NaN fractions still let a trickle through.
  if (!std::isnormal(f) || f < 0) return std::numeric_limits<float>::epsilon();
  return std::min(1.0, static_cast<double>(f));
}

}  // namespace

// Capacity is one second of refill and the bucket starts full: a fraction of 0.5 gives 62,500,000
// bytes. The background interval starts here too, so a new bucket gives no small grant in its
// first minute.
TokenBucket::TokenBucket(float budget_fraction, Instant now)
    : capacity_(usable_fraction(budget_fraction) * kLinkBytesPerSec),
      rate_(capacity_),
      tokens_(capacity_),
      last_refill_(now),
      last_background_grant_(now) {}

double TokenBucket::tokens() const {
  std::lock_guard lock(mu_);
  return tokens_;
}

double TokenBucket::overdraft_total() const {
  std::lock_guard lock(mu_);
  return overdraft_total_;
}

bool TokenBucket::admit(uint64_t cost, SyncClass sync_class, Instant now, float background_fraction) {
  if (cost == 0) return true;
  std::lock_guard lock(mu_);
  if (now > last_refill_) {
    const double secs = std::chrono::duration<double>(now - last_refill_).count();
    tokens_ = std::min(capacity_, tokens_ + secs * rate_);
    last_refill_ = now;
  }
  const double c = static_cast<double>(cost);
  switch (sync_class) {
    case SyncClass::Normal:
      if (tokens_ >= c) {
        tokens_ -= c;
        return true;
      }
      // A request that can never fit goes through on a full bucket.
      if (c > capacity_ && tokens_ >= capacity_ - 2.220446049250313e-16) {
        tokens_ = 0;
        return true;
      }
      return false;
    case SyncClass::Background: {
      // With a background fraction of 0.25 the reserve is 75% of capacity: background requests
      // stop there while Normal ones can still draw.
      const double reserve = std::max(1.0 - static_cast<double>(background_fraction), 0.0) * capacity_;
      if (tokens_ >= c && tokens_ - c >= reserve) {
        tokens_ -= c;
        last_background_grant_ = now;
        return true;
      }
      if (last_background_grant_ && (now <= *last_background_grant_ || now - *last_background_grant_ <= kBackgroundInterval)) {
        return false;
      }
      if (c > 0.1 * capacity_) return false;
      tokens_ = std::max(tokens_ - c, 0.0);
      last_background_grant_ = now;
      return true;
    }
    case SyncClass::Overdraft:
      if (c > 0.5 * capacity_) return false;
      // Tokens stop at zero instead of going negative, so an overdraft leaves no debt for later
      // requests to pay off.
      tokens_ = std::max(tokens_ - c, 0.0);
      overdraft_total_ += c;
      return true;
  }
  return false;
}

}  // namespace zev
