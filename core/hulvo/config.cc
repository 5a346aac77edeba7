/*
 * Validates replication settings and holds the small conversions around them. validate runs its
 * checks in a fixed order and stops at the first failure, returning an error that carries the
 * offending value and bound; message turns that error into text only when asked, and prints
 * fractions through format_fraction. The functions share no state.
 */
#include "core/hulvo/config.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "platform/hex_id.h"

namespace zev {

uint64_t HulvoDuration::total_nanos() const {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Tests for overflow before multiplying. 18446744073 s with 709551615 ns is exactly UINT64_MAX
  // and still passes; one nanosecond more saturates.
  if (secs > (kMax - nanos) / 1'000'000'000ull) return kMax;
  return secs * 1'000'000'000ull + nanos;
}

HulvoDuration HulvoDuration::from_millis(uint64_t ms) {
  // 1500 ms becomes 1 s and 500,000,000 ns. The remainder is at most 999 ms, so nanos stays below
  // one second and fits 32 bits.
  return HulvoDuration{ms / 1000, static_cast<uint32_t>((ms % 1000) * 1'000'000)};
}

bool is_chain_hash(std::string_view text) {
  if (text.size() != 16) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string format_fraction(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // The shortest digits that read back, then written out without exponent.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  std::string out;
  size_t i = 0;
  if (sci[0] == '-') {
    out = "-";
    i = 1;
  }
  const size_t e = sci.find('e');
  // Collects the digits without the point and places the point anew from the exponent. 0.05
  // arrives as 5e-02: digits 5, point -1, giving 0.05. 1.5 has digits 15 and point 1, and 300 has
  // digit 3 and point 3, so two zeros are appended.
  std::string digits;
  for (size_t j = i; j < e; ++j) {
    if (sci[j] != '.') digits += sci[j];
  }
  const int exp = std::stoi(sci.substr(e + 1));
  const int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return out;
}

namespace {

ReplicationConfigError refuse(ReplicationConfigError::Kind k, uint64_t value = 0, uint64_t limit = 0) {
  ReplicationConfigError e;
  e.kind = k;
  e.value = value;
  e.limit = limit;
  return e;
}

ReplicationConfigError refuse_fraction(ReplicationConfigError::Kind k, float f) {
  ReplicationConfigError e;
  e.kind = k;
  e.fraction = f;
  return e;
}

}  // namespace

std::string ReplicationConfigError::message() const {
  using std::to_string;
  switch (kind) {
    case Kind::FactorTooLow:
      return "replication factor " + to_string(value) + " below minimum " + to_string(limit);
    case Kind::FactorTooHigh:
      return "replication factor " + to_string(value) + " above maximum " + to_string(limit);
    case Kind::HeartbeatTooLow:
      return "heartbeat_ms " + to_string(value) + " below minimum " + to_string(limit) + " ms";
    case Kind::HeartbeatTooHigh:
      return "heartbeat_ms " + to_string(value) + " above maximum " + to_string(limit) + " ms";
    case Kind::BudgetFractionOutOfRange:
      return "replication_budget_fraction " + format_fraction(fraction) +
             " outside (0.0, 1.0] or non-finite";
    case Kind::BackgroundFractionOutOfRange:
      return "background_fraction " + format_fraction(fraction) + " outside [0.0, 1.0) or non-finite";
    case Kind::PinnedEmpty: return "PlacementStrategy::Pinned must list at least one NodeId";
    case Kind::PinnedTooMany:
      return "PlacementStrategy::Pinned has " + to_string(value) + " nodes; ceiling is " +
             to_string(limit);
    case Kind::PinnedDuplicate:
      return "PlacementStrategy::Pinned contains duplicate NodeId " + hex_u64(value);
    case Kind::LeaderNotPinned:
      return "leader_pinned " + hex_u64(value) + " is not in the PlacementStrategy::Pinned set";
    case Kind::ColocationStrictMissing:
      return "ColocationStrict placement requires placement_metadata[\"colocate-with-strict\"]";
    case Kind::InvalidChainHash:
      return "placement_metadata[" + key + "] = " + text + " is not a 16-digit lowercase hex chain hash";
  }
  // Each listed kind returns from the switch, so this is reached only by a value outside the enum.
  return {};
}

Status<ReplicationConfigError> ReplicationConfig::validate() const {
  using K = ReplicationConfigError::Kind;
  if (factor == 0) return err(refuse(K::FactorTooLow, 0, 1));
  if (factor > 16) return err(refuse(K::FactorTooHigh, factor, 16));
  if (heartbeat_ms < 100) return err(refuse(K::HeartbeatTooLow, heartbeat_ms, 100));
  if (heartbeat_ms > 300'000) return err(refuse(K::HeartbeatTooHigh, heartbeat_ms, 300'000));
  const float b = replication_budget_fraction;
  if (!std::isfinite(b) || !(b > 0.0f) || b > 1.0f) {
    return err(refuse_fraction(K::BudgetFractionOutOfRange, b));
  }
  const float g = background_fraction;
  // NaN answers false to both comparisons, so without isfinite it would pass. The open end is the
  // opposite of the budget's: 0.0 is allowed here and 1.0 is not.
  if (!std::isfinite(g) || g < 0.0f || g >= 1.0f) {
    return err(refuse_fraction(K::BackgroundFractionOutOfRange, g));
  }
  if (placement.kind == PlacementStrategy::Kind::ColocationStrict &&
      !placement_metadata.contains(kColocateWithStrict)) {
    return err(refuse(K::ColocationStrictMissing));
  }
  // Both keys are checked whatever the placement kind, so a malformed colocate-with value is
  // refused even under Standard. A key that is absent passes.
  for (const char* key : {kColocateWith, kColocateWithStrict}) {
    auto it = placement_metadata.find(key);
    if (it != placement_metadata.end() && !is_chain_hash(it->second)) {
      ReplicationConfigError e = refuse(K::InvalidChainHash);
      e.key = key;
      e.text = it->second;
      return err(std::move(e));
    }
  }
  // The checks below concern the pinned list, so under the other kinds leader_pinned is not looked
  // at.
  if (placement.kind != PlacementStrategy::Kind::Pinned) return {};
  const auto& ids = placement.pinned;
  if (ids.empty()) return err(refuse(K::PinnedEmpty));
  if (ids.size() > 16) return err(refuse(K::PinnedTooMany, ids.size(), 16));
  // Sorting brings equal ids together, and a copy is sorted because the caller's order is part of
  // the configuration. The smallest repeated id is reported: 7, 3, 7, 3 gives 3.
  std::vector<NodeId> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i] == sorted[i - 1]) return err(refuse(K::PinnedDuplicate, sorted[i]));
  }
  if (leader_pinned && std::find(ids.begin(), ids.end(), *leader_pinned) == ids.end()) {
    return err(refuse(K::LeaderNotPinned, *leader_pinned));
  }
  return {};
}

}  // namespace zev
