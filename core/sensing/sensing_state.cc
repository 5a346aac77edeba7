/*
 * Builds a node's sensing state from its settings, raises the change signal and converts durations
 * to milliseconds.
 */
#include "core/sensing/sensing_state.h"

namespace zev {

// table and delivery are declared ahead of settings_ and so are built first; they must read the
// parameter, not the member.
SensingState::SensingState(SensingSettings settings, EntityKeypairHandle keypair,
                           std::shared_ptr<SensingPort> port, std::optional<ProviderSettings> provider)
    : table(settings.max_interests_per_peer),
      delivery(settings.continuity_multiplier),
      settings_(settings),
      keypair_(std::move(keypair)),
      port_(std::move(port)),
      provider_(provider.has_value()) {
  if (provider) streams.emplace(settings_.node_id, provider->incarnation, provider->floor);
  if (settings_.leader_ttl_ceiling) {
    leader.emplace(settings_.leader_limits, settings_.max_interests_per_peer, settings_.continuity_multiplier);
  }
}

void SensingState::signal_change() {
  // Count first, then wake, so a woken watcher that reads change_count() sees the new value.
  change_count_.fetch_add(1, std::memory_order_acq_rel);
  changes_.notify_waiters();
}

uint64_t sensing_millis(WideDuration d) {
  const uint64_t ms = d.nanos / 1'000'000;
  // Tested before multiplying, so neither the product nor the sum can wrap.
  if (d.secs > (UINT64_MAX - ms) / 1000) return UINT64_MAX;
  return d.secs * 1000 + ms;
}

}  // namespace zev
