// The settings of one Hulvo file, fixed for the file's life, and the
// validation of its replication part.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/result.h"

namespace zev {

// Seconds and nanoseconds (below one second), as configurations hold them.
struct HulvoDuration {
  uint64_t secs = 0;
  uint32_t nanos = 0;

  bool is_zero() const { return secs == 0 && nanos == 0; }
  // Saturates at UINT64_MAX.
  uint64_t total_nanos() const;
  static HulvoDuration from_millis(uint64_t ms);
  friend bool operator==(const HulvoDuration&, const HulvoDuration&) = default;
};

struct FsyncPolicy {
  enum class Kind : uint8_t { Never, EveryN, Interval, IntervalOrBytes };
  Kind kind = Kind::Never;
  uint64_t n = 0;            // EveryN: entries
  HulvoDuration interval;    // Interval, IntervalOrBytes
  uint64_t bytes = 0;        // IntervalOrBytes

  static FsyncPolicy never() { return {}; }
  static FsyncPolicy every_n(uint64_t n) { return {Kind::EveryN, n, {}, 0}; }
  static FsyncPolicy every_interval(HulvoDuration d) { return {Kind::Interval, 0, d, 0}; }
  static FsyncPolicy interval_or_bytes(HulvoDuration d, uint64_t bytes) {
    return {Kind::IntervalOrBytes, 0, d, bytes};
  }
  friend bool operator==(const FsyncPolicy&, const FsyncPolicy&) = default;
};

using NodeId = uint64_t;

struct PlacementStrategy {
  enum class Kind : uint8_t { Standard, Pinned, ColocationStrict };
  Kind kind = Kind::Standard;
  std::vector<NodeId> pinned;  // Pinned only, in the caller's order

  static PlacementStrategy standard() { return {}; }
  static PlacementStrategy pinned_to(std::vector<NodeId> ids) { return {Kind::Pinned, std::move(ids)}; }
  static PlacementStrategy colocation_strict() { return {Kind::ColocationStrict, {}}; }
  friend bool operator==(const PlacementStrategy&, const PlacementStrategy&) = default;
};

inline constexpr const char* kColocateWith = "colocate-with";
inline constexpr const char* kColocateWithStrict = "colocate-with-strict";

struct ReplicationConfigError {
  enum class Kind : uint8_t {
    FactorTooLow,
    FactorTooHigh,
    HeartbeatTooLow,
    HeartbeatTooHigh,
    BudgetFractionOutOfRange,
    BackgroundFractionOutOfRange,
    PinnedEmpty,
    PinnedTooMany,
    PinnedDuplicate,
    LeaderNotPinned,
    ColocationStrictMissing,
    InvalidChainHash,
  };
  Kind kind = Kind::FactorTooLow;
  uint64_t value = 0;   // the factor, heartbeat, pinned count or node id
  uint64_t limit = 0;   // the bound it broke
  float fraction = 0;   // the fractions
  std::string key;      // InvalidChainHash
  std::string text;     // InvalidChainHash: the value

  std::string message() const;
  friend bool operator==(const ReplicationConfigError&, const ReplicationConfigError&) = default;
};

struct ReplicationConfig {
  uint8_t factor = 3;
  uint64_t heartbeat_ms = 1000;
  float replication_budget_fraction = 0.5f;
  float background_fraction = 0.0f;
  PlacementStrategy placement;
  std::map<std::string, std::string> placement_metadata;
  std::optional<NodeId> leader_pinned;
  bool background = false;
  bool sweep_on_disk_pressure = false;

  // The first refusal, in the fixed order of the checks.
  Status<ReplicationConfigError> validate() const;

  // Fractions compare as floats (NaN never equal); pinned lists by order.
  friend bool operator==(const ReplicationConfig&, const ReplicationConfig&) = default;
};

// A 16-character lowercase hexadecimal text.
bool is_chain_hash(std::string_view text);

// Shortest decimal text that reads back to the same float, never in exponent
// form ("1.5", "0", "-0", "NaN", "inf", "-inf").
std::string format_fraction(float v);

struct HulvoFileConfig {
  bool persistent = false;
  FsyncPolicy fsync_policy;
  std::optional<uint64_t> retention_max_events;
  std::optional<uint64_t> retention_max_bytes;
  std::optional<uint64_t> retention_max_age_ns;
  uint64_t heap_reserve_bytes = 64ull << 20;
  uint64_t tail_capacity = 1024;
  std::optional<ReplicationConfig> replication;
  // Carried for the blob layer; the store does not look inside.
  std::optional<std::string> blob_adapter_id;
  std::shared_ptr<void> adapter_registry;

  static HulvoFileConfig defaults() { return {}; }
};

// The bytes an in-memory file reserves up front.
inline constexpr uint64_t kMaxHeapReserve = 64ull << 20;

}  // namespace zev
