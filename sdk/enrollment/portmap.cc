/*
 * Maps a port on the gateway for enrollment and keeps the mapping renewed until told to stop.
 * `map_enrollment_port` probes, installs, then spawns `keep_enrollment_port_mapping`, which shares
 * a status and a shutdown signal with the returned `EnrollmentPortMap`; `stop` sets that signal
 * and waits for the keeper to clean up. `wait_for_zori_mapping` stands apart and polls the status
 * of another mapping.
 */
#include "sdk/enrollment/portmap.h"

#include <utility>

#include "core/nat/gateway.h"
#include "core/nat/port_mapper_task.h"
#include "platform/runtime.h"
#include "platform/ticker.h"
#include "platform/timeout.h"

namespace zev {

asio::awaitable<void> keep_enrollment_port_mapping(PortMapping mapping,
                                                   std::shared_ptr<PortMapper> mapper,
                                                   Duration period,
                                                   std::shared_ptr<MappedAddressStatus> status,
                                                   std::shared_ptr<ShutdownSignal> shutdown,
                                                   Clock* clock) {
  Ticker ticker(*clock, period, shutdown);
  uint32_t failures = 0;
  for (;;) {
    const bool ticked = co_await ticker.tick();
    if (!ticked) break;
    auto renewed = co_await mapper->renew(mapping);
    if (renewed.ok()) {
      failures = 0;
      mapping = std::move(renewed).value();
      status->set(mapping.external);
      continue;
    }
    // Only failures in a row count, since a success resets the counter. Below the limit, the old
    // mapping and its published address stay in place until the next tick.
    if (++failures >= kEnrollmentRenewFailureLimit) break;
  }
  // Reached after shutdown and after too many failures alike. The address is withdrawn once the
  // removal attempt ends, whatever its result.
  auto removing = mapper->remove(mapping);
  co_await std::move(removing);
  status->set(std::nullopt);
}

std::unique_ptr<PortMapper> choose_enrollment_port_mapper() {
  const std::optional<Ipv4> gateway = resolve_default_gateway();
  const std::optional<Ipv4> lan = resolve_lan_ip(gateway);
  if (!lan) return nullptr;
  return make_sequential_port_mapper(gateway, *lan, true);
}

// The signal must come first, or the keeper would go on renewing and use up the whole wait. A
// keeper still busy after `limit` is detached, not awaited further.
void EnrollmentPortMap::stop(Runtime& runtime, Duration limit) {
  shutdown->set();
  if (!keeper.valid()) return;
  auto waiting = keeper.join_for(limit);
  (void)runtime.block_on(std::move(waiting));
  keeper.detach();
}

asio::awaitable<std::optional<EnrollmentPortMap>> map_enrollment_port(
    uint16_t port, std::shared_ptr<PortMapper> mapper, Runtime& runtime, Clock& clock) {
  if (!mapper) co_return std::nullopt;
  auto probing = mapper->probe();
  Status<PortMapError> probed = co_await std::move(probing);
  if (!probed.ok()) co_return std::nullopt;
  auto installing = mapper->install(port, kEnrollmentMappingLifetime);
  PortMapResult installed = co_await std::move(installing);
  if (!installed.ok()) co_return std::nullopt;
  EnrollmentPortMap out;
  out.status = std::make_shared<MappedAddressStatus>();
  out.status->set(installed->external);
  out.shutdown = std::make_shared<ShutdownSignal>();
  out.keeper = spawn(runtime, keep_enrollment_port_mapping(std::move(installed).value(), mapper,
                                                           kEnrollmentMappingRenewal, out.status,
                                                           out.shutdown, &clock));
  co_return out;
}

asio::awaitable<std::optional<SocketAddr>> wait_for_zori_mapping(
    std::shared_ptr<const PortMapStatus> status, Clock& clock, Duration limit) {
  const Instant deadline = saturating_add(clock.now(), limit);
  for (;;) {
    // Read before the deadline test, so even a zero limit gets one look.
    std::optional<SocketAddr> mapped = *status->mapped.load();
    if (mapped) co_return mapped;
    if (clock.now() >= deadline) co_return std::nullopt;
    auto pause = clock.sleep(kZoriMappingPoll);
    co_await std::move(pause);
  }
}

}  // namespace zev
