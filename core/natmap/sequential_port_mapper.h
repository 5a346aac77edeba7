// The mapper a node normally uses: NAT-PMP first (when the gateway address
// is known), UPnP second. It remembers which client answered and fails over
// to the other when an install through the active one fails.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "core/natmap/port_mapper.h"

namespace zev {

class SequentialPortMapper final : public PortMapper {
 public:
  // `nat_pmp` may be null (gateway address unknown); `upnp` may not.
  SequentialPortMapper(std::unique_ptr<PortMapper> upnp, std::unique_ptr<PortMapper> nat_pmp);

  // The client that last succeeded; empty until a probe succeeds and after
  // a failed failover.
  std::optional<PortMapProtocol> active() const;
  bool has_nat_pmp() const { return nat_pmp_ != nullptr; }

  asio::awaitable<Status<PortMapError>> probe() override;
  // The error of a failed install is always the one of the client that was
  // active when it began.
  asio::awaitable<PortMapResult> install(uint16_t internal_port, Duration ttl) override;
  // Routed by the mapping's protocol, not by active(); neither changes it.
  asio::awaitable<PortMapResult> renew(PortMapping mapping) override;
  asio::awaitable<void> remove(PortMapping mapping) override;

 private:
  void set_active(std::optional<PortMapProtocol> p);

  std::unique_ptr<PortMapper> upnp_;
  std::unique_ptr<PortMapper> nat_pmp_;
  mutable std::mutex mu_;
  std::optional<PortMapProtocol> active_;
};

}  // namespace zev
