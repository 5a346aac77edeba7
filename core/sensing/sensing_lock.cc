/*
 * Tracks which sensing lock ranks the current thread holds and stops on a take that breaks the
 * order. In checked builds SensingMutex notes a take before it blocks on the mutex, so a wrong
 * order is reported instead of deadlocking, and clears the rank after unlocking.
 */
#include "core/sensing/sensing_lock.h"

#include <bit>
#include <string>

#include "platform/panic.h"

namespace zev {

namespace {

// One bit per rank is enough because a second lock of a held rank is refused.
thread_local uint32_t held_sensing_ranks = 0;

uint32_t sensing_rank_bit(SensingLockRank rank) { return uint32_t{1} << static_cast<uint8_t>(rank); }

}  // namespace

std::string_view lock_rank_name(SensingLockRank rank) {
  switch (rank) {
    case SensingLockRank::OrgLease:
      return "organization lease";
    case SensingLockRank::LeaseMutation:
      return "lease mutation";
    case SensingLockRank::LeaseScheduler:
      return "lease scheduler";
    case SensingLockRank::LeaseRegistry:
      return "lease registry";
    case SensingLockRank::Registration:
      return "sensing registration";
    case SensingLockRank::Outer:
      return "outer sensing";
    case SensingLockRank::Table:
      return "sensing table";
    case SensingLockRank::LeaderState:
      return "leader state";
    case SensingLockRank::DeliveryTable:
      return "delivery table";
    case SensingLockRank::OriginStreamTable:
      return "origin stream table";
    case SensingLockRank::Leaf:
      return "leaf";
  }
  return "unknown";
}

namespace lock_rank {

void note_acquire(SensingLockRank rank) {
  // Any held bit at or above this rank is an out-of-order take.
  const uint32_t at_or_after = ~(sensing_rank_bit(rank) - 1);
  // For Table, rank 7, the mask covers bits 7 and up: a held Outer, bit 6, passes, while a held
  // Table or DeliveryTable does not.
  if ((held_sensing_ranks & at_or_after) != 0) {
    // The highest set bit is the innermost lock: with Outer and DeliveryTable held, the bit width
    // is 10 and the rank 9.
    const auto innermost = static_cast<SensingLockRank>(std::bit_width(held_sensing_ranks) - 1);
    bug("sensing lock order: " + std::string(lock_rank_name(rank)) + " lock taken while holding the " +
        std::string(lock_rank_name(innermost)) + " lock");
  }
  held_sensing_ranks |= sensing_rank_bit(rank);
}

// Clears just this rank, so locks may be released in any order.
void note_release(SensingLockRank rank) { held_sensing_ranks &= ~sensing_rank_bit(rank); }

uint32_t held_on_this_thread() { return held_sensing_ranks; }

}  // namespace lock_rank

}  // namespace zev
