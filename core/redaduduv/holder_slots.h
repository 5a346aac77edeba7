// Bounds on a holder's work for its peers: a requester gets at most
// `per_requester` requests served at once, the node at most `total`; later
// requests wait in arrival order (at most `max_waiting`, of which at most
// `max_waiting_per_requester` from one requester, so one peer cannot fill
// the queue for all), and beyond that they are dropped and counted. A
// started job gives its slot back with release() when its sending is over.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "core/identity/entity.h"

namespace zev {

struct HolderBounds {
  size_t per_requester = 16;
  size_t total = 64;
  size_t max_waiting = 1024;
  size_t max_waiting_per_requester = 256;
};

class HolderSlots {
 public:
  using Job = std::function<void()>;
  enum class Admission : uint8_t { Started, Waiting, Dropped };

  explicit HolderSlots(HolderBounds bounds = {}) : bounds_(bounds) {}

  // Starts the job now (outside the lock) when both bounds allow.
  Admission admit(NodeId requester, Job job);
  // Frees the requester's slot and starts the first waiting job that fits.
  void release(NodeId requester);

  size_t running() const;
  size_t running_for(NodeId requester) const;
  size_t waiting() const;
  size_t waiting_for(NodeId requester) const;
  // The most jobs of any one requester that ran at once.
  size_t peak_per_requester() const;
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  const HolderBounds& bounds() const { return bounds_; }

 private:
  struct Waiting {
    NodeId requester;
    Job job;
  };
  bool fits_locked(NodeId requester) const;
  void take_locked(NodeId requester);

  const HolderBounds bounds_;
  mutable std::mutex mu_;
  size_t running_ = 0;
  size_t peak_ = 0;
  std::unordered_map<NodeId, size_t> per_;
  std::deque<Waiting> waiting_;
  std::unordered_map<NodeId, size_t> waiting_per_;
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace zev
