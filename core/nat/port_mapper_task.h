// Keeping the node's UDP port mapped on the gateway: the mapper is chosen
// from the default gateway and the LAN address, the mapping installed for
// an hour, renewed before it lapses and published as the node's reflex with
// class Open; at shutdown, or after three failed renewals, it is removed.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "core/nat/gateway.h"
#include "core/nat/nat_state.h"
#include "core/natmap/port_mapper.h"
#include "platform/atomic_cell.h"
#include "platform/duration.h"
#include "platform/shutdown_signal.h"

namespace zev {

struct NatTraversal;

// The node's port-mapping status, written by the port-mapper task.
struct PortMapStatus {
  AtomicCell<std::optional<SocketAddr>> mapped{std::optional<SocketAddr>()};
  std::atomic<uint64_t> renewals{0};  // since the last install
  std::atomic<bool> active{false};
};

inline constexpr Duration kPortMapLifetime = std::chrono::seconds(3600);
inline constexpr Duration kRenewRetryPause = std::chrono::milliseconds(200);
inline constexpr uint32_t kRenewFailuresBeforeTeardown = 3;

// NAT-PMP for a known gateway first, UPnP from the LAN address second.
std::unique_ptr<PortMapper> make_sequential_port_mapper(std::optional<Ipv4> gateway, Ipv4 local_ip,
                                                        bool tcp);
// From the system's gateway and LAN address; the null mapper without a LAN
// address.
std::unique_ptr<PortMapper> choose_port_mapper();

// Half the lifetime when that is shorter than the cap (0 counts as 1 s) and
// not zero, else the cap.
Duration renew_interval(Duration ttl, WideDuration cap);

struct PortMapperTaskInputs {
  WideDuration renew_cap;
  uint16_t internal_port = 0;
  std::shared_ptr<PortMapStatus> status;
  std::shared_ptr<NatTraversal> nat;
  // A node built with a fixed public address goes back to it at teardown.
  std::optional<SocketAddr> configured_reflex;
  std::shared_ptr<ShutdownSignal> shutdown;
  Clock* clock = nullptr;
  std::function<std::unique_ptr<PortMapper>()> choose = choose_port_mapper;
};

asio::awaitable<void> port_mapper_task(PortMapperTaskInputs in);

}  // namespace zev
