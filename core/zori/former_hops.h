// The neighbours each destination was last reached or heard through, kept
// after the route itself is gone: the next hop of a route that aged out, and
// the neighbour that passed on the destination's announcement. A withdrawal
// with no route left to remove counts only from one of them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/identity/entity.h"
#include "platform/keyed_hash.h"

namespace zev {

// Fixed in size whatever peers send: a destination takes a way of its
// bucket (keyed hash) from the least recently written one, and keeps its
// two most recent neighbours.
class FormerHops {
 public:
  static constexpr size_t kWays = 4;
  static constexpr size_t kBuckets = 1'024;
  static constexpr size_t kHopsPerDestination = 2;

  FormerHops();
  FormerHops(const FormerHops&) = delete;
  FormerHops& operator=(const FormerHops&) = delete;

  // `dest` was reached or heard through `hop`.
  void remember(NodeId dest, NodeId hop);
  // True when `hop` is one of the neighbours remembered for `dest`.
  bool was_via(NodeId dest, NodeId hop) const;

  // What the table takes, fixed at construction.
  static constexpr size_t kBytes = kBuckets * kWays * (8 * (2 + kHopsPerDestination));

 private:
  struct Way {
    uint64_t stamp = 0;  // 0: empty
    NodeId dest = 0;
    std::array<NodeId, kHopsPerDestination> hops{};  // most recent first
  };
  using Bucket = std::array<Way, kWays>;
  static_assert(sizeof(Way) == 8 * (2 + kHopsPerDestination));

  size_t bucket_of(NodeId dest) const;

  KeyedHash<NodeId> hash_;
  mutable std::mutex mu_;
  uint64_t stamps_ = 0;
  std::unique_ptr<Bucket[]> buckets_;
};

}  // namespace zev
