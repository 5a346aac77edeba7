// A leader's replication byte budget: a token bucket refilled at a share of
// 1 Gbit/s, with a reserved share that background catch-up may not dip into
// (except a small grant once a minute) and a bounded overdraft class.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "core/hulvo/sync_chunk.h"
#include "platform/clock.h"

namespace zev {

class TokenBucket {
 public:
  static constexpr double kLinkBytesPerSec = 125'000'000.0;

  TokenBucket(float budget_fraction, Instant now);

  bool admit(uint64_t cost, SyncClass sync_class, Instant now, float background_fraction);

  double capacity() const { return capacity_; }
  double tokens() const;
  double overdraft_total() const;

 private:
  mutable std::mutex mu_;
  double capacity_;
  double rate_;
  double tokens_;
  Instant last_refill_;
  std::optional<Instant> last_background_grant_;
  double overdraft_total_ = 0;
};

}  // namespace zev
