/*
 * Holds a bounded queue of recent summaries and counts ticks. Appending takes the exclusive lock
 * and copying the shared one, so a reader never sees half a batch, while the generation is atomic
 * and read without the lock.
 */
#include "core/aggregator/aggregator_state.h"

#include <mutex>

namespace zev {

AggregatorState::AggregatorState(SubnetId source_subnet, std::vector<uint16_t> fold_kinds, Duration summary_interval,
                                 size_t buffer_limit)
    : source_subnet_(source_subnet),
      fold_kinds_(std::move(fold_kinds)),
      summary_interval_(summary_interval),
      buffer_limit_(buffer_limit) {}

void AggregatorState::record(std::vector<SummaryAnnouncement> summaries) {
  std::unique_lock hold(lock_);
  for (SummaryAnnouncement& s : summaries) buffer_.push_back(std::move(s));
  while (buffer_.size() > buffer_limit_) buffer_.pop_front();
  // Adds one per call, so an empty batch still counts as a tick.
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

std::vector<SummaryAnnouncement> AggregatorState::recent() const {
  std::shared_lock hold(lock_);
  return {buffer_.begin(), buffer_.end()};
}

}  // namespace zev
