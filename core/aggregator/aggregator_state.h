// What a node hosting an aggregator exposes of it: the subnet and fold kinds
// it folds, its summary cadence, its generation, and its buffer of recent
// summaries behind a reader-writer lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <shared_mutex>
#include <vector>

#include "core/aggregator/fold_query.h"
#include "platform/clock.h"

namespace zev {

class AggregatorState {
 public:
  AggregatorState(SubnetId source_subnet, std::vector<uint16_t> fold_kinds, Duration summary_interval,
                  size_t buffer_limit = 64);

  SubnetId source_subnet() const { return source_subnet_; }
  const std::vector<uint16_t>& fold_kinds() const { return fold_kinds_; }
  Duration summary_interval() const { return summary_interval_; }
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  // One summary tick: the buffer keeps the newest `buffer_limit`.
  void record(std::vector<SummaryAnnouncement> summaries);
  // The buffered summaries, oldest first, copied under the read lock.
  std::vector<SummaryAnnouncement> recent() const;

 private:
  SubnetId source_subnet_;
  std::vector<uint16_t> fold_kinds_;
  Duration summary_interval_;
  size_t buffer_limit_;
  std::atomic<uint64_t> generation_{0};
  mutable std::shared_mutex lock_;
  std::deque<SummaryAnnouncement> buffer_;
};

}  // namespace zev
