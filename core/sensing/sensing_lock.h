// Sensing mutexes with their place in the one lock order of the sensing
// state, outer to inner. A path takes only locks ranked after every lock it
// already holds; checked builds abort on an out-of-order take, which turns a
// latent deadlock into a failure at the first wrong path. No recursion.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>

namespace zev {

enum class SensingLockRank : uint8_t {
  OrgLease = 1,
  LeaseMutation,
  LeaseScheduler,
  LeaseRegistry,
  Registration,
  Outer,
  Table,
  LeaderState,
  DeliveryTable,
  OriginStreamTable,
  // Watch table, equivocation guard and shard locks: nothing is taken
  // under them, and no two are held together.
  Leaf,
};

std::string_view lock_rank_name(SensingLockRank rank);

namespace lock_rank {

// On in debug and thread-sanitizer builds.
#if !defined(NDEBUG) || defined(ZEV_TSAN) || defined(ZEV_LOCK_RANK_CHECKS)
inline constexpr bool kChecked = true;
#else
inline constexpr bool kChecked = false;
#endif

// Records a take on this thread; aborts when a lock of the same or a later
// rank is already held.
void note_acquire(SensingLockRank rank);
void note_release(SensingLockRank rank);
// Ranks this thread holds, as a bit set (bit = rank).
uint32_t held_on_this_thread();

}  // namespace lock_rank

class SensingMutex {
 public:
  explicit SensingMutex(SensingLockRank rank) : rank_(rank) {}
  SensingMutex(const SensingMutex&) = delete;
  SensingMutex& operator=(const SensingMutex&) = delete;

  void lock() {
    if constexpr (lock_rank::kChecked) lock_rank::note_acquire(rank_);
    mu_.lock();
  }
  bool try_lock() {
    if constexpr (lock_rank::kChecked) lock_rank::note_acquire(rank_);
    if (mu_.try_lock()) return true;
    if constexpr (lock_rank::kChecked) lock_rank::note_release(rank_);
    return false;
  }
  void unlock() {
    mu_.unlock();
    if constexpr (lock_rank::kChecked) lock_rank::note_release(rank_);
  }

  SensingLockRank rank() const { return rank_; }

 private:
  std::mutex mu_;
  SensingLockRank rank_;
};

}  // namespace zev
