#include "core/zori/inbound/handshake_budget.h"

#include <algorithm>
#include <chrono>

namespace zev {
namespace {

constexpr uint64_t kSecondNs = 1'000'000'000;

}  // namespace

HandshakeWorkBudget::HandshakeWorkBudget(uint64_t per_second)
    : cost_ns_(std::max<uint64_t>(1, kSecondNs / std::max<uint64_t>(1, per_second))),
      credit_ns_(kSecondNs) {}

bool HandshakeWorkBudget::try_take(Instant now) {
  std::lock_guard lock(mu_);
  if (started_ && now > last_) {
    const auto gained = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_).count();
    credit_ns_ = std::min<uint64_t>(kSecondNs, credit_ns_ + static_cast<uint64_t>(gained));
  }
  if (!started_ || now > last_) last_ = now;
  started_ = true;
  if (credit_ns_ < cost_ns_) return false;
  credit_ns_ -= cost_ns_;
  return true;
}

}  // namespace zev
