// Forwarding the enrollment TCP port on the home gateway: one install at
// start-up, then a keeper that renews it on the node's clock and removes it
// at shutdown or after three renewals in a row failed.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/natmap/port_mapper.h"
#include "platform/clock.h"
#include "platform/runtime_fwd.h"
#include "platform/shutdown_signal.h"
#include "platform/socket_addr.h"
#include "platform/task.h"

namespace zev {

struct PortMapStatus;

inline constexpr Duration kEnrollmentMappingLifetime = std::chrono::seconds(7200);
inline constexpr Duration kEnrollmentMappingRenewal = std::chrono::seconds(1800);
inline constexpr uint32_t kEnrollmentRenewFailureLimit = 3;
// How long start-up waits for either mapping.
inline constexpr Duration kEnrollmentMappingWait = std::chrono::seconds(4);
inline constexpr Duration kZoriMappingPoll = std::chrono::milliseconds(100);

// The mapping's external address; none before the install and once removed.
class MappedAddressStatus {
 public:
  std::optional<SocketAddr> get() const {
    std::lock_guard lock(mu_);
    return external_;
  }
  void set(std::optional<SocketAddr> external) {
    std::lock_guard lock(mu_);
    external_ = external;
  }

 private:
  mutable std::mutex mu_;
  std::optional<SocketAddr> external_;
};

// Renews `mapping` every `period` until `shutdown`; a success resets the
// failure count and publishes the renewed address. At shutdown, or at the
// third failure in a row, the mapping is removed once (its outcome is not
// examined) and the status cleared.
asio::awaitable<void> keep_enrollment_port_mapping(PortMapping mapping,
                                                   std::shared_ptr<PortMapper> mapper,
                                                   Duration period,
                                                   std::shared_ptr<MappedAddressStatus> status,
                                                   std::shared_ptr<ShutdownSignal> shutdown,
                                                   Clock* clock);

// A TCP mapper for this host: NAT-PMP to the default gateway (when the
// route table names one), then UPnP from the LAN address. Nothing without
// a usable IPv4 LAN address.
std::unique_ptr<PortMapper> choose_enrollment_port_mapper();

// An installed mapping and its running keeper.
struct EnrollmentPortMap {
  std::shared_ptr<MappedAddressStatus> status;
  std::shared_ptr<ShutdownSignal> shutdown;
  JoinHandle<void> keeper;

  // Raises the keeper's signal and waits (at most `limit` on the system
  // clock) for it to remove the mapping. Call from outside the runtime.
  void stop(Runtime& runtime, Duration limit);
};

// Probes `mapper`, installs `port` for 7200 s and starts the keeper on
// `runtime` (renewals every 1800 s on `clock`). Nothing when the mapper is
// null, the probe or the install fails.
asio::awaitable<std::optional<EnrollmentPortMap>> map_enrollment_port(
    uint16_t port, std::shared_ptr<PortMapper> mapper, Runtime& runtime, Clock& clock);

// The node's router-mapped UDP address once its port-mapper task has one,
// polled every 100 ms for at most `limit` on `clock`.
asio::awaitable<std::optional<SocketAddr>> wait_for_zori_mapping(
    std::shared_ptr<const PortMapStatus> status, Clock& clock, Duration limit = kEnrollmentMappingWait);

}  // namespace zev
