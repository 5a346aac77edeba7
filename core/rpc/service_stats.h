// Per-service counters shared by serving and calling on one node, and the
// registry that hands them out by service name.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/sharded_map.h"

namespace zev {

// Bucket bounds in seconds; a twelfth bucket takes anything longer.
inline constexpr std::array<double, 11> kRpcLatencyBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                             0.5,   1,    2.5,   5,    10};
inline constexpr size_t kRpcLatencyBuckets = kRpcLatencyBounds.size() + 1;

// The bucket a duration counts in: the first whose bound is not below it.
size_t rpc_latency_bucket(Duration d);

struct ServiceStats {
  using Counter = std::atomic<uint64_t>;
  using Buckets = std::array<Counter, kRpcLatencyBuckets>;

  Counter client_in_flight{0};
  Counter client_calls{0};
  Counter client_latency_ns_total{0};
  Counter client_latency_count{0};
  Buckets client_latency_buckets{};
  Counter client_no_route{0};
  Counter client_timeouts{0};
  Counter client_server_errors{0};
  Counter client_other_errors{0};

  Counter server_started{0};
  Counter server_in_flight{0};
  Counter server_latency_ns_total{0};
  Counter server_latency_count{0};
  Buckets server_latency_buckets{};

  Counter auth_rejections{0};
  Counter origin_mismatch_drops{0};
  // Frames and answers shed because a registration's queue (1024) was full.
  Counter request_queue_drops{0};
  Counter response_queue_drops{0};
};

// Service name to its shared record. Peers choose the names, so at most
// kMaxNamed get a record of their own; the rest share "__overflow__".
class ServiceStatsRegistry {
 public:
  static constexpr size_t kMaxNamed = 4096;
  static constexpr std::string_view kOverflowName = "__overflow__";

  std::shared_ptr<ServiceStats> entry(std::string_view service);
  size_t size() const;

 private:
  ShardedMap<std::string, std::shared_ptr<ServiceStats>> records_;
};

}  // namespace zev
