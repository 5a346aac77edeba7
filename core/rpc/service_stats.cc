/*
 * Sorts call durations into latency buckets and hands out one shared counter record per service
 * name.
 */
#include "core/rpc/service_stats.h"

namespace zev {

size_t rpc_latency_bucket(Duration d) {
  // Nanoseconds to seconds: 30'000'000 becomes 0.03, which exceeds 0.025 and lands in bucket 3,
  // bound 0.05.
  const double s = static_cast<double>(d.count()) / 1e9;
  for (size_t i = 0; i < kRpcLatencyBounds.size(); ++i) {
    if (s <= kRpcLatencyBounds[i]) return i;
  }
  return kRpcLatencyBounds.size();
}

std::shared_ptr<ServiceStats> ServiceStatsRegistry::entry(std::string_view service) {
  const std::string name(service);
  // Looked up before the cap is tested, so known names keep their record when the table is full.
  if (auto found = records_.get(name)) return *found;
  // Counted shard by shard: concurrent new names may overshoot the cap a little.
  const std::string key = records_.size() >= kMaxNamed ? std::string(kOverflowName) : name;
  return records_.get_or_insert_with(
      key, [] { return std::make_shared<ServiceStats>(); },
      [](std::shared_ptr<ServiceStats>& s, bool) { return s; });
}

size_t ServiceStatsRegistry::size() const { return records_.size(); }

}  // namespace zev
