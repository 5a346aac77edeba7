/*
 * Holds one gateway port mapping for the node and mirrors it into the NAT state. The task probes,
 * installs and publishes, then renews on a ticker, and ends with removal and rollback. A failure
 * before publication ends it with the NAT state untouched; after that, each way out of the renewal
 * loop leads through the same teardown. nat_changed is called after nat_state_lock is released,
 * since a callback that reads the pair takes that lock itself.
 */
#include "core/nat/port_mapper_task.h"

#include <algorithm>

#include "core/nat/nat_traversal.h"
#include "core/natmap/nat_pmp.h"
#include "core/natmap/sequential_port_mapper.h"
#include "core/natmap/upnp_mapper.h"
#include "platform/log.h"
#include "platform/log_targets.h"
#include "platform/ticker.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {

namespace {

void tell_nat_changed(const NatTraversal& nat) {
  if (nat.nat_changed) nat.nat_changed();
}
}  // namespace

std::unique_ptr<PortMapper> make_sequential_port_mapper(std::optional<Ipv4> gateway, Ipv4 local_ip,
                                                        bool tcp) {
  auto upnp = std::make_unique<UpnpMapper>(SocketAddr::v4(local_ip, 0), tcp);
  std::unique_ptr<PortMapper> nat_pmp;
  // Without a gateway `nat_pmp` stays null and the sequential mapper gets UPnP alone.
  if (gateway) {
    ByteArray<4> g;
    std::copy(gateway->begin(), gateway->end(), g.begin());
    nat_pmp = std::make_unique<NatPmp>(g, tcp);
  }
  return std::make_unique<SequentialPortMapper>(std::move(upnp), std::move(nat_pmp));
}

std::unique_ptr<PortMapper> choose_port_mapper() {
  const auto gateway = resolve_default_gateway();
  const auto lan = resolve_lan_ip(gateway);
  if (!lan) {
    ZEV_LOG_DEBUG(kLogZoriPortMapping,
                  "port-mapping: OS gateway + LAN IP resolution failed; falling back to "
                  "NullPortMapper");
    return std::make_unique<NullPortMapper>();
  }
  return make_sequential_port_mapper(gateway, *lan, false);
}

Duration renew_interval(Duration ttl, WideDuration cap_setting) {
  const Duration cap = cap_setting.is_zero() ? Duration(std::chrono::seconds(1))
                                             : cap_setting.to_runtime();
  // A lifetime of 3600 s gives 1800 s, or 600 s under a cap of 600 s. A lifetime of 0 gives a half
  // of 0, which is no usable period, so the cap is used.
  const Duration half = ttl / 2;
  return half > Duration::zero() && half < cap ? half : cap;
}

asio::awaitable<void> port_mapper_task(PortMapperTaskInputs in) {
  Clock& clock = *in.clock;
  NatState& nat = in.nat->state;
  std::unique_ptr<PortMapper> mapper = in.choose();
  // Shutdown may have been set while the mapper was chosen; at this point nothing is installed, so
  // there is nothing to undo.
  if (in.shutdown->is_set()) co_return;
  auto probed = co_await mapper->probe();
  if (!probed.ok()) co_return;
  auto installed = co_await mapper->install(in.internal_port, kPortMapLifetime);
  if (!installed.ok()) co_return;
  PortMapping m = std::move(installed).value();
  in.status->mapped.store(std::optional<SocketAddr>(m.external));
  in.status->renewals.store(0);
  in.status->active.store(true);
  {
    std::lock_guard lock(nat.nat_state_lock);
    nat.local_reflex.store(std::optional<SocketAddr>(m.external));
    nat.local_nat_class.store(static_cast<uint8_t>(NatClass::Open));
    nat.reflex_override.store(true);
  }
  tell_nat_changed(*in.nat);

  Ticker ticker(clock, renew_interval(m.ttl, in.renew_cap), in.shutdown);
  uint32_t failures = 0;
  for (;;) {
    const bool ticked = co_await ticker.tick();
    if (!ticked) break;
    auto renewed = co_await mapper->renew(m);
    if (!renewed.ok()) {
      const PortMapError first = renewed.error();
      // Ends after the pause or at shutdown, whichever comes first; shutdown skips the second
      // attempt and goes to teardown.
      auto pause = co_await in.shutdown->until(clock.sleep(kRenewRetryPause));
      if (!pause.ok() || in.shutdown->is_set()) break;
      ZEV_LOG_DEBUG(kLogZoriPortMapping,
                    "PortMapper renew: transient failure, retrying after " +
                        format_duration(kRenewRetryPause),
                    log_field("error", first.message()));
      renewed = co_await mapper->renew(m);
      if (!renewed.ok()) {
        // One failure is counted per tick, after both attempts failed, so three such ticks in a
        // row, six failed calls, end the loop. Until then `m` stays the last good mapping and the
        // ticker keeps its period.
        if (failures != UINT32_MAX) ++failures;
        if (failures >= kRenewFailuresBeforeTeardown) break;
        continue;
      }
    }
    failures = 0;
    PortMapping fresh = std::move(renewed).value();
    // Compared with the published reflex, not with `m`: an unchanged address triggers no
    // announcement, and a reflex that was replaced in the meantime is put back.
    const auto current = nat.reflex();
    if (!current || !same_reflex(*current, fresh.external)) {
      {
        std::lock_guard lock(nat.nat_state_lock);
        nat.local_reflex.store(std::optional<SocketAddr>(fresh.external));
        in.status->mapped.store(std::optional<SocketAddr>(fresh.external));
      }
      tell_nat_changed(*in.nat);
    }
    in.status->renewals.fetch_add(1);
    m = fresh;
    const Duration fresh_interval = renew_interval(m.ttl, in.renew_cap);
    // The gateway may grant another lifetime on renewal: going from 3600 s to 600 s shortens the
    // period from 1800 s to 300 s, if the cap allows both.
    if (fresh_interval != ticker.period()) ticker.restart(fresh_interval);
  }

  co_await mapper->remove(m);
  in.status->active.store(false);
  in.status->mapped.store(std::optional<SocketAddr>());
  {
    std::lock_guard lock(nat.nat_state_lock);
    if (in.configured_reflex) {
      // A configured public address outlives the mapping.
      nat.local_reflex.store(in.configured_reflex);
      nat.local_nat_class.store(static_cast<uint8_t>(NatClass::Open));
      nat.reflex_override.store(true);
    } else if (nat.reflex_override.exchange(false)) {
      nat.local_reflex.store(std::optional<SocketAddr>());
      nat.local_nat_class.store(static_cast<uint8_t>(NatClass::Unknown));
    }
  }
  tell_nat_changed(*in.nat);
}

}  // namespace zev
