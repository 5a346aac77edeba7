/*
 * Chooses between two mappers and shares that choice, active_, between calls. probe sets it,
 * install requires it and switches it on failover, while renew and remove ignore it, since a
 * mapping must go back to the protocol that made it. mu_ guards single reads and writes of active_
 * and is not held while a client is awaited.
 */
#include "core/natmap/sequential_port_mapper.h"

#include "platform/panic.h"

namespace zev {

SequentialPortMapper::SequentialPortMapper(std::unique_ptr<PortMapper> upnp,
                                           std::unique_ptr<PortMapper> nat_pmp)
    : upnp_(std::move(upnp)), nat_pmp_(std::move(nat_pmp)) {
  if (!upnp_) bug("SequentialPortMapper without a UPnP client");
}

std::optional<PortMapProtocol> SequentialPortMapper::active() const {
  std::lock_guard lock(mu_);
  return active_;
}

void SequentialPortMapper::set_active(std::optional<PortMapProtocol> p) {
  std::lock_guard lock(mu_);
  active_ = p;
}

asio::awaitable<Status<PortMapError>> SequentialPortMapper::probe() {
  if (nat_pmp_) {
    auto r = co_await nat_pmp_->probe();
    if (r.ok()) {
      set_active(PortMapProtocol::NatPmp);
      co_return Status<PortMapError>();
    }
  }
  // Reached without a NAT-PMP client or after its probe failed, in which case that error is
  // dropped. If this probe fails too, active_ keeps its earlier value.
  auto r = co_await upnp_->probe();
  if (r.ok()) set_active(PortMapProtocol::Upnp);
  co_return r;
}

asio::awaitable<PortMapResult> SequentialPortMapper::install(uint16_t internal_port, Duration ttl) {
  const auto active = this->active();
  if (!active) co_return err(PortMapError::unavailable());
  if (*active == PortMapProtocol::NatPmp) {
    if (!nat_pmp_) bug("active NatPmp without nat_pmp client");
    auto first = co_await nat_pmp_->install(internal_port, ttl);
    if (first.ok()) co_return first;
    // Cleared before trying the other client: if both fail, active_ stays empty and later installs
    // return Unavailable until it is set again.
    set_active(std::nullopt);
    auto second = co_await upnp_->install(internal_port, ttl);
    if (second.ok()) {
      set_active(PortMapProtocol::Upnp);
      co_return second;
    }
    co_return first;
  }
  auto first = co_await upnp_->install(internal_port, ttl);
  if (first.ok()) co_return first;
  set_active(std::nullopt);
  if (!nat_pmp_) co_return first;
  // NatPmp cannot install without an address learned by a probe, so this path probes first; the
  // UPnP install finds its gateway itself.
  auto probed = co_await nat_pmp_->probe();
  if (!probed.ok()) co_return first;
  auto second = co_await nat_pmp_->install(internal_port, ttl);
  if (second.ok()) {
    set_active(PortMapProtocol::NatPmp);
    co_return second;
  }
  co_return first;
}

asio::awaitable<PortMapResult> SequentialPortMapper::renew(PortMapping mapping) {
  if (mapping.protocol == PortMapProtocol::Upnp) co_return co_await upnp_->renew(mapping);
  if (!nat_pmp_) co_return err(PortMapError::unavailable());
  co_return co_await nat_pmp_->renew(mapping);
}

asio::awaitable<void> SequentialPortMapper::remove(PortMapping mapping) {
  if (mapping.protocol == PortMapProtocol::Upnp) {
    co_await upnp_->remove(mapping);
  } else if (nat_pmp_) {
    co_await nat_pmp_->remove(mapping);
  }
}

}  // namespace zev
