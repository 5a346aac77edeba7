/*
 * Keeps a bounded, mutex-guarded record of neighbours per destination. A write finds or claims a
 * way in the destination's bucket and moves the hop to the front; a lookup scans that bucket and
 * leaves its age unchanged.
 */
#include "core/zori/former_hops.h"

#include <algorithm>

namespace zev {

FormerHops::FormerHops() : buckets_(std::make_unique<Bucket[]>(kBuckets)) {}

size_t FormerHops::bucket_of(NodeId dest) const { return hash_(dest) % kBuckets; }

void FormerHops::remember(NodeId dest, NodeId hop) {
  std::lock_guard lock(mu_);
  Bucket& b = buckets_[bucket_of(dest)];
  Way* way = nullptr;
  for (Way& w : b) {
    if (w.stamp != 0 && w.dest == dest) way = &w;
  }
  if (!way) {
    // Empty ways have stamp 0, so they are taken before a written one is evicted.
    way = &*std::min_element(b.begin(), b.end(),
                             [](const Way& x, const Way& y) { return x.stamp < y.stamp; });
    *way = Way{0, dest, {}};
    // Filling both places keeps a default 0 from matching as a neighbour.
    way->hops.fill(hop);
  }
  // `hop` goes to the front; a new one pushes the oldest out.
  auto& hops = way->hops;
  auto at = std::find(hops.begin(), hops.end(), hop);
  // From {A, B}, remembering B gives {B, A}, while a new C takes B's place and gives {C, A}.
  if (at == hops.end()) at = hops.end() - 1;
  std::rotate(hops.begin(), at, at + 1);
  hops[0] = hop;
  way->stamp = ++stamps_;
}

bool FormerHops::was_via(NodeId dest, NodeId hop) const {
  std::lock_guard lock(mu_);
  const Bucket& b = buckets_[bucket_of(dest)];
  return std::any_of(b.begin(), b.end(), [&](const Way& w) {
    return w.stamp != 0 && w.dest == dest &&
           std::find(w.hops.begin(), w.hops.end(), hop) != w.hops.end();
  });
}

}  // namespace zev
