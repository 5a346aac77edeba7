/*
 * Turns withdrawals into bytes and back, and holds the two tables that decide whether one is
 * accepted or broadcast. Both decide inside the map's per-entry callback and trim the map only
 * afterwards.
 */
#include "core/zori/egress/route_withdraw.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/le_codec.h"

namespace zev {

ByteArray<kRouteWithdrawalSize> RouteWithdrawal::encode() const {
  ByteArray<kRouteWithdrawalSize> out;
  le::store64(out.data(), destination);
  le::store64(out.data() + 8, sequence);
  return out;
}

std::optional<RouteWithdrawal> RouteWithdrawal::decode(ByteSpan event) {
  if (event.size() != kRouteWithdrawalSize) return std::nullopt;
  return RouteWithdrawal{le::load64(event.data()), le::load64(event.data() + 8)};
}

uint64_t RouteWithdrawCounter::wall_start(const Clock& clock) {
  auto since = clock.wall_now().time_since_epoch();
  // A clock set before the epoch gives a negative count, which the cast would turn into a huge
  // sequence; it becomes 0.
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns > 0 ? static_cast<uint64_t>(ns) : 0;
}

bool RouteWithdrawSeen::observe(NodeId sender, NodeId destination, uint64_t sequence) {
  const uint64_t stamp = stamps_.fetch_add(1, std::memory_order_relaxed);
  const bool fresh = map_.get_or_insert_with(
      {sender, destination}, [&] { return Seen{sequence, stamp}; },
      [&](Seen& s, bool inserted) {
        if (inserted) return true;
        // A stale withdrawal still refreshes the stamp, so a pair that keeps sending counts as
        // recently used. With 7 stored, another 7 is refused and 8 is accepted.
        s.stamp = stamp;
        if (sequence <= s.sequence) return false;
        s.sequence = sequence;
        return true;
      });
  if (map_.size() > kMaxEntries) prune();
  return fresh;
}

void RouteWithdrawSeen::prune() {
  std::vector<uint64_t> stamps;
  stamps.reserve(kMaxEntries + 64);
  map_.for_each([&](const auto&, const Seen& s) { stamps.push_back(s.stamp); });
  if (stamps.size() <= kKeepEntries) return;
  // With 8193 entries the index is 2049: the 2049 oldest stamps fall below the cutoff and 6144
  // stay.
  auto nth = stamps.begin() + static_cast<std::ptrdiff_t>(stamps.size() - kKeepEntries);
  std::nth_element(stamps.begin(), nth, stamps.end());
  const uint64_t cutoff = *nth;
  map_.retain([cutoff](const auto&, const Seen& s) { return s.stamp >= cutoff; });
}

bool WithdrawBroadcastLimiter::allow(NodeId destination, std::optional<NodeId> excluded,
                                     Instant now) {
  // The flag keeps "nobody excluded" apart from excluding node 0.
  const Key key{destination, excluded.value_or(0), excluded.has_value()};
  const bool go = map_.get_or_insert_with(
      key, [&] { return now; },
      [&](Instant& last, bool inserted) {
        if (inserted) return true;
        if (now >= last && now - last >= std::chrono::seconds(1)) {
          last = now;
          return true;
        }
        return false;
      });
  if (go && map_.size() > kMaxEntries) {
    // Entries a second old can go, since they would allow the next broadcast anyway; younger ones
    // stay, even above the limit.
    map_.retain([now](const Key&, Instant& t) {
      return !(now >= t && now - t >= std::chrono::seconds(1));
    });
  }
  return go;
}

}  // namespace zev
